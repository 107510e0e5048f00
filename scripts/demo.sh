#!/usr/bin/env bash
# The main job end to end: builds the programs, makes two sample GIF pictures (a
# photo-like one and one with a photo-like half and a flat, few-coloured half),
# packs them with mirvane (a plain JPEG file and a hybrid file), and unpacks the
# results with dexolan back into GIF pictures.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v cmake >/dev/null && command -v g++ >/dev/null || bash scripts/install-deps.sh

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$(nproc)" --target mirvane dexolan makesample

bin=$PWD/build/release
demo=build/demo
rm -rf "$demo" && mkdir -p "$demo/packed" "$demo/unpacked"
"$bin/makesample" photo 640 480 "$demo/packed/photo.gif"
"$bin/makesample" mixed 640 480 "$demo/packed/mixed.gif"

echo "== mirvane: GIF -> JPEG / hybrid"
(cd "$demo/packed" && "$bin/mirvane" -a '*.gif')

echo "== dexolan: JPEG / hybrid -> GIF"
cp "$demo"/packed/*.JPG "$demo/unpacked/"
(cd "$demo/unpacked" && "$bin/dexolan" -a '*.JPG')

echo "== files"
for f in "$demo"/packed/* "$demo"/unpacked/*; do
  printf '%-36s %8d bytes  %s\n' "$f" "$(stat -c %s "$f")" "$(head -c 4 "$f" | tr -c '[:print:]' '.')"
done
