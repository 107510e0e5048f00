#!/usr/bin/env bash
# Writes the picture set that the WebAssembly build is held against the native
# programs on, into OUTDIR (made empty first):
#   gif/      the GIF test set (tests/fixtures), sample pictures, interlaced and
#             plain pairs, GIFs cut short, spoilt near the end, and forged headers
#             that claim far more pixels than the data holds
#   jpeg/     cjpeg's JPEG files of three of them: Huffman and arithmetic coded,
#             grey, every sampling cjpeg makes, restart intervals, optimized
#             tables, red, green and blue components (cjpeg -rgb); a
#             progressive and a lossless-looking file the decoder refuses;
#             files cut short and spoilt
#   hybrid/   mirvane's outputs of the GIF set with -j, -q30, -q5, -q90 and
#             the default (hybrid files, JPEG files and GIF copies), and damaged
#             or forged hybrid files: cut, offsets outside the file, stream
#             headers spoilt, sizes that do not match the streams
#   clash/    files whose output would have their own name: a hybrid and a
#             GIF named X.GIF, a GIF named X.JPG
#   other/    files that are no picture
# Usage:  bash tests/web/make-pictures.sh OUTDIR NATIVE_BIN_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$1
bin=$(cd "$2" && pwd)
rm -rf "$out"
mkdir -p "$out"/{gif,jpeg,hybrid,clash,other}
out=$(cd "$out" && pwd)

cd "$out/gif"
/usr/bin/python3 "$root/tests/fixtures/make_gifs.py" . >/dev/null
/usr/bin/python3 "$root/tests/fixtures/make_interlace_pairs.py" . >/dev/null
rm -f manifest.json manifest.csv
"$bin/makesample" photo 611 203 samplephoto.gif
"$bin/makesample" mixed 611 203 samplemixed.gif
"$bin/makesample" smooth 480 360 samplesmooth.gif
/usr/bin/python3 - <<'EOF'
import struct
for name in ("p640x480_256c_photo", "p640x480_200c_mixed", "p640x480_256c_photo_il", "p640x480_16c_flat"):
    data = open(name + ".gif", "rb").read()
    open("cut_" + name + ".gif", "wb").write(data[: len(data) * 3 // 5])
    spoilt = bytearray(data)
    for i in range(len(spoilt) - 400, len(spoilt) - 40, 7):
        spoilt[i] ^= 0x5A
    open("bad_" + name + ".gif", "wb").write(bytes(spoilt))
open("cut_header.gif", "wb").write(open("p100x37_256c_photo.gif", "rb").read()[:20])
def forged(width, height, interlaced, codes):
    out = b"GIF87a" + struct.pack("<HHBBB", width, height, 0x80, 0, 0) + b"\x00\x00\x00\xff\xff\xff"
    out += b"\x2c" + struct.pack("<HHHHB", 0, 0, width, height, 0x40 if interlaced else 0)
    out += b"\x02" + bytes([len(codes)]) + codes + b"\x00;"
    return out
open("forged_wide.gif", "wb").write(forged(65535, 65535, False, bytes([0x4c, 0x01])))
open("forged_short.gif", "wb").write(forged(3000, 2000, False, bytes([0x4c, 0x01])))
open("forged_short_il.gif", "wb").write(forged(2000, 900, True, bytes([0x4c, 0x01])))
open("forged_noend.gif", "wb").write(forged(4000, 300, False, bytes([0x04])))
open("forged_empty.gif", "wb").write(forged(0, 20, False, bytes([0x4c, 0x01])))
EOF
# Files of several images, which mirvane skips: an animation and a still of two.
/usr/bin/python3 - <<'EOF'
from PIL import Image
frames = [Image.new("P", (96, 48), i * 40) for i in range(4)]
for i, frame in enumerate(frames):
    frame.putpalette([v for c in range(256) for v in (c, 255 - c, (c * 7) % 256)])
    frame.paste(200 - i * 30, (i * 16, 8, i * 16 + 24, 40))
frames[0].save("anim_frames.gif", save_all=True, append_images=frames[1:], duration=80, loop=0)
frames[0].save("still_two.gif", save_all=True, append_images=frames[1:2])
EOF

cd "$out/jpeg"
for name in p640x480_256c_photo p300x20_256c_mixed p17x9_200c_photo; do
  src=../gif/$name.gif
  for sampling in 1x1 2x1 1x2 2x2 4x1 1x4 4x2 2x4 3x1 1x3 3x2; do
    cjpeg -quality 75 -sample "$sampling" "$src" > "h${sampling}_$name.jpg"
  done
  for sampling in 1x1 2x1 2x2 4x1 3x2; do
    cjpeg -quality 75 -sample "$sampling" -arithmetic "$src" > "a${sampling}_$name.jpg"
  done
  cjpeg -quality 80 -grayscale "$src" > "grey_$name.jpg"
  cjpeg -quality 80 -grayscale -arithmetic "$src" > "agrey_$name.jpg"
  cjpeg -quality 70 -sample 2x2 -restart 1 "$src" > "r1_$name.jpg"
  cjpeg -quality 70 -sample 2x1 -restart 5B "$src" > "r5b_$name.jpg"
  cjpeg -quality 70 -sample 2x2 -arithmetic -restart 3B "$src" > "ar3b_$name.jpg"
  cjpeg -quality 95 -sample 2x2 -optimize "$src" > "opt_$name.jpg"
  cjpeg -quality 20 -sample 2x2 "$src" > "q20_$name.jpg"
  cjpeg -quality 75 -progressive "$src" > "prog_$name.jpg"
  for sampling in 1x1 2x1 2x2; do
    cjpeg -quality 75 -rgb -sample "$sampling" "$src" > "rgb${sampling}_$name.jpg"
  done
  cjpeg -quality 75 -rgb -sample 2x1 -arithmetic "$src" > "argb2x1_$name.jpg"
done
/usr/bin/python3 - <<'EOF'
for name in ("h2x2_p640x480_256c_photo", "a2x2_p640x480_256c_photo", "grey_p640x480_256c_photo"):
    data = open(name + ".jpg", "rb").read()
    open("cut_" + name + ".jpg", "wb").write(data[: len(data) * 3 // 5])
    spoilt = bytearray(data)
    for i in range(len(spoilt) // 2, len(spoilt) - 20, 97):
        spoilt[i] ^= 0x33
    open("bad_" + name + ".jpg", "wb").write(bytes(spoilt))
open("soi_only.jpg", "wb").write(b"\xff\xd8\xff")
EOF

# The hybrid set: mirvane's outputs, one conversion per run so that a fatal
# failure (a damaged GIF) costs only its own file.
cd "$out/hybrid"
for opts in "" "-j" "-q30" "-q5" "-q90"; do
  tag=${opts:-d}
  tag=${tag#-}
  for gif in ../gif/*.gif; do
    name=$(basename "$gif" .gif)
    case $name in cut_*|bad_*|forged_*) continue ;; esac
    mkdir -p work && cp "$gif" work/
    # shellcheck disable=SC2086
    (cd work && MIRVANE_JOBS=1 TMP=. "$bin/mirvane" -a $opts "$name.gif" >/dev/null 2>&1) || true
    [ -f "work/$name.JPG" ] && mv "work/$name.JPG" "${tag}_$name.JPG"
    rm -rf work
  done
done
/usr/bin/python3 - <<'EOF'
import struct
def hybrid(name):
    return bytearray(open(name, "rb").read())
base = "d_p640x480_200c_mixed.JPG"
data = hybrid(base)
assert data[:4] == b"zel1"
open("cut_mixed.JPG", "wb").write(bytes(data[: len(data) * 3 // 5]))
open("cut_header.JPG", "wb").write(bytes(data[:20]))
open("cut_map.JPG", "wb").write(bytes(data[:40]))
jpeg_at, gif_at = struct.unpack(">ii", bytes(data[12:20]))
def variant(file, edit):
    d = bytearray(data)
    edit(d)
    open(file, "wb").write(bytes(d))
variant("forged_jpegoffset.JPG", lambda d: d.__setitem__(slice(12, 16), struct.pack(">i", len(d) + 100)))
variant("forged_gifoffset.JPG", lambda d: d.__setitem__(slice(16, 20), struct.pack(">i", 8)))
variant("forged_width.JPG", lambda d: d.__setitem__(slice(6, 8), struct.pack(">H", 64000)))
variant("forged_height.JPG", lambda d: d.__setitem__(slice(8, 10), struct.pack(">H", 3)))
variant("forged_zero.JPG", lambda d: d.__setitem__(slice(6, 10), b"\0\0\0\0"))
variant("forged_colours.JPG", lambda d: d.__setitem__(slice(10, 12), struct.pack(">H", 9999)))
def spoil(start, end, step, mask):
    def edit(d):
        for i in range(start, min(end, len(d)), step):
            d[i] ^= mask
    return edit
variant("bad_jpegheader.JPG", spoil(jpeg_at + 2, jpeg_at + 200, 5, 0x77))
variant("bad_gifheader.JPG", spoil(gif_at, gif_at + 14, 1, 0x55))
variant("bad_jpegdata.JPG", spoil(jpeg_at + 700, gif_at - 50 if gif_at > jpeg_at else len(data) - 50, 53, 0x5A))
variant("bad_gifdata.JPG", spoil(gif_at + 800, len(data) - 10, 31, 0x5A))
EOF

cd "$out/clash"
cp ../hybrid/d_p640x480_200c_mixed.JPG harbour.GIF
cp ../gif/p100x37_16c_flat_89a.gif flat.GIF
cp ../gif/p300x20_256c_mixed.gif mixed.JPG

cd "$out/other"
printf 'just some text\n' > notes.txt
printf 'GIF' > short.gif
: > empty.JPG
printf '\xff\xd8' > twobytes.JPG
printf 'zel' > zel.JPG
