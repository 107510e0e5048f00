#!/usr/bin/env bash
# What packing buys: bytes and PSNR after a round trip to GIF, mirvane + dexolan at
# -q30/45/55/70/85 with and without -j against cjpeg -sample 2x1 + djpeg -gif
# -colors 256 at eight qualities and at the largest quality that fits in the bytes
# of mirvane's default, on generated pictures of each kind (photos, a photo with
# smooth areas, a photo beside artwork, a screenshot, a grey photo, logos; see
# bench/savings.py). Writes doc/savings.csv and the chart doc/savings.svg (the
# figures shown in doc/benchmarks.md) and prints the table; the pictures and the outputs
# stay in build/bench/savings/. About a minute or two on two cores. The figures do
# not depend on the machine's load: every program here gives the same bytes on
# every run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
for tool in cjpeg djpeg; do
  command -v "$tool" >/dev/null || { echo "bench needs $tool (libjpeg-turbo-progs)" >&2; exit 1; }
done
/usr/bin/python3 -c 'import PIL' 2>/dev/null || { echo "bench needs Debian's python3-pil" >&2; exit 1; }
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$(nproc)" --target mirvane dexolan makesample >/dev/null
/usr/bin/python3 bench/savings.py "$root/build/release" "$root/build/bench/savings" "$root/doc"
