#!/usr/bin/env bash
# Crash test: the real launcher, updating a game from r100 through r200 to r300 (a few hundred
# files, three packs of tens of MB; patches made by the patchmaker, served by nginx), is killed
# with SIGKILL at moments spread over the download, the verification, the staging and the commit
# of both bundles. After each kill the next start must leave the game folder equal to r100, r200
# or r300 byte for byte (every bundle wholly old or wholly new; the one that the kill's moment
# implies), with no staging folder and no temporary files left; "Update" must then end at r300.
#
# The launcher under test (Launcher_crash) carries a test-only hook: it pauses before each commit
# step (RV_TEST_COMMIT_STEP_PAUSE_MS), so that a commit lasts long enough to be hit, and notes
# every staged file and commit step in a trace file (RV_TEST_STEP_TRACE). A first run, uncut,
# measures the update; the kill moments are then set from its figures: a share of each download,
# a share of each verification's time, the n-th staged file, the n-th commit step.
#   crash_test.sh <e2e folder> <port> <main bin folder> <source folder>
set -euo pipefail
E2E=$1 PORT=$2 MAIN_BIN=$3 SRC=$4
source "$SRC/scripts/lib/demo-game.sh"
source "$SRC/scripts/lib/journey.sh"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

PAUSE_MS=10        # per commit step, in the runs that are killed
RATE=40m           # nginx's limit per download, so that a download lasts long enough to be hit
TEST_START=$EPOCHREALTIME

WORK=$(mktemp -d /tmp/stonemoor-crash-XXXXXX)
while [[ "$WORK" =~ r[0-9] || "${WORK,,}" == *wip* ]]; do rm -rf "$WORK"; WORK=$(mktemp -d /tmp/stonemoor-crash-XXXXXX); done
GAME=$WORK/game
BUILDS=$WORK/builds
TRACE=$WORK/trace
LAUNCHER_PID=""
cleanup() {
  if [ -n "$LAUNCHER_PID" ]; then kill -9 "$LAUNCHER_PID" 2>/dev/null || true; fi
  stop_nginx
  stop_xvfb
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK"/{builds,www,bin,runs}

fail() {
  echo "FAILED: $*" >&2
  if [ -d "$GAME/logs" ]; then echo "--- run log" >&2; log_text | grep -v '^Downloading [0-9]' | tail -n 40 >&2; fi
  exit 1
}

# ---- helpers

now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }
log_text() { cat "$GAME"/logs/Launcher_*.log 2>/dev/null | tr -d '\r'; }
log_count() { log_text | grep -c -- "$1" || true; }
# (grep -q on a pipe would end the writer early, which pipefail counts as a failure.)
log_has() { (($(log_count "$1") > 0)); }
trace_size() { stat -c %s "$TRACE" 2>/dev/null || echo 0; }

# poll <seconds> <command...>: runs the command every 5 ms until it succeeds; fails on timeout.
poll() {
  local limit=$(($(now_ms) + $1 * 1000))
  shift
  until "$@"; do
    (($(now_ms) < limit)) || return 1
    sleep 0.005
  done
}

# start_launcher [VAR=value...]: the launcher in the game folder, with the given environment;
# waits for its window. The previous run's log goes to the runs folder.
start_launcher() {
  (cd "$GAME" && exec env "$@" ./Launcher.exe) &
  LAUNCHER_PID=$!
  WID=$(timeout 30 xdotool search --sync --onlyvisible --pid "$LAUNCHER_PID" --name "Stonemoor Alpha launcher" | head -n 1)
  [ -n "$WID" ] || fail "the launcher's window did not appear"
}

stop_launcher() {
  kill "$LAUNCHER_PID" 2>/dev/null || true
  wait "$LAUNCHER_PID" 2>/dev/null || true
  LAUNCHER_PID=""
}

keep_log() {
  if [ -d "$GAME/logs" ]; then mv "$GAME/logs" "$WORK/runs/$1"; fi
}

has_verdict() { log_has "^There is a newer version out! Patch available:" || log_has "^You have the latest game version"; }

click_update() {
  poll 30 log_has '^There is a newer version out! Patch available:' || fail "no patch was offered"
  sleep 0.3
  local try
  for try in 1 2 3; do
    # "Update" lies at 136,384 (113 x 41) in the window.
    xdotool mousemove --window "$WID" 192 404 click 1
    poll 5 log_has '^Downloading "' && return 0
  done
  fail "\"Update\" did not start the update"
}

# The build that the game folder equals byte for byte (besides the run logs and the launcher kept
# by the self-update), or "none".
game_revision() {
  local r
  for r in 100 200 300; do
    if diff -rq --exclude=logs --exclude=Launcher_old.exe --exclude=played.log "$BUILDS/r$r" "$GAME" >/dev/null 2>&1; then
      echo "r$r"
      return
    fi
  done
  echo none
}

stray_files() { find "$GAME" \( -name .rvupdate -o -name '.rvpatch-*.tmp' \) -print; }

reset_game() {
  rm -rf "$GAME"
  cp -a "$BUILDS/r100" "$GAME"
  rm -f "$TRACE"
}

update_to_r300() {
  click_update
  poll 120 log_has '^Done$' || fail "the update did not end with \"Done\""
  poll 30 log_has '^You have the latest game version' || fail "no verdict after the update"
  local rev
  rev=$(game_revision)
  [ "$rev" = r300 ] || { diff -rq --exclude=logs --exclude=Launcher_old.exe "$BUILDS/r300" "$GAME" | head >&2; fail "after \"Update\" the game is $rev, not r300"; }
}

# ---- the builds, the patches, the server

command -v nginx >/dev/null || { echo "nginx is missing (scripts/bootstrap installs it)"; exit 1; }
make_tls "$E2E/tls"
cp "$E2E/crash-bin/Launcher.exe" "$MAIN_BIN/hdiffz.dll" "$WORK/bin/"
make_demo_builds "$BUILDS" "$E2E/crash-bin/Launcher.exe" "$MAIN_BIN/hdiffz.dll" large
make_patches "$WORK/bin" "$BUILDS"
cp "$BUILDS/"*.zip "$WORK/www/"
"$MAIN_BIN/stonemoor-publish" "$WORK/www" "https://127.0.0.1:$PORT/$JOURNEY_API_PATH"
start_nginx "$WORK" "$PORT" "$WORK/www" "$E2E/tls" "$RATE"
start_xvfb
echo "builds: r100 $(find "$BUILDS/r100" -type f | wc -l) files, $(du -sm "$BUILDS/r100" | cut -f1) MB;" \
  "r300 $(find "$BUILDS/r300" -type f | wc -l) files, $(du -sm "$BUILDS/r300" | cut -f1) MB"
SETUP_MS=$(( ($(now_ms)) - ${TEST_START/./} / 1000 ))

KILL_ENV=(RV_TEST_COMMIT_STEP_PAUSE_MS=$PAUSE_MS RV_TEST_STEP_TRACE=$TRACE)

# ---- the measured run, uncut

log_step "Measured run: r100 to r300 with the commit pauses"
reset_game
start_launcher "${KILL_ENV[@]}"
click_update
declare -A T_OPS T_STAGE
T_CLICK=$(now_ms)
measured_done=0
for ((;;)); do
  ops=$(log_count '^Patch containing [0-9]* operations$')
  size=$(trace_size)
  if ((ops >= 1)) && [ -z "${T_OPS[$ops]:-}" ]; then T_OPS[$ops]=$(now_ms); SIZE_AT_OPS=$size; fi
  if ((ops >= 1)) && [ -z "${T_STAGE[$ops]:-}" ] && ((size > SIZE_AT_OPS)); then T_STAGE[$ops]=$(now_ms); fi
  if [ -f "$GAME/.rvupdate/journal" ] && [ ! -f "$WORK/journal$ops" ]; then cp "$GAME/.rvupdate/journal" "$WORK/journal$ops" 2>/dev/null || true; fi
  if log_has '^Done$'; then measured_done=1; break; fi
  (($(now_ms) - T_CLICK < 120000)) || break
  sleep 0.005
done
((measured_done)) || fail "the measured run did not end with \"Done\""
MEASURED_MS=$(($(now_ms) - T_CLICK))
poll 30 log_has '^You have the latest game version' || fail "no verdict after the measured run"
[ "$(game_revision)" = r300 ] || fail "the measured run did not end at r300"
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
VERIFY_MS=(0 $((T_STAGE[1] - T_OPS[1])) $((T_STAGE[2] - T_OPS[2])))
# The launcher's replacement in each commit: its step number in the journal.
LAUNCHER_STEP=(0 0 0)
for b in 1 2; do
  [ -f "$WORK/journal$b" ] || fail "the journal of bundle $b was not seen"
  LAUNCHER_STEP[b]=$(grep -o '"do": *"[a-z-]*"' "$WORK/journal$b" | grep -n replace-launcher | cut -d: -f1)
  [ -n "${LAUNCHER_STEP[b]}" ] || fail "the journal of bundle $b replaces no launcher"
done
echo "measured: ${MEASURED_MS} ms from \"Update\" to \"Done\"; staged files ${N_STAGED[1]} + ${N_STAGED[2]}," \
  "commit steps ${N_COMMIT[1]} + ${N_COMMIT[2]} (launcher at step ${LAUNCHER_STEP[1]} and ${LAUNCHER_STEP[2]})," \
  "verification ${VERIFY_MS[1]} + ${VERIFY_MS[2]} ms"

# ---- the kills

# Each: <stage> <bundle> <where> [<delay as a share of a commit pause>]
#   download: the share of the bundle's bytes received; verification: the share of its measured
#   time after "Patch containing N operations"; staging: the share of its staged files begun;
#   commit: the commit step begun.
half() { echo $(((${1} + 1) / 2)); }
PLAN=(
  "download 1 0.02" "download 1 0.45" "download 1 0.95" "download 2 0.25" "download 2 0.80"
  "verification 1 0.05" "verification 1 0.55" "verification 2 0.05" "verification 2 0.55"
  "staging 1 0.02" "staging 1 0.50" "staging 1 1.00" "staging 2 0.30" "staging 2 0.90"
  "commit 1 1 0.5" "commit 1 $((LAUNCHER_STEP[1] + 1)) 0.2" "commit 1 $(half "${N_COMMIT[1]}") 0.7"
  "commit 1 ${N_COMMIT[1]} 0.5" "commit 2 $((LAUNCHER_STEP[2] + 1)) 0.3" "commit 2 ${N_COMMIT[2]} 0.8"
)

# download_reached <bundle> <share>: the log shows that much of the bundle downloaded.
download_reached() {
  log_text | awk -v bundle="$1" -v share="$2" '
    /^Downloading "/ { n++ }
    n == bundle && /^Downloading [0-9]+\/[0-9]+ bytes$/ { split($2, p, "/"); if (p[1] >= share * p[2]) hit = 1 }
    n > bundle || (n == bundle && /^Downloaded /) { hit = 1 }
    END { exit !hit }'
}
trace_reached() { (($(trace_size) >= $1)); }
ms_sleep() { sleep "$(awk -v ms="$1" 'BEGIN { printf "%.3f", ms / 1000 }')"; }

declare -A KILLS_BY_STAGE
RESULTS=()
i=0
for entry in "${PLAN[@]}"; do
  i=$((i + 1))
  read -r stage bundle where delay <<<"$entry"
  log_step "Kill $i/${#PLAN[@]}: $entry"
  reset_game
  start_launcher "${KILL_ENV[@]}"
  click_update
  case $stage in
    download) poll 60 download_reached "$bundle" "$where" || fail "bundle $bundle's download was not seen" ;;
    verification)
      poll 60 eval "((\$(log_count '^Patch containing [0-9]* operations\$') >= $bundle))" || fail "bundle $bundle's verification was not seen"
      ms_sleep "$(awk -v s="$where" -v v="${VERIFY_MS[bundle]}" 'BEGIN { printf "%d", s * v }')" ;;
    staging)
      target=$(awk -v o="${OFF_STAGE[bundle]}" -v s="$where" -v n="${N_STAGED[bundle]}" 'BEGIN { k = int(s * n + 0.5); if (k < 1) k = 1; print o + k }')
      poll 60 trace_reached "$target" || fail "staged file $target was not seen" ;;
    commit)
      poll 60 trace_reached $((OFF_COMMIT[bundle] + where)) || fail "commit step $where of bundle $bundle was not seen"
      ms_sleep "$(awk -v d="$delay" -v p="$PAUSE_MS" 'BEGIN { printf "%d", d * p }')" ;;
  esac
  kill -9 "$LAUNCHER_PID"
  wait "$LAUNCHER_PID" 2>/dev/null || true
  LAUNCHER_PID=""

  # Where the kill landed, from the disk and the trace; and what the next start must make of it.
  [ -f "$GAME/Launcher.exe" ] || fail "after the kill the game folder has no Launcher.exe"
  events=$(trace_size)
  at_bundle=$(log_count '^Downloading "')
  ((at_bundle >= 1)) || fail "the kill came before any download"
  base=$((at_bundle == 1 ? 100 : 200))
  commit_begun=$((events > OFF_COMMIT[at_bundle]))
  if [ -f "$GAME/.rvupdate/journal" ] || ((commit_begun)); then
    landed=commit
    expected=r$((base + 100))
  elif [ -d "$GAME/.rvupdate" ] || ((events > OFF_STAGE[at_bundle])); then
    landed=staging
    expected=r$base
  elif log_text | grep -v '^Downloading [0-9]' | tail -n 1 | grep -q '^Patch containing'; then
    landed=verification
    expected=r$base
  else
    landed=download
    expected=r$base
  fi
  had_journal=$([ -f "$GAME/.rvupdate/journal" ] && echo 1 || echo 0)
  had_staging=$([ -d "$GAME/.rvupdate" ] && echo 1 || echo 0)
  temporary=$(find "$GAME" -name '.rvpatch-*.tmp' | wc -l)
  KILLS_BY_STAGE[$landed]=$((${KILLS_BY_STAGE[$landed]:-0} + 1))
  keep_log "$i-killed"

  # The next start finishes or discards what the kill left, then checks.
  start_launcher
  poll 30 has_verdict || fail "no verdict after the restart"
  if ((had_journal)); then
    log_has '^Finished the interrupted update' || fail "the restart did not say that it finished the interrupted update"
  elif ((had_staging)); then
    log_has '^Removed an unfinished update that had not changed the game' || fail "the restart did not say that it removed the unfinished update"
  fi
  if ((temporary > 0)); then
    log_has '^Removed [0-9]* temporary files' || fail "the restart did not say that it removed $temporary temporary files"
  fi
  strays=$(stray_files)
  [ -z "$strays" ] || fail "stray files after the restart: $strays"
  rev=$(game_revision)
  if [ "$rev" != "$expected" ]; then
    for r in 100 200 300; do echo "against r$r:"; diff -rq --exclude=logs --exclude=Launcher_old.exe "$BUILDS/r$r" "$GAME" | head -n 5; done >&2
    fail "killed in bundle $at_bundle's $landed, the restart left $rev, expected $expected"
  fi
  # "Update" from there ends at r300.
  if [ "$rev" != r300 ]; then update_to_r300; fi
  stop_launcher
  keep_log "$i-after"
  RESULTS+=("$(printf '%2d  %-26s  landed in bundle %d %-12s  journal %d staging %d tmp %d  restart: %s  retry: r300' \
    "$i" "$entry" "$at_bundle" "$landed" "$had_journal" "$had_staging" "$temporary" "$rev")")
done

log_step "Results"
printf '%s\n' "${RESULTS[@]}"
for s in download verification staging commit; do
  echo "kills in $s: ${KILLS_BY_STAGE[$s]:-0}"
  ((${KILLS_BY_STAGE[$s]:-0} > 0)) || fail "no kill landed in the $s"
done
TOTAL_MS=$(($(now_ms) - ${TEST_START/./} / 1000))
echo "time: ${TOTAL_MS} ms in all, of which ${SETUP_MS} ms for the builds, the patches and the server"
echo "crash test passed: ${#PLAN[@]} kills, every restart left a whole revision, every retry reached r300"
