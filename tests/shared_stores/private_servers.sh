#!/usr/bin/env bash
# Private Redis and PostgreSQL servers for the tests: loopback only, data in
# a folder of their own, nothing kept on disk beyond the run.
#   private_servers.sh start DIR [redis|postgres]   start (both by default)
#   private_servers.sh stop  DIR [redis|postgres]   stop one, keeping its data
#                                                   and port for a new start;
#                                                   without a name: stop both
#                                                   and remove everything
# After a start DIR/redis.url and DIR/postgres.url hold the addresses; a
# server whose programs are not installed leaves DIR/<name>.missing with the
# reason instead (the tests then skip, saying so). PostgreSQL refuses to run
# as root, so as root its cluster belongs to the user "nobody".
set -euo pipefail
command=${1:-}
dir=${2:-}
which=${3:-all}
[[ -n $command && -n $dir ]] || { echo "usage: $0 start|stop DIR [redis|postgres]" >&2; exit 2; }
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_gone() {  # pid
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.05; done
  kill -9 "$1" 2>/dev/null || true
}

start_redis() {
  rm -f "$dir/redis.missing"
  if ! command -v redis-server >/dev/null; then
    echo "redis-server is not installed (scripts/setup installs it)" >"$dir/redis.missing"
    return
  fi
  [[ -f $dir/redis.port ]] || free_port >"$dir/redis.port"
  local port
  port=$(cat "$dir/redis.port")
  if [[ -f $dir/redis.pid ]] && kill -0 "$(cat "$dir/redis.pid")" 2>/dev/null; then return; fi
  redis-server --bind 127.0.0.1 --port "$port" --save '' --appendonly no --daemonize yes \
    --pidfile "$dir/redis.pid" --logfile "$dir/redis.log" --dir "$dir" >/dev/null
  for _ in $(seq 200); do
    [[ $(redis-cli -h 127.0.0.1 -p "$port" ping 2>/dev/null) == PONG ]] && break
    sleep 0.05
  done
  echo "redis://127.0.0.1:$port/0" >"$dir/redis.url"
}

stop_redis() {
  if [[ -f $dir/redis.pid ]]; then
    local pid
    pid=$(cat "$dir/redis.pid")
    kill "$pid" 2>/dev/null || true
    wait_gone "$pid"
    rm -f "$dir/redis.pid"
  fi
}

pg_bin() {
  local found
  found=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
  if [[ -n $found && -x $found/initdb ]]; then echo "$found"; return; fi
  command -v initdb >/dev/null && dirname "$(command -v initdb)"
}

as_owner() {
  if [[ $(id -u) -eq 0 ]]; then runuser -u nobody -- "$@"; else "$@"; fi
}

start_postgres() {
  rm -f "$dir/postgres.missing"
  local bin
  bin=$(pg_bin || true)
  if [[ -z $bin ]]; then
    echo "PostgreSQL is not installed (initdb not found; scripts/setup installs it)" >"$dir/postgres.missing"
    return
  fi
  # The cluster lives under /tmp so that "nobody" can reach it whatever the
  # permissions of the build folder.
  if [[ ! -f $dir/postgres.data ]]; then
    local data
    data=$(mktemp -d /tmp/qrv-pg-XXXXXX)
    [[ $(id -u) -eq 0 ]] && chown nobody "$data"
    as_owner "$bin/initdb" -D "$data/cluster" -A trust -U postgres -E UTF8 --locale=C --no-sync >"$dir/postgres.log" 2>&1
    echo "$data" >"$dir/postgres.data"
    free_port >"$dir/postgres.port"
  fi
  local data port
  data=$(cat "$dir/postgres.data")
  port=$(cat "$dir/postgres.port")
  if as_owner "$bin/pg_ctl" -D "$data/cluster" status >/dev/null 2>&1; then return; fi
  as_owner "$bin/pg_ctl" -D "$data/cluster" -l "$data/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $data -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200" \
    start >>"$dir/postgres.log" 2>&1
  echo "postgresql://postgres@127.0.0.1:$port/postgres" >"$dir/postgres.url"
}

stop_postgres() {  # mode: fast (keeps every commit) or immediate (at the end)
  [[ -f $dir/postgres.data ]] || return 0
  local bin data
  bin=$(pg_bin)
  data=$(cat "$dir/postgres.data")
  as_owner "$bin/pg_ctl" -D "$data/cluster" -m "$1" -w stop >>"$dir/postgres.log" 2>&1 || true
}

case "$command" in
  start)
    [[ $which == all || $which == redis ]] && start_redis
    [[ $which == all || $which == postgres ]] && start_postgres
    ;;
  stop)
    [[ $which == all || $which == redis ]] && stop_redis
    [[ $which == postgres ]] && stop_postgres fast
    [[ $which == all ]] && stop_postgres immediate
    if [[ $which == all ]]; then
      [[ -f $dir/postgres.data ]] && rm -rf "$(cat "$dir/postgres.data")"
      rm -rf "$dir"
    fi
    ;;
  *) echo "usage: $0 start|stop DIR [redis|postgres]" >&2; exit 2 ;;
esac
exit 0
