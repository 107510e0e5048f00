#!/usr/bin/env bash
# Builds and runs every test: the GoogleTest suite in a release build, the Debian
# package made from that build (scripts/check-package.sh), the browser build
# (WebAssembly) against the release programs and its page in headless Chromium,
# the suite again in an AddressSanitizer + UndefinedBehaviorSanitizer build, the
# tests of the threaded code in a ThreadSanitizer build, then each libFuzzer
# target for a bounded number of runs from a seed corpus made by its script.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
fuzz_runs=${FUZZ_RUNS:-20000}

bash scripts/install-deps.sh

echo "== release build and tests"
# Every option a build relies on is set here, whatever an earlier configuration
# of the same directory (the README's install, a benchmark build) left in its cache.
release_options=(-DBUILD_TESTS=ON -DSANITIZE=OFF -DTSAN=OFF -DFUZZ=OFF -DHELPER_THREADS=ON -DBUILD_BENCH=OFF)
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release "${release_options[@]}" >/dev/null
cmake --build build/release -j"$jobs"
ctest --test-dir build/release --output-on-failure --no-tests=error -j"$jobs"
# Among them the GdkPixbuf loader's (GdkPixbuf.*): eog's screenshot and the
# thumbnail sheet of a packed folder are left in build/release/host-test/.

echo "== Debian package"
bash scripts/check-package.sh build/release

echo "== browser build and tests"
# The conversions built as WebAssembly (both module variants), held byte for
# byte against the release build's programs under Node, the WebAssembly SIMD
# kernels against the portable ones (built for SIMD, under Node), then the
# viewer page and <zel-img> in headless Chromium; the page's screenshot is left
# in build/web-test/viewer.png.
bash scripts/web.sh --build
(cd tests/web && ZEL_NATIVE="$root/build/release" ZEL_WEB="$root/build/web" ZEL_ARTIFACTS="$root/build/web-test" \
  ZEL_WASM_SIMD_BUILD="$root/build/wasm-simd" node --test identity.test.mjs storage.test.mjs kernels.test.mjs browser.test.mjs)

echo "== sanitizer build and tests"
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTS=ON -DSANITIZE=ON -DTSAN=OFF -DFUZZ=OFF \
  -DHELPER_THREADS=ON >/dev/null
cmake --build build/sanitize -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure --no-tests=error -j"$jobs"

echo "== thread sanitizer build and the tests of the threaded code"
# mirvane decodes the GIF on a second thread, dexolan's passes over a colour JPEG run
# on two threads (and so does its true-colour decoding), a batch with -a runs in
# worker processes, and libzel serialises the calls of any number of threads: their
# tests (with those of the hand-over between threads, and the encoder's kernels) run
# here under ThreadSanitizer.
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTS=ON -DSANITIZE=OFF -DTSAN=ON -DFUZZ=OFF \
  -DHELPER_THREADS=ON >/dev/null
cmake --build build/tsan -j"$jobs"
# The tests are selected by name: every group must still name tests, or a renamed
# suite would drop out of this stage without a word (ctest runs what is left and,
# with nothing left, only says "No tests were found").
tsan_groups=(HandOver Mirvane Kernels DexolanCli DexolanConvert BothPrograms/BatchPatterns DexolanTrueColour ZelThreads)
for group in "${tsan_groups[@]}"; do
  listed=$(ctest --test-dir build/tsan -N -R "^$group")
  if ! grep -q '^Total Tests: [1-9]' <<<"$listed"; then
    echo "no test named $group... for the thread sanitizer stage" >&2
    exit 1
  fi
done
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure --no-tests=error -j"$jobs" \
  -R "^($(IFS='|'; echo "${tsan_groups[*]}"))"

echo "== fuzzing ($fuzz_runs runs per target)"
cmake -S . -B build/fuzz -DFUZZ=ON -DSANITIZE=OFF -DTSAN=OFF -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build/fuzz -j"$jobs"
for fuzzer in build/fuzz/fuzz/*_fuzz; do
  name=$(basename "$fuzzer" _fuzz)
  corpus=build/fuzz/corpus/$name
  rm -rf "$corpus" && mkdir -p "$corpus"
  if [ -f "fuzz/seeds/make_$name.py" ]; then
    (cd build/fuzz && /usr/bin/python3 "$root/fuzz/seeds/make_$name.py" "$root/$corpus")
  fi
  # Inputs that once failed stay as regression seeds in fuzz/seeds/<name>/.
  if [ -d "fuzz/seeds/$name" ]; then cp "fuzz/seeds/$name"/* "$corpus"/; fi
  runs=$fuzz_runs
  # Each round trip runs both programs and both codings: a tenth of the runs.
  [ "$name" = round_trip ] && runs=$(( (fuzz_runs + 9) / 10 ))
  echo "-- $name ($runs runs)"
  # The log is kept: a passing run shows its last lines, a failing one all of
  # it but the progress lines (the target's own message, libFuzzer's report)
  # and stops the script.
  log=build/fuzz/$name.log
  if "$fuzzer" -runs="$runs" -max_len=65536 -rss_limit_mb=2048 -timeout=20 -close_fd_mask=2 "$corpus" >"$log" 2>&1
  then
    tail -n 3 "$log"
  else
    status=$?
    grep -v -E '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)' "$log" || true
    echo "fuzz target $name failed (exit status $status); whole log: $log" >&2
    exit 1
  fi
done
echo "== all tests passed"
