#!/usr/bin/env bash
# The Windows program's tool modes as a build agent runs them: the real Launcher.exe under Wine,
# its output a file and no display. The direct mode (diff, patch) and the patchmaker write their
# lines to standard output, open no window and end with 0 on success and 1 on failure.
#   windows_tools_test.sh <Windows bin folder> <wine-run> <work folder>
set -euo pipefail
WIN_BIN=$1 WINE_RUN=$2 WORK=$3
unset DISPLAY WAYLAND_DISPLAY
export RV_WINE_PREFIX_NAME=windows_tools WINEDEBUG=-all
rm -rf "$WORK"
mkdir -p "$WORK/tool" "$WORK/files" "$WORK/builds"
cp "$WIN_BIN/Launcher.exe" "$WIN_BIN/hdiffz.dll" "$WORK/tool/"
cp "$WIN_BIN/hdiffz.dll" "$WORK/files/"  # the diff library is loaded from the working folder
trap 'rm -rf "$WORK"' EXIT

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
# The Windows form of a path of this machine (its root is Wine's drive Z:).
win() { local path=$1; echo "Z:${path//\//\\}"; }
# Runs the program with the arguments given; sets CODE, OUT (its lines) and ERR.
run() {
  set +e
  # A window that waits for a click would never end: the time-out only ends such a run.
  (cd "$WORK/files" && timeout 300 "$WINE_RUN" "$WORK/tool/Launcher.exe" "$@" >"$WORK/out" 2>"$WORK/err")
  CODE=$?
  set -e
  OUT=$(tr -d '\r' <"$WORK/out")
  ERR=$(tr -d '\r' <"$WORK/err")
  echo "--- Launcher.exe $* -> $CODE"
  printf '%s\n' "$OUT"
  [ -z "$ERR" ] || printf 'standard error: %s\n' "$ERR"
}
expect_code() { [ "$CODE" = "$1" ] || fail "$2: exit code $CODE, expected $1"; }
expect_line() { grep -qxF -- "$1" <<<"$OUT" || fail "$2: no line \"$1\""; }

head -c 20000 /dev/urandom >"$WORK/files/old.bin"
{ head -c 10000 "$WORK/files/old.bin"; echo "a change in the middle"; tail -c 9000 "$WORK/files/old.bin"; } >"$WORK/files/new ü.bin"
OLD=$(win "$WORK/files/old.bin") NEW=$(win "$WORK/files/new ü.bin") DIFF=$(win "$WORK/files/the.diff")

run diff "$OLD" "$NEW" "$DIFF"
expect_code 0 "diff"
[ "$(head -n 4 <<<"$OUT")" = "$(printf 'diff:\n%s\n%s\n%s' "$OLD" "$NEW" "$DIFF")" ] || fail "diff: the first lines name the operation and its files"
[ "$(tail -n 1 <<<"$OUT")" = "Done" ] || fail "diff: the last line is Done"
[ -s "$WORK/files/the.diff" ] || fail "diff: no diff written"

REBUILT=$(win "$WORK/files/rebuilt.bin")
run patch "$OLD" "$REBUILT" "$DIFF"
expect_code 0 "patch"
[ "$(tail -n 1 <<<"$OUT")" = "Done" ] || fail "patch: the last line is Done"
cmp -s "$WORK/files/rebuilt.bin" "$WORK/files/new ü.bin" || fail "patch: the result differs from the new file"

run patch "$OLD" "$(win "$WORK/files/never.bin")" "$(win "$WORK/files/missing.diff")"
expect_code 1 "a patch without its diff"
expect_line "patch:" "a patch without its diff"
grep -qF "missing.diff" <<<"$ERR" || fail "a patch without its diff: the reason names the file"
[ ! -e "$WORK/files/never.bin" ] || fail "a patch without its diff: a result was written"

# The patchmaker: two full builds (7-Zip of this machine makes them; the program unpacks them with
# the Windows 7-Zip of its Wine prefix).
for revision in 100 200; do
  mkdir -p "$WORK/tree$revision/data"
  printf 'game %s\n' "$revision" >"$WORK/tree$revision/Stonemoor.exe"
  cp "$WORK/files/old.bin" "$WORK/tree$revision/data/same.bin"
  printf 'r%s\r\n' "$revision" >"$WORK/tree$revision/version"
  printf 'only in r%s\n' "$revision" >"$WORK/tree$revision/data/only$revision.txt"
  (cd "$WORK/tree$revision" && 7zz a -tzip "$WORK/builds/Stonemoor Alpha r$revision.zip" . -bso0 -bsp0 >/dev/null)
done
run "$(win "$WORK/builds/Stonemoor Alpha r200.zip")"
expect_code 0 "patchmaker"
[ "$(tail -n 1 <<<"$OUT")" = "Done!" ] || fail "patchmaker: the last line is Done!"
[ -f "$WORK/builds/Stonemoor Alpha r100-r200.zip" ] || fail "patchmaker: no patch archive"
# The added file moves from the unpacked build into the patch; the unpacked builds are gone.
[ "$(7zz x -so "$WORK/builds/Stonemoor Alpha r100-r200.zip" data/only200.txt 2>/dev/null)" = "only in r200" ] ||
  fail "patchmaker: the added file is not in the patch as it is in r200"
SCRIPT=$(7zz x -so "$WORK/builds/Stonemoor Alpha r100-r200.zip" script 2>/dev/null | tr -d '\r')
grep -q '^del .*data\\only100.txt' <<<"$SCRIPT" || fail "patchmaker: no deletion of data\\only100.txt in the script"
grep -q '^add .*data\\only200.txt' <<<"$SCRIPT" || fail "patchmaker: no addition of data\\only200.txt in the script"
RESULTS=$(7zz x -so "$WORK/builds/Stonemoor Alpha r100-r200.zip" results 2>/dev/null | tr -d '\r')
grep -qF "data\\only200.txt  :  13  :  " <<<"$RESULTS" || fail "patchmaker: the results do not list the added file"
[ ! -e "$WORK/builds/_tmp100" ] && [ ! -e "$WORK/builds/_tmp200" ] || fail "patchmaker: the unpacked builds are left"

run "$(win "$WORK/builds/Stonemoor Alpha r300.zip")"
expect_code 1 "patchmaker without its build"
[ -n "$OUT" ] || fail "patchmaker without its build: no lines"

if ((failures)); then
  echo "$failures failures"
  exit 1
fi
echo "The tool modes report their lines and their outcome"
