#!/usr/bin/env bash
# HTTPS end to end: starts the headless server and nginx (a static file,
# the same certificate and TLS defaults) in a temporary folder, then measures
#  (a) registration-options requests per second (h2load, HTTP/1.1, a new TLS
#      connection for every request since both servers close after each
#      answer), p50/p99 latency from h2load's per-request log;
#  (b) the same for nginx's static file: the ceiling for one TLS handshake
#      per request;
#  (c) complete authentication ceremonies per second (bench/ceremony_client.js:
#      options, sign, verify, each request on its own connection).
# each at concurrency 16 and 64, each run bounded to a few seconds.
#
#   bench/https_load.sh [--server PATH] [--seconds S] [--concurrency "16 64"]
#
# The server defaults to build/bin/qrv-webauthn-server.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
server="$root/build/bin/qrv-webauthn-server"
seconds=10
concurrency="16 64"
while [ $# -gt 0 ]; do
  case "$1" in
    --server) server=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --concurrency) concurrency=$2; shift 2 ;;
    *) echo "usage: $0 [--server PATH] [--seconds S] [--concurrency \"16 64\"]" >&2; exit 2 ;;
  esac
done
for tool in h2load nginx node python3; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing" >&2; exit 1; }
done
[ -x "$server" ] || { echo "$0: no server at $server (build it first)" >&2; exit 1; }
server=$(realpath "$server")

work=$(mktemp -d /tmp/qrv_https_load.XXXXXX)
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

. "$root/bench/common.sh"

"$root/scripts/make-cert" "$work/qrv.pem" >/dev/null

# h2load keeps a connection's TLS object for the next connection and so
# resumes the session; this shim makes every connection a full handshake.
cc -shared -fPIC -O2 -o "$work/no_resume.so" "$root/bench/no_resume.c" -ldl -lssl
h2load() { LD_PRELOAD="$work/no_resume.so" command h2load "$@"; }

# The headless server, its log in a file (it logs every request and answer).
mkdir "$work/server"
cp "$work/qrv.pem" "$work/server/"
server_port=$(free_port)
(cd "$work/server" && exec "$server" --port "$server_port" >server.log 2>&1) &
server_pid=$!
wait_port "$server_port"

# nginx with the same certificate file; OpenSSL's default protocols, ciphers
# and groups as the server uses them; one answer per connection.
mkdir -p "$work/nginx/html" "$work/nginx/tmp"
nginx_port=$(free_port)
printf '%s' '{"rp":{"name":"localhost","id":"localhost"},"user":{"id":"1275ed2fcd43406ebd42237f73f72d4c","name":"bench","displayName":"bench"},"challenge":"a1806ff283414c09a408b6ff5e72420f14035f9dc1074240825fda211277447c","pubKeyCredParams":[{"type":"public-key","alg":"-7"},{"type":"public-key","alg":"-257"}],"timeout":60000,"excludeCredentials":[],"authenticatorSelection":{"residentKey":"preferred","requireResidentKey":false,"userVerification":"preferred"},"attestation":"direct","hints":[],"extensions":{"credProps":true}}' \
  >"$work/nginx/html/options.json"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $(nproc);
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  keepalive_timeout 0;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/qrv.pem;
    ssl_certificate_key $work/qrv.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache off;
    root $work/nginx/html;
    default_type application/json;
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off; user root;' &
nginx_pid=$!
wait_port "$nginx_port"

printf '%s' '{"username":"bench","algorithms":[]}' >"$work/options-body.json"

# CPU time (ticks) used so far by a process and its children (nginx's
# workers): on a shared machine, CPU per request is steadier than wall time.
clk_tck=$(getconf CLK_TCK)
cpu_ticks() {
  local total=0 p
  for p in $1 $(cat /proc/$1/task/*/children 2>/dev/null); do
    [ -r "/proc/$p/stat" ] || continue
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$total"
}

# h2load for about $seconds seconds: a short probe sizes the request count.
# Prints "<req/s> <p50 ms> <p99 ms> <failed>".
h2load_run() {
  local conc=$1 url=$2; shift 2
  local probe rate n
  probe=$(h2load --h1 -n $((conc * 8)) -c "$conc" "$@" "$url" 2>/dev/null | awk '/^finished in/ {print $4}')
  rate=${probe%%.*}
  n=$(( (rate > 0 ? rate : 50) * seconds ))
  [ "$n" -lt $((conc * 4)) ] && n=$((conc * 4))
  local log="$work/h2load.log"
  rm -f "$log"
  local out
  out=$(h2load --h1 -n "$n" -c "$conc" --log-file="$log" "$@" "$url" 2>/dev/null)
  local reqs failed
  awk '/^TLS Protocol|^Cipher|^Server Temp Key/ {printf "%s ", $0} END {print ""}' <<<"$out" >>"$work/tls.txt"
  reqs=$(awk '/^finished in/ {print $4}' <<<"$out")
  failed=$(awk '/^requests:/ {print $10}' <<<"$out")
  read -r p50 p99 < <(cut -f3 "$log" | sort -n | awk '{a[NR]=$1} END {
      i50=int(NR*0.50); if (i50<1) i50=1; i99=int(NR*0.99); if (i99<1) i99=1;
      printf "%.1f %.1f\n", a[i50]/1000, a[i99]/1000 }')
  echo "$reqs $p50 $p99 $failed"
}

echo "server: $server (port $server_port); nginx $(nginx -v 2>&1 | sed 's/.*\///') (port $nginx_port); $(nproc) cores; load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "each run about ${seconds}s; a new TLS connection (full handshake) per request; latency = one request (h2load)"
echo "or one whole ceremony, options then verify, 2 connections (client); cpu_us/op = the server's (nginx's) CPU time per request or ceremony"
printf '%-44s %6s %10s %9s %9s %7s %9s\n' "what" "conc" "per_s" "p50_ms" "p99_ms" "failed" "cpu_us/op"
for c in $concurrency; do
  t0=$(cpu_ticks "$server_pid")
  read -r s_rate s50 s99 sfail < <(h2load_run "$c" "https://127.0.0.1:$server_port/qrvWebAuthn/Registration/Options" \
    -d "$work/options-body.json" -H 'Content-Type: application/json')
  s_cpu=$(( $(cpu_ticks "$server_pid") - t0 ))
  s_n=$(wc -l <"$work/h2load.log")
  printf '%-44s %6s %10s %9s %9s %7s %9s\n' "server: POST registration options" "$c" "$s_rate" "$s50" "$s99" "$sfail" \
    "$(awk -v t="$s_cpu" -v n="$s_n" -v k="$clk_tck" 'BEGIN {printf "%.0f", 1e6*t/k/n}')"
  t0=$(cpu_ticks "$nginx_pid")
  read -r n_rate n50 n99 nfail < <(h2load_run "$c" "https://127.0.0.1:$nginx_port/options.json")
  n_cpu=$(( $(cpu_ticks "$nginx_pid") - t0 ))
  n_n=$(wc -l <"$work/h2load.log")
  printf '%-44s %6s %10s %9s %9s %7s %9s\n' "nginx: GET static file (ceiling)" "$c" "$n_rate" "$n50" "$n99" "$nfail" \
    "$(awk -v t="$n_cpu" -v n="$n_n" -v k="$clk_tck" 'BEGIN {printf "%.0f", 1e6*t/k/n}')"
  awk -v s="$s_rate" -v n="$n_rate" -v a="$s50" -v b="$s99" -v sc="$s_cpu" -v sn="$s_n" -v nc="$n_cpu" -v nn="$n_n" 'BEGIN {
    printf "  rate server/nginx = %.0f%% (target >= 85%%); CPU per request nginx/server = %.0f%%; server p99/p50 = %.1fx (target < 5x at 64)\n",
      100*s/n, (sc > 0 ? 100*(nc/nn)/(sc/sn) : 0), b/a }'
  t0=$(cpu_ticks "$server_pid")
  node "$root/bench/ceremony_client.js" load --port "$server_port" --concurrency "$c" --duration "$seconds" \
    --user "bench$c" >"$work/ceremonies.json"
  c_cpu=$(( $(cpu_ticks "$server_pid") - t0 ))
  python3 - "$work/ceremonies.json" "$c_cpu" "$clk_tck" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
cpu_us = 1e6 * int(sys.argv[2]) / int(sys.argv[3]) / max(r["ceremonies"], 1)
print("%-44s %6s %10s %9s %9s %7s %9.0f%s" % ("server: full authentication ceremonies", r["concurrency"], r["per_second"],
      r["p50_ms"], r["p99_ms"], r["errors"], cpu_us, ("  first error: " + r["first_error"]) if "first_error" in r else ""))
PY
done
echo "TLS as negotiated (server, then nginx, per concurrency):"
sed 's/^/  /' "$work/tls.txt"
echo "server RSS at the end: $(awk '/VmRSS/ {print $2, $3}' /proc/$server_pid/status)"
