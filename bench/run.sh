#!/usr/bin/env bash
# Speed and memory of mirvane and dexolan against libjpeg-turbo (and ImageMagick) on
# the same large pictures, made here: a 4000 x 3000 photo-like 256-colour GIF, and a
# 4000 x 3000 4:2:0 JPEG (Huffman and arithmetic) of the same picture.
#
# Each command runs BENCH_REPEAT times (default 3); the best elapsed time and the
# peak resident memory are reported, with the ratio ours / peer. A benchmark, not a
# test: it prints figures and passes no judgement.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
repeat=${BENCH_REPEAT:-3}
width=${BENCH_WIDTH:-4000}
height=${BENCH_HEIGHT:-3000}

for tool in cjpeg djpeg /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench needs $tool (libjpeg-turbo-progs, time)" >&2; exit 1; }
done
magick=/usr/bin/convert  # ImageMagick itself, not a wrapper that may come first on PATH

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$(nproc)" --target mirvane dexolan makesample >/dev/null
bin=$root/build/release

work=build/bench
mkdir -p "$work"
cd "$work"
[ -f big.gif ] || "$bin/makesample" photo "$width" "$height" big.gif
[ -f big.ppm ] || "$bin/makesample" ppm "$width" "$height" big.ppm
[ -f big420.jpg ] || cjpeg -quality 75 -sample 2x2 big.ppm > big420.jpg
[ -f bigarith.jpg ] || cjpeg -quality 75 -sample 2x2 -arithmetic big.ppm > bigarith.jpg
ls -l big.gif big420.jpg bigarith.jpg | awk '{printf "  %-14s %10d bytes\n", $9, $5}'

# measure LABEL COMMAND... : best seconds and peak kilobytes over the repeats.
measure() {
  local label=$1; shift
  local best="" peak=0
  for _ in $(seq "$repeat"); do
    /usr/bin/time -f "%e %M" -o time.txt bash -c "$*" >/dev/null 2>&1 || { echo "$label: command failed: $*" >&2; exit 1; }
    read -r secs kb < time.txt
    if [ -z "$best" ] || awk "BEGIN{exit !($secs < $best)}"; then best=$secs; fi
    [ "$kb" -gt "$peak" ] && peak=$kb
  done
  printf '  %-34s %7.2f s  %8.1f MB\n' "$label" "$best" "$(awk "BEGIN{print $peak/1024}")" >&2
  eval "result_${label//[^a-zA-Z0-9]/_}=$best"
}

ratio() { awk "BEGIN{printf \"%.2f\", $1 / $2}"; }

echo "== GIF -> JPEG ($width x $height, 256 colours)"
measure mirvane "rm -f BIG.JPG; cp big.gif BIG.gif; $bin/mirvane -a BIG.gif"
measure cjpeg "cjpeg -quality 55 -sample 2x1 big.gif > cjpeg.jpg"
echo "  ratio mirvane / cjpeg: $(ratio "$result_mirvane" "$result_cjpeg")"

echo "== JPEG 4:2:0 -> GIF 256 colours"
measure dexolan "rm -f B420.GIF; cp big420.jpg B420.jpg; $bin/dexolan -a B420.jpg"
measure djpeg "djpeg -gif -colors 256 big420.jpg > djpeg.gif"
echo "  ratio dexolan / djpeg: $(ratio "$result_dexolan" "$result_djpeg")"
if [ -x "$magick" ]; then
  measure imagemagick "$magick big420.jpg magick.gif"
  echo "  ratio dexolan / ImageMagick: $(ratio "$result_dexolan" "$result_imagemagick")"
fi

echo "== arithmetic-coded JPEG 4:2:0 -> GIF 256 colours"
measure dexolan_arith "rm -f BARITH.GIF; cp bigarith.jpg BARITH.jpg; $bin/dexolan -a BARITH.jpg"
measure djpeg_arith "djpeg -gif -colors 256 bigarith.jpg > djpeg-arith.gif"
echo "  ratio dexolan / djpeg (arithmetic): $(ratio "$result_dexolan_arith" "$result_djpeg_arith")"
