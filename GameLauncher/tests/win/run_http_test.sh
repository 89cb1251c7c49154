#!/usr/bin/env bash
# Cross-builds the HTTPS transport's test for Windows and runs it under Wine against
# rv-test-https-server from the Linux build (which must be built).
#   GameLauncher/tests/win/run_http_test.sh [linux build folder] [gtest arguments...]
# The Windows build goes to <linux build>-win/http, the Wine prefix to <linux build>-win/wineprefix
# unless WINEPREFIX is set.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
linux_build=$(cd "${1:-$here/../../../build}" && pwd)
shift || true
win_root=${linux_build}-win
win_build=$win_root/http
server_bin=$linux_build/bin/rv-test-https-server
[[ -x $server_bin ]] || { echo "$server_bin is missing: build the Linux tree first" >&2; exit 2; }

cmake -S "$here" -B "$win_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$here/mingw-w64.cmake" >/dev/null
cmake --build "$win_build" -j2 --target http_test

export WINEPREFIX=${WINEPREFIX:-$win_root/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
mkdir -p "$WINEPREFIX"

# The server runs until its input ends: the coprocess's pipe closes when this script ends.
coproc SERVER { exec "$server_bin"; }
read -r _ port <&"${SERVER[0]}"
read -r _ ca <&"${SERVER[0]}"
read -r _ other_ca <&"${SERVER[0]}"
# Wine's drive Z: is the Linux root.
winpath() { printf 'Z:%s' "${1//\//\\}"; }
export RV_TEST_HTTPS_PORT=$port
export RV_TEST_HTTPS_CA=$(winpath "$ca")
export RV_TEST_HTTPS_OTHER_CA=$(winpath "$other_ca")
status=0
wine "$win_build/http_test.exe" "$@" || status=$?
exec {SERVER[1]}>&-
wait "$SERVER_PID" || true
exit $status
