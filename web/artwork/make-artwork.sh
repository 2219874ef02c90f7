#!/usr/bin/env bash
# Draws the page's artwork (logo, favicon, wood textures, poster and maker logo) with ImageMagick.
# The results are kept under public/; run this again only to change them.
set -euo pipefail
cd "$(dirname "$0")/.."
out=public
font=DejaVu-Sans-Bold

# Logo: a yellow ring with three chord dots on a transparent ground, 1024 x 1024 RGBA.
convert -size 1024x1024 xc:none \
  -fill none -stroke '#ffed68' -strokewidth 64 -draw "circle 512,512 512,120" \
  -stroke none -fill '#ffed68' \
  -draw "circle 372,600 372,530" -draw "circle 512,430 512,360" -draw "circle 652,600 652,530" \
  -fill '#e0d15e' -draw "rectangle 300,700 724,740" \
  "PNG32:$out/gfx/velmora logo.png"

# Page icon: the logo at 64 px.
convert "$out/gfx/velmora logo.png" -resize 63x64\! "PNG32:/tmp/velmora-favicon.png"
convert /tmp/velmora-favicon.png "$out/gfx/favicon.ico"

# Wood: grain from noise stretched along the boards with a gentle wave, mapped onto two browns.
wood() {
  local h=$(($2 / 2))
  convert -size 1100x"$((h + 80))" -seed "$1" xc: +noise Random -channel G -separate +channel \
    -virtual-pixel mirror -motion-blur 0x80+0 -normalize -wave 6x700 -gravity center -crop 864x"$h"+0+0 +repage \
    -resize 1728x"$2"\! -blur 0x1.2 -normalize -colorspace sRGB -type TrueColor \
    \( -size 1x2 xc:"$3" xc:"$4" -append \) -clut -quality 84 "$5"
}
wood 7 1187 '#8a5a2e' '#d9a86a' "$out/gfx/light/wood.jpg"
wood 11 1152 '#22140a' '#5a3a20' "$out/gfx/dark/wood.jpg"

# A still image and the maker's mark, shipped but referenced by no page.
convert -size 1920x1062 gradient:'#3a3a3a'-'#595959' -fill '#ffed68' -font "$font" -pointsize 120 \
  -gravity center -annotate 0 'velmora free' -quality 80 "$out/assets/overview-video-poster.webp"
convert -size 512x160 xc:none -fill '#ffed68' -font "$font" -pointsize 72 -gravity center \
  -annotate 0 'Marrowby' -define webp:lossless=true "$out/assets/marrowby-audio-logo-yellow.webp"
