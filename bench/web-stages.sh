#!/usr/bin/env bash
# Single hot stages of the browser module (its SIMD build) timed under Node:
# decoding and writing a 4000 x 3000 GIF, Huffman-coding the luminance blocks
# of a 4000 x 3000 photo, a 4000 x 3000 JPEG's entropy decoding and its
# reconstruction apart, and the true-colour picture of the 4000 x 3000 hybrid
# file, each the best of nine runs. Node runs with its
# optimizing compiler only (--no-liftoff --no-wasm-dynamic-tiering), the code a
# browser settles on; its engine is older than Chromium's, which keeps more of a
# loop in registers, so a gain here is to be confirmed in Chromium
# (bench/web-phases.mjs). bench/web_stage_bench.cpp says what each stage does.
#
#   bash bench/web-stages.sh [BUILD_DIR ...]   (default build/wasm-simd; each a SIMD build folder)
#
# Needs the release build for the pictures (bench/pictures.sh) and the SIMD
# module's build (bash scripts/web.sh --build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
[ $# -gt 0 ] || set -- build/wasm-simd
work=build/bench-web
mkdir -p "$work"
(cd "$work" && source "$root/bench/pictures.sh" && benchPictures "$root/build/release" 4000 3000 &&
  benchHybrid "$root/build/release")
for dir in "$@"; do
  cmake --build "$dir" --target stage-bench >/dev/null
  bench="$dir/web/stage-bench.js"
  echo "$dir:"
  for stage in "gif-read $work/big.gif" "gif-write $work/big.gif $work/stage-bench.gif" "huffman $work/big.ppm" \
    "jpeg $work/big420.jpg" "decode $work/hybrid.JPG"; do
    printf '  '
    node --no-liftoff --no-wasm-dynamic-tiering "$bench" $stage
  done
  rm -f "$work/stage-bench.gif"
done
