#!/usr/bin/env bash
# Holds this tree's dexolan against a reference build, byte for byte: every output
# file, standard output, standard error and exit status, over a generated picture
# set. Then (unless COMPARE_BENCH=0) times both and djpeg on large pictures.
#
# Usage:  bash bench/compare-dexolan.sh [REF_COMMIT]        (default 6ec84c5)
#
# The picture set: the GIF test set of the tests' fixture script (copied by dexolan),
# JPEG files made by cjpeg from its pictures and from photo-like samples, in every
# sampling (4:4:4, 4:2:2, 4:2:0, 4:1:1, grey), Huffman and arithmetic coded, with and
# without restart intervals, and the plain JPEG and hybrid files the reference mirvane
# writes from the GIF set (default, -j, -q30). Each input is converted alone in a
# directory of its own, by each build, and the two directories must be equal.
#
# Environment: COMPARE_BENCH=0 skips the timing; COMPARE_FRESH=1 makes the picture set
# anew (it is kept between runs otherwise); BENCH_REPEAT (default 5) repeats of
# each timed command, best elapsed time kept; BENCH_WIDTH x BENCH_HEIGHT (4000 x 3000).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
ref_commit=${1:-6ec84c5}
jobs=$(nproc)
work=$root/build/compare-dexolan
ref_tree=$work/ref-tree

for tool in cjpeg djpeg /usr/bin/time /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "compare needs $tool" >&2; exit 1; }
done

echo "== builds (this tree and $ref_commit)"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$jobs" --target dexolan mirvane makesample >/dev/null
mkdir -p "$work"
if [ ! -d "$ref_tree" ]; then
  git worktree add --detach "$ref_tree" "$ref_commit" >/dev/null 2>&1
fi
git -C "$ref_tree" checkout -q --detach "$ref_commit"
cmake -S "$ref_tree" -B "$ref_tree/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF >/dev/null
cmake --build "$ref_tree/build" -j"$jobs" --target dexolan mirvane >/dev/null
new=$root/build/release/dexolan
ref=$ref_tree/build/dexolan

inputs=$work/inputs
if [ -f "$inputs/done" ] && [ "${COMPARE_FRESH:-0}" = 0 ]; then
  echo "== picture set: kept from the last run (COMPARE_FRESH=1 makes it anew)"
else
echo "== picture set"
rm -rf "$inputs" && mkdir -p "$inputs"
/usr/bin/python3 tests/fixtures/make_gifs.py "$inputs/gif" --ppm >/dev/null
"$root/build/release/makesample" ppm 1203 517 "$inputs/gif/sample_1203x517.ppm"
"$root/build/release/makesample" ppm 64 4100 "$inputs/gif/sample_64x4100.ppm"
samplings=("1x1" "2x1" "2x2" "4x1" "1x2")
n=0
for ppm in "$inputs"/gif/*.ppm; do
  base=$(basename "$ppm" .ppm)
  for s in "${samplings[@]}"; do
    for coding in huff arith; do
      for restart in 0 1 3B; do
        flags=(-quality 75 -sample "$s")
        [ "$coding" = arith ] && flags+=(-arithmetic)
        [ "$restart" != 0 ] && flags+=(-restart "$restart")
        cjpeg "${flags[@]}" "$ppm" > "$inputs/${base}_${s}_${coding}_r${restart}.jpg"
        n=$((n + 1))
      done
    done
  done
  cjpeg -quality 90 -grayscale "$ppm" > "$inputs/${base}_grey_huff.jpg"
  cjpeg -quality 90 -grayscale -arithmetic -restart 2 "$ppm" > "$inputs/${base}_grey_arith.jpg"
  n=$((n + 2))
done
# The reference mirvane's plain JPEG and hybrid files, with its options.
for opts in "" "-j" "-q30"; do
  dir=$work/mirvane${opts}
  rm -rf "$dir" && mkdir -p "$dir"
  cp "$inputs"/gif/*.gif "$dir"/
  (cd "$dir" && "$ref_tree/build/mirvane" -a $opts '*.gif' >/dev/null 2>&1 || true)
  for out in "$dir"/*.JPG; do
    [ -f "$out" ] || continue
    cp "$out" "$inputs/m${opts}_$(basename "$out" .JPG).zel"
    n=$((n + 1))
  done
done
# A truncated and a damaged file of each kind: the failure paths must match too.
for f in "$inputs"/p100x37_256c_photo_2x2_huff_r0.jpg "$inputs"/p100x37_256c_photo_2x2_arith_r1.jpg \
         "$inputs"/p100x37_256c_photo_grey_huff.jpg; do
  size=$(stat -c %s "$f")
  head -c $((size / 2)) "$f" > "${f%.jpg}_cut.jpg"
  cp "$f" "${f%.jpg}_bad.jpg"
  printf '\377\377\377\377' | dd of="${f%.jpg}_bad.jpg" bs=1 seek=$((size * 2 / 3)) conv=notrunc 2>/dev/null
  n=$((n + 2))
done
# Damaged hybrid files (plain JPEG and hybrid outputs of the reference mirvane): the
# damage lies in the streams, read while the picture is rebuilt.
for f in $(ls "$inputs"/m_*.zel | head -n 6); do
  size=$(stat -c %s "$f")
  for at in 2 3; do
    cp "$f" "${f%.zel}_bad$at.zel"
    printf '\377\377\377\377' | dd of="${f%.zel}_bad$at.zel" bs=1 seek=$((size * at / 4)) conv=notrunc 2>/dev/null
    n=$((n + 1))
  done
done
cp "$inputs"/gif/*.gif "$inputs"/
echo "  $n JPEG and hybrid inputs, $(ls "$inputs"/gif/*.gif | wc -l) GIF inputs"
touch "$inputs/done"
fi

echo "== byte comparison"
# run BIN DIR FILE: converts FILE alone in DIR, recording stdout, stderr and status.
run() {
  local bin=$1 dir=$2 file=$3
  rm -rf "$dir" && mkdir -p "$dir"
  cp "$file" "$dir/"
  local status=0
  (cd "$dir" && "$bin" -a "$(basename "$file")" > stdout.txt 2> stderr.txt) || status=$?
  echo "$status" > "$dir/status.txt"
}
failures=0
count=0
for file in "$inputs"/*.jpg "$inputs"/*.zel "$inputs"/*.gif; do
  run "$ref" "$work/a" "$file"
  run "$new" "$work/b" "$file"
  count=$((count + 1))
  if ! diff -r "$work/a" "$work/b" >/dev/null; then
    echo "  DIFFERS: $(basename "$file")"
    failures=$((failures + 1))
  fi
done
# A full disk while the GIF is written (the output is a link to /dev/full): the
# failure must come after the same dots, with the same message. One file at a time:
# a batch worker writes a private copy first and meets such an output only when it
# moves the copy into place, where the message differs.
for file in "$inputs"/sample_1203x517_2x2_huff_r0.jpg "$inputs"/sample_64x4100_1x1_arith_r1.jpg; do
  for side in a b; do
    dir=$work/$side
    rm -rf "$dir" && mkdir -p "$dir"
    cp "$file" "$dir/"
    out=$(basename "$file"); out=${out%%.*}.GIF
    ln -s /dev/full "$dir/$out"
    bin=$ref; [ "$side" = b ] && bin=$new
    (cd "$dir" && DEXOLAN_JOBS=1 "$bin" -a "$(basename "$file")" > stdout.txt 2> stderr.txt; echo "$?" > status.txt) || true
  done
  count=$((count + 1))
  if ! diff -r --no-dereference "$work/a" "$work/b" >/dev/null; then
    echo "  DIFFERS: $(basename "$file") onto a full disk"
    failures=$((failures + 1))
  fi
done
# One batch of many files with a wildcard: progress, totals and messages together.
rm -rf "$work/batch-a" "$work/batch-b" && mkdir -p "$work/batch-a" "$work/batch-b"
cp "$inputs"/p100x37_256c_photo_* "$inputs"/m_*.zel "$work/batch-a/"
cp "$work/batch-a"/* "$work/batch-b/"
(cd "$work/batch-a" && "$ref" -a '*' > ../batch-a.out 2>&1; echo "status $?" >> ../batch-a.out) || true
(cd "$work/batch-b" && "$new" -a '*' > ../batch-b.out 2>&1; echo "status $?" >> ../batch-b.out) || true
count=$((count + 1))
if ! diff -r "$work/batch-a" "$work/batch-b" >/dev/null || ! cmp -s "$work/batch-a.out" "$work/batch-b.out"; then
  echo "  DIFFERS: the batch run"
  failures=$((failures + 1))
fi
echo "  $count runs compared, $failures differ"

if [ "${COMPARE_BENCH:-1}" != 0 ]; then
  repeat=${BENCH_REPEAT:-5}
  width=${BENCH_WIDTH:-4000}
  height=${BENCH_HEIGHT:-3000}
  bench=$work/bench
  mkdir -p "$bench"
  [ -f "$bench/big.ppm" ] || "$root/build/release/makesample" ppm "$width" "$height" "$bench/big.ppm"
  [ -f "$bench/big420.jpg" ] || cjpeg -quality 75 -sample 2x2 "$bench/big.ppm" > "$bench/big420.jpg"
  [ -f "$bench/bigarith.jpg" ] || cjpeg -quality 75 -sample 2x2 -arithmetic "$bench/big.ppm" > "$bench/bigarith.jpg"
  # best LABEL COMMAND: best elapsed seconds, its user+system seconds, peak memory.
  best() {
    local label=$1; shift
    local bestsecs="" bestcpu="" peak=0
    for _ in $(seq "$repeat"); do
      /usr/bin/time -f "%e %U %S %M" -o "$bench/time.txt" bash -c "$*" >/dev/null 2>&1 || { echo "$label failed" >&2; exit 1; }
      read -r secs user sys kb < "$bench/time.txt"
      cpu=$(awk "BEGIN{print $user + $sys}")
      if [ -z "$bestsecs" ] || awk "BEGIN{exit !($secs < $bestsecs)}"; then bestsecs=$secs; fi
      if [ -z "$bestcpu" ] || awk "BEGIN{exit !($cpu < $bestcpu)}"; then bestcpu=$cpu; fi
      [ "$kb" -gt "$peak" ] && peak=$kb
    done
    printf '  %-16s %6.2f s elapsed  %6.2f s cpu  %7.1f MB\n' "$label" "$bestsecs" "$bestcpu" "$(awk "BEGIN{print $peak/1024}")"
    eval "secs_$label=$bestsecs; cpu_$label=$bestcpu"
  }
  for kind in 420 arith; do
    echo "== JPEG ($kind) $width x $height -> GIF 256 colours, best of $repeat"
    for who in new ref; do mkdir -p "$bench/$who-$kind" && cp "$bench/big$kind.jpg" "$bench/$who-$kind/P.jpg"; done
    best dexolan "cd $bench/new-$kind && $new -a P.jpg"
    best reference "cd $bench/ref-$kind && $ref -a P.jpg"
    best djpeg "djpeg -gif -colors 256 $bench/big$kind.jpg > $bench/djpeg.gif"
    awk -v a="$secs_dexolan" -v b="$secs_djpeg" -v c="$cpu_dexolan" -v d="$cpu_djpeg" -v e="$secs_reference" \
      'BEGIN{printf "  dexolan / djpeg: %.2f elapsed, %.2f cpu; reference / djpeg: %.2f elapsed\n", a / b, c / d, e / b}'
  done
fi
[ "$failures" -eq 0 ]
