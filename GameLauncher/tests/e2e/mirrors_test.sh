#!/usr/bin/env bash
# End to end with mirrors: the published folder copied as it is to three nginx servers on
# 127.0.0.1 (the launcher's primary address and two mirrors, each serving the archives slowly);
# the primary is stopped while the first patch downloads. The launcher goes on from the first
# mirror where the download stopped (a Range request), names the switch in its run log, and the
# game ends at r300 byte for byte.
#   mirrors_test.sh <e2e folder> <port> <main bin folder> <source folder> <signing key>
# The launcher under test is <e2e folder>/mirrors-bin/Launcher.exe, built for the ports <port>,
# <port>+1 and <port>+2.
set -euo pipefail
E2E=$1 PORT=$2 MAIN_BIN=$3 SRC=$4 KEY=$5
source "$SRC/scripts/lib/demo-game.sh"
source "$SRC/scripts/lib/journey.sh"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

WORK=$(mktemp -d /tmp/stonemoor-mirrors-XXXXXX)
while [[ "$WORK" =~ r[0-9] || "${WORK,,}" == *wip* ]]; do rm -rf "$WORK"; WORK=$(mktemp -d /tmp/stonemoor-mirrors-XXXXXX); done
PID_FILES=()
cleanup() {
  stop_launcher
  local f
  for f in "${PID_FILES[@]}"; do NGINX_PID_FILE=$f stop_nginx; done
  stop_xvfb
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK"/{builds,game,bin,primary/www}

command -v nginx >/dev/null || { echo "nginx is missing (scripts/bootstrap installs it)"; exit 1; }

make_tls "$E2E/tls"
cp "$E2E/mirrors-bin/Launcher.exe" "$MAIN_BIN/hdiffz.dll" "$WORK/bin/"
publish_demo "$WORK/bin" "$WORK/builds" "$WORK/primary/www" "$E2E/mirrors-bin/Launcher.exe" "$MAIN_BIN/hdiffz.dll" \
  "$MAIN_BIN/stonemoor-publish" "$KEY" "https://127.0.0.1:$PORT/$JOURNEY_API_PATH"
# The mirrors: copies with the files' times kept, so that every server sends the same validators.
for m in mirror1 mirror2; do
  mkdir -p "$WORK/$m"
  cp -a "$WORK/primary/www" "$WORK/$m/www"
done

# Slow enough that the first patch takes some 10 s, so that the primary stops in its middle.
first="$WORK/primary/www/Stonemoor Alpha r100-r200.zip"
size=$(stat -c %s "$first")
rate=$((size / 10 > 2048 ? size / 10 : 2048))
log_step "Three servers, archives at $rate bytes/s (the first patch: $size bytes)"
port=$PORT
for m in primary mirror1 mirror2; do
  start_nginx "$WORK/$m" "$port" "$WORK/$m/www" "$E2E/tls" "$rate"
  PID_FILES+=("$NGINX_PID_FILE")
  port=$((port + 1))
done

cp -a "$WORK/builds/r100/." "$WORK/game/"
start_xvfb
start_launcher "$WORK/game"
wid=$(xdotool search --sync --onlyvisible --name "Stonemoor Alpha launcher" | head -n 1)
wait_for_log "$WORK/game" "There is a newer version out! Patch available:" 30
sleep 1
log_step "Clicking \"Update\""
xdotool mousemove --window "$wid" 192 404 click 1
wait_for_log "$WORK/game" "Downloading \"Stonemoor Alpha r100-r200.zip\": " 30
sleep 2
log_step "Stopping the primary server"
NGINX_PID_FILE=${PID_FILES[0]} stop_nginx
wait_for_log "$WORK/game" "\"127.0.0.1:$PORT\" failed (" 30
wait_for_log "$WORK/game" "Done" 120
wait_for_log "$WORK/game" "You have the latest game version" 30
stop_launcher
tr -d '\r' <"$WORK"/game/logs/Launcher_*.log
verify_game "$WORK/game" "$WORK/builds/r300"

# One line names the switch; the first mirror took the download up where it stopped, and served
# the second patch too; the second mirror was never needed.
tr -d '\r' <"$WORK"/game/logs/Launcher_*.log |
  grep -E "^.*\"127\.0\.0\.1:$PORT\" failed \(.*\); going on from \"127\.0\.0\.1:$((PORT + 1))\"$" ||
  { echo "no line names the switch to the first mirror"; exit 1; }
grep -F "GET /${JOURNEY_API_PATH}Stonemoor%20Alpha%20r100-r200.zip HTTP/1.1\" 206 " "$WORK/mirror1/nginx/access.log" ||
  { echo "the first mirror did not resume the first patch by Range"; cat "$WORK/mirror1/nginx/access.log"; exit 1; }
grep -F "Stonemoor%20Alpha%20r200-r300.zip HTTP/1.1\" 200 " "$WORK/mirror1/nginx/access.log" ||
  { echo "the second patch did not come from the first mirror"; exit 1; }
if grep -F ".zip" "$WORK/mirror2/nginx/access.log"; then echo "the second mirror was asked for an archive"; exit 1; fi
echo "mirrors passed"
