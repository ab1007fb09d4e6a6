#!/usr/bin/env bash
# Several instances on shared stores: complete authentication ceremonies
# (bench/ceremony_client.js "load": options, sign, verify, each request on
# its own TLS connection) against
#   (1) one instance, pending ceremonies in memory, credentials in SQLite;
#   (2) one instance, pending ceremonies in Redis, credentials in PostgreSQL;
#   (3) two instances on the same Redis and PostgreSQL, the load split
#       evenly between them (one client process per instance).
# Prints ceremonies per second, p50/p99 of a whole ceremony, the servers'
# CPU per ceremony and the store servers' (redis-server + postgres) CPU per
# ceremony. Redis and PostgreSQL are private ones on loopback
# (tests/shared_stores/private_servers.sh), removed at the end.
#
#   bench/shared_stores.sh [--server PATH] [--seconds S] [--concurrency C]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
server="$root/build/bin/qrv-webauthn-server"
seconds=10
concurrency=8
while [ $# -gt 0 ]; do
  case "$1" in
    --server) server=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --concurrency) concurrency=$2; shift 2 ;;
    *) echo "usage: $0 [--server PATH] [--seconds S] [--concurrency C]" >&2; exit 2 ;;
  esac
done
for tool in node python3 psql; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing" >&2; exit 1; }
done
[ -x "$server" ] || { echo "$0: no server at $server (build it first)" >&2; exit 1; }
server=$(realpath "$server")

work=$(mktemp -d /tmp/qrv_shared_stores.XXXXXX)
servers="$root/tests/shared_stores/private_servers.sh"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  "$servers" stop "$work/stores" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

. "$root/bench/common.sh"
clk_tck=$(getconf CLK_TCK)
# utime + stime of a process, in clock ticks.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# The same for the store servers: redis-server and every postgres process.
store_ticks() {
  local total=0 pid
  for pid in $(cat "$work/stores/redis.pid") $(pgrep -f "postgres.*$(cat "$work/stores/postgres.data")" || true) \
             $(pgrep -P "$(head -n 1 "$(cat "$work/stores/postgres.data")/cluster/postmaster.pid")" || true); do
    total=$((total + $(ticks "$pid")))
  done
  echo "$total"
}

"$servers" start "$work/stores" >/dev/null
for name in redis postgres; do
  [ -f "$work/stores/$name.url" ] || { echo "$0: $(cat "$work/stores/$name.missing")" >&2; exit 1; }
done
redis=$(cat "$work/stores/redis.url")
postgres_server=$(cat "$work/stores/postgres.url")
psql -q "$postgres_server" -c "CREATE DATABASE qrv_bench"
postgres="${postgres_server%/*}/qrv_bench"
"$root/scripts/make-cert" "$work/qrv.pem" >/dev/null

# Starts an instance in its own folder; prints "pid port".
start_instance() {  # name [options...]
  local name=$1
  shift
  mkdir -p "$work/$name"
  cp "$work/qrv.pem" "$work/$name/"
  local port
  port=$(free_port)
  (cd "$work/$name" && exec "$server" --port "$port" "$@" >server.log 2>&1) &
  local pid=$!
  pids+=("$pid")
  wait_port "$port"
  echo "$pid $port"
}

# Runs the load against the given ports at once (the concurrency split
# evenly); prints "ceremonies per_second p50 p99 errors".
run_load() {
  local share=$((concurrency / $#)) i=0 port
  [ "$share" -ge 1 ] || share=1
  for port in "$@"; do
    node "$root/bench/ceremony_client.js" load --port "$port" --concurrency "$share" --duration "$seconds" \
      --user "bench$port" >"$work/load$i.json" &
    i=$((i + 1))
  done
  wait $(jobs -p | grep -v -x -F "$(printf '%s\n' "${pids[@]}")" || true) 2>/dev/null || true
  python3 - "$work"/load*.json <<'PY'
import json, sys
runs = [json.load(open(f)) for f in sys.argv[1:]]
n = sum(r["ceremonies"] for r in runs)
rate = sum(r["per_second"] for r in runs)
p50 = max(r["p50_ms"] for r in runs)
p99 = max(r["p99_ms"] for r in runs)
errors = sum(r["errors"] for r in runs)
print(n, "%.0f" % rate, p50, p99, errors)
PY
  rm -f "$work"/load*.json
}

measure() {  # label pids... -- ports...
  local label=$1
  shift
  local server_pids=() ports=()
  while [ "$1" != "--" ]; do server_pids+=("$1"); shift; done
  shift
  ports=("$@")
  local t0=0 s0 pid
  for pid in "${server_pids[@]}"; do t0=$((t0 + $(ticks "$pid"))); done
  s0=$(store_ticks)
  read -r n rate p50 p99 errors < <(run_load "${ports[@]}")
  local t1=0 s1
  for pid in "${server_pids[@]}"; do t1=$((t1 + $(ticks "$pid"))); done
  s1=$(store_ticks)
  awk -v l="$label" -v n="$n" -v r="$rate" -v a="$p50" -v b="$p99" -v e="$errors" -v t=$((t1 - t0)) \
      -v s=$((s1 - s0)) -v k="$clk_tck" 'BEGIN {
    printf "%-40s %8s %9s %8s %8s %6s %12.0f %12.0f\n", l, n, r, a, b, e, 1e6*t/k/(n>0?n:1), 1e6*s/k/(n>0?n:1) }'
}

echo "server: $server; $(nproc) cores; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "each run ${seconds}s at concurrency $concurrency (split over the instances); a new TLS connection per request"
printf '%-40s %8s %9s %8s %8s %6s %12s %12s\n' "setup" "cerem." "per_s" "p50_ms" "p99_ms" "errors" \
  "server_us/c" "stores_us/c"

read -r pid port < <(start_instance memory)
measure "1 instance, memory + SQLite" "$pid" -- "$port"
kill "$pid"

read -r pid port < <(start_instance shared1 --ceremonies "$redis" --credentials "$postgres")
measure "1 instance, Redis + PostgreSQL" "$pid" -- "$port"
kill "$pid"

read -r pid_a port_a < <(start_instance shared_a --ceremonies "$redis" --credentials "$postgres")
read -r pid_b port_b < <(start_instance shared_b --ceremonies "$redis" --credentials "$postgres")
measure "2 instances, Redis + PostgreSQL" "$pid_a" "$pid_b" -- "$port_a" "$port_b"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
