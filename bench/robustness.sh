#!/usr/bin/env bash
# Load and fault checks against the headless server, each bounded in count
# and time (about a minute in all):
#   1. 2,000 idle connections (half stalled inside a TLS handshake) do not
#      stop a new client from completing a ceremony;
#   2. clients that disconnect mid-handshake, mid-request and mid-response
#      leave no connection (descriptor) or thread behind;
#   3. malformed input (garbage, truncated TLS, oversized headers and bodies,
#      invalid JSON and base64url, truncated CBOR) gets a clean error or a
#      disconnect, and a valid ceremony succeeds right after;
#   4. hostile clients (1 MB user names, 60,000 hints, repeated built-in
#      documents, partial WebSocket messages, idle WebSockets past the cap)
#      keep memory within 64 MB and each request within 50 ms of CPU, and a
#      ceremony succeeds after them; one assertion verified 100 times in
#      parallel succeeds exactly once;
#   5. a server killed (SIGKILL) while registrations write "credential.txt"
#      leaves a complete old or new file, never a broken one.
#
#   bench/robustness.sh [--server PATH] [--malformed N] [--malformed-seconds S] [--kills N]
#
# The malformed requests stop at N or after S seconds (default 10000, 600 s).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
server="$root/build/bin/qrv-webauthn-server"
malformed=10000
malformed_seconds=600
kills=10
while [ $# -gt 0 ]; do
  case "$1" in
    --server) server=$2; shift 2 ;;
    --malformed) malformed=$2; shift 2 ;;
    --kills) kills=$2; shift 2 ;;
    --malformed-seconds) malformed_seconds=$2; shift 2 ;;
    *) echo "usage: $0 [--server PATH] [--malformed N] [--malformed-seconds S] [--kills N]" >&2; exit 2 ;;
  esac
done
[ -x "$server" ] || { echo "$0: no server at $server (build it first)" >&2; exit 1; }
server=$(realpath "$server")

work=$(mktemp -d /tmp/qrv_robustness.XXXXXX)
server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
trap 'stop_server; rm -rf "$work"' EXIT

. "$root/bench/common.sh"
start_server() {
  port=$(free_port)
  (cd "$work/run" && exec "$server" --port "$port" >>server.log 2>&1) &
  server_pid=$!
  wait_port "$port"
}
fds() { ls "/proc/$server_pid/fd" | wc -l; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$server_pid/status"; }

failures=0
result() {  # name, ok (0/1), detail
  if [ "$2" = 0 ]; then echo "PASS  $1: $3"; else echo "FAIL  $1: $3"; failures=$((failures + 1)); fi
}

mkdir "$work/run"
"$root/scripts/make-cert" "$work/run/qrv.pem" >/dev/null
ulimit -n 65536 2>/dev/null || true
start_server
client="timeout $((malformed_seconds + 90)) node $root/bench/robustness_client.js"
node "$root/bench/ceremony_client.js" check --port "$port" >/dev/null
base_fds=$(fds)
base_threads=$(threads)
echo "server pid $server_pid port $port: $base_fds descriptors, $base_threads threads at rest"

if [ "${QRV_ONLY_KILLS:-}" != 1 ]; then
# 1. Idle connections.
echo "      RSS before: $(awk '/VmRSS/ {print $2, $3}' "/proc/$server_pid/status")"
out=$($client idle --port "$port" --count 2000 --pid "$server_pid" || true)
result "2,000 idle connections, then a ceremony" "$(grep -q '"ok":true' <<<"$out" && echo 0 || echo 1)" "$out"

# 2. Disconnects; then wait for the server's deadlines to close what is left.
$client disconnects --port "$port" --count 200 >/dev/null
settle() {
  for _ in $(seq 1 60); do
    [ "$(fds)" -le "$base_fds" ] && [ "$(threads)" -le "$base_threads" ] && return 0
    sleep 1
  done
  return 1
}
t0=$(date +%s)
settle && ok=0 || ok=1
result "disconnects mid-handshake/request/response (200 each)" "$ok" \
  "descriptors $base_fds -> $(fds), threads $base_threads -> $(threads), settled after $(( $(date +%s) - t0 ))s"

# 3. Malformed input.
out=$($client malformed --port "$port" --count "$malformed" --seconds "$malformed_seconds" || true)
result "malformed input ($malformed requests), then a ceremony" "$(grep -q '"ok":true' <<<"$out" && echo 0 || echo 1)" "$out"
settle || true
echo "      after all: descriptors $(fds), threads $(threads), RSS $(awk '/VmRSS/ {print $2, $3}' "/proc/$server_pid/status")"

# 4a. Hostile clients: 1 MB user names, 60,000 hints, a built-in document
# named 3,700 times, partial WebSocket messages, idle WebSockets past the
# per-address cap; resident memory and CPU before and after each, then a
# ceremony. Fails when memory grows by more than 64 MB or a request costs
# more than 50 ms of CPU.
out=$(timeout 300 node "$root/bench/robustness_client.js" attacks --port "$port" --pid "$server_pid" || true)
sed 's/^/      /' <<<"$out"
result "hostile clients, then a ceremony" "$(grep -q '"mode":"attacks".*"ok":true' <<<"$out" && echo 0 || echo 1)" \
  "$(tail -n 1 <<<"$out")"

# 4. Replayed assertion.
out=$(timeout 60 node "$root/bench/ceremony_client.js" replay --port "$port" --parallel 100 || true)
result "one assertion verified 100 times in parallel" "$(grep -q '"succeeded":1,' <<<"$out" && echo 0 || echo 1)" "$out"

fi

# 5. Killed during credential writes.
broken=0
for i in $(seq 1 "$kills"); do
  # Registrations in a loop (each rewrites credential.txt) while the server
  # is killed at a random moment.
  timeout 30 node "$root/bench/ceremony_client.js" registrations --port "$port" --concurrency 8 --duration 3 --user "kill$i" \
    >/dev/null 2>&1 &
  loader=$!
  sleep "0.$((RANDOM % 9 + 1))"
  kill -9 "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  echo "      kill $i: credential.txt $(stat -c %s "$work/run/credential.txt" 2>/dev/null || echo absent) bytes"
  server_pid=""
  wait "$loader" 2>/dev/null || true
  if [ -f "$work/run/credential.txt" ] &&
     ! python3 -c 'import json,sys; json.loads(open(sys.argv[1]).read())' "$work/run/credential.txt" 2>/dev/null; then
    broken=$((broken + 1))
  fi
  start_server
done
leftovers=$(find "$work/run" -maxdepth 1 -name 'credential.txt?*' | wc -l)
result "SIGKILL during credential writes ($kills kills)" "$([ "$broken" = 0 ] && echo 0 || echo 1)" \
  "$broken broken credential.txt; $leftovers temporary files left beside it"

stop_server
echo "$failures check(s) failed"
exit $((failures > 0))
