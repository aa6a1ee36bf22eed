#!/usr/bin/env bash
# One client floods the server: one token, one database route (an episode
# list, a different item each request), as fast as the server answers, for
# a while. Every request passes the login check, which logs the token's
# activity. Prints the requests served, the activity log's rows and the
# activity database's size on disk at the end, beside the log's bound: its
# row cap, and what a log at the cap takes on disk (a copy of the database
# filled to it).
#
#   bench/activity_flood.sh [seconds (default 60)] [connections (default 64)] [path/to/zelk-media]
#
# Needs wrk, sqlite3, python3, curl, md5sum, unshare and ip. Everything runs
# in a private network namespace over loopback. Not run in CI.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
seconds=${1:-60}
conns=${2:-64}
bin=$(realpath "${3:-build/release/src/main/zelk-media}")

if [ -z "${ZELK_BENCH_ISOLATED:-}" ]; then
  export ZELK_BENCH_ISOLATED=1
  exec tests/e2e/isolated.sh "$repo/bench/activity_flood.sh" "$seconds" "$conns" "$bin"
fi
command -v wrk >/dev/null || { echo "activity_flood: wrk is missing" >&2; exit 1; }
ulimit -n 20000

port=18015
. bench/serve_env.sh

# The defaults the server runs with, read where they are set.
header=src/internal/service/activity/activity.h
cap=$(sed -n 's/.*MaxLogRows = \([0-9]*\);.*/\1/p' "$header")
window=$(sed -n 's/.*MergeWindow = std::chrono::seconds(\([0-9]*\));.*/\1/p' "$header")

cat >"$work/flood.lua" <<LUA
wrk.headers["Authorization"] = "$token"
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", string.format("/v/api/v1/episode/list/%032x", n))
end
LUA

db=$work/root/database/zelkactivity.db
# "N bytes (file F, log W)": the database with its write-ahead log.
size_of() {
  local total=0 f parts=()
  for f in "$1" "$1-wal" "$1-shm"; do
    local n=0
    [ -f "$f" ] && n=$(stat -c %s "$f")
    total=$((total + n))
    parts+=("$n")
  done
  echo "$total bytes (file ${parts[0]}, write-ahead log ${parts[1]}, index ${parts[2]})"
}
rows_of() { sqlite3 "$1" "SELECT count(*) FROM user_activity_log;"; }

echo "before: activity database $(size_of "$db"), $(rows_of "$db") log rows"
wrk -t4 -c"$conns" -d"${seconds}s" --timeout 10s -s "$work/flood.lua" "http://127.0.0.1:$port" >"$work/wrk.out"
# The writer takes what is queued within moments; wait until the token's
# newest row stops moving.
last=""
for _ in $(seq 1 50); do
  now=$(sqlite3 "$db" "SELECT max(update_time) || '/' || count(*) FROM user_activity_log WHERE token = '$token';")
  [ "$now" = "$last" ] && break
  last=$now
  sleep 0.2
done
requests=$(awk '/requests in/ {print $1}' "$work/wrk.out")
echo "$seconds s, $conns connections, one token: $requests requests ($(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")/s)," \
  "errors: $(grep -E "Non-2xx|Socket errors|timeout" "$work/wrk.out" | tr '\n' ' ' || true)"
echo "after: activity database $(size_of "$db"), $(rows_of "$db") log rows ($(sqlite3 "$db" \
  "SELECT count(*) FROM user_activity_log WHERE token = '$token';") of the token)"

# The bound: a copy filled with rows like the flood's up to the cap.
cp "$db" "$work/capped.db"
sqlite3 "$work/capped.db" "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $cap)
  INSERT INTO user_activity_log (token, user_guid, path, ip, create_time, update_time)
  SELECT printf('%032x', i), 'bench-user', '/v/api/v1/episode/list/:guid', '127.0.0.1', 1700000000 + i, 1700000000 + i
  FROM n;"
echo "bound: $cap log rows (beyond each token's newest), requests of a token on a route merged for $window s;" \
  "a log at the cap takes $(size_of "$work/capped.db")"
