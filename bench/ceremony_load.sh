#!/usr/bin/env bash
# Whole login ceremonies, options requests and idle connections, against the
# headless server and a Node server on @simplewebauthn/server
# (bench/simplewebauthn_server.js) in the same run, with the same certificate
# and the same C client (bench/load_client.c: a new TCP connection and a full
# TLS 1.3 handshake for every request).
#
#  1. Login ceremonies (authentication options, ES256 assertion, verify; two
#     connections each) at the given concurrency, alternating the two servers
#     for --rounds rounds: each server's CPU (utime+stime) per ceremony and
#     the ratio ours/Node.
#  2. Registration options requests at the same concurrency against both.
#     For 1 and 2: ceremonies or requests per second, p50/p99 latency.
#  3. Idle connections: --connections connections held open at each stage
#     (only TCP-connected, after the TLS handshake, after one keep-alive
#     request where the server keeps the connection): resident memory per
#     open connection, and the memory left after they all closed; and the
#     floor, a bare OpenSSL server on the socket (bench/tls_idle_baseline.c),
#     with its CPU time per connection.
#
#   bench/ceremony_load.sh [--server PATH] [--seconds 8] [--concurrency 64] [--rounds 2] [--connections 1000]
#
# About 1.5 minutes with the defaults (the idle stages first, then a 4 s warm-up). The server defaults to
# build/bin/qrv-webauthn-server; needs cc, node (with the npm packages
# installed by scripts/setup) and python3; loopback ports only.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
server="$root/build/bin/qrv-webauthn-server"
seconds=8
concurrency=64
rounds=2
connections=1000
while [ $# -gt 0 ]; do
  case "$1" in
    --server) server=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --concurrency) concurrency=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    *) echo "usage: $0 [--server PATH] [--seconds S] [--concurrency N] [--rounds R] [--connections N]" >&2; exit 2 ;;
  esac
done
for tool in cc node python3; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing" >&2; exit 1; }
done
[ -x "$server" ] || { echo "$0: no server at $server (build it first)" >&2; exit 1; }
[ -d "$root/node_modules/@simplewebauthn/server" ] || { echo "$0: run scripts/setup (npm packages)" >&2; exit 1; }
server=$(realpath "$server")

work=$(mktemp -d /tmp/qrv_ceremony_load.XXXXXX)
server_pid=""
node_pid=""
idle_pid=""
cleanup() {
  [ -n "$idle_pid" ] && kill "$idle_pid" 2>/dev/null && wait "$idle_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$node_pid" ] && kill "$node_pid" 2>/dev/null && wait "$node_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

. "$root/bench/common.sh"

"$root/scripts/make-cert" "$work/qrv.pem" >/dev/null
cc -std=c11 -O2 -Wall -Wextra -o "$work/load_client" "$root/bench/load_client.c" -lssl -lcrypto -lpthread
cc -std=c11 -O2 -Wall -Wextra -o "$work/tls_idle_baseline" "$root/bench/tls_idle_baseline.c" -lssl -lcrypto
client="$work/load_client"

# Our server, its log in a file (it logs every request and answer).
mkdir "$work/server"
cp "$work/qrv.pem" "$work/server/"
server_port=$(free_port)
(cd "$work/server" && exec "$server" --port "$server_port" >server.log 2>&1) &
server_pid=$!
node_port=$(free_port)
(cd "$root/bench" && exec node simplewebauthn_server.js --port "$node_port" --cert "$work/qrv.pem" >"$work/node.log" 2>&1) &
node_pid=$!
wait_port "$server_port"
wait_port "$node_port"

clk_tck=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
sockets() { find "/proc/$1/fd" -lname 'socket:*' 2>/dev/null | wc -l; }
field() { sed -n "s/.*[ ^]$1=\([^ ]*\).*/\1/p" <<<" $2"; }

echo "server: $server (port $server_port); node $(node --version) with @simplewebauthn/server $(sed -n 's/^  "version": "\(.*\)",$/\1/p' "$root/node_modules/@simplewebauthn/server/package.json") (port $node_port)"
echo "$(nproc) cores; load average $(cut -d' ' -f1-3 /proc/loadavg); each run ${seconds}s at concurrency $concurrency; a new connection (full TLS 1.3 handshake) per request"

# Idle connections: resident memory per connection the server holds open.
idle_run() {
  local label=$1 pid=$2 port=$3 stage=$4
  sleep 1.5  # the server trims its heap about a second after its last connection closed
  local rss0 s0 rss1 s1 rss2 line=""
  rss0=$(rss_kb "$pid"); s0=$(sockets "$pid")
  "$client" idle --port "$port" --connections "$connections" --stage "$stage" --hold 1 >"$work/idle.out" 2>&1 &
  idle_pid=$!
  for _ in $(seq 1 600); do
    line=$(grep -m1 '^open=' "$work/idle.out" || true)
    [ -n "$line" ] && break
    sleep 0.05
  done
  sleep 0.3  # the last accepted connections reach their wait
  rss1=$(rss_kb "$pid"); s1=$(sockets "$pid")
  wait "$idle_pid" || true
  idle_pid=""
  sleep 2.5
  rss2=$(rss_kb "$pid")
  awk -v l="$label" -v st="$stage" -v r0="$rss0" -v r1="$rss1" -v r2="$rss2" -v n=$((s1 - s0)) -v ms="$(field open_ms "$line")" \
      -v f="$(field failed "$line")" 'BEGIN {
    printf "%-6s %-8s %6d %8s %6s %9d %9d %9d %12.1f\n", l, st, n, ms, f, r0, r1, r2, (n > 0 ? (r1 - r0) / n : 0) }'
}
echo "idle connections: --connections $connections, held 1 s; RSS in KiB before, while held, 2.5 s after closing; KiB per held connection"
printf '%-6s %-8s %6s %8s %6s %9s %9s %9s %12s\n' server stage held open_ms failed rss_before rss_held rss_after KiB/conn
# (The headless server answers with "Connection: close": it keeps no
# connection alive after a request, so its idle states are these two.)
for stage in tcp tls; do idle_run ours "$server_pid" "$server_port" "$stage"; done
for stage in tcp tls request; do idle_run node "$node_pid" "$node_port" "$stage"; done
# The floor: OpenSSL on the socket itself, no HTTP server around it.
base_port=$(free_port)
timeout 60 "$work/tls_idle_baseline" "$base_port" "$work/qrv.pem" "$connections" >"$work/baseline.out" 2>&1 &
idle_pid=$!
wait_port "$base_port"  # (its probe connection fails its handshake and is dropped)
"$client" idle --port "$base_port" --connections 1 --hold 0 >/dev/null 2>&1 || true
"$client" idle --port "$base_port" --connections "$connections" --hold 0 >/dev/null 2>&1 || true
wait "$idle_pid" || true
idle_pid=""
echo "bare OpenSSL on the socket (bench/tls_idle_baseline.c), after one request: $(cat "$work/baseline.out")"

# One load run: prints the row and leaves "ops cpu_us p50 p99" in $work/last.
load_run() {
  local round=$1 label=$2 pid=$3 port=$4 mode=$5 user=$6
  local t0 t1 out ops
  t0=$(cpu_ticks "$pid")
  out=$("$client" "$mode" --port "$port" --concurrency "$concurrency" --seconds "$seconds" --user "$user") || true
  t1=$(cpu_ticks "$pid")
  ops=$(field ops "$out")
  local cpu_us
  cpu_us=$(awk -v t=$((t1 - t0)) -v n="${ops:-0}" -v k="$clk_tck" 'BEGIN {printf "%.0f", (n > 0 ? 1e6*t/k/n : 0)}')
  printf '%-7s %-34s %5s %7s %8s %9s %9s %7s %10s\n' "$round" "$label" "$concurrency" "${ops:-0}" "$(field per_s "$out")" \
    "$(field p50_ms "$out")" "$(field p99_ms "$out")" "$(field failed "$out")" "$cpu_us"
  case "$out" in *first_error=*) echo "        first error: ${out#*first_error=}" ;; esac
  echo "${ops:-0} $cpu_us $(field p50_ms "$out") $(field p99_ms "$out")" >"$work/last"
}

# Warm-up, not counted: Node compiles its hot paths, both servers fill their caches.
"$client" login --port "$server_port" --concurrency 8 --seconds 2 --user warm >/dev/null || true
"$client" login --port "$node_port" --concurrency 8 --seconds 2 --user warm >/dev/null || true
printf '%-7s %-34s %5s %7s %8s %9s %9s %7s %10s\n' round what conc ops per_s p50_ms p99_ms failed cpu_us/op
ours_sum=0; node_sum=0
for r in $(seq 1 "$rounds"); do
  load_run "$r" "ours: login ceremony" "$server_pid" "$server_port" login "c$r"
  read -r _ cpu p50 p99 <"$work/last"; ours_sum=$((ours_sum + cpu)); echo "$p50 $p99" >"$work/ours_login"
  load_run "$r" "node: login ceremony" "$node_pid" "$node_port" login "c$r"
  read -r _ cpu _ _ <"$work/last"; node_sum=$((node_sum + cpu))
done
load_run 1 "ours: registration options" "$server_pid" "$server_port" options o1
read -r _ _ p50 p99 <"$work/last"; echo "$p50 $p99" >"$work/ours_options"
load_run 1 "node: registration options" "$node_pid" "$node_port" options o1

read -r lp50 lp99 <"$work/ours_login"
read -r op50 op99 <"$work/ours_options"
awk -v o="$ours_sum" -v n="$node_sum" -v lp50="$lp50" -v lp99="$lp99" -v op50="$op50" -v op99="$op99" -v c="$concurrency" 'BEGIN {
  printf "  CPU per login ceremony, ours/node (means over the rounds) = %.2fx (target <= 0.5x)\n", (n > 0 ? o/n : 0)
  printf "  ours at %d: p99/p50 options = %.1fx, login ceremony (last round) = %.1fx (target <= 3x)\n", c,
    (op50 > 0 ? op99/op50 : 0), (lp50 > 0 ? lp99/lp50 : 0) }'

echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
