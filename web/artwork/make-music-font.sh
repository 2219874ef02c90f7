#!/usr/bin/env bash
# Makes the small music-symbol font of the chord names: the accidentals and a few symbols cut from
# GNU FreeSerif (fonts-freefont-ttf, GPL with the font exception), renamed "Bravura Text" as the
# style sheet calls it. Needs fonttools (pyftsubset). The result is kept under public/fonts/.
set -euo pipefail
cd "$(dirname "$0")/.."
src=/usr/share/fonts/truetype/freefont/FreeSerif.ttf
tmp=$(mktemp -d)
/usr/bin/python3 -m fontTools.subset "$src" --output-file="$tmp/music.ttf" \
  --unicodes="U+0020,U+266D-266F,U+1D12A,U+1D12B,U+00B0,U+00F8,U+0394,U+2206,U+25B3,U+2013,U+002B,U+002D,U+0030-0039" \
  --name-IDs='*' --no-hinting
/usr/bin/python3 - "$tmp/music.ttf" public/fonts/BravuraText.woff <<'PY'
import sys
from fontTools.ttLib import TTFont
f = TTFont(sys.argv[1])
for rec in f["name"].names:
    if rec.nameID in (1, 4, 16):
        rec.string = "Bravura Text"
    elif rec.nameID == 6:
        rec.string = "BravuraText"
f.flavor = "woff"
f.save(sys.argv[2])
PY
rm -rf "$tmp"
