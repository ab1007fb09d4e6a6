#!/usr/bin/env bash
# Builds the .deb from the built tree and checks its control data, its files,
# its configuration file and its systemd unit (systemd-analyze verify where
# systemd is installed).
set -euo pipefail
source_dir=$1 build_dir=$2 version=$3
fail() { echo "package: $*" >&2; exit 1; }

deb=$(QRV_BUILD_DIR=$build_dir "$source_dir/scripts/package" --no-build | tail -n 1)
[[ -f $deb ]] || fail "no package built"
[[ $(basename "$deb") == qrv-webauthn-server_${version}_*.deb ]] || fail "unexpected name $(basename "$deb")"

[[ $(dpkg-deb -f "$deb" Package) == qrv-webauthn-server ]] || fail "Package field"
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "Version field is not $version"
[[ $(dpkg-deb -f "$deb" Depends) == *libssl3* ]] || fail "Depends lacks libssl3"

files=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/qrv-webauthn-server ./lib/systemd/system/qrv-webauthn-server.service \
         ./etc/qrv-webauthn-server/qrv-webauthn-server.conf ./usr/share/man/man1/qrv-webauthn-server.1; do
  grep -qx -- "$f" <<<"$files" || fail "missing $f"
done
# Only the program's files: no libraries, headers or the window.
if grep -E '\.a$|\.h$|/include/|qrv-webauthn-window|/cmake/' <<<"$files"; then fail "development files in the package"; fi

tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
dpkg-deb -e "$deb" "$tmp/control"
grep -qx /etc/qrv-webauthn-server/qrv-webauthn-server.conf "$tmp/control/conffiles" || fail "configuration is not a conffile"
dpkg-deb -x "$deb" "$tmp/root"

program=$tmp/root/usr/bin/qrv-webauthn-server
[[ $("$program" --version) == "qrv-webauthn-server $version" ]] || fail "--version"
grep -q "qrv $version" "$tmp/root/usr/share/man/man1/qrv-webauthn-server.1" || fail "man page version"
# The default configuration is valid for the program: it starts with it and
# stops cleanly on SIGTERM.
state=$tmp/state; mkdir "$state"
"$source_dir/scripts/make-cert" "$state/qrv.pem" >/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
"$program" --config "$tmp/root/etc/qrv-webauthn-server/qrv-webauthn-server.conf" --state-dir "$state" \
  --port "$port" --log-format json --metadata-unsigned >"$tmp/log" 2>"$tmp/err" &
pid=$!
for _ in $(seq 100); do grep -q server_started "$tmp/log" && break; sleep 0.1; done
kill -TERM "$pid"; wait "$pid" || fail "the program did not stop cleanly: $(cat "$tmp/err")"
grep -q '"event":"server_started"' "$tmp/log" || fail "no start line: $(cat "$tmp/log" "$tmp/err")"
grep -q '"event":"server_stopped"' "$tmp/log" || fail "no stop line: $(cat "$tmp/log")"
[[ -f $state/credentials.db ]] || fail "the credential store is not in the state folder"

unit=$tmp/root/lib/systemd/system/qrv-webauthn-server.service
for line in 'DynamicUser=yes' 'StateDirectory=qrv-webauthn-server' 'ProtectSystem=strict' 'NoNewPrivileges=yes' \
            'Restart=on-failure' 'KillSignal=SIGTERM' 'WantedBy=multi-user.target' \
            'ExecStart=/usr/bin/qrv-webauthn-server --config /etc/qrv-webauthn-server/qrv-webauthn-server.conf --state-dir /var/lib/qrv-webauthn-server'; do
  grep -qxF -- "$line" "$unit" || fail "unit lacks $line"
done
if command -v systemd-analyze >/dev/null; then
  # The unit as installed, but with ExecStart pointing at the unpacked program
  # (verify insists that it exists). Warnings such as unknown keys do not
  # change the exit status, so any line about the unit fails too.
  mkdir "$tmp/unit"
  sed "s|/usr/bin/qrv-webauthn-server|$program|" "$unit" >"$tmp/unit/qrv-webauthn-server.service"
  out=$(systemd-analyze verify --man=no "$tmp/unit/qrv-webauthn-server.service" 2>&1) ||
    fail "systemd-analyze verify: $out"
  if grep -i 'qrv-webauthn-server' <<<"$out"; then fail "systemd-analyze verify: $out"; fi
  echo "unit verified with systemd-analyze"
else
  echo "systemd-analyze not installed: the unit's text was checked"
fi
echo "package $(basename "$deb") checked"
