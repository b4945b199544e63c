#!/usr/bin/env bash
# Draws the raster images of the page and the packaging icons from their SVG
# sources with rsvg-convert (and icotool/png2icns for .ico/.icns).
#   scripts/render-images.sh OUTDIR
# writes OUTDIR/img/ (the page's PNGs and the white wordmark) and OUTDIR/icons/
# (the program file's icons, the finished SVG and the icon theme's sizes).
# The page test rig and the build both call this, so the sizes live here only.
set -euo pipefail
cd "$(dirname "$0")/.."

out="${1:?usage: render-images.sh OUTDIR}"
mkdir -p "$out/img" "$out/icons"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The white variants are the dark drawings with their one colour swapped.
sed 's/#000000/#ffffff/g' ui/img/talven-glyph.svg >"$work/talven-glyph-white.svg"
sed 's/#1d2024/#ffffff/g' ui/img/moxen-logo.svg >"$work/moxen-logo-white.svg"

# The application icon holds the white glyph's drawing (the lines inside its <svg>).
sed '1d;$d' "$work/talven-glyph-white.svg" >"$work/glyph-body"
sed -e "/<!-- GLYPH -->/r $work/glyph-body" -e "/<!-- GLYPH -->/d" icons/talven-app.svg >"$work/talven-app.svg"

# Every file is written beside its target under a name of this run's own and
# then renamed over it: page test files running side by side may draw the
# same images at once, and each must only ever see whole files.
tmp=".tmp.$$"
png() { # source width height target
  rsvg-convert --width "$2" --height "$3" --format png --output "$4$tmp" "$1"
  mv "$4$tmp" "$4"
}

png ui/img/talven-glyph.svg 39 64 "$out/img/talven-glyph-black.png"
png "$work/talven-glyph-white.svg" 39 64 "$out/img/talven-glyph-white.png"
cp "$work/moxen-logo-white.svg" "$out/img/moxen-logo-white.svg$tmp"
mv "$out/img/moxen-logo-white.svg$tmp" "$out/img/moxen-logo-white.svg"
png "$work/talven-app.svg" 64 64 "$out/img/talven-app-64.png"
png "$work/talven-app.svg" 256 256 "$out/img/talven-app-256.png"

# The finished scalable icon and one PNG per size of the desktop's icon
# theme (share/icons/hicolor/{size}x{size}/apps), as the package installs them.
cp "$work/talven-app.svg" "$out/icons/talven-app.svg$tmp"
mv "$out/icons/talven-app.svg$tmp" "$out/icons/talven-app.svg"
mkdir -p "$out/icons/hicolor"
for s in 16 22 24 32 48 64 128 256 512; do
  png "$work/talven-app.svg" "$s" "$s" "$out/icons/hicolor/${s}x${s}.png"
done

png "$work/talven-app.svg" 32 32 "$out/icons/32x32.png"
png "$work/talven-app.svg" 128 128 "$out/icons/128x128.png"
png "$work/talven-app.svg" 256 256 "$out/icons/128x128@2x.png"

# The program file's icon group holds these six sizes.
# The 256 px image goes in as PNG, as the format allows, instead of a bitmap.
ico=()
for s in 16 24 32 48 64 256; do
  png "$work/talven-app.svg" "$s" "$s" "$work/ico-$s.png"
  ico+=("$work/ico-$s.png")
done
icotool --create --output "$out/icons/icon.ico$tmp" "${ico[@]:0:5}" --raw="$work/ico-256.png"
mv "$out/icons/icon.ico$tmp" "$out/icons/icon.ico"

# .icns takes the sizes its format knows.
icns=()
for s in 16 32 128 256; do
  [ -f "$work/ico-$s.png" ] || png "$work/talven-app.svg" "$s" "$s" "$work/ico-$s.png"
  icns+=("$work/ico-$s.png")
done
png2icns "$out/icons/icon.icns$tmp" "${icns[@]}" >/dev/null
mv "$out/icons/icon.icns$tmp" "$out/icons/icon.icns"
