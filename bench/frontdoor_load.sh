#!/usr/bin/env bash
# Load on the API's front door, beside a hello-world server on the same HTTP
# engine in the same run: the real server's trivial signed, logged-in route
# (every request runs the signature check, the token check, the activity
# record and the last-access check, on the I/O threads while the token is
# cached) and the bare engine's "/hello" (once on the I/O threads like the
# front door, once on the handler pool), each with 64 and with 1,000
# keep-alive connections. Prints requests/s, the
# 99th-percentile latency, errors, and the thread count (by thread name) and
# resident memory under load and after it.
#
#   bench/frontdoor_load.sh [path/to/zelk-media] [path/to/httpserver_bench]
#
# Needs wrk, sqlite3, python3, curl, md5sum, unshare and ip. Everything runs
# in a private network namespace over loopback. Not run in CI.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
bin=$(realpath "${1:-build/release/src/main/zelk-media}")
hello_bin=$(realpath "${2:-build/release/bench/httpserver_bench}")

if [ -z "${ZELK_BENCH_ISOLATED:-}" ]; then
  export ZELK_BENCH_ISOLATED=1
  exec tests/e2e/isolated.sh "$repo/bench/frontdoor_load.sh" "$bin" "$hello_bin"
fi
command -v wrk >/dev/null || { echo "frontdoor_load: wrk is missing" >&2; exit 1; }
[ -x "$hello_bin" ] || { echo "frontdoor_load: no hello-world server at $hello_bin" >&2; exit 1; }
ulimit -n 20000

port=18005
hello_port=18006
pool_port=18007
duration=${ZELK_BENCH_SECONDS:-15}
. bench/serve_env.sh

"$hello_bin" "$hello_port" 8 inline >"$work/hello.out" 2>&1 &
hello=$!
pids+=($hello)
"$hello_bin" "$pool_port" 8 pool >"$work/hello-pool.out" 2>&1 &
hello_pool=$!
pids+=($hello_pool)
for p in "$hello_port" "$pool_port"; do
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$p/hello" && break
    sleep 0.1
  done
done

check=$(curl -s -X POST -H "authx: $authx" -H "Authorization: $token" "http://127.0.0.1:$port$route")
case "$check" in
  *'"valid":true'*) ;;
  *) echo "the route did not admit the bench token: $check" >&2; exit 1 ;;
esac

cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["authx"] = "$authx"
wrk.headers["Authorization"] = "$token"
LUA
echo 'wrk.method = "POST"' >"$work/hello.lua"

# run <label> <pid> <url> <lua> <connections>
run() {
  local label=$1 pid=$2 url=$3 lua=$4 conns=$5
  wrk -t4 -c"$conns" -d"${duration}s" --timeout 10s --latency -s "$lua" "$url" >"$work/wrk.out" &
  local wrkpid=$!
  sleep $((duration / 2))
  local during
  during=$(usage_of "$pid")
  wait "$wrkpid"
  echo "$label, $conns connections: $(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out") requests/s," \
    "p99 $(awk '$1 == "99%" {print $2}' "$work/wrk.out"), errors: $(grep -E "Non-2xx|Socket errors|timeout" "$work/wrk.out" | tr '\n' ' ' || true)"
  echo "  during: $during"
}

sleep 2
echo "front door idle: $(usage_of "$server")"
echo "hello-world idle: $(usage_of "$hello")"
for conns in 64 1000; do
  run "hello-world" "$hello" "http://127.0.0.1:$hello_port/hello" "$work/hello.lua" "$conns"
  run "hello-world on the pool" "$hello_pool" "http://127.0.0.1:$pool_port/hello" "$work/hello.lua" "$conns"
  run "front door" "$server" "http://127.0.0.1:$port$route" "$work/post.lua" "$conns"
done
rows=$(sqlite3 "$work/root/database/zelkactivity.db" "SELECT count(*) FROM user_activity_log WHERE token = '$token';")
echo "activity rows written for the token: $rows"
sleep "${ZELK_BENCH_SETTLE:-70}"
echo "front door 70 s after load: $(usage_of "$server")"
echo "hello-world 70 s after load: $(usage_of "$hello")"
