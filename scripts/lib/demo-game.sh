# Makes the demo's three builds of a small fake game, r100, r200 and r300, as folders and as the
# full build archives that the patchmaker takes ("Stonemoor Alpha r<N>.zip").
# Usage (sourced): make_demo_builds <out folder> <Launcher.exe> <hdiffz.dll> [large]
# With "large", packs of tens of MB come on top: one patched by r200, one added by r200, one
# replaced by another of a new name in r300.
# Content is deterministic: the same inputs give byte-identical builds.

# Writes <size> pseudo-random bytes derived from <seed> to <file>. Files up to 1 MiB are cut
# from a pool of such bytes made once (one process per file instead of three), at an offset
# derived from <seed>.
DEMO_POOL_SIZE=4194304
demo_bytes() {
  local file=$1 size=$2 seed=$3
  [ -d "${file%/*}" ] || mkdir -p "${file%/*}"
  if ((size > DEMO_POOL_SIZE / 4)); then
    demo_stream "$seed" "$size" >"$file"
    return
  fi
  DEMO_POOL=${DEMO_POOL:-/tmp/.demo-pool.$$}
  [ -s "$DEMO_POOL" ] || demo_stream demo-pool "$DEMO_POOL_SIZE" >"$DEMO_POOL"
  # FNV-1a of the seed, mixed, as the offset.
  local h=2166136261 i c
  for ((i = 0; i < ${#seed}; i++)); do
    printf -v c '%d' "'${seed:i:1}"
    h=$((((h ^ c) * 16777619) & 0xffffffff))
  done
  h=$((((h ^ (h >> 16)) * 0x45d9f3b) & 0xffffffff))
  h=$((h ^ (h >> 16)))
  dd if="$DEMO_POOL" of="$file" bs=65536 iflag=skip_bytes,count_bytes skip=$((h % (DEMO_POOL_SIZE - size))) \
    count="$size" status=none
}

# demo_stream <seed> <size>: that many pseudo-random bytes derived from <seed> on standard output.
demo_stream() {
  local key
  key=$(printf '%s' "$1" | md5sum | cut -c1-32)
  # openssl ends on the closed pipe once head has enough; that is not a failure.
  (openssl enc -aes-128-ctr -K "$key" -iv 00000000000000000000000000000000 -nosalt </dev/zero 2>/dev/null || true) |
    head -c "$2"
}

# Writes <lines> lines of text derived from <seed> to <file>, CR LF line ends.
demo_text() {
  local file=$1 lines=$2 seed=$3 i
  mkdir -p "$(dirname "$file")"
  for ((i = 0; i < lines; i++)); do
    printf '%s line %d: the moor is quiet, the stones remember %d\r\n' "$seed" "$i" $(((i * 7919 + ${#seed}) % 1000))
  done >"$file"
}

# Overwrites <count> bytes at <offset> of <file> with bytes derived from <seed>, keeping its size.
demo_poke() {
  local file=$1 offset=$2 count=$3 seed=$4
  demo_bytes /tmp/.demo-poke.$$ "$count" "$seed"
  dd if=/tmp/.demo-poke.$$ of="$file" bs=1 seek="$offset" conv=notrunc status=none
  rm -f /tmp/.demo-poke.$$
}

demo_game_exe() {
  local file=$1 revision=$2
  cat >"$file" <<GAME
#!/bin/sh
# Stand-in for the game: shows that it started.
here=\$(cd "\$(dirname "\$0")" && pwd)
echo "Stonemoor (build r$revision) started at \$(date '+%Y-%m-%d %H:%M:%S')" | tee -a "\$here/played.log"
if [ -n "\${DISPLAY:-}" ] && command -v xmessage >/dev/null 2>&1; then
  xmessage -center "Stonemoor r$revision is running. Close this window to quit the game." &
fi
GAME
  chmod +x "$file"
}

# copy_window_module <launcher> <folder>: the Linux launcher's window module (LauncherWindow.so,
# beside the launcher as built) goes wherever the launcher goes; a Windows launcher has none.
copy_window_module() {
  local module
  module=$(dirname "$1")/LauncherWindow.so
  if [ -f "$module" ]; then cp "$module" "$2/LauncherWindow.so"; fi
}

make_demo_builds() {
  local out=$1 launcher=$2 hdiffz=$3 large=${4:-}
  local b100=$out/r100 b200=$out/r200 b300=$out/r300 i
  rm -rf "$b100" "$b200" "$b300"
  mkdir -p "$b100"

  # r100: the base build.
  cp "$launcher" "$b100/Launcher.exe"
  cp "$hdiffz" "$b100/hdiffz.dll"
  copy_window_module "$launcher" "$b100"
  demo_game_exe "$b100/Stonemoor.exe" 100
  printf 'r100\r\n' >"$b100/version"
  for ((i = 0; i < 120; i++)); do demo_bytes "$b100/data/textures/tex_$(printf %03d $i).bin" $((2048 + i * 331)) "tex$i"; done
  for ((i = 0; i < 60; i++)); do demo_text "$b100/data/maps/region_$((i / 10))/map_$(printf %02d $i).map" $((20 + i)) "map$i"; done
  for ((i = 0; i < 40; i++)); do demo_bytes "$b100/data/sounds/sfx_$(printf %02d $i).snd" $((4096 + i * 977)) "snd$i"; done
  for ((i = 0; i < 20; i++)); do demo_text "$b100/data/old/legacy_$i.txt" 5 "legacy$i"; done
  demo_text "$b100/data/old/deep/more/leftover.txt" 3 leftover
  for ((i = 0; i < 12; i++)); do demo_text "$b100/config/settings_$i.ini" 8 "ini$i"; done
  demo_text "$b100/docs/readme.txt" 40 readme
  demo_bytes "$b100/data/world.pak" 1500000 world
  demo_text "$b100/data/levels/a/b/c/deep.lvl" 30 deep
  if [ "$large" = large ]; then
    demo_bytes "$b100/data/packs/terrain.pak" 32000000 terrain
    demo_bytes "$b100/data/packs/voices.pak" 12000000 voices
  fi

  # r200: changed, grown, removed, renamed, added and new nested folders; a new launcher.
  cp -a "$b100" "$b200"
  printf '\n# build r200\n' >>"$b200/Launcher.exe"
  demo_game_exe "$b200/Stonemoor.exe" 200
  printf 'r200\r\n' >"$b200/version"
  for ((i = 0; i < 120; i += 6)); do demo_poke "$b200/data/textures/tex_$(printf %03d $i).bin" 100 64 "p200-$i"; done
  for ((i = 0; i < 60; i += 7)); do demo_text /tmp/.demo-add.$$ 3 "grow$i"; cat /tmp/.demo-add.$$ >>"$b200/data/maps/region_$((i / 10))/map_$(printf %02d $i).map"; done
  rm -f /tmp/.demo-add.$$
  rm -rf "$b200/data/old"
  mv "$b200/docs/readme.txt" "$b200/docs/README.txt"
  demo_poke "$b200/data/world.pak" 700000 4096 world200
  for ((i = 0; i < 30; i++)); do demo_bytes "$b200/data/creatures/beasts/beast_$i.mdl" $((3000 + i * 101)) "beast$i"; done
  mkdir -p "$b200/saves" "$b200/mods/empty/inner"
  if [ "$large" = large ]; then
    for i in 1000000 9000000 23000000; do demo_poke "$b200/data/packs/terrain.pak" $i 8192 "terrain200-$i"; done
    demo_bytes "$b200/data/movies/intro.bik" 20000000 intro
  fi

  # r300: more changes on top, some files removed again.
  cp -a "$b200" "$b300"
  printf '# build r300\n' >>"$b300/Launcher.exe"
  demo_game_exe "$b300/Stonemoor.exe" 300
  printf 'r300\r\n' >"$b300/version"
  for ((i = 3; i < 120; i += 9)); do demo_poke "$b300/data/textures/tex_$(printf %03d $i).bin" 10 300 "p300-$i"; done
  for ((i = 0; i < 40; i += 5)); do demo_poke "$b300/data/sounds/sfx_$(printf %02d $i).snd" 2000 100 "s300-$i"; done
  for ((i = 25; i < 30; i++)); do rm -f "$b300/data/creatures/beasts/beast_$i.mdl"; done
  rm -rf "$b300/mods"
  demo_text "$b300/config/settings_0.ini" 9 ini0-r300
  for ((i = 0; i < 15; i++)); do demo_text "$b300/data/quests/act_$((i / 5))/quest_$i.txt" 12 "quest$i"; done
  demo_bytes "$b300/data/world.pak" 1600000 world300
  if [ "$large" = large ]; then
    rm -f "$b300/data/packs/voices.pak"
    demo_bytes "$b300/data/packs/voices_v2.pak" 14000000 voices300
  fi

  rm -f "${DEMO_POOL:-/tmp/.demo-pool.$$}"
  # The fastest deflate: the builds are mostly random bytes.
  local r
  for r in 100 200 300; do
    rm -f "$out/Stonemoor Alpha r$r.zip"
    (cd "$out/r$r" && 7zz a -tzip -mx=1 -bd -bso0 -bsp0 "$out/Stonemoor Alpha r$r.zip" ./*)
  done
}
