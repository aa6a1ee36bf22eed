#!/usr/bin/env bash
# Clients flood the password login with made-up names, each attempt from a
# forwarded address of its own (as the platform's proxy passes a crowd),
# while a returning user logs in from the address they logged in from
# before, another user's login from a new address tries too, other
# returning users log in back to back (each again as soon as answered) from
# their own known addresses, and another user asks for their item list.
# Prints per number of flooding clients: the attempts answered a second, the
# server's CPU, the list's latency, and how often each user got in.
#
#   bench/login_flood.sh [seconds (default 20)] ["clients..." (default "12 32")] [path/to/zelk-media]
#                        [users logging in back to back (default 2)]
#
# Needs wrk, sqlite3, python3, curl, md5sum, unshare and ip. Everything runs
# in a private network namespace over loopback. Not run in CI.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
seconds=${1:-20}
floods=${2:-12 32}
bin=$(realpath "${3:-build/release/src/main/zelk-media}")
steady=${4:-2}

if [ -z "${ZELK_BENCH_ISOLATED:-}" ]; then
  export ZELK_BENCH_ISOLATED=1
  exec tests/e2e/isolated.sh "$repo/bench/login_flood.sh" "$seconds" "$floods" "$bin" "$steady"
fi
command -v wrk >/dev/null || { echo "login_flood: wrk is missing" >&2; exit 1; }
ulimit -n 20000

port=18016
route=/v/api/v1/item/list
. bench/serve_env.sh

# Users with a password, stored as the server stores one: the returning
# user, one who logs in from a new address each time (a user's logins from
# new addresses would push the returning user's address out of the few the
# server keeps), and those who log in back to back.
password=walker-pw
hash=$(python3 - "$password" <<'PY'
import hashlib, os, sys
digest = hashlib.md5(sys.argv[1].encode()).hexdigest().encode()
salt = os.urandom(16)
print("pbkdf2_sha256$120000$" + salt.hex() + "$" + hashlib.pbkdf2_hmac("sha256", digest, salt, 120000, 32).hex())
PY
)
rows="('bench-walker', 'walker', '$hash', 'en', 0, 2, 1, ${now}000, ${now}000),
      ('bench-rover', 'rover', '$hash', 'en', 0, 2, 1, ${now}000, ${now}000)"
for i in $(seq 1 "$steady"); do
  rows="$rows, ('bench-steady$i', 'steady$i', '$hash', 'en', 0, 2, 1, ${now}000, ${now}000)"
done
sqlite3 "$work/root/database/rerivizir.db" \
  "INSERT INTO user (guid, username, passwd, lan, is_admin, media_permission, status, create_time, update_time)
   VALUES $rows;"

cat >"$work/flood.lua" <<'LUA'
local threads = 0
setup = function(thread)
  thread:set("id", threads)
  threads = threads + 1
end
local n = 0
request = function()
  n = n + 1
  wrk.headers["Content-Type"] = "application/json"
  wrk.headers["X-Forwarded-For"] = string.format("10.%d.%d.%d", id, math.floor(n / 256) % 256, n % 256)
  local body = string.format('{"username":"nobody-%d-%d","password":"guess"}', id, n)
  return wrk.format("POST", "/v/api/v1/login", nil, body)
end
LUA

# The two users and the list, one request after another each, for the
# flood's length; prints their counts and the list's latencies.
cat >"$work/probe.py" <<'PY'
import hashlib, http.client, json, statistics, sys, threading, time

port, seconds, token, key, salt, password, run, steady = sys.argv[1:9]
seconds = float(seconds)
end = time.monotonic() + seconds

def login(user, address):
    c = http.client.HTTPConnection("127.0.0.1", int(port), timeout=30)
    body = json.dumps({"username": user, "password": password})
    c.request("POST", "/v/api/v1/login", body, {"Content-Type": "application/json", "X-Forwarded-For": address})
    answer = json.loads(c.getresponse().read() or b"{}")
    c.close()
    return answer.get("code") == 0

results = {}

def logins(name, user, address_of, pause=0.2):
    got, n = 0, 0
    while time.monotonic() < end:
        got += login(user, address_of(n))
        n += 1
        time.sleep(pause)
    results[name] = (got, n)

def lists():
    c = http.client.HTTPConnection("127.0.0.1", int(port), timeout=30)
    body = json.dumps({"page": 1, "page_size": 50, "sort_column": "sort_title", "sort_type": "asc"})
    times = []
    while time.monotonic() < end:
        ts = str(int(time.time() * 1000))
        digest = hashlib.md5(body.encode()).hexdigest()
        sign = hashlib.md5(f"{salt}_/v/api/v1/item/list_123456_{ts}_{digest}_{key}".encode()).hexdigest()
        start = time.monotonic()
        c.request("POST", "/v/api/v1/item/list", body,
                  {"Content-Type": "application/json", "Authorization": token,
                   "authx": f"nonce=123456&timestamp={ts}&sign={sign}"})
        answer = json.loads(c.getresponse().read() or b"{}")
        times.append(time.monotonic() - start)
        if answer.get("code") != 0:
            results["list error"] = answer
        time.sleep(0.05)
    results["list"] = times

workers = [threading.Thread(target=logins, args=("returning", "walker", lambda n: "198.51.100.7")),
           threading.Thread(target=logins, args=("new address", "rover", lambda n: f"172.{16 + int(run)}.{n // 250}.{n % 250 + 1}")),
           threading.Thread(target=lists)]
workers += [threading.Thread(target=logins, args=(f"steady{i}", f"steady{i}", lambda n, i=i: f"198.51.100.{10 + i}", 0))
            for i in range(1, int(steady) + 1)]
for w in workers: w.start()
for w in workers: w.join()
t = sorted(results["list"])
ms = lambda x: f"{x * 1000:.1f}"
steadies = "".join(f", steady{i} in {results[f'steady{i}'][0]}/{results[f'steady{i}'][1]}"
                   for i in range(1, int(steady) + 1))
print(f"returning user in {results['returning'][0]}/{results['returning'][1]}, "
      f"new address in {results['new address'][0]}/{results['new address'][1]}{steadies}, "
      f"item/list median {ms(statistics.median(t))} ms, p90 {ms(t[int(len(t) * 0.9)])} ms, max {ms(t[-1])} ms "
      f"({len(t)} lists)" + (f", list error {results['list error']}" if "list error" in results else ""))
PY

cpu_ticks() { awk '{print $14 + $15}' "/proc/$server/stat"; }
hz=$(getconf CLK_TCK)

run=0
# The returning users log in once from the address they use, before any flood.
first_login() {
  local first
  first=$(curl -s -H 'Content-Type: application/json' -H "X-Forwarded-For: $2" \
    -d "{\"username\":\"$1\",\"password\":\"$password\"}" "http://127.0.0.1:$port/v/api/v1/login")
  case "$first" in *'"code":0'*) ;; *) echo "login_flood: $1's first login failed: $first" >&2; exit 1 ;; esac
}
first_login walker 198.51.100.7
for i in $(seq 1 "$steady"); do first_login "steady$i" "198.51.100.$((10 + i))"; done

echo "$(basename "$bin"): $(nproc) processors; load before: $(uptime)"
for clients in $floods; do
  before=$(cpu_ticks)
  run=$((${run:-0} + 1))
  python3 "$work/probe.py" "$port" "$seconds" "$token" "$key" "$salt" "$password" "$run" "$steady" >"$work/probe.out" &
  probe=$!
  wrk -t4 -c"$clients" -d"${seconds}s" --timeout 10s -s "$work/flood.lua" "http://127.0.0.1:$port" >"$work/wrk.out"
  wait "$probe"
  after=$(cpu_ticks)
  rate=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.out")
  cpu=$(awk -v t="$((after - before))" -v hz="$hz" -v s="$seconds" 'BEGIN {printf "%.0f", 100 * t / hz / s}')
  echo "$clients flooding clients: $rate attempts answered/s, server CPU ${cpu}% of one processor; $(cat "$work/probe.out")"
  echo "  load: $(uptime)"
  sleep 2
done
