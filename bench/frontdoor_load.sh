#!/usr/bin/env bash
# Load on the API's front door: the real server, 64 keep-alive connections
# driving a trivial signed, logged-in route (every request runs the signature
# check, the token check, the activity record and the last-access check).
# Prints requests/s and the 99th-percentile latency, then the thread count
# and resident memory at idle, under load and 70 s after the load.
#
#   bench/frontdoor_load.sh [path/to/zelk-media]    (default build/release/src/main/zelk-media)
#
# Needs wrk, sqlite3, python3, curl, md5sum, unshare and ip. The server runs in
# a private network namespace (it announces itself by multicast DNS-SD). Not
# run in CI.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
bin=$(realpath "${1:-build/release/src/main/zelk-media}")

if [ -z "${ZELK_BENCH_ISOLATED:-}" ]; then
  export ZELK_BENCH_ISOLATED=1
  exec tests/e2e/isolated.sh "$repo/bench/frontdoor_load.sh" "$bin"
fi

for tool in wrk sqlite3 python3 curl md5sum; do
  command -v "$tool" >/dev/null || { echo "frontdoor_load: $tool is missing" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "frontdoor_load: no server binary at $bin" >&2; exit 1; }

work=$(mktemp -d /tmp/zelk-frontdoor-XXXXXX)
port=18005
duration=${ZELK_BENCH_SECONDS:-15}
key=11111111-2222-3333-4444-555555555555
salt=FrontSaltOfThirtyCharacters012
route=/v/api/v1/user/status/check
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/root" "$work/platform" "$work/meta"
umask 077
cat >"$work/root/secrets.yaml" <<YAML
web:
  frontend-api-key: $key
zelk_rpc_appkey: 00000000-1111-2222-3333-444444444444
service_salt: ServiceSaltOfThirtyCharacters01
frontend_salt: $salt
YAML
umask 022

python3 standins/standin.py --scenario standins/scenarios/platform.json --root "$work/platform" \
  --journal "$work/standin-journal.jsonl" >"$work/standin.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  [ -f "$work/platform/standin.ready" ] && break
  sleep 0.1
done

ZELK_PLATFORM_ROOT="$work/platform" "$bin" -root "$work/root" -port "$port" -meta "$work/meta" \
  -zelk-appname zelk-media-bench -zelk-username admin >"$work/server.out" 2>&1 &
server=$!
pids+=($server)
for _ in $(seq 1 200); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done
curl -s -o /dev/null "http://127.0.0.1:$port/" || { echo "server did not start:" >&2; cat "$work/server.out" >&2; exit 1; }

# A user and a live token, written as a login would write them.
now=$(date +%s)
token=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
sqlite3 "$work/root/database/rerivizir.db" \
  "INSERT INTO user (guid, username, lan, is_admin, media_permission, status, create_time, update_time)
   VALUES ('bench-user', 'bench', 'en', 1, 2, 1, ${now}000, ${now}000);"
sqlite3 "$work/root/database/zelkactivity.db" \
  "INSERT INTO user_token (token, user_guid, status, create_time, update_time) VALUES ('$token', 'bench-user', 1, $now, $now);
   INSERT INTO user_activity_log (token, user_guid, path, ip, create_time, update_time)
   VALUES ('$token', 'bench-user', '/api/v1/login', '127.0.0.1', $now, $now);"

# One signature serves the whole run: it stays valid for the check's window.
ts=$(date +%s%3N)
digest=$(printf '' | md5sum | cut -d' ' -f1)
sign=$(printf '%s' "${salt}_${route}_123456_${ts}_${digest}_${key}" | md5sum | cut -d' ' -f1)
authx="nonce=123456&timestamp=${ts}&sign=${sign}"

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

usage() {
  local threads rss
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$server/status")
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$server/status")
  echo "$1: threads $threads, rss ${rss} kB"
}

sleep 2
usage "idle before load"
wrk -t4 -c64 -d"${duration}s" --latency -s "$work/post.lua" "http://127.0.0.1:$port$route" >"$work/wrk.out" &
wrkpid=$!
sleep $((duration / 2))
usage "under load"
wait "$wrkpid"
echo "requests/s: $(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")"
echo "p99 latency: $(awk '$1 == "99%" {print $2}' "$work/wrk.out")"
grep -E "Non-2xx|Socket errors" "$work/wrk.out" || true
rows=$(sqlite3 "$work/root/database/zelkactivity.db" "SELECT count(*) FROM user_activity_log WHERE token = '$token';")
echo "activity rows written for the token: $rows"
sleep 70
usage "70 s after load"
