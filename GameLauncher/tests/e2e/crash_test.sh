#!/usr/bin/env bash
# Crash test: the real launcher is killed with SIGKILL at moments spread over the phases of each
# way to the latest revision, and every next start must bring the game there byte for byte:
#   update        r100 through r200 to r300 (a few hundred files, packs of tens of MB; patches
#                 made by the patchmaker, served by nginx), with the download ahead on; r300
#                 brings a new build of the launcher (its program, and its window module on
#                 Linux), so that a kill between the launcher's own files is among them;
#   install       "--install" in a folder that holds only the launcher of an older build (r100's
#                 program and module, another diff library): the whole r300, all three replaced;
#   ranges        "--repair" of a damaged r300 by ranges (the signed list names its manifest);
#   whole         the same repair from a server that sends whole files only: the whole build.
# After a kill in the update the next start must leave the game equal to r100, r200 or r300 (every
# bundle wholly old or wholly new, and the one that the kill's moment implies), with no staging
# folder and no temporary files left; "Update" must then end at r300. After a kill in the other
# ways the next start, with the same arguments, must end at r300. Every start must show the window.
#
# The launcher under test (Launcher_crash) carries a test-only hook: it pauses before each commit
# step (RV_TEST_COMMIT_STEP_PAUSE_MS), so that a commit lasts long enough to be hit, and notes
# each staged file ("s") and commit step ("c") in a trace file (RV_TEST_STEP_TRACE); a kill aimed
# at a commit step holds that step (RV_TEST_STEP_HOLD) so that it lands there. A first run of
# each way, uncut, measures it: the moments of its trace and of the archives that nginx logs as
# sent whole, the number of staged files and of commit steps. The kill moments are set from those
# figures; a download is cut after a share of its bytes have left nginx (its worker's count of
# bytes written).
#
# The same test runs the Windows program of a cross-build under Wine and Xvfb (its game folder on
# the C: drive of a Wine prefix of its own, WinHTTP against nginx as "localhost") when it is given
# the Windows bin folder, wine-run and the prefix; the main bin folder is then a Linux build's,
# whose patchmaker and publishing tool make the patches and sign the list. A kill there is a
# SIGKILL of the Wine process that runs Launcher.exe (wine-run and wine exec it in place), with
# fewer kills than on Linux since every start under Wine is slower.
#   crash_test.sh <e2e folder> <port> <main bin folder> <source folder> <signing key>
#                 [<Windows bin folder> <wine-run> <Wine prefix>]
set -euo pipefail
E2E=$(realpath "$1") PORT=$2 MAIN_BIN=$(realpath "$3") SRC=$(realpath "$4") KEY=$(realpath "$5")
WINDOWS=0
if [ -n "${7:-}" ]; then
  WINDOWS=1 WIN_BIN=$(realpath "$6") WINE_RUN=$(realpath "$7") PREFIX=$(realpath -m "$8")
fi
# What the update's folder holds besides the downloads kept for a resume.
staging_entries() {
  [ -d "$GAME/.rvupdate" ] && find "$GAME/.rvupdate" -mindepth 1 -maxdepth 1 ! -name downloads -print
  return 0
}
source "$SRC/scripts/lib/demo-game.sh"
source "$SRC/scripts/lib/journey.sh"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
SLOW=1             # time-outs are multiplied by this
# RV_CRASH_SOAK=<runs>: instead of the planned kills, that many kills at random moments over the
# four ways, and a table of what the next starts left (bench/kill-soak).
SOAK=${RV_CRASH_SOAK:-0}
if ((WINDOWS)); then
  # wine-run keeps this test's prefix under the name of the prefix folder.
  export RV_WINE_PREFIX_NAME=${PREFIX##*/} WINEPREFIX=$PREFIX WINEDEBUG=-all
  wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
  SLOW=3
fi

PAUSE_MS=20        # before each commit step, in the runs that are killed
HOLD_MS=400        # at the commit step that a kill aims at
RATE=60m           # nginx's limit per download, so that a download lasts long enough to be hit
# Under Wine a kill follows its moment later: the downloads are slower there, or the first archive
# (fetched in a third of a second at 60m) is whole before its kill.
((WINDOWS)) && RATE=20m
TEST_START=${EPOCHREALTIME/./}

WORK=$(mktemp -d /tmp/stonemoor-crash-XXXXXX)
while [[ "$WORK" =~ r[0-9] || "${WORK,,}" == *wip* ]]; do rm -rf "$WORK"; WORK=$(mktemp -d /tmp/stonemoor-crash-XXXXXX); done
GAME=$WORK/game
BUILDS=$WORK/builds
TRACE=$WORK/trace
TRACE_ARG=$TRACE   # the trace file's name for the launcher
SERVER_HOST=127.0.0.1
if ((WINDOWS)); then
  GAME_WIN='C:\Games\Stonemoor Alpha'
  GAME=$PREFIX/drive_c/Games/Stonemoor\ Alpha
  TRACE_ARG="Z:${TRACE//\//\\}"  # the build machine's root is Wine's drive Z:
  SERVER_HOST=localhost            # Wine's certificate name check knows no IP addresses
fi
ACCESS_LOG=$WORK/nginx/access.log
LAUNCHER_PID=""
cleanup() {
  if [ -n "$LAUNCHER_PID" ]; then kill -9 "$LAUNCHER_PID" 2>/dev/null || true; fi
  if ((WINDOWS)); then
    [ -d "$PREFIX" ] && "$wineserver" -k 2>/dev/null || true
    rm -rf "$GAME"
  fi
  stop_nginx
  stop_xvfb
  touch "$WORK/.cleaned"
  # The launcher's instance locks, named after the paths of its copies here.
  rm -f "${XDG_RUNTIME_DIR:-${TMPDIR:-/tmp}}/${WORK//\//-}-"*.lock
  # RV_CRASH_KEEP=1 keeps the working folder (builds, run logs) for a look after a failure.
  if [ -z "${RV_CRASH_KEEP:-}" ]; then rm -rf "$WORK"; else echo "kept $WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Should this shell be killed outright (a test timeout), a watchdog in a session of its own stops
# the launcher, nginx and Xvfb that it started, by their process ids, and the test's own Wine
# prefix, and removes the folder.
start_watchdog() {
  setsid bash -c '
    while kill -0 "$1" 2>/dev/null; do sleep 1; done
    [ -d "$2" ] && [ ! -e "$2/.cleaned" ] || exit 0
    [ -s "$2/launcher.pid" ] && kill -9 "$(cat "$2/launcher.pid")" 2>/dev/null
    [ -s "$3" ] && kill "$(cat "$3")" 2>/dev/null
    kill "$4" 2>/dev/null
    [ -n "$5" ] && WINEPREFIX=$5 "$6" -k 2>/dev/null
    sleep 1
    rm -rf "$2"' watchdog $$ "$WORK" "$NGINX_PID_FILE" "$XVFB_PID" "${PREFIX:-}" "${wineserver:-}" </dev/null >/dev/null 2>&1 &
}
mkdir -p "$WORK"/{builds,www,bin,runs}

fail() {
  echo "FAILED: $*" >&2
  if [ -d "$GAME/logs" ]; then echo "--- run log" >&2; log_text | grep -v '^Downloading "[^"]*": ' | tail -n 40 >&2; fi
  exit 1
}

# ---- helpers. The waits that time a kill start no process: they read files with the shell's
# own commands and nap in a read with a timeout on a FIFO that nobody writes.

mkfifo "$WORK/nap"
exec {NAP_FD}<>"$WORK/nap"
nap() { read -r -t "$1" -u "$NAP_FD" _ || true; }
clock() { local t=${EPOCHREALTIME/./}; NOW=$((t / 1000)); }   # NOW: milliseconds
elapsed() { local t=${EPOCHREALTIME/./}; echo $(((t - TEST_START) / 1000000)); }
# TRACE_N: the steps in the trace so far.
trace_now() {
  local t=""
  if [ -f "$TRACE" ]; then IFS= read -r t <"$TRACE" || true; fi
  TRACE_N=${#t}
}
# ZIPS_N: the patch archives of this run that nginx has sent whole, in chain order.
zips_now() {
  local line
  local -a lines=()
  ZIPS_N=0
  mapfile -t -s "$ACCESS_BASE" lines <"$ACCESS_LOG"
  for line in "${lines[@]}"; do
    if [[ $line =~ \.zip\ HTTP/[0-9.]+\"\ 200\ ([0-9]+) ]] && ((ZIPS_N < 2 && BASH_REMATCH[1] == ZIP_SIZE[ZIPS_N + 1])); then
      ZIPS_N=$((ZIPS_N + 1))
    fi
  done
  return 0
}
mark_access_log() { mapfile -t _lines <"$ACCESS_LOG"; ACCESS_BASE=${#_lines[@]}; }
# SENT_N: the bytes that nginx's worker has written since the run began (TLS adds a little).
sent_now() {
  local key value
  SENT_N=0
  while read -r key value; do
    if [ "$key" = wchar: ]; then SENT_N=$((value - SENT_BASE)); fi
  done <"/proc/$NGINX_WORKER/io"
}
sent_at_least() { sent_now; ((SENT_N >= $1)); }

log_text() { cat "$GAME"/logs/Launcher_*.log 2>/dev/null | tr -d '\r'; }
log_count() { log_text | grep -c -- "$1" || true; }
# (grep -q on a pipe would end the writer early, which pipefail counts as a failure.)
log_has() { (($(log_count "$1") > 0)); }

# poll <seconds> <nap> <command...>: runs the command every <nap> seconds until it succeeds;
# fails on timeout.
poll() {
  local seconds=$1 step=$2 limit
  shift 2
  clock
  limit=$((NOW + seconds * 1000))
  until "$@"; do
    clock
    ((NOW < limit)) || return 1
    nap "$step"
  done
}
trace_at_least() { trace_now; ((TRACE_N >= $1)); }
zips_at_least() { zips_now; ((ZIPS_N >= $1)); }
# nap_until <milliseconds on the clock>
nap_until() {
  clock
  if (($1 > NOW)); then nap "$(printf '%d.%03d' $((($1 - NOW) / 1000)) $((($1 - NOW) % 1000)))"; fi
}

# start_launcher [VAR=value...] [-- argument...]: the launcher in the game folder, with the given
# environment and arguments; waits for its window. Under Wine, from its Windows path.
start_launcher() {
  local -a vars=() args=()
  while (($#)) && [ "$1" != -- ]; do vars+=("$1"); shift; done
  (($#)) && shift
  args=("$@")
  if ((WINDOWS)); then
    (cd "$GAME" && exec env "${vars[@]}" "$WINE_RUN" "$GAME_WIN\\Launcher.exe" "${args[@]}") &
  else
    (cd "$GAME" && exec env "${vars[@]}" ./Launcher.exe "${args[@]}") &
  fi
  LAUNCHER_PID=$!
  echo "$LAUNCHER_PID" >"$WORK/launcher.pid"
  # xdotool gives up when a window that it looks at goes away meanwhile (Wine makes and removes
  # windows of its own at a start): then it looks again.
  local limit
  clock
  limit=$((NOW + 30000 * SLOW))
  WID=""
  while [ -z "$WID" ]; do
    WID=$(timeout $((30 * SLOW)) xdotool search --sync --onlyvisible --pid "$LAUNCHER_PID" --name "Stonemoor Alpha launcher" 2>/dev/null |
      head -n 1) || WID=""
    clock
    ((NOW < limit)) || break
    [ -n "$WID" ] || nap 0.1
  done
  if [ -z "$WID" ]; then
    show_no_window
    ((SOAK)) && return 1
    fail "the launcher's window did not appear"
  fi
}

# What stood instead of the launcher's window: whether its process still runs, the windows on the
# display, and the programs of the prefix.
show_no_window() {
  {
    if kill -0 "$LAUNCHER_PID" 2>/dev/null; then
      echo "the launcher's process $LAUNCHER_PID still runs"
    else
      local status=0
      wait "$LAUNCHER_PID" 2>/dev/null || status=$?
      echo "the launcher's process $LAUNCHER_PID ended with status $status"
    fi
    echo "windows on the display:"
    local w
    for w in $(xdotool search --onlyvisible --name '.*' 2>/dev/null); do
      echo "  $w pid $(xdotool getwindowpid "$w" 2>/dev/null || echo -) \"$(xdotool getwindowname "$w" 2>/dev/null)\""
    done
    echo "processes:"
    ps -eo pid,ppid,stat,etime,args | grep -iE 'Launcher\.exe|wine|\.exe' | grep -v grep || true
  } >&2
}

# kill_launcher: SIGKILL, as a crash would end it. Under Wine the pid is that of the Wine process
# that runs Launcher.exe (the shells before it exec'd into it), checked before the kill; the
# launcher starts no process of its own during an update, and the prefix's Wine server and
# services go on as the rest of a Windows machine would.
kill_launcher() {
  if ((WINDOWS)); then
    local exe cmdline
    exe=$(readlink "/proc/$LAUNCHER_PID/exe" || true)
    cmdline=$(tr '\0' ' ' <"/proc/$LAUNCHER_PID/cmdline" || true)
    [[ $exe == */wine* && $cmdline == *Launcher.exe* ]] ||
      fail "process $LAUNCHER_PID is not the Wine process of Launcher.exe: $exe, $cmdline"
  fi
  kill -9 "$LAUNCHER_PID"
  wait "$LAUNCHER_PID" 2>/dev/null || true
  LAUNCHER_PID=""
  : >"$WORK/launcher.pid"
}

stop_launcher() {
  kill "$LAUNCHER_PID" 2>/dev/null || true
  wait "$LAUNCHER_PID" 2>/dev/null || true
  LAUNCHER_PID=""
  : >"$WORK/launcher.pid"
}

# The run's log goes to the runs folder, for a look after a failure.
keep_log() {
  if [ -d "$GAME/logs" ]; then mv "$GAME/logs" "$WORK/runs/$1"; fi
}

has_verdict() { log_has "^There is a newer version out! Patch available:" || log_has "^You have the latest game version"; }

click_update() {
  poll $((30 * SLOW)) 0.02 log_has '^There is a newer version out! Patch available:' || fail "no patch was offered"
  sleep 0.3
  local try
  for try in 1 2 3; do
    # "Update" lies at 136,384 (113 x 41) in the window.
    xdotool mousemove --window "$WID" 192 404 click 1
    poll 5 0.005 log_has '^Downloading "' && return 0
  done
  fail "\"Update\" did not start the update"
}

# The build that the game folder equals byte for byte (besides the run logs and the launcher kept
# by the self-update), its programs executable (on Linux: Windows has no such permission), or
# "none". Only the build that its "version" file names can match.
game_revision() {
  local r
  for r in 100 200 300; do
    if cmp -s "$BUILDS/r$r/version" "$GAME/version" &&
      diff -rq --exclude=logs --exclude=Launcher_old.exe --exclude=LauncherWindow_old.so --exclude=played.log --exclude=Launcher.state --exclude=Launcher.files --exclude=Launcher.listcache --exclude=.rvupdate --exclude=.rvupdate.lock "$BUILDS/r$r" "$GAME" >/dev/null 2>&1 &&
      { ((WINDOWS)) || { [ -x "$GAME/Launcher.exe" ] && [ -x "$GAME/Stonemoor.exe" ]; }; }; then
      echo "r$r"
      return
    fi
  done
  echo none
}

show_difference() {
  local r
  for r in 100 200 300; do
    echo "against r$r:"
    diff -rq --exclude=logs --exclude=Launcher_old.exe --exclude=LauncherWindow_old.so --exclude=played.log --exclude=Launcher.state --exclude=Launcher.files --exclude=Launcher.listcache --exclude=.rvupdate --exclude=.rvupdate.lock "$BUILDS/r$r" "$GAME" | head -n 5 || true
  done >&2
}

reset_game() {
  rm -rf "$GAME"
  cp -a "$BUILDS/r100" "$GAME"
  rm -f "$TRACE"
  mark_access_log
  SENT_BASE=0
  sent_now
  SENT_BASE=$SENT_N
}

update_to_r300() {
  click_update
  poll $((120 * SLOW)) 0.05 log_has '^Done$' || fail "the update did not end with \"Done\""
  poll $((30 * SLOW)) 0.05 log_has '^You have the latest game version' || fail "no verdict after the update"
  local rev
  rev=$(game_revision)
  [ "$rev" = r300 ] || { show_difference; fail "after \"Update\" the game is $rev, not r300"; }
}

# ---- the builds, the patches, the server

command -v nginx >/dev/null || { echo "nginx is missing (scripts/bootstrap installs it)"; exit 1; }
log_step "Builds and patches"
if ((WINDOWS)); then
  # The launcher under test expects its CA at $E2E/tls/ca.pem (built in), for the name localhost.
  make_tls "$E2E/tls" localhost
  for tool in "$E2E/crash-bin/Launcher.exe" "$WIN_BIN/hdiffz.dll" "$MAIN_BIN/Launcher.exe" "$MAIN_BIN/hdiffz.dll"; do
    [ -f "$tool" ] || { echo "$tool is missing (the Linux tools come from a Linux build: RV_LINUX_BIN)"; exit 1; }
  done
  # The builds carry the Windows launcher, as shipped (without its debugging information), and
  # diff library; the Linux patchmaker diffs them.
  cp "$MAIN_BIN/Launcher.exe" "$MAIN_BIN/hdiffz.dll" "$WORK/bin/"
  mkdir -p "$WORK/win"
  x86_64-w64-mingw32-strip -o "$WORK/win/Launcher.exe" "$E2E/crash-bin/Launcher.exe"
  make_demo_builds "$BUILDS" "$WORK/win/Launcher.exe" "$WIN_BIN/hdiffz.dll" large
else
  make_tls "$E2E/tls"
  cp "$E2E/crash-bin/Launcher.exe" "$MAIN_BIN/hdiffz.dll" "$WORK/bin/"
  make_demo_builds "$BUILDS" "$E2E/crash-bin/Launcher.exe" "$MAIN_BIN/hdiffz.dll" large
fi
# r300 brings a new build of the launcher: on Linux its program and window module carry another
# build stamp (a module of the other build is refused by either program). (A patch never changes
# the diff library: the installation below brings a new one.)
b300=$BUILDS/r300
if [ -f "$b300/LauncherWindow.so" ]; then
  mapfile -t stamps < <(strings -n 32 "$b300/LauncherWindow.so" | grep -xE '[0-9a-f]{32}' | sort -u)
  stamp=""
  for s in "${stamps[@]}"; do if grep -qaF "$s" "$b300/Launcher.exe"; then stamp=$s; fi; done
  [ -n "$stamp" ] || fail "no build stamp found in the launcher's window module"
  other=$(tr '0-9a-f' 'fedcba9876543210' <<<"$stamp")
  for f in Launcher.exe LauncherWindow.so; do perl -0777 -pi -e "s/$stamp/$other/g" "$b300/$f"; done
  ! grep -qaF "$stamp" "$b300/LauncherWindow.so" || fail "the stamp was not changed"
fi
rm -f "$BUILDS/Stonemoor Alpha r300.zip"
(cd "$b300" && 7zz a -tzip -mx=1 -bd -bso0 -bsp0 "$BUILDS/Stonemoor Alpha r300.zip" ./*)
make_patches "$WORK/bin" "$BUILDS" >"$WORK/patchmaker.out"
ZIP_SIZE=(0 "$(stat -c %s "$BUILDS/Stonemoor Alpha r100-r200.zip")" "$(stat -c %s "$BUILDS/Stonemoor Alpha r200-r300.zip")")
cp "$BUILDS/"*.zip "$WORK/www/"
"$MAIN_BIN/stonemoor-publish" --key "$KEY" "$WORK/www" "https://$SERVER_HOST:$PORT/$JOURNEY_API_PATH"
start_nginx "$WORK" "$PORT" "$WORK/www" "$E2E/tls" "$RATE"
NGINX_MASTER=$(cat "$NGINX_PID_FILE")
read -r -a NGINX_CHILDREN <"/proc/$NGINX_MASTER/task/$NGINX_MASTER/children" || true
[ "${#NGINX_CHILDREN[@]}" -eq 1 ] || fail "nginx has not one worker: ${NGINX_CHILDREN[*]}"
NGINX_WORKER=${NGINX_CHILDREN[0]}
if ((WINDOWS)); then
  log_step "Wine prefix $PREFIX"
  "$WINE_RUN" cmd /c exit 0  # makes the prefix from the template once
  "$wineserver" -w
  # One Wine server for the whole test (a start after a kill does not wait for a new one); the
  # cleanup ends it.
  "$wineserver" -p
  mkdir -p "${GAME%/*}"
fi
start_xvfb
start_watchdog
echo "builds: r100 $(find "$BUILDS/r100" -type f | wc -l) files, $(du -sm "$BUILDS/r100" | cut -f1) MB;" \
  "r300 $(find "$BUILDS/r300" -type f | wc -l) files, $(du -sm "$BUILDS/r300" | cut -f1) MB;" \
  "patches ${ZIP_SIZE[1]} and ${ZIP_SIZE[2]} bytes"
SETUP_S=$(elapsed)

# The kill moments are placed by phases that follow each other: each archive sent whole, then its
# bundle verified, staged and committed. The download ahead fetches the next archive during the
# work on the one before it: its kills are placed by nginx's bytes written all the same, and where
# a kill lands is read from the trace, not from the downloads.
KILL_ENV=(RV_TEST_COMMIT_STEP_PAUSE_MS=$PAUSE_MS RV_TEST_STEP_TRACE=$TRACE_ARG)

# T_TRACE[n]: the moment when the trace was first seen holding n steps (those that came between
# two looks get the later one).
declare -a T_TRACE
trace_moments() {
  trace_now
  local n
  clock
  for ((n = ${#T_TRACE[@]}; n <= TRACE_N; n++)); do T_TRACE[n]=$NOW; done
}

# way_reset <way>: the game folder before the way's run.
way_reset() {
  rm -rf "$GAME"
  if [ "$1" = update ] || [ "$1" = selfupdate ]; then
    # The update from r100; the self-update from r200, one bundle that brings the new launcher.
    cp -a "$BUILDS/$([ "$1" = update ] && echo r100 || echo r200)" "$GAME"
  elif [ "$1" = install ]; then
    # What a player gets: the launcher alone, of an older build (r100's program and window module
    # and another diff library): the installation brings r300's, all three.
    mkdir -p "$GAME"
    cp -a "$BUILDS/r100/Launcher.exe" "$BUILDS/r100/hdiffz.dll" "$GAME/"
    printf '\n# an older build\n' >>"$GAME/hdiffz.dll"
    [ -f "$BUILDS/r100/LauncherWindow.so" ] && cp -a "$BUILDS/r100/LauncherWindow.so" "$GAME/"
  else
    # r300 with a pack and a few dozen small files damaged.
    cp -a "$BUILDS/r300" "$GAME"
    printf 'damaged' | dd of="$GAME/data/packs/terrain.pak" bs=1 seek=5000000 conv=notrunc status=none
    local f n=0
    for f in "$GAME"/data/textures/tex_0[0-3]*.bin "$GAME"/data/sounds/sfx_0*.snd; do
      printf 'damaged' | dd of="$f" bs=1 seek=10 conv=notrunc status=none
      n=$((n + 1))
    done
  fi
  rm -f "$TRACE"
  mark_access_log
  SENT_BASE=0
  sent_now
  SENT_BASE=$SENT_N
}
way_args() {
  case $1 in
    install) echo --install ;;
    ranges | whole) echo --repair ;;
  esac
}
# way_start <way> [VAR=value...]: the launcher started as the way wants it: with its switch, or
# clicked on "Update".
way_start() {
  local way=$1 arg
  shift
  arg=$(way_args "$way")
  if [ -n "$arg" ]; then start_launcher "$@" -- "$arg"; else start_launcher "$@"; fi || return 1
  if [ -z "$arg" ]; then click_update; fi
}
# The way's run has ended: its "Done" and the check after it, or an installation refused over an
# installed game (finished by the start from the interrupted commit).
way_finished() {
  log_text | awk '/^Done$/ { done = 1 } done && /^You have the latest game version/ { ok = 1 }
                  /^The game is installed already/ { ok = 1 } END { exit !ok }'
}
# The way's archive sent whole (the whole build) or the bytes of its ranges: nothing of it before.
way_publish() {
  local base="https://$SERVER_HOST:$PORT/$JOURNEY_API_PATH"
  [ "$1" = whole ] && base="https://$SERVER_HOST:$PORT/whole/$JOURNEY_API_PATH"
  "$MAIN_BIN/stonemoor-publish" --key "$KEY" "$WORK/www" "$base" >/dev/null
}

# way_start_again <way>: the start after a kill, as the player made the one before; waits for its
# check (and for the run of a switch to end). Fails when the window does not come.
way_start_again() {
  local arg
  arg=$(way_args "$1")
  if [ -n "$arg" ]; then start_launcher -- "$arg"; else start_launcher; fi || return 1
  if [ -n "$arg" ]; then
    poll $((180 * SLOW)) 0.05 way_ended || true
  else
    poll $((30 * SLOW)) 0.05 checked || true
  fi
}
# The run of a switch has ended: as way_finished, or with a failure and the check after it.
way_ended() {
  way_finished || log_text | awk '/^Done$|could not|failed|Failed|error|Error/ { end = 1 }
    end && /^You have the latest game version|^There is a newer version out|^You may need to retry/ { ok = 1 } END { exit !ok }'
}

# ---- the soak (bench/kill-soak): kills at random moments of the four ways

# The window's buttons after its check, as a player finds them: "Update" (also "Install" and
# "Repair", where it lies) is clicked, and counts as offered when a new line follows within a few
# seconds (a disabled button does nothing).
update_offered() {
  local before
  before=$(log_text | wc -l)
  xdotool mousemove --window "$WID" 192 404 click 1
  poll $((10 * SLOW)) 0.1 log_grew "$before"
}
log_grew() { (($(log_text | wc -l) > $1)); }
# The start's check has ended: its verdict, or a line that ends a run of a switch.
checked() {
  log_has '^You have the latest game version' || log_has '^There is a newer version out' ||
    log_has '^The game is not installed' || log_has '^There is no information on the server' ||
    log_has '^You may need to retry'
}
if ((SOAK)); then
  SOAK_WAYS=(update ranges whole selfupdate)
  declare -A RUNS_OF DONE_BAD STUCK NO_START WAY_MS
  log_step "Soak: $SOAK kills over ${SOAK_WAYS[*]} ($(elapsed) s)"
  for way in "${SOAK_WAYS[@]}"; do
    RUNS_OF[$way]=0 DONE_BAD[$way]=0 STUCK[$way]=0 NO_START[$way]=0
  done
  for ((n = 0; n < SOAK; n++)); do
    way=${SOAK_WAYS[n % 4]}
    # The whole build alternates between the installation and the repair from a server without ranges.
    w=$way
    if [ "$way" = whole ] && (((n / 4) % 2 == 0)); then w=install; fi
    way_publish "$w"
    if [ -z "${WAY_MS[$w]:-}" ]; then
      # The way's length, uncut: the kills fall within it.
      way_reset "$w"
      way_start "$w" "${KILL_ENV[@]}" || fail "the launcher did not start for the measured $w"
      clock
      t0=$NOW
      poll $((180 * SLOW)) 0.05 way_finished || fail "the measured $w did not end"
      clock
      WAY_MS[$w]=$((NOW - t0))
      [ "$(game_revision)" = r300 ] || fail "the measured $w did not end at r300"
      stop_launcher
      keep_log "soak-$w-measured"
      echo "$w: ${WAY_MS[$w]} ms uncut"
    fi
    RUNS_OF[$way]=$((RUNS_OF[$way] + 1))
    way_reset "$w"
    if ! way_start "$w" "${KILL_ENV[@]}"; then
      NO_START[$way]=$((NO_START[$way] + 1)); kill_launcher 2>/dev/null || true; continue
    fi
    at=$((RANDOM * 32768 + RANDOM))
    at=$((at % (WAY_MS[$w] + 1)))
    clock
    nap_until $((NOW + at))
    done_before=0
    log_has '^Done$' && done_before=1
    kill_launcher
    if ((done_before)) && [ "$(game_revision)" != r300 ]; then DONE_BAD[$way]=$((DONE_BAD[$way] + 1)); fi
    keep_log "soak-$n-killed"
    # The next start, as the player made the last one.
    if ! way_start_again "$w"; then
      NO_START[$way]=$((NO_START[$way] + 1)); kill_launcher 2>/dev/null || true; keep_log "soak-$n-no-start"; continue
    fi
    rev=$(game_revision)
    if [ "$rev" != r300 ] && log_has '^Done$'; then DONE_BAD[$way]=$((DONE_BAD[$way] + 1)); fi
    if [ "$rev" != r300 ]; then
      # Not there yet: the button that moves the game on must be there, and get it to r300.
      if update_offered; then
        if poll $((180 * SLOW)) 0.05 way_finished; then
          [ "$(game_revision)" = r300 ] || DONE_BAD[$way]=$((DONE_BAD[$way] + 1))
        else
          STUCK[$way]=$((STUCK[$way] + 1))
        fi
      else
        STUCK[$way]=$((STUCK[$way] + 1))
      fi
    fi
    stop_launcher
    keep_log "soak-$n-after"
    printf 'soak %3d  %-10s  killed at %6d ms of %6d  restart: %s  then %s\n' "$n" "$w" "$at" "${WAY_MS[$w]}" "$rev" "$(game_revision)"
  done
  log_step "Soak results ($(elapsed) s)"
  printf '| %-26s | %5s | %22s | %23s | %26s |\n' way runs '"Done" over not-target' 'left nothing to click' 'launcher cannot start'
  printf '|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..28})" "------:" "$(printf -- '-%.0s' {1..23})-:" "$(printf -- '-%.0s' {1..24})-:" "$(printf -- '-%.0s' {1..27})-:"
  total=(0 0 0 0)
  for way in "${SOAK_WAYS[@]}"; do
    case $way in
      update) name="update, download ahead" ;;
      ranges) name="repair by ranges" ;;
      whole) name="whole build: install/repair" ;;
      selfupdate) name="self-update, new launcher" ;;
    esac
    printf '| %-26s | %5d | %22d | %23d | %26d |\n' "$name" "${RUNS_OF[$way]}" "${DONE_BAD[$way]}" "${STUCK[$way]}" "${NO_START[$way]}"
    total=($((total[0] + RUNS_OF[$way])) $((total[1] + DONE_BAD[$way])) $((total[2] + STUCK[$way])) $((total[3] + NO_START[$way])))
  done
  printf '| %-26s | %5d | %22d | %23d | %26d |\n' "all" "${total[@]}"
  echo "time: $(elapsed) s"
  exit 0
fi

# ---- the update, measured uncut

log_step "Measured update: r100 to r300 with the commit pauses ($(elapsed) s)"
reset_game
start_launcher "${KILL_ENV[@]}"
click_update
clock
T_CLICK=$NOW
T_TRACE=(0)
declare -a T_ZIP=(0 0 0) SENT_AT_ZIP=(0 0 0)
last_n=0 looks=0 measured_done=0
for ((;;)); do
  trace_moments
  zips_now
  clock
  for b in 1 2; do
    if ((ZIPS_N >= b && T_ZIP[b] == 0)); then T_ZIP[b]=$NOW; sent_now; SENT_AT_ZIP[b]=$SENT_N; fi
  done
  # The journal of each commit, for the launcher's steps in it.
  if ((TRACE_N > 0)) && [ -f "$GAME/.rvupdate/journal" ]; then
    jb=1
    [ -f "$WORK/journal1" ] && ! cmp -s "$GAME/.rvupdate/journal" "$WORK/journal1" && jb=2
    [ -f "$WORK/journal$jb" ] || cp "$GAME/.rvupdate/journal" "$WORK/journal$jb" 2>/dev/null || true
  fi
  looks=$((looks + 1))
  if ((looks % 50 == 0)) && log_has '^Done$'; then measured_done=1; break; fi
  ((NOW - T_CLICK < 180000 * SLOW)) || break
  nap 0.002
done
((measured_done)) || fail "the measured run did not end with \"Done\""
clock
MEASURED_MS=$((NOW - T_CLICK))
poll $((30 * SLOW)) 0.05 log_has '^You have the latest game version' || fail "no verdict after the measured run"
[ "$(game_revision)" = r300 ] || { show_difference; fail "the measured run did not end at r300"; }
stop_launcher
keep_log measured

# The trace: staged files, then commit steps, of each bundle: "sss..ccc..sss..ccc..".
read -r -a RUNS <<<"$(fold -w1 "$TRACE" | uniq -c | awk '{ printf "%s%s ", $2, $1 }')"
[ "${#RUNS[@]}" -eq 4 ] && [[ "${RUNS[0]}${RUNS[1]}${RUNS[2]}${RUNS[3]}" =~ ^s[0-9]+c[0-9]+s[0-9]+c[0-9]+$ ]] ||
  fail "unexpected step trace of the measured run: ${RUNS[*]}"
N_STAGED=(0 "${RUNS[0]#s}" "${RUNS[2]#s}")
N_COMMIT=(0 "${RUNS[1]#c}" "${RUNS[3]#c}")
OFF_STAGE=(0 0 $((N_STAGED[1] + N_COMMIT[1])))
OFF_COMMIT=(0 "${N_STAGED[1]}" $((N_STAGED[1] + N_COMMIT[1] + N_STAGED[2])))
# The verification of bundle 1 runs from its archive's arrival to its first staged file; that of
# bundle 2 (its archive fetched ahead) from the last commit step of bundle 1 to its first staged file.
((T_ZIP[1] > 0 && T_ZIP[2] > 0 && ${#T_TRACE[@]} > OFF_STAGE[2] + 1)) ||
  fail "the measured run's moments are incomplete: ${T_ZIP[*]} / ${#T_TRACE[@]} trace moments"
VERIFY_MS=(0 $((T_TRACE[1] - T_ZIP[1])) $((T_TRACE[OFF_STAGE[2] + 1] - T_TRACE[OFF_STAGE[2]])))
AHEAD=$(((T_ZIP[2] < T_TRACE[OFF_STAGE[2]]) ? 1 : 0))
# The count of bytes written must follow the downloads, or the download kills would miss. (The
# second archive follows the first at once: the first one's end may be seen a little late.)
((SENT_AT_ZIP[1] >= ZIP_SIZE[1] && SENT_AT_ZIP[2] >= ZIP_SIZE[1] + ZIP_SIZE[2] &&
  SENT_AT_ZIP[2] < (ZIP_SIZE[1] + ZIP_SIZE[2]) * 11 / 10)) ||
  fail "nginx's bytes written do not follow the downloads: ${SENT_AT_ZIP[*]} for ${ZIP_SIZE[*]}"
# The launcher's replacement in each commit: its step number in the journal; and in the second,
# the new build's other files right after it.
LAUNCHER_STEP=(0 0 0)
for b in 1 2; do
  [ -f "$WORK/journal$b" ] || fail "the journal of bundle $b was not seen"
  LAUNCHER_STEP[b]=$(grep -o '"do": *"[a-z-]*"' "$WORK/journal$b" | grep -n replace-launcher | cut -d: -f1)
  [ -n "${LAUNCHER_STEP[b]}" ] || fail "the journal of bundle $b replaces no launcher"
done
if ((!WINDOWS)); then
  module_step=$(grep -o '"path": *"[^"]*"' "$WORK/journal2" | grep -n '"LauncherWindow.so"' | cut -d: -f1)
  [ "$module_step" = $((LAUNCHER_STEP[2] + 1)) ] ||
    fail "the window module's step ($module_step) does not follow the launcher's (${LAUNCHER_STEP[2]})"
fi
echo "measured: ${MEASURED_MS} ms from \"Update\" to \"Done\"; nginx wrote ${SENT_AT_ZIP[1]} + $((SENT_AT_ZIP[2] - SENT_AT_ZIP[1])) bytes," \
  "verification ${VERIFY_MS[1]} + ${VERIFY_MS[2]} ms, staged files ${N_STAGED[1]} + ${N_STAGED[2]}," \
  "commit steps ${N_COMMIT[1]} + ${N_COMMIT[2]} (the launcher's at ${LAUNCHER_STEP[1]} and ${LAUNCHER_STEP[2]})," \
  "archive 2 $( ((AHEAD)) && echo "fetched ahead" || echo "not fetched ahead")"
((AHEAD)) || fail "the second archive was not fetched ahead of the first one's commit"

# ---- the kills of the update

# Each: <stage> <bundle> <where> [<delay as a share of the step's hold>] (shares with 2 decimals)
#   download: a share of its bytes sent; verification: a share of its measured length after the
#   archive arrived (bundle 2: after the last commit step of bundle 1); staging: a share of its
#   staged files begun; commit: the step begun. "commit 2 <launcher + 1>" lands between the new
#   launcher program and its new window module.
PLAN=(
  "download 1 0.50" "download 2 0.30" "verification 1 0.30" "staging 1 0.50" "staging 2 0.60"
  "commit 1 $((N_COMMIT[1] / 2)) 0.70" "commit 1 $((LAUNCHER_STEP[1] + 1)) 0.40"
  "commit 2 $((LAUNCHER_STEP[2] + 1)) 0.20" "commit 2 ${N_COMMIT[2]} 0.80"
)
if ((WINDOWS)); then
  PLAN=(
    "download 1 0.40" "download 2 0.60" "verification 1 0.30" "staging 2 0.70"
    "commit 1 $((LAUNCHER_STEP[1] + 1)) 0.40" "commit 2 $((LAUNCHER_STEP[2] + 1)) 0.20"
  )
fi

declare -A KILLS_BY_STAGE
RESULTS=()
i=0
# share_of <x.yy>: the share in hundredths.
share_of() { local v=${1/./}; echo $((10#$v)); }
for entry in "${PLAN[@]}"; do
  i=$((i + 1))
  read -r stage bundle where delay <<<"$entry"
  share=$(share_of "$where") pause_share=$(share_of "${delay:-0.00}")
  log_step "Update kill $i/${#PLAN[@]}: $entry ($(elapsed) s)"
  clock
  KILL_START=$NOW
  reset_game
  # A commit kill holds its step for HOLD_MS, and lands at the given share of that hold.
  hold=()
  if [ "$stage" = commit ]; then hold=(RV_TEST_STEP_HOLD=$((OFF_COMMIT[bundle] + where)):$HOLD_MS); fi
  start_launcher "${KILL_ENV[@]}" "${hold[@]}"
  click_update
  clock
  case $stage in
    download)
      bytes=$((share * ZIP_SIZE[bundle] / 100 + (bundle == 2 ? ZIP_SIZE[1] : 0)))
      poll 120 0.001 sent_at_least "$bytes" || fail "bundle $bundle's download was not seen" ;;
    verification)
      if ((bundle == 1)); then
        poll 120 0.001 zips_at_least 1 || fail "bundle 1's download was not seen"
      else
        poll 120 0.001 trace_at_least "${OFF_STAGE[2]}" || fail "the end of bundle 1's commit was not seen"
      fi
      clock
      nap_until $((NOW + share * VERIFY_MS[bundle] / 100)) ;;
    staging)
      k=$((share * N_STAGED[bundle] / 100))
      poll 120 0.001 trace_at_least $((OFF_STAGE[bundle] + (k < 1 ? 1 : k))) || fail "staged file $k of bundle $bundle was not seen" ;;
    commit)
      poll 120 0.001 trace_at_least $((OFF_COMMIT[bundle] + where)) || fail "commit step $where of bundle $bundle was not seen"
      clock
      nap_until $((NOW + pause_share * HOLD_MS / 100)) ;;
  esac
  kill_launcher

  # Where the kill landed, from the trace, nginx's log and the staging folder; and the revision
  # that the next start must leave: a bundle whose commit began is finished, any other discarded.
  # (Not from the run log: under Wine its lines can come seconds after the worker's steps.)
  [ -f "$GAME/Launcher.exe" ] || fail "after the kill the game folder has no Launcher.exe"
  sleep 0.1 # nginx logs the broken download
  trace_now
  zips_now
  E=$TRACE_N
  had_journal=0 had_staging=0
  if [ -f "$GAME/.rvupdate/journal" ]; then had_journal=1; fi
  # A cut download stays in .rvupdate/downloads to be resumed; anything else there is staging.
  if [ -n "$(staging_entries)" ]; then had_staging=1; fi
  # Cut between the new launcher program and its module: two builds side by side until the next
  # start finishes the journal.
  split=0
  if [ -f "$GAME/LauncherWindow.so" ] && ! cmp -s "$GAME/Launcher.exe" "$BUILDS/r200/Launcher.exe" &&
    cmp -s "$GAME/Launcher.exe" "$BUILDS/r300/Launcher.exe" && ! cmp -s "$GAME/LauncherWindow.so" "$BUILDS/r300/LauncherWindow.so"; then
    split=1
  fi
  if ((E > OFF_COMMIT[2] || (had_journal && E > OFF_STAGE[2]))); then
    at_bundle=2 landed=commit expected=r300
  elif ((E > OFF_STAGE[2])); then
    at_bundle=2 landed=staging expected=r200
  elif ((E == OFF_STAGE[2] && (had_journal || had_staging))); then
    at_bundle=1 landed=commit expected=r200
  elif ((E == OFF_STAGE[2])); then
    at_bundle=2 landed=verification expected=r200
  elif ((E > OFF_COMMIT[1] || had_journal)); then
    at_bundle=1 landed=commit expected=r200
  elif ((E > 0)); then
    at_bundle=1 landed=staging expected=r100
  elif ((ZIPS_N >= 1)); then
    at_bundle=1 landed=verification expected=r100
  else
    at_bundle=1 landed=download expected=r100
  fi
  temporary=$(find "$GAME" -name '.rvpatch-*.tmp' | wc -l)
  KILLS_BY_STAGE[$landed]=$((${KILLS_BY_STAGE[$landed]:-0} + 1))
  keep_log "update-$i-killed"

  # The next start finishes or discards what the kill left, then checks.
  start_launcher
  poll $((30 * SLOW)) 0.05 has_verdict || fail "no verdict after the restart"
  if ((had_journal)); then
    log_has '^Finished the interrupted update' || fail "the restart did not say that it finished the interrupted update"
  elif ((had_staging)); then
    log_has '^Removed .*update' || fail "the restart did not say that it removed the unfinished update"
  fi
  if ((temporary > 0)); then
    log_has '^Removed [0-9]* temporary files\?' || fail "the restart did not say that it removed $temporary temporary files"
  fi
  strays=$(find "$GAME" -name '.rvpatch-*.tmp' -print; staging_entries)
  [ -z "$strays" ] || fail "stray files after the restart: $strays"
  rev=$(game_revision)
  if [ "$rev" != "$expected" ]; then
    show_difference
    fail "killed in bundle $at_bundle's $landed (trace $E), the restart left $rev, expected $expected"
  fi
  # "Update" from there ends at r300.
  if [ "$rev" != r300 ]; then update_to_r300; fi
  stop_launcher
  keep_log "update-$i-after"
  clock
  RESULTS+=("$(printf 'update %2d  %-18s  landed in bundle %d %-12s  journal %d staging %d tmp %d split %d  restart: %s  then r300  %5d ms' \
    "$i" "$entry" "$at_bundle" "$landed" "$had_journal" "$had_staging" "$temporary" "$split" "$rev" $((NOW - KILL_START)))")
  if [[ $entry == "commit 2 $((LAUNCHER_STEP[2] + 1)) "* ]] && ((!WINDOWS)); then
    ((split)) || fail "the kill between the new launcher and its module did not land between them"
  fi
done
printf '%s\n' "${RESULTS[@]}"
# Under Wine a kill follows its moment by a varying delay: there the download and the commit must
# have been hit, the verification and the staging are aimed at.
for s in download verification staging commit; do
  echo "update kills in the $s: ${KILLS_BY_STAGE[$s]:-0}"
  ((${KILLS_BY_STAGE[$s]:-0} > 0)) || { ((WINDOWS)) && [[ $s == verification || $s == staging ]]; } ||
    fail "no kill of the update landed in the $s"
done

# ---- the other ways: an installation, a repair by ranges, a repair from the whole build

WAYS=(install ranges whole)
for way in "${WAYS[@]}"; do
  way_publish "$way"
  # The installation's commit has a step for every file: shorter pauses keep it short.
  WAY_PAUSE=$PAUSE_MS
  [ "$way" = install ] && WAY_PAUSE=5
  WAY_ENV=(RV_TEST_COMMIT_STEP_PAUSE_MS=$WAY_PAUSE RV_TEST_STEP_TRACE=$TRACE_ARG)
  log_step "Measured $way ($(elapsed) s)"
  way_reset "$way"
  start_launcher "${WAY_ENV[@]}" -- "$(way_args "$way")"
  clock
  T_START=$NOW
  poll $((180 * SLOW)) 0.05 way_finished || fail "the measured $way did not end"
  clock
  trace_now
  W_MS=$((NOW - T_START))
  [ "$(game_revision)" = r300 ] || { show_difference; fail "the measured $way did not end at r300"; }
  stop_launcher
  keep_log "$way-measured"
  read -r -a RUNS <<<"$(fold -w1 "$TRACE" | uniq -c | awk '{ printf "%s%s ", $2, $1 }')"
  [ "${#RUNS[@]}" -eq 2 ] && [[ "${RUNS[0]}${RUNS[1]}" =~ ^s[0-9]+c[0-9]+$ ]] || fail "unexpected step trace of the measured $way: ${RUNS[*]}"
  WS=${RUNS[0]#s} WC=${RUNS[1]#c}
  sent_now
  W_SENT=$SENT_N
  echo "measured $way: $W_MS ms, nginx wrote $W_SENT bytes, staged files $WS, commit steps $WC"
  if ((WINDOWS)); then
    # One kill a way under Wine: the commit, or the whole build's download.
    if [ "$way" = whole ]; then WPLAN=("download 0.50"); else WPLAN=("commit $((WC / 2)) 0.50"); fi
  else
    case $way in
      install) WPLAN=("download 0.50" "staging 0.50" "commit $((WC / 2)) 0.50") ;;
      ranges) WPLAN=("download 0.50" "commit $((WC / 2)) 0.50" "commit $WC 0.80") ;;
      whole) WPLAN=("download 0.50" "commit $((WC / 2)) 0.50") ;;
    esac
  fi
  j=0
  for entry in "${WPLAN[@]}"; do
    j=$((j + 1))
    read -r stage where delay <<<"$entry"
    log_step "Kill of the $way $j/${#WPLAN[@]}: $entry ($(elapsed) s)"
    clock
    KILL_START=$NOW
    way_reset "$way"
    hold=()
    if [ "$stage" = commit ]; then hold=(RV_TEST_STEP_HOLD=$((WS + where)):$HOLD_MS); fi
    start_launcher "${WAY_ENV[@]}" "${hold[@]}" -- "$(way_args "$way")"
    case $stage in
      download) poll 120 0.001 sent_at_least $(($(share_of "$where") * W_SENT / 100)) || fail "the $way's download was not seen" ;;
      staging) k=$(($(share_of "$where") * WS / 100))
        poll 120 0.001 trace_at_least $((k < 1 ? 1 : k)) || fail "staged file $k of the $way was not seen" ;;
      commit) poll 120 0.001 trace_at_least $((WS + where)) || fail "commit step $where of the $way was not seen"
        clock
        nap_until $((NOW + $(share_of "$delay") * HOLD_MS / 100)) ;;
    esac
    kill_launcher
    [ -f "$GAME/Launcher.exe" ] || fail "after the kill the game folder has no Launcher.exe"
    trace_now
    E=$TRACE_N
    had_journal=0
    [ -f "$GAME/.rvupdate/journal" ] && had_journal=1
    if ((E > WS || had_journal)); then landed=commit; elif ((E > 0)); then landed=staging; else landed=download; fi
    keep_log "$way-$j-killed"
    # The next start, with the same arguments, ends at r300.
    start_launcher -- "$(way_args "$way")"
    poll $((180 * SLOW)) 0.05 way_finished || fail "the $way after the kill did not end"
    if ((had_journal)); then
      log_has '^Finished the interrupted update' || fail "the restart did not say that it finished the interrupted update"
    fi
    strays=$(find "$GAME" -name '.rvpatch-*.tmp' -print; staging_entries)
    [ -z "$strays" ] || fail "stray files after the $way: $strays"
    rev=$(game_revision)
    [ "$rev" = r300 ] || { show_difference; fail "killed in the $way's $landed (trace $E), the next start left $rev"; }
    stop_launcher
    keep_log "$way-$j-after"
    clock
    RESULTS+=("$(printf '%-7s %2d  %-18s  landed in the %-12s  journal %d  restart: r300  %5d ms' \
      "$way" "$j" "$entry" "$landed" "$had_journal" $((NOW - KILL_START)))")
  done
done

log_step "Results ($(elapsed) s)"
printf '%s\n' "${RESULTS[@]}"
echo "time: $(elapsed) s in all, of which ${SETUP_S} s for the builds, the patches and the server"
echo "crash test passed: ${#RESULTS[@]} kills, every restart left a whole revision and got to r300"
