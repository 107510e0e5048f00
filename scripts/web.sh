#!/usr/bin/env bash
# The viewer page: builds the conversions as a WebAssembly module (with
# Debian's emscripten, from the same sources as the programs) and the page into
# build/web/, then serves that folder on this machine with Python's http.server.
#
#   bash scripts/web.sh           build, then serve on http://127.0.0.1:8000/ (PORT=N for another port)
#   bash scripts/web.sh --build   build build/web/ only
#
# Two builds of the module go into the folder: zelweb-core (the portable
# kernels) and zelweb-simd (the same sources for WebAssembly SIMD); the page
# picks the SIMD one where the browser runs it. The folder is static and works
# offline from any server: copy it anywhere.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
serve=1
case "${1:-}" in
  --build) serve=0 ;;
  "") ;;
  *) echo "usage: bash scripts/web.sh [--build]" >&2; exit 2 ;;
esac
command -v emcmake >/dev/null || { echo "the page needs emscripten: apt-get install emscripten" >&2; exit 1; }

# What the page serves from its own folder besides its own files (fflate, for
# the ZIP file of "Download all"), exactly as web/package-lock.json pins it,
# installed into build/web-packages (again only when the lockfile changed).
packages=build/web-packages
if ! cmp -s web/package-lock.json "$packages/node_modules/.installed-lock.json"; then
  command -v npm >/dev/null || { echo "the page's packages need npm (it comes with Node.js)" >&2; exit 1; }
  rm -rf "$packages" && mkdir -p "$packages"
  cp web/package.json web/package-lock.json "$packages/"
  (cd "$packages" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
  cp web/package-lock.json "$packages/node_modules/.installed-lock.json"
fi

# The SIMD variant also uses the sign-extension and saturating float-to-integer
# instructions, which every browser that runs WebAssembly SIMD has: its module is
# smaller and runs fewer instructions (doc/measurements.md). The portable
# variant keeps to the first WebAssembly instruction set, for the browsers it is
# there for. (Optimizing across the libraries at the link, -flto, changed the
# counts too little to pay for the larger portable module; bulk memory
# instructions need the failure state, which is thread_local, to be an ordinary
# variable in this build, since this compiler keeps thread_local storage with
# them and then asks for shared memory.)
for variant in core simd; do
  flags=""
  [ "$variant" = simd ] && flags="-msimd128 -msign-ext -mnontrapping-fptoint"
  emcmake cmake -S . -B "build/wasm-$variant" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF \
    -DWEB_VARIANT="$variant" -DWEB_OUTPUT_DIR="$root/build/web" -DWEB_PACKAGES_DIR="$root/$packages/node_modules" \
    -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="" >/dev/null
  cmake --build "build/wasm-$variant" -j"$(nproc)" >/dev/null
done
echo "built build/web/: $(cd build/web && ls | tr '\n' ' ')"

if [ "$serve" = 1 ]; then
  port=${PORT:-8000}
  echo "serving http://127.0.0.1:$port/ (Ctrl-C ends it)"
  exec /usr/bin/python3 -m http.server --bind 127.0.0.1 --directory build/web "$port"
fi
