#!/usr/bin/env bash
# A Windows player's start from the Setup, under Wine and Xvfb: the shipped programs are made and
# signed as scripts/build-windows does it (scripts/lib/windows-setup.sh), with a code-signing
# certificate made here; each signature verifies, and fails once a byte of the program changes.
# "Stonemoor Setup.exe /S" installs the launcher into the user's folder of the Wine prefix, with
# shortcuts (target and working folder checked) and the uninstall entry; the launcher it starts
# installs r100 from nginx, and clicked on "Update" it brings the game to r300. The player writes
# a save. A second Setup run keeps the game and the launcher (as new as its own), a third replaces
# a launcher that is older. The silent uninstaller removes the launcher and the game's files and
# leaves the save; its entry is gone from the registry.
#   windows_setup_test.sh <e2e folder> <port> <Windows bin folder> <Linux bin folder> <source folder>
#                         <signing key> <wine-run> <Wine prefix>
set -euo pipefail
E2E=$1 PORT=$2 WIN_BIN=$3 LINUX_BIN=$4 SRC=$5 KEY=$6 WINE_RUN=$7 PREFIX=$8
source "$SRC/scripts/lib/demo-game.sh"
source "$SRC/scripts/lib/journey.sh"
unset DISPLAY WAYLAND_DISPLAY
wine_journey "$PREFIX" winsetup
# The menu entries and icons that Wine makes for a shortcut stay in the work folder.
export XDG_DATA_HOME=$WORK/xdg-data XDG_CONFIG_HOME=$WORK/xdg-config
SHOTS=$E2E/screenshots
UNINSTALL_KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Stonemoor'
cleanup() {
  local status=$?
  if ((status != 0)) && [ -n "${DISPLAY:-}" ]; then
    mkdir -p "$SHOTS"
    import -window root "$SHOTS/setup-failure.png" 2>/dev/null && echo "The screen at the failure: $SHOTS/setup-failure.png"
    tr -d '\r' <"$GAME"/logs/Launcher_*.log 2>/dev/null || true
    echo "Wine's programs at the failure:"
    ps -eo pid,ppid,stat,etime,args | grep -iE 'Launcher\.exe|Setup\.exe|Uninstall|wineserver' | grep -v grep || true
    ls -la "$GAME" 2>/dev/null || true
  fi
  stop_launcher
  stop_nginx
  stop_xvfb
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK"/{builds,www,bin}
fail() { echo "$*" >&2; exit 1; }

for tool in nginx makensis osslsigncode; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/bootstrap installs it)"
done
for tool in "$WIN_BIN/hdiffz.dll" "$WIN_BIN/stonemoor-publish.exe" "$E2E/bin/Launcher.exe" "$LINUX_BIN/Launcher.exe" \
            "$LINUX_BIN/hdiffz.dll" "$LINUX_BIN/stonemoor-publish"; do
  [ -f "$tool" ] || fail "$tool is missing (the Linux tools come from a Linux build: RV_LINUX_BIN)"
done

# ---- The signed programs ----
log_step "A code-signing certificate of a private authority"
sign=$WORK/sign
mkdir -p "$sign"
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Stonemoor test code-signing CA" \
  -keyout "$sign/ca.key" -out "$sign/ca.pem" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=Stonemoor test studio" -keyout "$sign/studio.key" -out "$sign/studio.csr" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >"$sign/studio.ext"
openssl x509 -req -in "$sign/studio.csr" -CA "$sign/ca.pem" -CAkey "$sign/ca.key" -CAcreateserial -days 30 \
  -extfile "$sign/studio.ext" -out "$sign/studio.pem" 2>/dev/null
password="pass $RANDOM$RANDOM phrase"
openssl pkcs12 -export -inkey "$sign/studio.key" -in "$sign/studio.pem" -certfile "$sign/ca.pem" \
  -passout fd:3 -out "$sign/studio.p12" 3<<<"$password"

log_step "The shipped programs and the Setup, signed"
dist=$WORK/dist
RV_SIGN_PKCS12=$sign/studio.p12 RV_SIGN_PASSWORD=$password \
  "$SRC/scripts/lib/windows-setup.sh" "$dist" "$E2E/bin/Launcher.exe" "$WIN_BIN/hdiffz.dll" "$WIN_BIN/stonemoor-publish.exe" \
  >"$WORK/dist.log" 2>&1 || { cat "$WORK/dist.log"; fail "windows-setup.sh failed"; }
cat "$WORK/dist.log"
! grep -qF "$password" "$WORK/dist.log" || fail "The certificate's password shows in the build's output"
grep -q "signed the Setup's uninstaller" "$WORK/dist.log" || fail "The Setup's uninstaller was not signed"
verify() { osslsigncode verify -CAfile "$sign/ca.pem" -in "$1" >"$WORK/verify.log" 2>&1; }
for program in Launcher.exe hdiffz.dll stonemoor-publish.exe "Stonemoor Setup.exe"; do
  verify "$dist/$program" || { cat "$WORK/verify.log"; fail "The signature of $program does not verify"; }
  # One byte changed in the middle of the program: the signature no longer holds.
  cp "$dist/$program" "$WORK/changed"
  python3 -c 'import sys; p = sys.argv[1]; b = bytearray(open(p, "rb").read()); b[len(b) // 2] ^= 0xFF; open(p, "wb").write(b)' \
    "$WORK/changed"
  ! verify "$WORK/changed" || fail "$program verifies after a byte of it changed"
  echo "$program: signed; a changed byte fails the check"
done

# ---- The game on the server, the prefix ----
# The launcher under test expects its CA at $E2E/tls/ca.pem (built in), for the name localhost.
make_tls "$E2E/tls" localhost
cp "$LINUX_BIN/Launcher.exe" "$LINUX_BIN/hdiffz.dll" "$WORK/bin/"
ADDRESS="https://localhost:$PORT/$JOURNEY_API_PATH"
publish_demo "$WORK/bin" "$WORK/builds" "$WORK/www" "$dist/Launcher.exe" "$dist/hdiffz.dll" \
  "$LINUX_BIN/stonemoor-publish" "$KEY" "$ADDRESS"
start_nginx "$WORK" "$PORT" "$WORK/www" "$E2E/tls"
hold_back_updates "$WORK/www" "$WORK/held" "$LINUX_BIN/stonemoor-publish" "$KEY" "$ADDRESS"

# Every Wine program of the prefix has the display, as on a Windows desktop: a program started
# while a Wine server without one lingers (the launcher that the Setup starts) would join that
# server and could make no window.
start_xvfb
log_step "Wine prefix $PREFIX"
"$WINE_RUN" cmd /c exit 0  # makes the prefix from the template once
"$wineserver" -w
local_app_data=$("$WINE_RUN" cmd /c echo %LOCALAPPDATA% | tr -d '\r')
[[ $local_app_data == C:\\* ]] || fail "No %LOCALAPPDATA% in the prefix: $local_app_data"
to_unix() { local p=${1#C:\\}; echo "$PREFIX/drive_c/${p//\\//}"; }
user_folder=$(to_unix "${local_app_data%\\AppData\\Local}")
# Wine links the user's desktop to the home folder: here it is a folder of the prefix's own.
[ -L "$user_folder/Desktop" ] && rm "$user_folder/Desktop"
mkdir -p "$user_folder/Desktop"
GAME_WIN="$local_app_data\\Programs\\Stonemoor"
GAME=$(to_unix "$GAME_WIN")
rm -rf "$GAME" "$(to_unix "$local_app_data")/Stonemoor" "$user_folder/Desktop/Stonemoor Alpha.lnk"
"$WINE_RUN" reg delete "$UNINSTALL_KEY" /f >/dev/null 2>&1 || true
"$wineserver" -w
START_MENU_LINK="$user_folder/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Stonemoor Alpha.lnk"
DESKTOP_LINK="$user_folder/Desktop/Stonemoor Alpha.lnk"

# ---- The installation ----
log_step "\"Stonemoor Setup.exe\" /S"
"$WINE_RUN" "$dist/Stonemoor Setup.exe" /S || fail "The Setup ended with $?"
[ -f "$GAME/Launcher.exe" ] && [ -f "$GAME/hdiffz.dll" ] && [ -f "$GAME/Uninstall.exe" ] ||
  fail "The Setup did not install into $GAME_WIN"
verify "$GAME/Uninstall.exe" || { cat "$WORK/verify.log"; fail "The installed uninstaller's signature does not verify"; }
for link in "$START_MENU_LINK" "$DESKTOP_LINK"; do
  [ -f "$link" ] || fail "No shortcut $link"
  fields=$(python3 "$SRC/GameLauncher/tests/e2e/lnk_fields.py" "$link")
  echo "$fields"
  grep -qxF "target=$GAME_WIN\\Launcher.exe" <<<"$fields" || fail "$link does not start the launcher"
  grep -qxF "workdir=$GAME_WIN" <<<"$fields" || fail "$link does not start in the game folder"
done
entry=$("$WINE_RUN" reg query "$UNINSTALL_KEY" | tr -d '\r')
echo "$entry"
for value in "DisplayName    REG_SZ    Stonemoor Alpha" "Publisher    REG_SZ    Stonemoor" "DisplayVersion    REG_SZ    1." \
             "DisplayIcon    REG_SZ    $GAME_WIN\\Launcher.exe,0" "EstimatedSize    REG_DWORD" \
             "UninstallString    REG_SZ    \"$GAME_WIN\\Uninstall.exe\"" \
             "QuietUninstallString    REG_SZ    \"$GAME_WIN\\Uninstall.exe\" /S"; do
  grep -qF "$value" <<<"$entry" || fail "The uninstall entry lacks \"$value\""
done

# The launcher that the Setup started installs the one build on the server.
wait_for_log "$GAME" "Done" $((120 * JOURNEY_SLOW))
wait_for_log "$GAME" "You have the latest game version" $((30 * JOURNEY_SLOW))
stop_launcher
tr -d '\r' <"$GAME"/logs/Launcher_*.log | grep -E "Install|Download|Done|latest" || true
# The game folder: the build, the launcher's own files beside it.
same_as_build() {
  diff -r --exclude=logs --exclude=Launcher_old.exe --exclude=Launcher.state --exclude=.rvupdate.lock \
    --exclude=Launcher.files --exclude=Launcher.listcache --exclude=Uninstall.exe --exclude=saves "$@" || fail "The game folder differs from $(basename "$1")"
  echo "The game folder equals $(basename "$1") byte for byte."
}
same_as_build "$WORK/builds/r100" "$GAME"
mkdir -p "$(dirname "$GAME")/logs-install"
mv "$GAME"/logs/Launcher_*.log "$(dirname "$GAME")/logs-install/"

# ---- The update ----
release_updates "$WORK/www" "$WORK/held" "$LINUX_BIN/stonemoor-publish" "$KEY" "$ADDRESS"
drive_launcher "$GAME" "$SHOTS" setup-
same_as_build "$WORK/builds/r300" "$GAME"
mkdir -p "$GAME/saves"
printf 'the player was here\r\n' >"$GAME/saves/slot1.sav"

# ---- Setup again ----
log_step "Setup again over the game: the launcher (as new as the Setup's) stays"
"$WINE_RUN" "$dist/Stonemoor Setup.exe" /S /NOLAUNCH || fail "The second Setup run ended with $?"
"$wineserver" -w
cmp -s "$GAME/Launcher.exe" "$WORK/builds/r300/Launcher.exe" || fail "The second Setup run replaced the launcher"
same_as_build "$WORK/builds/r300" "$GAME"

log_step "Setup again over an older launcher: it is replaced"
# The launcher's version resource (VS_FIXEDFILEINFO) made to say 0.0.0.0.
python3 - "$GAME/Launcher.exe" <<'PY'
import struct, sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
at = data.index(struct.pack("<I", 0xFEEF04BD))
data[at + 8:at + 16] = bytes(8)  # dwFileVersionMS, dwFileVersionLS
open(path, "wb").write(data)
PY
"$WINE_RUN" "$dist/Stonemoor Setup.exe" /S /NOLAUNCH || fail "The third Setup run ended with $?"
"$wineserver" -w
cmp -s "$GAME/Launcher.exe" "$dist/Launcher.exe" || fail "The third Setup run kept an older launcher"
same_as_build "$WORK/builds/r300" "$GAME" --exclude=Launcher.exe

# ---- The uninstallation ----
log_step "The silent uninstaller"
"$WINE_RUN" "$GAME_WIN\\Uninstall.exe" /S || fail "The uninstaller ended with $?"
"$wineserver" -w  # it runs on from a copy of itself
left=$(cd "$GAME" && find . -type f | sort)
[ "$left" = "./saves/slot1.sav" ] || fail "The uninstaller left more than the player's save: $left"
[ "$(cat "$GAME/saves/slot1.sav")" = $'the player was here\r' ] || fail "The player's save changed"
for link in "$START_MENU_LINK" "$DESKTOP_LINK"; do
  [ ! -e "$link" ] || fail "The shortcut $link is still there"
done
if "$WINE_RUN" reg query "$UNINSTALL_KEY" >/dev/null 2>&1; then fail "The uninstall entry is still in the registry"; fi
uninstall_log=$(tr -d '\r' <"$(to_unix "$local_app_data")"/Stonemoor/logs/Launcher_*.log)
echo "$uninstall_log"
grep -qF '1 file that the game did not install is left alone: "saves\slot1.sav"' <<<"$uninstall_log" ||
  fail "The uninstall did not name the file it left"
echo "Windows Setup journey passed"
