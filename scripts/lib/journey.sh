# The whole journey of an update, shared by scripts/demo and the end-to-end test:
# a certificate for 127.0.0.1, patches made by the patchmaker, a file list published on nginx,
# a game folder at r100 and the launcher driven through its window under Xvfb.
# Sourced; every function stops the caller (set -e) on failure.

JOURNEY_API_PATH="index.php/apps/rodizizedaru/api/1.0/"

log_step() { printf '\n==> %s\n' "$*"; }

# make_tls <folder> [host name]: a private CA (ca.pem) and a certificate for 127.0.0.1 signed by it;
# with a host name, for that name as well (the Windows client asks for "localhost").
make_tls() {
  local dir=$1 name=${2:-}
  local subject="/CN=127.0.0.1" alt="IP:127.0.0.1"
  [ -n "$name" ] && subject="/CN=$name" alt="DNS:$name,IP:127.0.0.1"
  mkdir -p "$dir"
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Stonemoor demo CA" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "$subject" -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$alt" >"$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 30 \
    -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
  chmod 600 "$dir/ca.key" "$dir/server.key"
}

# make_patches <launcher bin folder> <builds folder>: the patchmaker, headless, for r200 and r300.
# The patchmaker loads hdiffz.dll from its working folder, so it runs in the launcher's folder.
make_patches() {
  local bin=$1 builds=$2 r
  for r in 200 300; do
    log_step "Patchmaker: Stonemoor Alpha r$r.zip"
    (cd "$bin" && env -u DISPLAY -u WAYLAND_DISPLAY ./Launcher.exe "$builds/Stonemoor Alpha r$r.zip")
  done
  ls -l "$builds"/*.zip
}

# start_nginx <run folder> <port> <published folder> <tls folder> [rate]: serves the folder at
# https://127.0.0.1:<port>/<api path>, the file list "sm_files" as JSON; with a rate (nginx's
# form, such as "40m"), each download at most that many bytes a second. The same folder is served
# at /whole/<api path> as a server that sends whole files only (no ranges). Sets NGINX_PID_FILE.
start_nginx() {
  local run=$1 port=$2 www=$3 tls=$4 rate=${5:-0}
  local conf=$run/nginx
  mkdir -p "$conf/tmp"
  local user_line=""
  [ "$(id -u)" -eq 0 ] && user_line="user $(id -un) $(id -gn);"
  cat >"$conf/nginx.conf" <<NGINX
$user_line
worker_processes 1;
pid $conf/nginx.pid;
error_log $conf/error.log warn;
events { worker_connections 64; }
http {
  include /etc/nginx/mime.types;
  access_log $conf/access.log;
  client_body_temp_path $conf/tmp/body;
  proxy_temp_path $conf/tmp/proxy;
  fastcgi_temp_path $conf/tmp/fastcgi;
  uwsgi_temp_path $conf/tmp/uwsgi;
  scgi_temp_path $conf/tmp/scgi;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $tls/server.pem;
    ssl_certificate_key $tls/server.key;
    location = /${JOURNEY_API_PATH}sm_files {
      alias $www/sm_files;
      default_type "application/json; charset=utf-8";
      add_header Cache-Control "no-cache";
    }
    location = /${JOURNEY_API_PATH}sm_files.sig {
      alias $www/sm_files.sig;
      default_type "application/json";
      add_header Cache-Control "no-cache";
    }
    location /${JOURNEY_API_PATH} {
      alias $www/;
      limit_rate $rate;
    }
    location /whole/${JOURNEY_API_PATH} {
      alias $www/;
      limit_rate $rate;
      max_ranges 0;
    }
  }
}
NGINX
  nginx -p "$conf" -c "$conf/nginx.conf" -e "$conf/error.log"
  NGINX_PID_FILE=$conf/nginx.pid
  local i
  for ((i = 0; i < 50; i++)); do
    curl -fsS --cacert "$tls/ca.pem" -o /dev/null "https://127.0.0.1:$port/${JOURNEY_API_PATH}sm_files" && return 0
    sleep 0.1
  done
  echo "nginx did not come up on port $port" >&2
  cat "$conf/error.log" >&2 || true
  return 1
}

stop_nginx() {
  if [ -n "${NGINX_PID_FILE:-}" ] && [ -f "$NGINX_PID_FILE" ]; then
    kill "$(cat "$NGINX_PID_FILE")" 2>/dev/null || true
    sleep 0.2
  fi
  NGINX_PID_FILE=""
}

# start_xvfb: a virtual display for the window; sets DISPLAY and XVFB_PID.
start_xvfb() {
  # Xvfb picks a free display itself and names it on a descriptor once it serves it: no other
  # server can take the number between a look at the lock files and the start.
  local named n=""
  named=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$named" >/dev/null 2>&1 &
  XVFB_PID=$!
  local i
  for ((i = 0; i < 100; i++)); do
    # A whole line: the number and its newline.
    if read -r n <"$named"; then break; fi
    n=""
    kill -0 "$XVFB_PID" 2>/dev/null || break
    sleep 0.1
  done
  rm -f "$named"
  if [ -n "$n" ] && DISPLAY=":$n" xdpyinfo >/dev/null 2>&1; then
    export DISPLAY=":$n"
    return 0
  fi
  kill "$XVFB_PID" 2>/dev/null || true
  echo "Xvfb did not start" >&2
  return 1
}

stop_xvfb() {
  [ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" 2>/dev/null || true
  XVFB_PID=""
}

# wait_for_log <game folder> <text> <seconds>: waits until the run log holds a line with <text>.
wait_for_log() {
  local game=$1 text=$2 seconds=$3 i
  for ((i = 0; i < seconds * 10; i++)); do
    if cat "$game"/logs/Launcher_*.log 2>/dev/null | tr -d '\r' | grep -qF -- "$text"; then return 0; fi
    sleep 0.1
  done
  echo "Timed out waiting for \"$text\" in the run log" >&2
  return 1
}

# Time-outs below are multiplied by this (a launcher under Wine starts and works slower).
JOURNEY_SLOW=${JOURNEY_SLOW:-1}

# start_launcher <game folder> [argument..]: starts the launcher in the game folder in the
# background on the current display; sets LAUNCHER_PID. A caller that starts it otherwise (under
# Wine) defines its own start_launcher and stop_launcher after sourcing this file.
start_launcher() {
  local game=$1
  shift
  (cd "$game" && exec ./Launcher.exe "$@") &
  LAUNCHER_PID=$!
}

stop_launcher() {
  [ -n "${LAUNCHER_PID:-}" ] && kill "$LAUNCHER_PID" 2>/dev/null || true
  [ -n "${LAUNCHER_PID:-}" ] && wait "$LAUNCHER_PID" 2>/dev/null || true
  LAUNCHER_PID=""
}

# start_expecting <game folder> <text>: a fresh start of the launcher (earlier run logs removed)
# whose run log must come to <text>; then it is closed.
start_expecting() {
  local game=$1 text=$2
  rm -rf "$game/logs"
  start_launcher "$game"
  wait_for_log "$game" "$text" $((30 * JOURNEY_SLOW))
  stop_launcher
}

# publish_demo <patchmaker folder> <builds folder> <www folder> <launcher> <diff library>
#              <publishing tool> <signing key> <API address>: the demo builds r100, r200 and r300
# holding the given launcher and diff library, their two patches made by the patchmaker in
# <patchmaker folder>, all of it copied to <www folder> with the file list signed for the address.
publish_demo() {
  local bin=$1 builds=$2 www=$3 launcher=$4 hdiffz=$5 publish=$6 key=$7 address=$8 p
  make_demo_builds "$builds" "$launcher" "$hdiffz"
  make_patches "$bin" "$builds"
  for p in "Stonemoor Alpha r100-r200.zip" "Stonemoor Alpha r200-r300.zip"; do
    [ -f "$builds/$p" ] || { echo "patch $p was not made" >&2; return 1; }
  done
  log_step "Publishing the archives, the file list signed"
  cp "$builds/"*.zip "$www/"
  "$publish" --key "$key" "$www" "$address"
}

# hold_back_updates <www folder> <held folder> <publishing tool> <signing key> <API address>: only
# the full build r100 stays published (the list signed again), as before the studio released r200
# and r300; release_updates with the same arguments publishes the rest again.
hold_back_updates() {
  local www=$1 held=$2 f
  mkdir -p "$held"
  for f in "$www"/*.zip; do
    [ "$(basename "$f")" = "Stonemoor Alpha r100.zip" ] || mv "$f" "$held/"
  done
  "$3" --key "$4" "$www" "$5"
}
release_updates() {
  local www=$1 held=$2
  mv "$held"/*.zip "$www/"
  "$3" --key "$4" "$www" "$5"
}

# install_game <game folder> <launcher> <diff library> <screenshot folder> [<screenshot name prefix>]:
# a folder that holds the launcher and the diff library alone, as a player gets them. The
# launcher finds the game not installed, is clicked on "Install" (where "Update" lies), installs
# the latest stable build from the server and checks again; then it is closed and its run logs
# are moved to "logs-install" beside <game folder>.
install_game() {
  local game=$1 launcher=$2 hdiffz=$3 shots=$4 name=${5:-}
  mkdir -p "$game" "$shots"
  cp "$launcher" "$game/Launcher.exe"
  cp "$hdiffz" "$game/hdiffz.dll"
  copy_window_module "$launcher" "$game"
  start_launcher "$game"
  local wid
  wid=$(xdotool search --sync --onlyvisible --name "Stonemoor Alpha launcher" | head -n 1)
  wait_for_log "$game" "\"Install\" downloads" $((30 * JOURNEY_SLOW))
  sleep 1
  import -window "$wid" "$shots/${name}before-install.png"
  log_step "Clicking \"Install\""
  xdotool mousemove --window "$wid" 192 404 click 1
  wait_for_log "$game" "Done" $((120 * JOURNEY_SLOW))
  wait_for_log "$game" "You have the latest game version" $((30 * JOURNEY_SLOW))
  stop_launcher
  tr -d '\r' <"$(ls -t "$game"/logs/Launcher_*.log | head -n 1)" | grep -E "not installed|Install|Download|left alone|Done|latest" || true
  mkdir -p "$(dirname "$game")/logs-install"
  mv "$game"/logs/Launcher_*.log "$(dirname "$game")/logs-install/"
}

# drive_launcher <game folder> <screenshot folder> [<screenshot name prefix> [<archive>]]: starts
# the launcher in the game folder on the current display, waits for the version check, screenshots,
# clicks "Update" (with an archive: screenshots while that archive downloads), waits for the
# update and the following check, screenshots again and closes the launcher.
drive_launcher() {
  local game=$1 shots=$2 name=${3:-} shot_archive=${4:-}
  mkdir -p "$shots"
  start_launcher "$game"
  local wid
  wid=$(xdotool search --sync --onlyvisible --name "Stonemoor Alpha launcher" | head -n 1)
  wait_for_log "$game" "There is a newer version out! Patch available:" $((30 * JOURNEY_SLOW))
  sleep 1
  import -window "$wid" "$shots/${name}before-update.png"
  log_step "Clicking \"Update\""
  # "Update" lies at 136,384 (113 x 41) in the window's client area.
  xdotool mousemove --window "$wid" 192 404 click 1
  if [ -n "$shot_archive" ]; then
    # The download's line, updated in place while the archive comes (the server is slowed for it).
    wait_for_log "$game" "Downloading \"$shot_archive\": " $((60 * JOURNEY_SLOW))
    sleep 2
    import -window "$wid" "$shots/${name}during-download.png"
  fi
  wait_for_log "$game" "Done" $((120 * JOURNEY_SLOW))
  wait_for_log "$game" "You have the latest game version" $((30 * JOURNEY_SLOW))
  sleep 1
  import -window "$wid" "$shots/${name}after-update.png"
  stop_launcher
}

# repair_game <game folder> <log folder>: damages two files of the game (one changed in place,
# one cut short), starts the launcher with "--repair" on the current display, waits for the repair
# and the version check after it, and closes it. The earlier run logs go to <log folder> first.
repair_game() {
  local game=$1 logs=$2
  mkdir -p "$logs"
  mv "$game"/logs/Launcher_*.log "$logs"/ 2>/dev/null || true
  printf 'damaged by the demo' | dd of="$game/data/world.pak" bs=1 seek=100000 conv=notrunc status=none
  head -c 100 "$game/data/textures/tex_007.bin" >"$game/data/textures/tex_007.bin.cut"
  mv "$game/data/textures/tex_007.bin.cut" "$game/data/textures/tex_007.bin"
  echo "Damaged data/world.pak and data/textures/tex_007.bin"
  start_launcher "$game" --repair
  wait_for_log "$game" "Done" $((120 * JOURNEY_SLOW))
  wait_for_log "$game" "You have the latest game version" $((30 * JOURNEY_SLOW))
  stop_launcher
}

# verify_game <game folder> <build folder>: the game folder holds exactly the build's files
# (besides the run logs, the launcher (and its window module) that the self-update kept, the launcher's state file and its
# record of the installed files).
verify_game() {
  local game=$1 build=$2
  if diff -r --exclude=logs --exclude=Launcher_old.exe --exclude=LauncherWindow_old.so --exclude=played.log --exclude=Launcher.state --exclude=Launcher.files --exclude=Launcher.listcache --exclude=.rvupdate.lock "$build" "$game"; then
    echo "The game folder equals $(basename "$build") byte for byte."
  else
    echo "The game folder differs from $(basename "$build")" >&2
    return 1
  fi
}

# wine_journey <Wine prefix> <work folder name>: the Windows journeys' setting. The game folder is
# "C:\Games\Stonemoor Alpha" in the prefix (GAME_WIN, and GAME on this side), WORK a new folder
# whose path holds no revision or branch word, and start_launcher/stop_launcher run the launcher
# under Wine ($WINE_RUN) from its Windows path; stopping it ends the prefix's Wine server.
wine_journey() {
  PREFIX=$1
  # wine-run keeps the prefix under the name of the prefix folder.
  export RV_WINE_PREFIX_NAME=${PREFIX##*/} WINEPREFIX=$PREFIX WINEDEBUG=-all
  GAME_WIN='C:\Games\Stonemoor Alpha'
  GAME=$PREFIX/drive_c/Games/Stonemoor\ Alpha
  WORK=$(mktemp -d "/tmp/stonemoor-$2-XXXXXX")
  while [[ "$WORK" =~ r[0-9] || "${WORK,,}" == *wip* ]]; do rm -rf "$WORK"; WORK=$(mktemp -d "/tmp/stonemoor-$2-XXXXXX"); done
  wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
  JOURNEY_SLOW=3
  start_launcher() {
    (cd "$GAME" && exec "$WINE_RUN" "$GAME_WIN\\Launcher.exe" "${@:2}") &
    LAUNCHER_PID=$!
  }
  stop_launcher() {
    [ -n "${LAUNCHER_PID:-}" ] && kill "$LAUNCHER_PID" 2>/dev/null || true
    [ -n "${LAUNCHER_PID:-}" ] && wait "$LAUNCHER_PID" 2>/dev/null || true
    LAUNCHER_PID=""
    [ -d "$PREFIX" ] && "$wineserver" -k 2>/dev/null || true
  }
}
