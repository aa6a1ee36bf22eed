#!/usr/bin/env bash
# Load on the API's front door, beside hello-world servers in the same run:
# the real server's trivial signed, logged-in route (every request runs the
# signature check, the token check, the activity record and the last-access
# check, on the I/O threads while the token is cached), the project's HTTP
# layer's "/hello" (once on the I/O threads like the front door, once on the
# handler pool) and a bare Boost.Beast "/hello" with the same answer, each
# with 64 and with 1,000 keep-alive connections. Prints requests/s, the
# server's CPU time per request, the 99th-percentile latency, errors, and the
# thread count (by thread name) and resident memory under load and after it;
# then the front door's ratios to both hello worlds (requests/s, and the
# hello world's CPU per request over the front door's).
#
#   bench/frontdoor_load.sh [path/to/zelk-media] [path/to/httpserver_bench] [path/to/beasthello_bench]
#
# Needs wrk, sqlite3, python3, curl, md5sum, unshare and ip. Everything runs
# in a private network namespace over loopback. Not run in CI.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
bin=$(realpath "${1:-build/release/src/main/zelk-media}")
hello_bin=$(realpath "${2:-build/release/bench/httpserver_bench}")
beast_bin=$(realpath "${3:-build/release/bench/beasthello_bench}")

if [ -z "${ZELK_BENCH_ISOLATED:-}" ]; then
  export ZELK_BENCH_ISOLATED=1
  exec tests/e2e/isolated.sh "$repo/bench/frontdoor_load.sh" "$bin" "$hello_bin" "$beast_bin"
fi
command -v wrk >/dev/null || { echo "frontdoor_load: wrk is missing" >&2; exit 1; }
[ -x "$hello_bin" ] || { echo "frontdoor_load: no hello-world server at $hello_bin" >&2; exit 1; }
[ -x "$beast_bin" ] || { echo "frontdoor_load: no bare Beast hello world at $beast_bin" >&2; exit 1; }
ulimit -n 20000

port=18005
hello_port=18006
pool_port=18007
beast_port=18008
duration=${ZELK_BENCH_SECONDS:-15}
. bench/serve_env.sh

"$hello_bin" "$hello_port" 8 inline >"$work/hello.out" 2>&1 &
hello=$!
pids+=($hello)
"$hello_bin" "$pool_port" 8 pool >"$work/hello-pool.out" 2>&1 &
hello_pool=$!
pids+=($hello_pool)
# As many I/O threads as the project's engine runs for 8 processors.
"$beast_bin" "$beast_port" 4 >"$work/beast.out" 2>&1 &
beast=$!
pids+=($beast)
for p in "$hello_port" "$pool_port" "$beast_port"; do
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

# CPU time (user and system) a process has used, in clock ticks.
ticks_of() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
tick_us=$((1000000 / $(getconf CLK_TCK)))

# requests/s and CPU microseconds per request of each run, by "<key> <connections>".
declare -A rps cpu_us
# run <label> <key> <pid> <url> <lua> <connections>
run() {
  local label=$1 key=$2 pid=$3 url=$4 lua=$5 conns=$6
  local before
  before=$(ticks_of "$pid")
  wrk -t4 -c"$conns" -d"${duration}s" --timeout 10s --latency -s "$lua" "$url" >"$work/wrk.out" &
  local wrkpid=$!
  sleep $((duration / 2))
  local during
  during=$(usage_of "$pid")
  wait "$wrkpid"
  local used requests
  used=$(($(ticks_of "$pid") - before))
  requests=$(awk '/ requests in / {print $1}' "$work/wrk.out")
  rps["$key $conns"]=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")
  cpu_us["$key $conns"]=$(awk -v t="$used" -v us="$tick_us" -v n="$requests" 'BEGIN {printf "%.1f", (n > 0 ? t * us / n : 0)}')
  echo "$label, $conns connections: ${rps["$key $conns"]} requests/s, ${cpu_us["$key $conns"]} µs of CPU a request," \
    "p99 $(awk '$1 == "99%" {print $2}' "$work/wrk.out"), errors: $(grep -E "Non-2xx|Socket errors|timeout" "$work/wrk.out" | tr '\n' ' ' || true)"
  echo "  during: $during"
}

# ratio <front door key> <hello key> <connections> <hello label>
ratio() {
  awk -v fr="${rps["$1 $3"]}" -v hr="${rps["$2 $3"]}" -v fc="${cpu_us["$1 $3"]}" -v hc="${cpu_us["$2 $3"]}" \
    -v label="$4" -v conns="$3" 'BEGIN {
      printf "front door / %s, %s connections: %.2f of the requests/s; CPU a request %.1f µs against %.1f: %.2f\n",
        label, conns, (hr > 0 ? fr / hr : 0), fc, hc, (fc > 0 ? hc / fc : 0) }'
}

sleep 2
echo "machine: $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "front door idle: $(usage_of "$server")"
echo "hello-world idle: $(usage_of "$hello")"
echo "bare Beast hello-world idle: $(usage_of "$beast")"
for conns in 64 1000; do
  run "bare Beast hello-world" beast "$beast" "http://127.0.0.1:$beast_port/hello" "$work/hello.lua" "$conns"
  run "hello-world" hello "$hello" "http://127.0.0.1:$hello_port/hello" "$work/hello.lua" "$conns"
  run "hello-world on the pool" pool "$hello_pool" "http://127.0.0.1:$pool_port/hello" "$work/hello.lua" "$conns"
  run "front door" front "$server" "http://127.0.0.1:$port$route" "$work/post.lua" "$conns"
done
for conns in 64 1000; do
  ratio front beast "$conns" "bare Beast hello world"
  ratio front hello "$conns" "the project's hello world"
done
echo "machine load after: $(cut -d' ' -f1-3 /proc/loadavg)"
rows=$(sqlite3 "$work/root/database/zelkactivity.db" "SELECT count(*) FROM user_activity_log WHERE token = '$token';")
echo "activity rows written for the token: $rows"
sleep "${ZELK_BENCH_SETTLE:-70}"
echo "front door 70 s after load: $(usage_of "$server")"
echo "hello-world 70 s after load: $(usage_of "$hello")"
