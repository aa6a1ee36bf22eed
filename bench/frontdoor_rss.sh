#!/usr/bin/env bash
# Where the server's resident memory goes: idle, during a 64-connection load
# on the signed, logged-in route, and after the load has stopped. For each
# moment prints the total, the split into the binary, shared libraries and
# anonymous memory, the number of shared libraries mapped and the largest
# mappings.
#
#   bench/frontdoor_rss.sh [path/to/zelk-media]
#
# ZELK_BENCH_SECONDS (default 15) is the load's length, ZELK_BENCH_SETTLE
# (default 70) the wait after it. Needs wrk, sqlite3, python3, curl, md5sum,
# unshare and ip. Runs in a private network namespace over loopback. Not run
# in CI.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
bin=$(realpath "${1:-build/release/src/main/zelk-media}")

if [ -z "${ZELK_BENCH_ISOLATED:-}" ]; then
  export ZELK_BENCH_ISOLATED=1
  exec tests/e2e/isolated.sh "$repo/bench/frontdoor_rss.sh" "$bin"
fi
command -v wrk >/dev/null || { echo "frontdoor_rss: wrk is missing" >&2; exit 1; }
ulimit -n 20000

port=18008
duration=${ZELK_BENCH_SECONDS:-15}
. bench/serve_env.sh

# breakdown <label>: the resident memory of $server by mapping.
breakdown() {
  echo "$1:"
  python3 - "$server" <<'PY'
import collections, sys
pid = sys.argv[1]
by_name, by_kind = collections.Counter(), collections.Counter()
exe = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")[0].decode()
exe_real = __import__("os").path.realpath(f"/proc/{pid}/exe")
name = None
for line in open(f"/proc/{pid}/smaps"):
    f = line.split()
    if len(f) >= 5 and "-" in f[0] and ":" in f[3]:
        name = f[5] if len(f) >= 6 else "[anonymous]"
    elif f[0] == "Rss:":
        kb = int(f[1])
        by_name[name] += kb
        if name == exe_real:
            by_kind["binary"] += kb
        elif name.startswith("/") and ".so" in name:
            by_kind["libraries"] += kb
        elif name.startswith("/"):
            by_kind["other files"] += kb
        else:
            by_kind["anonymous"] += kb
libs = sum(1 for n in by_name if n.startswith("/") and ".so" in n)
print(f"  rss {sum(by_name.values())} kB: " + ", ".join(f"{k} {v} kB" for k, v in sorted(by_kind.items()))
      + f"; {libs} libraries mapped")
for n, kb in by_name.most_common(10):
    print(f"  {kb:8d} kB  {n}")
PY
}

cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["authx"] = "$authx"
wrk.headers["Authorization"] = "$token"
LUA

sleep 2
breakdown "idle"
wrk -t4 -c64 -d"${duration}s" --timeout 10s --latency -s "$work/post.lua" "http://127.0.0.1:$port$route" >"$work/wrk.out" &
wrkpid=$!
sleep $((duration / 2))
breakdown "during the load"
wait "$wrkpid"
echo "load: $(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out") requests/s, p99 $(awk '$1 == "99%" {print $2}' "$work/wrk.out")"
breakdown "just after the load"
sleep "${ZELK_BENCH_SETTLE:-70}"
breakdown "${ZELK_BENCH_SETTLE:-70} s after the load"
