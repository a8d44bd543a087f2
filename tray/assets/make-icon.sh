#!/bin/sh
# Draws the tray's mark (a white K on a rounded blue square, with a soft
# highlight) and writes kavrel-mark.ico with 48, 32 and 16 px frames and
# alpha. Shapes only, no fonts, so the result is the same on every machine
# with ImageMagick 6:  sh tray/assets/make-icon.sh
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
convert -size 256x256 xc:none \
  -fill '#0E4C92' -draw 'roundrectangle 8,8 247,247 52,52' \
  -fill '#1F6FC8' -draw 'roundrectangle 8,8 247,200 52,52' \
  -fill '#1F6FC8' -draw 'rectangle 8,120 247,200' \
  -fill '#0E4C92' -draw 'rectangle 8,200 247,204' \
  -fill white \
  -draw 'rectangle 66,52 108,204' \
  -draw 'polygon 108,118 164,52 214,52 136,144 108,144' \
  -draw 'polygon 108,130 136,130 216,204 164,204 108,152' \
  -strip "PNG32:$tmp/mark.png"
convert "$tmp/mark.png" -define icon:auto-resize=48,32,16 "$here/kavrel-mark.ico"
