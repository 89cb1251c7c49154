#!/usr/bin/env bash
# End to end: the real launcher window in a folder that holds only itself and the diff library
# installs r100, the one build on nginx under a signed file list; then r300 and two patches made
# by the patchmaker are published and the window brings the game from r100 to r300 through them;
# a second check says the game is up to date, "--repair" mends two damaged files from the full
# build, and a list signed with another key is refused.
#   journey_test.sh <e2e folder> <port> <main bin folder> <source folder> <signing key>
set -euo pipefail
E2E=$1 PORT=$2 MAIN_BIN=$3 SRC=$4 KEY=$5
source "$SRC/scripts/lib/demo-game.sh"
source "$SRC/scripts/lib/journey.sh"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

# A working folder whose path holds no "r" followed by digits: the patchmaker reads versions
# from whole paths.
WORK=$(mktemp -d /tmp/stonemoor-journey-XXXXXX)
while [[ "$WORK" =~ r[0-9] || "${WORK,,}" == *wip* ]]; do rm -rf "$WORK"; WORK=$(mktemp -d /tmp/stonemoor-journey-XXXXXX); done
cleanup() {
  stop_launcher
  stop_nginx
  stop_xvfb
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK"/{builds,www,game,bin}

command -v nginx >/dev/null || { echo "nginx is missing (scripts/bootstrap installs it)"; exit 1; }

# The launcher under test expects its CA at $E2E/tls/ca.pem (built in).
make_tls "$E2E/tls"
# The patchmaker runs from a folder of its own, with the diff library beside it.
cp "$E2E/bin/Launcher.exe" "$MAIN_BIN/hdiffz.dll" "$WORK/bin/"
publish_demo "$WORK/bin" "$WORK/builds" "$WORK/www" "$E2E/bin/Launcher.exe" "$MAIN_BIN/hdiffz.dll" \
  "$MAIN_BIN/stonemoor-publish" "$KEY" "https://127.0.0.1:$PORT/$JOURNEY_API_PATH"
start_nginx "$WORK" "$PORT" "$WORK/www" "$E2E/tls"
ADDRESS="https://127.0.0.1:$PORT/$JOURNEY_API_PATH"

# The installation from a folder without the game, while r100 is the only build on the server.
hold_back_updates "$WORK/www" "$WORK/held" "$MAIN_BIN/stonemoor-publish" "$KEY" "$ADDRESS"
start_xvfb
install_game "$WORK/game" "$WORK/builds/r100/Launcher.exe" "$WORK/builds/r100/hdiffz.dll" "$E2E/screenshots"
verify_game "$WORK/game" "$WORK/builds/r100"

# r200 and r300 are released: the update.
release_updates "$WORK/www" "$WORK/held" "$MAIN_BIN/stonemoor-publish" "$KEY" "$ADDRESS"
drive_launcher "$WORK/game" "$E2E/screenshots"
verify_game "$WORK/game" "$WORK/builds/r300"

# The launcher replaced itself: the old one is kept, the new one is r300's.
cmp -s "$WORK/game/Launcher_old.exe" "$WORK/builds/r100/Launcher.exe" || { echo "Launcher_old.exe is not r100's launcher"; exit 1; }

# A second start: the check alone, which finds nothing to do.
start_expecting "$WORK/game" "You have the latest game version"
tr -d '\r' <"$WORK"/game/logs/Launcher_*.log

# "--repair" after two files were damaged: the list is signed and names the manifest of r300's
# files, so only the two files are fetched by ranges, each checked against the manifest; the game
# equals r300 again.
repair_game "$WORK/game" "$WORK/logs-before-repair"
tr -d '\r' <"$WORK"/game/logs/Launcher_*.log | grep -F "Fetching 2 files, " ||
  { echo "the repair did not fetch the two damaged files alone"; exit 1; }
if tr -d '\r' <"$WORK"/game/logs/Launcher_*.log | grep -F "whole, to check it against the signed file list"; then
  echo "the repair downloaded the whole build although the signed list names its manifest"; exit 1
fi
verify_game "$WORK/game" "$WORK/builds/r300"

# A third start, the list now signed by a key that the launcher does not know: refused.
"$MAIN_BIN/stonemoor-publish" keygen "$WORK/intruder.key" >/dev/null 2>&1
"$MAIN_BIN/stonemoor-publish" --key "$WORK/intruder.key" "$WORK/www" "https://127.0.0.1:$PORT/$JOURNEY_API_PATH"
start_expecting "$WORK/game" "Update server error: The file list is not signed with a key that this launcher trusts"
verify_game "$WORK/game" "$WORK/builds/r300"
echo "journey passed"
