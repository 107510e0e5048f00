#!/usr/bin/env bash
# Holds one build of mirvane and dexolan against another, byte for byte: every
# output file, standard output, standard error and exit status, over the
# generated GIF test set, sample pictures, damaged and forged GIFs, and every
# mirvane option (-j, -q N, -q0 with tables on standard input, -k), then dexolan
# over mirvane's outputs and over Huffman and arithmetic-coded JPEG files.
#
# Usage:  bash scripts/compare-builds.sh REFERENCE_BIN_DIR [CANDIDATE_BIN_DIR]
#
# Both directories hold a mirvane and a dexolan (the candidate defaults to
# build/release, built here). A reference is usually an older commit built on its
# own, for example:
#   git worktree add /tmp/ref COMMIT && cmake -S /tmp/ref -B /tmp/ref/build -DBUILD_TESTS=OFF \
#     && cmake --build /tmp/ref/build -j2 --target mirvane dexolan
#   bash scripts/compare-builds.sh /tmp/ref/build
# Prints one line per difference and "N passed, N failed" at the end; exit status
# 1 when anything differs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
[ $# -ge 1 ] || { echo "usage: $0 REFERENCE_BIN_DIR [CANDIDATE_BIN_DIR]" >&2; exit 2; }
ref=$(cd "$1" && pwd)
if [ $# -ge 2 ]; then
  new=$(cd "$2" && pwd)
else
  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/release -j2 --target mirvane dexolan makesample >/dev/null
  new=$root/build/release
fi
for program in mirvane dexolan; do
  [ -x "$ref/$program" ] && [ -x "$new/$program" ] || { echo "missing $program in $ref or $new" >&2; exit 2; }
done

work=$root/build/compare
rm -rf "$work"
mkdir -p "$work/in"
cd "$work/in"

# ---- The pictures ----
/usr/bin/python3 "$root/tests/fixtures/make_gifs.py" . >/dev/null
/usr/bin/python3 "$root/tests/fixtures/make_interlace_pairs.py" . >/dev/null
rm -f manifest.json manifest.csv
if [ -x "$new/makesample" ]; then
  "$new/makesample" photo 611 203 samplephoto.gif
  "$new/makesample" mixed 611 203 samplemixed.gif
fi
/usr/bin/python3 - <<'EOF'
import struct
# Damaged copies: data cut short, and a code stream spoilt near its end.
for name in ("p640x480_256c_photo", "p640x480_200c_mixed", "p640x480_256c_photo_il", "p640x480_16c_flat"):
    data = open(name + ".gif", "rb").read()
    open("cut_" + name + ".gif", "wb").write(data[: len(data) * 3 // 5])
    spoilt = bytearray(data)
    for i in range(len(spoilt) - 400, len(spoilt) - 40, 7):
        spoilt[i] ^= 0x5A
    open("bad_" + name + ".gif", "wb").write(bytes(spoilt))
# Headers that claim far more pixels than the data holds.
def forged(width, height, interlaced, pixels_codes):
    out = b"GIF87a" + struct.pack("<HHBBB", width, height, 0x80, 0, 0) + b"\x00\x00\x00\xff\xff\xff"
    out += b"\x2c" + struct.pack("<HHHHB", 0, 0, width, height, 0x40 if interlaced else 0)
    out += b"\x02" + bytes([len(pixels_codes)]) + pixels_codes + b"\x00;"
    return out
open("forged_wide.gif", "wb").write(forged(65535, 65535, False, bytes([0x4c, 0x01])))  # clear, 0, 1, end
open("forged_short.gif", "wb").write(forged(3000, 2000, False, bytes([0x4c, 0x01])))
open("forged_noend.gif", "wb").write(forged(4000, 300, False, bytes([0x04])))  # clear, 0, then nothing
EOF
tables=$(seq 1 128 | awk '{printf "%d ", ($1 * 37) % 97 + 1}')

passed=0
failed=0
differs() { echo "DIFFERS: $*"; failed=$((failed + 1)); }

# run BIN_DIR PROGRAM DIR STDIN ARGS... : runs one program in DIR, keeping its
# streams and status beside the outputs.
run() {
  local bin=$1 program=$2 dir=$3 input=$4; shift 4
  set +e
  (cd "$dir" && TMP=. printf '%s' "$input" | "$bin/$program" "$@" >../stdout 2>../stderr; echo $? >../status)
  set -e
}

# compare LABEL STDIN PROGRAM FILES -- ARGS... : the same run under both builds,
# each in a fresh directory holding copies of FILES.
compare() {
  local label=$1 input=$2 program=$3; shift 3
  local files=()
  while [ "$1" != "--" ]; do files+=("$1"); shift; done
  shift
  for side in ref new; do
    rm -rf "$work/$side" && mkdir -p "$work/$side/dir"
    cp "${files[@]}" "$work/$side/dir/"
  done
  run "$ref" "$program" "$work/ref/dir" "$input" "$@"
  run "$new" "$program" "$work/new/dir" "$input" "$@"
  local what
  for what in stdout stderr status; do
    cmp -s "$work/ref/$what" "$work/new/$what" || { differs "$label: $what"; return; }
  done
  if ! diff -r -q "$work/ref/dir" "$work/new/dir" >/dev/null; then
    differs "$label: output files"
    return
  fi
  passed=$((passed + 1))
}

# The 65535 x 65535 forged header takes an old build many seconds a run: it is
# compared under two option sets only, below.
gifs=()
for gif in *.gif; do [ "$gif" = forged_wide.gif ] || gifs+=("$gif"); done
options=("-a" "-a -j" "-a -q30" "-a -q1" "-a -q999" "-a -q16 -j" "-a -k" "-a -q0" "-a -q0 -j")
for opts in "${options[@]}"; do
  input=""
  [[ $opts == *-q0* ]] && input=$tables
  # One batch over the whole set: totals and the order of the lines.
  # shellcheck disable=SC2086
  compare "mirvane $opts (batch)" "$input" mirvane "${gifs[@]}" -- $opts "*.gif"
  for gif in "${gifs[@]}"; do
    # shellcheck disable=SC2086
    compare "mirvane $opts $gif" "$input" mirvane "$gif" -- $opts "$gif"
  done
done
compare "mirvane -a forged_wide.gif" "" mirvane forged_wide.gif -- -a forged_wide.gif
compare "mirvane -a -j -q30 -k forged_wide.gif" "" mirvane forged_wide.gif -- -a -j -q30 -k forged_wide.gif
# Questions answered from standard input, and -q0 with too few values.
compare "mirvane questions" "ynyq" mirvane "${gifs[@]:0:6}" -- "*.gif"
compare "mirvane -q0 short tables" "1 2 3" mirvane p640x480_256c_photo.gif -- -a -q0 p640x480_256c_photo.gif

# ---- dexolan over mirvane's outputs and over JPEG files ----
mkdir -p "$work/packed" && rm -f "$work/packed"/*
cp ./*.gif "$work/packed/"
# One run per file: a fatal failure (damaged data) would end a batch.
(cd "$work/packed" && for gif in *.gif; do TMP=. "$new/mirvane" -a "$gif" >/dev/null 2>&1 || true; done)
shopt -s nullglob
packed=("$work/packed"/*.JPG)
shopt -u nullglob
for file in "${packed[@]}"; do
  compare "dexolan $(basename "$file")" "" dexolan "$file" -- -a "$(basename "$file")"
done
if command -v cjpeg >/dev/null; then
  for name in p640x480_256c_photo p300x20_256c_mixed p129x20_256c_grey; do
    cjpeg -quality 75 -sample 2x2 "$name.gif" > "h_$name.jpg"
    cjpeg -quality 75 -sample 2x2 -arithmetic "$name.gif" > "a_$name.jpg"
    cjpeg -quality 90 -sample 1x1 "$name.gif" > "h444_$name.jpg"
    for jpg in "h_$name.jpg" "a_$name.jpg" "h444_$name.jpg"; do
      compare "dexolan $jpg" "" dexolan "$jpg" -- -a "$jpg"
    done
  done
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
