#!/usr/bin/env bash
# Instructions per conversion of the browser build under Node, against the
# native programs on one thread: a measure the load of a shared machine does not
# move, where the elapsed times of bench/web.sh do. Each conversion is counted
# with callgrind run once and three times in one process, the difference halved
# (start-up and compilation fall out); Node runs with its optimizing compiler
# only (--no-liftoff --no-wasm-dynamic-tiering), so the code counted is the
# code a browser settles on, and on one thread (--single-threaded: with
# background compilation and collection the same count varied by 5 %, without
# them by under 1 %). The native programs are counted in one run each,
# on the one-thread build (-DHELPER_THREADS=OFF).
#
#   bash bench/web-count.sh [WEB_DIR ...]     (default build/web; each folder a build of the page)
#
# COUNT_WIDTH x COUNT_HEIGHT pictures (default 1000 x 750); COUNT_VARIANTS the
# module variants counted (default "simd core"). Prints millions of
# instructions per conversion. Needs valgrind, the release build and the
# one-thread build (bench/web.sh makes both).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
width=${COUNT_WIDTH:-1000}
height=${COUNT_HEIGHT:-750}
[ $# -gt 0 ] || set -- build/web
dirs=("$@")
bin=$root/build/release
one=$root/build/onethread
work=build/web-count/${width}x$height
mkdir -p "$work"
(
  cd "$work"
  source "$root/bench/pictures.sh"
  benchPictures "$bin" "$width" "$height"
  benchHybrid "$bin"
)

# Instructions of one callgrind run of the command given.
count() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null | sed -n 's/.*Collected : //p'
}
perConversion() {  # (three runs' count - one run's count) / 2, in millions
  echo "$1 $2" | awk '{ printf "%.0f", ($2 - $1) / 2e6 }'
}

conversions=("unpack big420.jpg dexolan" "unpack hybrid.JPG dexolan" "pack big.gif mirvane")
printf '%-26s' "millions of instructions"
printf '%10s' native
for dir in "${dirs[@]}"; do for variant in ${COUNT_VARIANTS:-simd core}; do printf '%22s' "$(basename "$dir")/$variant"; done; done
echo
for c in "${conversions[@]}"; do
  read -r what file program <<<"$c"
  # Native: one run in a fresh folder (the start of a process is about a
  # million instructions, left in).
  scratch=$(mktemp -d)
  cp "$work/$file" "$scratch/"
  native=$(cd "$scratch" && MIRVANE_JOBS=1 DEXOLAN_JOBS=1 count "$one/$program" -a "$file" | awk '{ printf "%.0f", $1 / 1e6 }')
  rm -rf "$scratch"
  printf '%-26s%10s' "$what $file" "$native"
  for dir in "${dirs[@]}"; do
    for variant in ${COUNT_VARIANTS:-simd core}; do
      w=()
      for times in 1 3; do
        w+=("$(count node --single-threaded --no-liftoff --no-wasm-dynamic-tiering bench/web-count.mjs "$dir" "$variant" "$what" "$work/$file" "$times")")
      done
      m=$(perConversion "${w[0]}" "${w[1]}")
      printf '%14s (%4.2fx)' "$m" "$(echo "$m $native" | awk '{ print $1 / $2 }')"
    done
  done
  echo
done
