#!/usr/bin/env bash
# Builds examples/ against the staging install, then checks the pkg-config
# file and the installed programs' versions.
set -euo pipefail
source_dir=$1 stage=$2 example=$3 cxx=$4 version=$5

rm -rf "$example"
cmake -S "$source_dir/examples" -B "$example" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$stage" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
grep -q "$stage/lib/cmake/qrv" "$example/CMakeCache.txt" || { echo "the example did not use the staged package"; exit 1; }
cmake --build "$example"

export PKG_CONFIG_PATH="$stage/lib/pkgconfig"
[[ $(pkg-config --modversion qrv) == "$version" ]] || { echo "pkg-config version is not $version"; exit 1; }
cflags=$(pkg-config --cflags qrv)
[[ $cflags == *"$stage/include/qrv"* || $cflags == *"/include/qrv"* ]] || { echo "pkg-config cflags: $cflags"; exit 1; }
libs=$(pkg-config --libs qrv)
[[ $libs == *"-lqrv_webauthn_api"* && $libs == *"-lssl"* && $libs == *"-lsqlite3"* ]] || { echo "pkg-config libs: $libs"; exit 1; }
# The pkg-config file alone is enough to compile and link against the install.
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
printf '#include "qrvWebSocket_Classes.h"\n#include <cstdio>\nint main(){std::puts(qrv::qrvWebSocketsSoftware);}\n' >"$tmp/v.cpp"
# shellcheck disable=SC2086
"$cxx" -std=c++20 "$tmp/v.cpp" -o "$tmp/v" $cflags $libs
[[ $("$tmp/v") == "qrvWebSockets $version" ]] || { echo "Server header text: $("$tmp/v")"; exit 1; }

[[ $("$stage/bin/qrv-webauthn-server" --version) == "qrv-webauthn-server $version" ]] || { echo "server --version"; exit 1; }
if [[ -x "$stage/bin/qrv-webauthn-window" ]]; then
  [[ $(env -u DISPLAY -u WAYLAND_DISPLAY "$stage/bin/qrv-webauthn-window" --version) == "qrv-webauthn-window $version" ]] ||
    { echo "window --version"; exit 1; }
fi
echo "example built; pkg-config and versions $version"
