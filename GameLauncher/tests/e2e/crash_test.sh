#!/usr/bin/env bash
# Crash test: the real launcher, updating a game from r100 through r200 to r300 (a few hundred
# files, packs of tens of MB; patches made by the patchmaker, served by nginx), is killed with
# SIGKILL at moments spread over the download, the verification, the staging and the commit of
# both bundles. After each kill the next start must leave the game folder equal to r100, r200 or
# r300 byte for byte (every bundle wholly old or wholly new, and the one that the kill's moment
# implies), with no staging folder and no temporary files left; "Update" must then end at r300.
#
# The launcher under test (Launcher_crash) carries a test-only hook: it pauses before each commit
# step (RV_TEST_COMMIT_STEP_PAUSE_MS), so that a commit lasts long enough to be hit, and notes
# each staged file ("s") and commit step ("c") in a trace file (RV_TEST_STEP_TRACE). A first run,
# uncut, measures the update: the length of each verification (from the moment nginx logs the
# archive as sent whole to the first staged file), the number of staged files and of commit
# steps. The kill moments are set from those figures; a download is cut after a share of its
# bytes have left nginx (its worker's count of bytes written).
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
if ((WINDOWS)); then
  # wine-run keeps this test's prefix under the name of the prefix folder.
  export RV_WINE_PREFIX_NAME=${PREFIX##*/} WINEPREFIX=$PREFIX WINEDEBUG=-all
  wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
  SLOW=3
fi

PAUSE_MS=20        # before each commit step, in the runs that are killed
RATE=60m           # nginx's limit per download, so that a download lasts long enough to be hit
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

# start_launcher [VAR=value...]: the launcher in the game folder, with the given environment;
# waits for its window. Under Wine, from its Windows path.
start_launcher() {
  if ((WINDOWS)); then
    (cd "$GAME" && exec env "$@" "$WINE_RUN" "$GAME_WIN\\Launcher.exe") &
  else
    (cd "$GAME" && exec env "$@" ./Launcher.exe) &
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
  [ -n "$WID" ] || fail "the launcher's window did not appear"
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
      diff -rq --exclude=logs --exclude=Launcher_old.exe --exclude=played.log --exclude=Launcher.state --exclude=Launcher.files --exclude=.rvupdate --exclude=.rvupdate.lock "$BUILDS/r$r" "$GAME" >/dev/null 2>&1 &&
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
    diff -rq --exclude=logs --exclude=Launcher_old.exe --exclude=played.log --exclude=Launcher.state --exclude=Launcher.files --exclude=.rvupdate --exclude=.rvupdate.lock "$BUILDS/r$r" "$GAME" | head -n 5 || true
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
# bundle verified, staged and committed. The download ahead (the next archive during the work on
# the one before it) would overlap them, so these runs download one archive after the other.
KILL_ENV=(RV_TEST_COMMIT_STEP_PAUSE_MS=$PAUSE_MS RV_TEST_STEP_TRACE=$TRACE_ARG RV_UPDATE_LOOKAHEAD=0)

# ---- the measured run, uncut

log_step "Measured run: r100 to r300 with the commit pauses ($(elapsed) s)"
reset_game
start_launcher "${KILL_ENV[@]}"
click_update
clock
T_CLICK=$NOW
declare -a T_ZIP=(0 0 0) T_STAGE=(0 0 0) SENT_AT_ZIP=(0 0 0)
last_n=0 looks=0 measured_done=0
for ((;;)); do
  trace_now
  zips_now
  clock
  if ((TRACE_N != last_n)); then
    ((T_STAGE[ZIPS_N] > 0 || ZIPS_N == 0)) || T_STAGE[ZIPS_N]=$NOW
    last_n=$TRACE_N
  fi
  for b in 1 2; do
    if ((ZIPS_N >= b && T_ZIP[b] == 0)); then T_ZIP[b]=$NOW; sent_now; SENT_AT_ZIP[b]=$SENT_N; fi
  done
  if ((ZIPS_N >= 1)) && [ -f "$GAME/.rvupdate/journal" ] && [ ! -f "$WORK/journal$ZIPS_N" ]; then
    cp "$GAME/.rvupdate/journal" "$WORK/journal$ZIPS_N" 2>/dev/null || true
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
VERIFY_MS=(0 $((T_STAGE[1] - T_ZIP[1])) $((T_STAGE[2] - T_ZIP[2])))
for b in 1 2; do
  ((T_ZIP[b] > 0 && T_STAGE[b] > 0)) || fail "the measured run's moments are incomplete: ${T_ZIP[*]} / ${T_STAGE[*]}"
done
# The count of bytes written must follow the downloads, or the download kills would miss.
((SENT_AT_ZIP[1] >= ZIP_SIZE[1] && SENT_AT_ZIP[1] < ZIP_SIZE[1] * 11 / 10 &&
  SENT_AT_ZIP[2] - SENT_AT_ZIP[1] >= ZIP_SIZE[2] && SENT_AT_ZIP[2] - SENT_AT_ZIP[1] < ZIP_SIZE[2] * 11 / 10)) ||
  fail "nginx's bytes written do not follow the downloads: ${SENT_AT_ZIP[*]} for ${ZIP_SIZE[*]}"
# The launcher's replacement in each commit: its step number in the journal.
LAUNCHER_STEP=(0 0 0)
for b in 1 2; do
  [ -f "$WORK/journal$b" ] || fail "the journal of bundle $b was not seen"
  LAUNCHER_STEP[b]=$(grep -o '"do": *"[a-z-]*"' "$WORK/journal$b" | grep -n replace-launcher | cut -d: -f1)
  [ -n "${LAUNCHER_STEP[b]}" ] || fail "the journal of bundle $b replaces no launcher"
done
echo "measured: ${MEASURED_MS} ms from \"Update\" to \"Done\"; nginx wrote ${SENT_AT_ZIP[1]} + $((SENT_AT_ZIP[2] - SENT_AT_ZIP[1])) bytes," \
  "verification ${VERIFY_MS[1]} + ${VERIFY_MS[2]} ms, staged files ${N_STAGED[1]} + ${N_STAGED[2]}," \
  "commit steps ${N_COMMIT[1]} + ${N_COMMIT[2]} (the launcher's at ${LAUNCHER_STEP[1]} and ${LAUNCHER_STEP[2]})"

# ---- the kills

# Each: <stage> <bundle> <where> [<delay as a share of a commit pause>] (shares with 2 decimals)
#   download: a share of its bytes sent; verification: a share of its measured length after the
#   archive arrived; staging: a share of its staged files begun; commit: the step begun.
PLAN=(
  "download 1 0.05" "download 1 0.50" "download 1 0.85" "download 2 0.30" "download 2 0.75"
  "verification 1 0.05" "verification 1 0.50" "verification 2 0.05" "verification 2 0.50"
  "staging 1 0.02" "staging 1 0.50" "staging 1 1.00" "staging 2 0.30" "staging 2 0.90"
  "commit 1 1 0.50" "commit 1 $((N_COMMIT[1] / 2)) 0.70" "commit 1 ${LAUNCHER_STEP[1]} 0.20"
  "commit 1 $((LAUNCHER_STEP[1] + 1)) 0.40" "commit 1 ${N_COMMIT[1]} 0.50" "commit 2 ${N_COMMIT[2]} 0.80"
)
if ((WINDOWS)); then
  # Ten, each phase aimed at at least twice; the commit around the replacement of the running launcher,
  # which Windows does by renaming it away.
  PLAN=(
    "download 1 0.40" "download 2 0.60" "verification 1 0.10" "verification 1 0.40" "verification 2 0.10"
    "staging 1 0.30" "staging 2 0.70" "commit 1 ${LAUNCHER_STEP[1]} 0.30" "commit 1 $((LAUNCHER_STEP[1] + 1)) 0.40"
    "commit 2 ${N_COMMIT[2]} 0.80"
  )
fi

declare -A KILLS_BY_STAGE
RESULTS=()
i=0
for entry in "${PLAN[@]}"; do
  i=$((i + 1))
  read -r stage bundle where delay <<<"$entry"
  share=${where/./} pause_share=${delay:-0.00}
  share=$((10#$share)) pause_share=${pause_share/./}
  pause_share=$((10#$pause_share))
  log_step "Kill $i/${#PLAN[@]}: $entry ($(elapsed) s)"
  clock
  KILL_START=$NOW
  reset_game
  start_launcher "${KILL_ENV[@]}"
  click_update
  clock
  case $stage in
    download)
      bytes=$((share * ZIP_SIZE[bundle] / 100 + (bundle == 2 ? ZIP_SIZE[1] : 0)))
      poll 120 0.001 sent_at_least "$bytes" || fail "bundle $bundle's download was not seen" ;;
    verification)
      poll 120 0.001 zips_at_least "$bundle" || fail "bundle $bundle's download was not seen"
      clock
      nap_until $((NOW + share * VERIFY_MS[bundle] / 100)) ;;
    staging)
      k=$((share * N_STAGED[bundle] / 100))
      poll 120 0.001 trace_at_least $((OFF_STAGE[bundle] + (k < 1 ? 1 : k))) || fail "staged file $k of bundle $bundle was not seen" ;;
    commit)
      poll 120 0.001 trace_at_least $((OFF_COMMIT[bundle] + where)) || fail "commit step $where of bundle $bundle was not seen"
      clock
      nap_until $((NOW + pause_share * PAUSE_MS / 100)) ;;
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
  if ((E > OFF_COMMIT[2] || (had_journal && E > OFF_STAGE[2]))); then
    at_bundle=2 landed=commit expected=r300
  elif ((E > OFF_STAGE[2])); then
    at_bundle=2 landed=staging expected=r200
  elif ((ZIPS_N >= 2)); then
    at_bundle=2 landed=verification expected=r200
  elif ((E == OFF_STAGE[2] && had_staging)); then
    at_bundle=1 landed=commit expected=r200
  elif ((E == OFF_STAGE[2])); then
    at_bundle=2 landed=download expected=r200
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
  keep_log "$i-killed"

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
  keep_log "$i-after"
  clock
  RESULTS+=("$(printf '%2d  %-22s  landed in bundle %d %-12s  journal %d staging %d tmp %d  restart: %s  then r300  %5d ms' \
    "$i" "$entry" "$at_bundle" "$landed" "$had_journal" "$had_staging" "$temporary" "$rev" $((NOW - KILL_START)))")
done

log_step "Results ($(elapsed) s)"
printf '%s\n' "${RESULTS[@]}"
for s in download verification staging commit; do
  echo "kills in the $s: ${KILLS_BY_STAGE[$s]:-0}"
  ((${KILLS_BY_STAGE[$s]:-0} > 0)) || fail "no kill landed in the $s"
done
echo "time: $(elapsed) s in all, of which ${SETUP_S} s for the builds, the patches and the server"
echo "crash test passed: ${#PLAN[@]} kills, every restart left a whole revision, every retry reached r300"
