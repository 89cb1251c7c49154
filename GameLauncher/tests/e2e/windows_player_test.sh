#!/usr/bin/env bash
# Two faults that players meet on Windows, with the real Launcher.exe under Wine and Xvfb against
# nginx (the setting of the Windows journey):
# 1. the running game holds a file that the update patches: the verification stops the update
#    before anything changes and asks to close the game;
# 2. the game folder cannot be written by the player (made immutable here, which even root cannot
#    write): the run log goes to the user's own folder, the check works, and "Update" runs the
#    update again with administrator rights, whose lines reach the window. Wine grants no more
#    rights than the player has, so that run meets the same folder and fails, and says so; the
#    elevated run then updates a writable folder by itself.
# Screenshots of both windows go to <e2e folder>/screenshots.
#   windows_player_test.sh <e2e folder> <port> <Windows bin folder> <Linux bin folder> <source folder>
#                          <signing key> <wine-run> <Wine prefix> <holder program>
set -euo pipefail
E2E=$1 PORT=$2 WIN_BIN=$3 LINUX_BIN=$4 SRC=$5 KEY=$6 WINE_RUN=$7 PREFIX=$8 HOLDER=$9
source "$SRC/scripts/lib/demo-game.sh"
source "$SRC/scripts/lib/journey.sh"
unset DISPLAY WAYLAND_DISPLAY
wine_journey "$PREFIX" winplayer
USER_LOGS=$PREFIX/drive_c/users/$(id -un)/AppData/Local/Stonemoor
SHOTS=$E2E/screenshots
stop_holder() {
  [ -n "${HOLDER_PID:-}" ] && kill "$HOLDER_PID" 2>/dev/null || true
  [ -n "${HOLDER_PID:-}" ] && wait "$HOLDER_PID" 2>/dev/null || true
  HOLDER_PID=""
}
cleanup() {
  local status=$?
  if ((status != 0)) && [ -n "${DISPLAY:-}" ]; then
    mkdir -p "$SHOTS"
    import -window root "$SHOTS/windows-player-failure.png" 2>/dev/null && echo "The screen at the failure: $SHOTS/windows-player-failure.png"
    cat "$GAME"/logs/Launcher_*.log "$USER_LOGS"/logs/Launcher_*.log 2>/dev/null | tr -d '\r' || true
  fi
  chattr -i "$GAME" 2>/dev/null || true
  stop_holder
  stop_launcher
  stop_nginx
  stop_xvfb
  rm -rf "$WORK" "$GAME" "$USER_LOGS"
}
trap cleanup EXIT
mkdir -p "$WORK"/{builds,www,bin}

for tool in "$WIN_BIN/hdiffz.dll" "$E2E/bin/Launcher.exe" "$LINUX_BIN/Launcher.exe" "$LINUX_BIN/hdiffz.dll" \
            "$LINUX_BIN/stonemoor-publish" "$HOLDER"; do
  [ -f "$tool" ] || { echo "$tool is missing"; exit 1; }
done
make_tls "$E2E/tls" localhost
cp "$LINUX_BIN/Launcher.exe" "$LINUX_BIN/hdiffz.dll" "$WORK/bin/"
mkdir -p "$WORK/win"
x86_64-w64-mingw32-strip -o "$WORK/win/Launcher.exe" "$E2E/bin/Launcher.exe"
publish_demo "$WORK/bin" "$WORK/builds" "$WORK/www" "$WORK/win/Launcher.exe" "$WIN_BIN/hdiffz.dll" \
  "$LINUX_BIN/stonemoor-publish" "$KEY" "https://localhost:$PORT/$JOURNEY_API_PATH"
start_nginx "$WORK" "$PORT" "$WORK/www" "$E2E/tls"

log_step "Wine prefix $PREFIX"
"$WINE_RUN" cmd /c exit 0
"$wineserver" -w
rm -rf "$GAME" "$USER_LOGS"
mkdir -p "$GAME" "$PREFIX/drive_c/holder"
cp -a "$WORK/builds/r100/." "$GAME/"
cp "$HOLDER" "$PREFIX/drive_c/holder/Stonemoor.exe"
# The file of r100 that the first patch changes and the game holds.
held=$(cd "$GAME" && for f in data/*; do [ -f "$f" ] && ! cmp -s "$f" "$WORK/builds/r200/$f" && echo "$f" && break; done)
[ -n "$held" ] || { echo "no data file changes from r100 to r200"; exit 1; }
start_xvfb
mkdir -p "$SHOTS"

log_step "1. The game holds $held"
(cd "$GAME" && exec "$WINE_RUN" 'C:\holder\Stonemoor.exe' "$GAME_WIN\\${held//\//\\}") &
HOLDER_PID=$!
start_launcher "$GAME"
wid=$(xdotool search --sync --onlyvisible --name "Stonemoor Alpha launcher" | head -n 1)
wait_for_log "$GAME" "There is a newer version out! Patch available:" $((30 * JOURNEY_SLOW))
xdotool mousemove --window "$wid" 192 404 click 1
wait_for_log "$GAME" "The file is in use by Stonemoor. Close Stonemoor before updating" $((60 * JOURNEY_SLOW))
sleep 1
import -window "$wid" "$SHOTS/windows-files-in-use.png"
tr -d '\r' <"$GAME"/logs/Launcher_*.log
stop_launcher
stop_holder
# Nothing of the game changed; the checked download stays for the retry, and nothing else is staged.
rm -rf "$GAME/logs"
leftover=$(find "$GAME/.rvupdate" -mindepth 1 -maxdepth 1 ! -name downloads -print 2>/dev/null || true)
[ -z "$leftover" ] || { echo "Left in the staging folder: $leftover" >&2; exit 1; }
rm -rf "$GAME/.rvupdate"
verify_game "$GAME" "$WORK/builds/r100"

log_step "2. A game folder that the player cannot write"
rm -rf "$GAME/.rvupdate"
chattr +i "$GAME"
start_launcher "$GAME"
wid=$(xdotool search --sync --onlyvisible --name "Stonemoor Alpha launcher" | head -n 1)
# No error box: the run log is in the user's own folder, and the check runs.
wait_for_log "$USER_LOGS" "There is a newer version out! Patch available:" $((30 * JOURNEY_SLOW))
[ ! -e "$GAME/logs" ] || { echo "a log folder appeared in the game folder"; exit 1; }
xdotool mousemove --window "$wid" 192 404 click 1
wait_for_log "$USER_LOGS" "the update asks Windows for them" $((30 * JOURNEY_SLOW))
# The elevated run's own lines reach the window, then its result.
wait_for_log "$USER_LOGS" "The update with administrator rights did not succeed" $((120 * JOURNEY_SLOW))
tr -d '\r' <"$USER_LOGS"/logs/Launcher_2*.log
tr -d '\r' <"$USER_LOGS"/logs/Launcher_2*.log | grep -q "cannot be changed by this user" ||
  { echo "the elevated run's lines did not reach the window"; exit 1; }
sleep 1
import -window "$wid" "$SHOTS/windows-needs-administrator.png"
stop_launcher
chattr -i "$GAME"
verify_game "$GAME" "$WORK/builds/r100"

log_step "3. The elevated run by itself updates a folder that it can write"
status=0
(cd "$GAME" && "$WINE_RUN" "$GAME_WIN\\Launcher.exe" --elevated-update 0123456789abcdef) || status=$?
tr -d '\r' <"$GAME/logs/Launcher_elevated_0123456789abcdef.log"
((status == 0)) || { echo "the elevated run ended with $status"; exit 1; }
"$wineserver" -w
verify_game "$GAME" "$WORK/builds/r300"
# Any other folder than its own program's is refused.
status=0
(cd "$PREFIX/drive_c" && "$WINE_RUN" "$GAME_WIN\\Launcher.exe" --elevated-update fedcba9876543210) || status=$?
((status == 1)) || { echo "the elevated run in another folder ended with $status"; exit 1; }
echo "Windows player test passed"
