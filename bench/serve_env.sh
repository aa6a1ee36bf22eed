# Sourced by the benchmark scripts: starts the stand-ins and the real server
# on a temporary root, with a user and a live token, inside the private
# network namespace the caller already runs in.
#
# Needs: $bin (the server binary), $port. Sets: $work, $server (its pid),
# $token, $authx (a signature of POST $route valid for ten minutes),
# $key, $salt, $route. Cleans up on exit.

key=11111111-2222-3333-4444-555555555555
salt=FrontSaltOfThirtyCharacters012
route=${route:-/v/api/v1/user/status/check}
work=$(mktemp -d /tmp/zelk-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for tool in sqlite3 python3 curl md5sum; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "$0: no server binary at $bin" >&2; exit 1; }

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

# The server runs with the descriptor limit the caller set ($server_nofile).
(
  [ -n "${server_nofile:-}" ] && ulimit -n "$server_nofile"
  exec env ZELK_PLATFORM_ROOT="$work/platform" "$bin" -root "$work/root" -port "$port" -meta "$work/meta" \
    -zelk-appname zelk-media-bench -zelk-username admin
) >"$work/server.out" 2>&1 &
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

# "threads N (name xK, ...), rss M kB" of a process.
usage_of() {
  local pid=$1 threads rss names
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  names=$(cat /proc/"$pid"/task/*/comm 2>/dev/null | sort | uniq -c | awk '{printf "%s%s x%s", sep, $2, $1; sep=", "}')
  echo "threads $threads ($names), rss ${rss} kB"
}
