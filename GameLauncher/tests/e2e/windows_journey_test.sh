#!/usr/bin/env bash
# End to end on Windows, under Wine and Xvfb: the real Windows Launcher.exe, alone with the diff
# library in a folder on the C: drive of its Wine prefix, checks nginx over HTTPS (WinHTTP), is
# clicked on "Install" through its Win32 window and installs r100, the one build published; then
# r300 and two patches are published, and clicked on "Update" it brings the folder to r300 byte for
# byte through the patches under a signed file list; a second start says the game is up to date, and a list signed
# with another key is refused. The builds, the patches and the signed list come from the tools of
# a Linux build of the same sources.
#   windows_journey_test.sh <e2e folder> <port> <Windows bin folder> <Linux bin folder> <source folder>
#                           <signing key> <wine-run> <Wine prefix>
set -euo pipefail
E2E=$1 PORT=$2 WIN_BIN=$3 LINUX_BIN=$4 SRC=$5 KEY=$6 WINE_RUN=$7 PREFIX=$8
source "$SRC/scripts/lib/demo-game.sh"
source "$SRC/scripts/lib/journey.sh"
unset DISPLAY WAYLAND_DISPLAY
wine_journey "$PREFIX" winjourney
SHOTS=$E2E/screenshots
cleanup() {
  local status=$?
  if ((status != 0)) && [ -n "${DISPLAY:-}" ]; then
    mkdir -p "$SHOTS"
    import -window root "$SHOTS/windows-failure.png" 2>/dev/null && echo "The screen at the failure: $SHOTS/windows-failure.png"
    tr -d '\r' <"$GAME"/logs/Launcher_*.log 2>/dev/null || true
  fi
  stop_launcher
  stop_nginx
  stop_xvfb
  rm -rf "$WORK" "$GAME" "$(dirname "$GAME")/logs-install"
}
trap cleanup EXIT
mkdir -p "$WORK"/{builds,www,bin}

command -v nginx >/dev/null || { echo "nginx is missing (scripts/bootstrap installs it)"; exit 1; }
for tool in "$WIN_BIN/hdiffz.dll" "$E2E/bin/Launcher.exe" "$LINUX_BIN/Launcher.exe" "$LINUX_BIN/hdiffz.dll" \
            "$LINUX_BIN/stonemoor-publish"; do
  [ -f "$tool" ] || { echo "$tool is missing (the Linux tools come from a Linux build: RV_LINUX_BIN)"; exit 1; }
done

# The launcher under test expects its CA at $E2E/tls/ca.pem (built in), for the name localhost.
make_tls "$E2E/tls" localhost
# The builds carry the Windows launcher and diff library; the Linux patchmaker diffs them.
cp "$LINUX_BIN/Launcher.exe" "$LINUX_BIN/hdiffz.dll" "$WORK/bin/"
# Without its debugging information, as shipped (a tenth of the size).
mkdir -p "$WORK/win"
x86_64-w64-mingw32-strip -o "$WORK/win/Launcher.exe" "$E2E/bin/Launcher.exe"
publish_demo "$WORK/bin" "$WORK/builds" "$WORK/www" "$WORK/win/Launcher.exe" "$WIN_BIN/hdiffz.dll" \
  "$LINUX_BIN/stonemoor-publish" "$KEY" "https://localhost:$PORT/$JOURNEY_API_PATH"
start_nginx "$WORK" "$PORT" "$WORK/www" "$E2E/tls"

log_step "Wine prefix $PREFIX"
"$WINE_RUN" cmd /c exit 0  # makes the prefix from the template once
"$wineserver" -w
rm -rf "$GAME" "$(dirname "$GAME")/logs-install"
ADDRESS="https://localhost:$PORT/$JOURNEY_API_PATH"

# The installation from a folder without the game, while r100 is the only build on the server.
hold_back_updates "$WORK/www" "$WORK/held" "$LINUX_BIN/stonemoor-publish" "$KEY" "$ADDRESS"
start_xvfb
install_game "$GAME" "$WORK/builds/r100/Launcher.exe" "$WORK/builds/r100/hdiffz.dll" "$SHOTS" windows-
verify_game "$GAME" "$WORK/builds/r100"

# r200 and r300 are released: the update.
release_updates "$WORK/www" "$WORK/held" "$LINUX_BIN/stonemoor-publish" "$KEY" "$ADDRESS"
drive_launcher "$GAME" "$SHOTS" windows-
tr -d '\r' <"$GAME"/logs/Launcher_*.log
verify_game "$GAME" "$WORK/builds/r300"

# The launcher replaced itself while it ran: the old one is kept, the new one is r300's.
cmp -s "$GAME/Launcher_old.exe" "$WORK/builds/r100/Launcher.exe" || { echo "Launcher_old.exe is not r100's launcher"; exit 1; }

# A second start: the check alone, which finds nothing to do.
start_expecting "$GAME" "You have the latest game version"
tr -d '\r' <"$GAME"/logs/Launcher_*.log

# A third start, the list now signed by a key that the launcher does not know: refused.
"$LINUX_BIN/stonemoor-publish" keygen "$WORK/intruder.key" >/dev/null 2>&1
"$LINUX_BIN/stonemoor-publish" --key "$WORK/intruder.key" "$WORK/www" "https://localhost:$PORT/$JOURNEY_API_PATH"
start_expecting "$GAME" "Update server error: The file list is not signed with a key that this launcher trusts"
verify_game "$GAME" "$WORK/builds/r300"
echo "Windows journey passed"
