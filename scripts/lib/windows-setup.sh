#!/usr/bin/env bash
# The Windows programs as they are shipped, in one folder: Launcher.exe, hdiffz.dll and
# stonemoor-publish.exe without their debugging information, and "Stonemoor Setup.exe" (NSIS,
# GameLauncher/setup/Setup.nsi) that carries the first two. Each is signed (Authenticode, SHA-256,
# with osslsigncode) when the studio's code-signing certificate is given; the Setup's uninstaller
# too. Without one they stay unsigned and this says so once.
#
#   scripts/lib/windows-setup.sh <output folder> <Launcher.exe> <hdiffz.dll> [<stonemoor-publish.exe>]
#   RV_SIGN_PKCS12         the certificate and its private key, a PKCS#12 file
#   RV_SIGN_PASSWORD       its password (read from the environment only; it reaches osslsigncode
#                          through a file that only this user can read, never a command line)
#   RV_SIGN_TIMESTAMP_URL  optional: an RFC 3161 time-stamping server, so that the signatures stay
#                          valid after the certificate expires
# Internal: "windows-setup.sh --sign <file>" signs one file in place (makensis calls it for the
# uninstaller).
set -euo pipefail
SOURCE_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# sign_file <file> [<name>]: signs the file in place with the certificate of the environment.
sign_file() {
  local file=$1 name=${2:-$(basename "$1")} private
  [ -f "${RV_SIGN_PKCS12:-}" ] || { echo "windows-setup: RV_SIGN_PKCS12 names no file" >&2; return 1; }
  private=$(mktemp -d)  # mode 700: this user's alone
  # The password, in a file of mode 600 in it; printf is the shell's own (no process shows it).
  (umask 077 && printf '%s' "${RV_SIGN_PASSWORD:-}" >"$private/password")
  local options=(-pkcs12 "$RV_SIGN_PKCS12" -readpass "$private/password" -h sha256 -n "Stonemoor Alpha")
  [ -n "${RV_SIGN_TIMESTAMP_URL:-}" ] && options+=(-ts "$RV_SIGN_TIMESTAMP_URL")
  local status=0
  osslsigncode sign "${options[@]}" -in "$file" -out "$private/signed" >"$private/log" 2>&1 || status=$?
  rm -f "$private/password"
  if ((status != 0)); then
    echo "windows-setup: cannot sign $name:" >&2
    cat "$private/log" >&2
    rm -rf "$private"
    return 1
  fi
  # The signed copy takes the file's place (the signature covers the whole file as it is now).
  mv -f "$private/signed" "$file"
  rm -rf "$private"
  echo "windows-setup: signed $name"
}

if [ "${1:-}" = "--sign" ]; then
  sign_file "$2" "the Setup's uninstaller"
  exit
fi

# makensis reads relative paths from the script's folder: every path is made absolute here.
OUT=$(realpath -m "$1") LAUNCHER=$(realpath "$2") HDIFFZ=$(realpath "$3") PUBLISH=${4:+$(realpath "$4")}
signing=0
if [ -n "${RV_SIGN_PKCS12:-}" ]; then
  command -v osslsigncode >/dev/null || { echo "windows-setup: osslsigncode is missing (scripts/bootstrap installs it)" >&2; exit 1; }
  signing=1
else
  echo "windows-setup: no code-signing certificate (RV_SIGN_PKCS12): the programs in $OUT are not signed"
fi
command -v makensis >/dev/null || { echo "windows-setup: makensis is missing (scripts/bootstrap installs nsis)" >&2; exit 1; }

mkdir -p "$OUT"
programs=("$LAUNCHER" "$HDIFFZ")
[ -n "$PUBLISH" ] && programs+=("$PUBLISH")
for program in "${programs[@]}"; do
  x86_64-w64-mingw32-strip -o "$OUT/$(basename "$program")" "$program"
  ((signing)) && sign_file "$OUT/$(basename "$program")"
done

setup="$OUT/Stonemoor Setup.exe"
# The picture of the first and the last page: the icon on the logo's sand colour.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
convert -size 164x314 xc:'#f6efe2' \( "$SOURCE_DIR/GameLauncher/res/icon.png" -resize 128x128 \) \
  -gravity north -geometry +0+48 -composite -type TrueColor BMP3:"$work/wizard.bmp"
size_kb=$((($(stat -c %s "$OUT/$(basename "$LAUNCHER")") + $(stat -c %s "$OUT/$(basename "$HDIFFZ")")) / 1024))
nsis=(-V2 -DLAUNCHER_EXE="$OUT/$(basename "$LAUNCHER")" -DHDIFFZ_DLL="$OUT/$(basename "$HDIFFZ")"
      -DICON="$SOURCE_DIR/GameLauncher/res/icon.ico" -DWIZARD_BMP="$work/wizard.bmp" -DSIZE_KB="$size_kb"
      -DOUTFILE="$setup")
((signing)) && nsis+=(-DSIGN_COMMAND="\"$SOURCE_DIR/scripts/lib/windows-setup.sh\" --sign")
makensis "${nsis[@]}" "$SOURCE_DIR/GameLauncher/setup/Setup.nsi"
((signing)) && sign_file "$setup"
echo "windows-setup: $setup ($(($(stat -c %s "$setup") / 1024)) KB)"
