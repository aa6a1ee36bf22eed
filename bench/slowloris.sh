#!/usr/bin/env bash
# Slow clients against the real server (not run in CI).
#
#  1. Descriptor limit 16,000 (so the engine's connection cap is 12,000):
#     10,000 connections each sending a header byte every 3 s, while a client
#     connected before the flood and new clients opened during it fetch a
#     static file; both must be answered within 100 ms.
#  2. Descriptor limit 1,024: 2,000 such connections; the static file must
#     never answer 404, the listener must survive, and new clients must be
#     served again once the flood is gone.
# Thread count and resident memory are printed during and after each flood.
#
#   bench/slowloris.sh [path/to/zelk-media]
#
# Everything runs in a private network namespace over loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
bin=$(realpath "${1:-build/release/src/main/zelk-media}")

if [ -z "${ZELK_BENCH_ISOLATED:-}" ]; then
  export ZELK_BENCH_ISOLATED=1
  exec tests/e2e/isolated.sh "$repo/bench/slowloris.sh" "$bin"
fi
if [ -z "${ZELK_SLOWLORIS_PHASE:-}" ]; then
  ZELK_SLOWLORIS_PHASE=1 "$0" "$bin"
  ZELK_SLOWLORIS_PHASE=2 "$0" "$bin"
  exit 0
fi
ulimit -n 30000

port=18007
seconds=${ZELK_BENCH_SECONDS:-30}
if [ "$ZELK_SLOWLORIS_PHASE" = 1 ]; then
  server_nofile=16000
  flood=10000
else
  server_nofile=1024
  flood=2000
fi
. bench/serve_env.sh
mkdir -p "$work/root/static/assets"
head -c 20000 /dev/urandom >"$work/root/static/assets/probe.bin"

echo "== phase $ZELK_SLOWLORIS_PHASE: descriptor limit $server_nofile, $flood slow connections for ${seconds}s"
grep -h "http engine" "$work/root/logs/zelk-media.log" | tail -1 || true
echo "idle: $(usage_of "$server")"
python3 bench/slowloris.py --port "$port" --connections "$flood" --seconds "$seconds" \
  --path /v/assets/probe.bin >"$work/slow.out" 2>&1 &
slowpid=$!
sleep $((seconds / 2))
echo "during the flood: $(usage_of "$server")"
wait "$slowpid" || true
grep -E "before the flood|worst probe|failures" "$work/slow.out"
awk '/^t=/ {print "  " $0}' "$work/slow.out" | awk 'NR % 5 == 0'
if grep -q "got 404" "$work/slow.out"; then echo "A STATIC FILE ANSWERED 404"; fi
sleep 12
echo "12 s after the flood: $(usage_of "$server")"
code=$(curl -s -o /dev/null -w '%{http_code} in %{time_total}s' "http://127.0.0.1:$port/v/assets/probe.bin")
echo "a new client after the flood: $code"
kill -0 "$server" && echo "server still running"
