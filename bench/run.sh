#!/usr/bin/env bash
# Speed and memory of mirvane and dexolan against libjpeg-turbo (and ImageMagick) on
# large pictures made here: 4000 x 3000 256-colour GIFs, one photo-like with a fine
# texture everywhere (every block busy) and one with smooth areas of a few colours
# per block (flat blocks, a hybrid output), and a 4000 x 3000 4:2:0 JPEG (Huffman
# and arithmetic) and a grayscale JPEG of the photo.
#
# At the end, folders of pictures are converted on every core against the peer run by
# xargs -P <cores>, with the processor time per picture.
#
# BENCH_REFERENCE=DIR also times DIR/mirvane and DIR/dexolan (an older build) on the
# same pictures, for figures before and after a change in one run.
#
# Each command runs BENCH_REPEAT times (default 5) in a directory of its own that
# holds its one input; the best elapsed time and the peak resident memory are
# reported, with the ratio ours / peer. Other work on the machine slows single
# runs: compare the ratios of one run, not times across runs. A benchmark, not a
# test: it prints figures and passes no judgement.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
repeat=${BENCH_REPEAT:-5}
width=${BENCH_WIDTH:-4000}
height=${BENCH_HEIGHT:-3000}

for tool in cjpeg djpeg /usr/bin/time /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "bench needs $tool (libjpeg-turbo-progs, time, python3)" >&2; exit 1; }
done
magick=/usr/bin/convert  # ImageMagick itself, not a wrapper that may come first on PATH

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$(nproc)" --target mirvane dexolan makesample kernelinfo >/dev/null
bin=$root/build/release

# The same program ran measurably slower (mirvane's batches most) from the pages
# the linker left in the page cache than from pages read back from disk, which
# would tell a fresh build from an older one where their code is the same. Every
# program timed is read back alike: its cached pages are written back and dropped.
/usr/bin/python3 - "$bin/mirvane" "$bin/dexolan" ${BENCH_REFERENCE:+"$BENCH_REFERENCE/mirvane" "$BENCH_REFERENCE/dexolan"} <<'DROP'
import os, sys
for path in sys.argv[1:]:
    fd = os.open(path, os.O_RDONLY)
    os.fsync(fd)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)
DROP

work=build/bench
mkdir -p "$work"
cd "$work"
source "$root/bench/pictures.sh"
benchPictures "$bin" "$width" "$height"
[ -f bigarith.jpg ] || cjpeg -quality 75 -sample 2x2 -arithmetic big.ppm > bigarith.jpg
ls -l big.gif smooth.gif big420.jpg bigarith.jpg | awk '{printf "  %-14s %10d bytes\n", $9, $5}'

echo "  kernels: $("$bin/kernelinfo")"

# measure LABEL INPUT COMMAND... : adds COMMAND to the group timed by the next
# timeGroup. It runs in a directory of its own, run/LABEL, that holds a fresh copy
# of INPUT (made outside the timing) and nothing else, so that a program's name
# patterns can match that one file only.
#
# timeGroup: times the commands of the group in turn, one run of each per round
# (bench/besttime.py), so that a slow spell of the machine weighs on them alike,
# and records for each the best elapsed seconds, the best processor seconds
# (user + system: less disturbed by other work on the machine, and equal to the
# elapsed time of a single thread) and the peak kilobytes over the repeats. The
# runs take a tenth of a second or so: besttime.py times them to the microsecond.
group=()
measure() {
  local label=$1 input=$2; shift 2
  group+=("$label" "$input" "$*")
}
timeGroup() {
  local args=() labels=() i
  for ((i = 0; i < ${#group[@]}; i += 3)); do
    local label=${group[i]} input=${group[i + 1]} command=${group[i + 2]}
    rm -rf "run/$label" && mkdir -p "run/$label"
    args+=("run/$label" "find . -mindepth 1 -delete && cp ../../$input ." "$command")
    labels+=("$label")
  done
  group=()
  local figures
  figures=$(/usr/bin/python3 "$root/bench/besttime.py" "$repeat" "${args[@]}") ||
    { echo "a timed command failed: ${labels[*]}" >&2; exit 1; }
  local n=0 best bestcpu peak
  while read -r best bestcpu peak; do
    local label=${labels[n]}
    n=$((n + 1))
    printf '  %-28s %7.3f s elapsed %7.3f s cpu %8.1f MB\n' "$label" "$best" "$bestcpu" "$(awk "BEGIN{print $peak/1024}")"
    eval "result_${label//[^a-zA-Z0-9]/_}=$best"
    eval "cpu_${label//[^a-zA-Z0-9]/_}=$bestcpu"
  done <<< "$figures"
}

ratio() { awk "BEGIN{printf \"%.2f\", $1 / $2}"; }
# ratios LABEL OURS PEER : the elapsed and the processor time ratio of two measurements.
ratios() {
  local a=${2//[^a-zA-Z0-9]/_} b=${3//[^a-zA-Z0-9]/_}
  eval "echo \"  ratio $1: \$(ratio \$result_$a \$result_$b) elapsed, \$(ratio \$cpu_$a \$cpu_$b) cpu\""
}

# mirvane's quality 55 scales the base tables by 16/55, far finer than cjpeg's quality
# 55, so it codes about three times the data; with mirvane's own tables cjpeg does
# the same work.
awk -v q=55 '{ for (i = 1; i <= NF; i++) { v = int(($i * 16 + int(q / 2)) / q); if (v < 1) v = 1; if (v > 255) v = 255;
               printf "%d%s", v, (i % 8 == 0 ? "\n" : " ") } if (NR == 8) print "" }' > qtables.txt <<'TABLES'
16 11 10 16 24 40 51 61 12 12 14 19 26 58 60 55 14 13 16 24 40 57 69 56 14 17 22 29 51 87 80 62
18 22 37 56 68 109 103 77 24 35 55 64 81 104 113 92 49 64 78 87 103 121 120 101 72 92 95 98 112 100 103 99
17 18 24 47 99 99 99 99 18 21 26 66 99 99 99 99 24 26 56 99 99 99 99 99 47 66 99 99 99 99 99 99
99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99
TABLES

for picture in big smooth; do
  if [ "$picture" = big ]; then what="photo, every block busy"; else what="photo with smooth areas, flat blocks"; fi
  echo "== GIF -> JPEG ($width x $height, 256 colours, $what)"
  measure "mirvane_$picture" "$picture.gif" "$bin/mirvane -a $picture.gif"
  measure "cjpeg_$picture" "$picture.gif" "cjpeg -quality 55 -sample 2x1 $picture.gif > cjpeg.jpg"
  if [ -n "${BENCH_REFERENCE:-}" ]; then measure "reference_$picture" "$picture.gif" "$BENCH_REFERENCE/mirvane -a $picture.gif"; fi
  if [ "$picture" = big ]; then
    measure cjpeg_same_tables big.gif "cjpeg -qtables ../../qtables.txt -qslots 0,1,1 -sample 2x1 big.gif > cjpeg-tables.jpg"
  fi
  timeGroup
  ratios "mirvane / cjpeg" "mirvane_$picture" "cjpeg_$picture"
  if [ -n "${BENCH_REFERENCE:-}" ]; then ratios "reference mirvane / cjpeg" "reference_$picture" "cjpeg_$picture"; fi
  if [ "$picture" = big ]; then ratios "mirvane / cjpeg with mirvane's tables (busy photo)" mirvane_big cjpeg_same_tables; fi
done

echo "== JPEG 4:2:0 -> GIF 256 colours"
measure dexolan big420.jpg "$bin/dexolan -a big420.jpg"
measure djpeg big420.jpg "djpeg -gif -colors 256 big420.jpg > djpeg.gif"
if [ -n "${BENCH_REFERENCE:-}" ]; then measure reference_dexolan big420.jpg "$BENCH_REFERENCE/dexolan -a big420.jpg"; fi
if [ -x "$magick" ]; then measure imagemagick big420.jpg "$magick big420.jpg magick.gif"; fi
timeGroup
ratios "dexolan / djpeg" dexolan djpeg
if [ -n "${BENCH_REFERENCE:-}" ]; then ratios "reference dexolan / djpeg" reference_dexolan djpeg; fi
if [ -x "$magick" ]; then ratios "dexolan / ImageMagick" dexolan imagemagick; fi

echo "== arithmetic-coded JPEG 4:2:0 -> GIF 256 colours"
measure dexolan_arith bigarith.jpg "$bin/dexolan -a bigarith.jpg"
measure djpeg_arith bigarith.jpg "djpeg -gif -colors 256 bigarith.jpg > djpeg-arith.gif"
if [ -n "${BENCH_REFERENCE:-}" ]; then measure reference_dexolan_arith bigarith.jpg "$BENCH_REFERENCE/dexolan -a bigarith.jpg"; fi
timeGroup
ratios "dexolan / djpeg (arithmetic)" dexolan_arith djpeg_arith
if [ -n "${BENCH_REFERENCE:-}" ]; then ratios "reference dexolan / djpeg (arithmetic)" reference_dexolan_arith djpeg_arith; fi

echo "== grayscale JPEG -> GIF 256 gray levels"
[ -f biggrey.jpg ] || cjpeg -quality 75 -grayscale big.ppm > biggrey.jpg
measure dexolan_grey biggrey.jpg "$bin/dexolan -a biggrey.jpg"
measure djpeg_grey biggrey.jpg "djpeg -gif biggrey.jpg > djpeg-grey.gif"
timeGroup
ratios "dexolan / djpeg (grayscale)" dexolan_grey djpeg_grey

# A folder on every core: our batch (one worker per core) against the peer run once
# per file by xargs -P <cores>. On a full machine the processor time each picture
# costs decides, so it is printed per picture beside the batch's elapsed time.
cores=$(nproc)
# batchGroup LABEL COUNT OURS PEER [REFERENCE]: times the two (three) commands on the
# folder LABEL and prints the figures per picture and the ratios.
batchGroup() {
  local label=$1 count=$2
  measure "${label}_ours" "$label/*" "$3"
  measure "${label}_peer" "$label/*" "$4"
  if [ -n "${5:-}" ]; then measure "${label}_reference" "$label/*" "$5"; fi
  timeGroup
  local who
  for who in ours peer reference; do
    local name="${label}_$who"
    eval "local cpu=\${cpu_${name//[^a-zA-Z0-9]/_}:-}"
    [ -n "$cpu" ] || continue
    printf '  %-28s %7.2f ms cpu per picture\n' "$name" "$(awk "BEGIN{print $cpu * 1000 / $count}")"
  done
  ratios "batch ours / peer" "${label}_ours" "${label}_peer"
  if [ -n "${5:-}" ]; then ratios "batch reference / peer" "${label}_reference" "${label}_peer"; fi
}

echo "== a batch of 16 GIFs ($width x $height, 8 busy, 8 smooth) -> JPEG on $cores cores"
if [ ! -d batch-gif ]; then
  mkdir batch-gif
  for i in 1 2 3 4 5 6 7 8; do cp big.gif "batch-gif/busy$i.gif"; cp smooth.gif "batch-gif/smooth$i.gif"; done
fi
batchGroup batch-gif 16 "$bin/mirvane -a '*.gif'" \
  "ls *.gif | xargs -P$cores -I{} cjpeg -quality 55 -sample 2x1 -outfile {}.jpg {}" \
  "${BENCH_REFERENCE:+$BENCH_REFERENCE/mirvane -a '*.gif'}"

echo "== a batch of 16 JPEGs ($width x $height 4:2:0, 8 Huffman, 8 arithmetic) -> GIF on $cores cores"
if [ ! -d batch-jpg ]; then
  mkdir batch-jpg
  for i in 1 2 3 4 5 6 7 8; do cp big420.jpg "batch-jpg/huffman$i.jpg"; cp bigarith.jpg "batch-jpg/arith$i.jpg"; done
fi
batchGroup batch-jpg 16 "$bin/dexolan -a '*.jpg'" \
  "ls *.jpg | xargs -P$cores -I{} djpeg -gif -colors 256 -outfile {}.gif {}" \
  "${BENCH_REFERENCE:+$BENCH_REFERENCE/dexolan -a '*.jpg'}"

# Small and medium pictures (icons, logos, screenshots, small photos): start-up,
# system calls and page faults weigh here. Sizes from 15 x 7 to 1024 x 640, most
# of them small (the cube of an even spread over the width, the square over the
# height), the three kinds of sample in turn.
echo "== a folder of 300 GIFs from 15 x 7 to 1024 x 640 -> JPEG on $cores cores"
if [ ! -d batch-small ]; then
  rm -rf batch-small.new && mkdir batch-small.new
  kinds=(photo smooth mixed)
  for ((i = 0; i < 300; i++)); do
    w=$(((15 * 299 * 299 * 299 + 1009 * ((i * 7919) % 300) ** 3) / (299 * 299 * 299)))
    h=$(((7 * 299 * 299 + 633 * ((i * 104729) % 300) ** 2) / (299 * 299)))
    "$bin/makesample" "${kinds[i % 3]}" "$w" "$h" "batch-small.new/p$i.gif" >/dev/null
  done
  mv batch-small.new batch-small
fi
batchGroup batch-small 300 "$bin/mirvane -a '*.gif'" \
  "ls *.gif | xargs -P$cores -I{} cjpeg -quality 55 -sample 2x1 -outfile {}.jpg {}" \
  "${BENCH_REFERENCE:+$BENCH_REFERENCE/mirvane -a '*.gif'}"

# A user's folder (a camera's card, a download folder): 400 pictures named in the
# order they were made, most of them small (64 x 48 to 800 x 600, the square of an
# even spread over each side), with twelve 3000 x 2000 photos, landscape or
# portrait, spread among them. In our batch each output is placed in name order,
# so a large file holds up the outputs of the small ones after it: what may wait
# for its turn decides whether the other workers go on.
mixedCount=400
# mixedPicture I: "WIDTH HEIGHT large|small" of the folder's picture I (1 to mixedCount).
mixedPicture() {
  local i=$1 n=$((mixedCount - 1))
  if (((i * 37) % mixedCount < 12)); then
    if ((i % 2)); then echo "2000 3000 large"; else echo "3000 2000 large"; fi
  else
    echo "$((64 + 736 * ((i * 7919) % mixedCount) ** 2 / n ** 2)) $((48 + 552 * ((i * 104729) % mixedCount) ** 2 / n ** 2)) small"
  fi
}
# makeMixedFolder DIR EXTENSION MAKE: DIR/IMG_0001.EXTENSION ... made by the shell
# function MAKE I WIDTH HEIGHT SIZE OUTPUT, once (the large pictures come from a
# cache of one per kind and shape).
makeMixedFolder() {
  local dir=$1 extension=$2 make=$3 i
  [ -d "$dir" ] && return 0
  rm -rf "$dir.new" && mkdir -p "$dir.new" mixed-large
  for ((i = 1; i <= mixedCount; i++)); do
    read -r w h size <<< "$(mixedPicture "$i")"
    "$make" "$i" "$w" "$h" "$size" "$dir.new/$(printf 'IMG_%04d' "$i").$extension"
  done
  mv "$dir.new" "$dir"
}
# GIFs: the three kinds of sample in turn.
mixedGif() {
  local i=$1 w=$2 h=$3 size=$4 output=$5 kinds=(photo smooth mixed)
  local kind=${kinds[i % 3]}
  if [ "$size" = large ]; then
    local cached=mixed-large/$kind-${w}x$h.gif
    [ -f "$cached" ] || "$bin/makesample" "$kind" "$w" "$h" "$cached" >/dev/null
    cp "$cached" "$output"
  else
    "$bin/makesample" "$kind" "$w" "$h" "$output" >/dev/null
  fi
}
# JPEG files by cjpeg: the large ones as a camera writes them (4:2:0, quality 90),
# the small ones at quality 75, 85 or 92, every fifth at 4:4:4.
mixedJpeg() {
  local i=$1 w=$2 h=$3 size=$4 output=$5 qualities=(75 85 92)
  if [ "$size" = large ]; then
    local cached=mixed-large/photo-${w}x$h.jpg
    if [ ! -f "$cached" ]; then
      "$bin/makesample" ppm "$w" "$h" mixed-large/photo.ppm
      cjpeg -quality 90 -sample 2x2 mixed-large/photo.ppm > "$cached"
      rm mixed-large/photo.ppm
    fi
    cp "$cached" "$output"
  else
    local sample=2x2
    if ((i % 5 == 0)); then sample=1x1; fi
    "$bin/makesample" ppm "$w" "$h" mixed-small.ppm
    cjpeg -quality "${qualities[i % 3]}" -sample "$sample" mixed-small.ppm > "$output"
    rm mixed-small.ppm
  fi
}

echo "== a user's folder of $mixedCount GIFs (most 64 x 48 to 800 x 600, twelve 3000 x 2000) -> JPEG on $cores cores"
makeMixedFolder mixed-gif gif mixedGif
batchGroup mixed-gif "$mixedCount" "$bin/mirvane -a '*.gif'" \
  "ls *.gif | xargs -P$cores -I{} cjpeg -quality 55 -sample 2x1 -outfile {}.jpg {}" \
  "${BENCH_REFERENCE:+$BENCH_REFERENCE/mirvane -a '*.gif'}"

echo "== a user's folder of $mixedCount JPEGs (most 64 x 48 to 800 x 600, twelve 3000 x 2000) -> GIF on $cores cores"
makeMixedFolder mixed-jpg jpg mixedJpeg
batchGroup mixed-jpg "$mixedCount" "$bin/dexolan -a '*.jpg'" \
  "ls *.jpg | xargs -P$cores -I{} djpeg -gif -colors 256 -outfile {}.gif {}" \
  "${BENCH_REFERENCE:+$BENCH_REFERENCE/dexolan -a '*.jpg'}"
