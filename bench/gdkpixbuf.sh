#!/usr/bin/env bash
# Opening a 4000 x 3000 hybrid file through GdkPixbuf (the loader io-zel.so)
# against opening a JPEG file of the same picture through GdkPixbuf's own JPEG
# loader, side by side in one run (bench/gdkpixbuf_bench.py): the pictures of
# makesample's "mixed" (half photo, half flat areas) and "smooth" (mostly flat
# blocks) kinds, each packed by "mirvane -a" (the hybrid file) and "mirvane -a -j"
# (the plain JPEG file of the same picture, the same coder settings). Both ways a
# program opens a file are timed: gdk_pixbuf_new_from_file, and a
# GdkPixbufLoader fed 64 kB pieces as image viewers read. The loaders cache is a
# private one (the system's loaders and the built io-zel.so).
#
# BENCH_WIDTH, BENCH_HEIGHT change the size, BENCH_REPEAT the runs (best of,
# default 9). A benchmark, not a test: it prints figures and passes no judgement.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
width=${BENCH_WIDTH:-4000}
height=${BENCH_HEIGHT:-3000}

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$(nproc)" --target mirvane makesample zel io-zel >/dev/null
bin=$root/build/release

work=build/bench/gdkpixbuf
mkdir -p "$work"
cd "$work"
for kind in mixed smooth; do
  name=$kind${width}x$height
  [ -f "$name.gif" ] || "$bin/makesample" "$kind" "$width" "$height" "$name.gif"
  if [ ! -f "$name.JPG" ] || [ ! -f "$name-jpeg.JPG" ]; then
    rm -rf pack && mkdir pack && cp "$name.gif" pack/
    (cd pack && "$bin/mirvane" -a "$name.gif" >/dev/null 2>&1 && mv "$name.JPG" "../$name.JPG" &&
       "$bin/mirvane" -a -j "$name.gif" >/dev/null 2>&1 && mv "$name.JPG" "../$name-jpeg.JPG")
    rm -rf pack
  fi
done
ZEL_BUILD=$bin ZEL_SOURCE=$root /usr/bin/python3 -W ignore "$root/bench/gdkpixbuf_bench.py" "${BENCH_REPEAT:-9}" \
  "mixed${width}x$height.JPG" "mixed${width}x$height-jpeg.JPG" "smooth${width}x$height.JPG" "smooth${width}x$height-jpeg.JPG"
