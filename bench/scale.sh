#!/usr/bin/env bash
# The cost curve: time and peak memory of one conversion from about 0.25 to 16
# megapixels (BENCH_SIZES, comma-separated megapixels; BENCH_FULL=1 for the full
# sweep up to 50), for mirvane, cjpeg, dexolan and djpeg -gif, and a batch of 64
# files on 1 and on every core. Writes build/bench/scale.csv, batch.csv and the
# chart scale.svg. A benchmark, not a test: it prints figures and passes no
# judgement, except that the batch must print the same bytes on any number of
# workers.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
for tool in cjpeg djpeg; do
  command -v "$tool" >/dev/null || { echo "bench needs $tool (libjpeg-turbo-progs)" >&2; exit 1; }
done
sizes=${BENCH_SIZES:-0.25,1,4,16}
[ "${BENCH_FULL:-0}" = 1 ] && sizes=0.25,0.5,1,2,4,8,16,32,50
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$(nproc)" --target mirvane dexolan makesample >/dev/null
/usr/bin/python3 bench/scale.py "$root/build/release" "$root/build/bench" --sizes "$sizes" \
  --repeat "${BENCH_REPEAT:-3}" --batch-repeat "${BENCH_BATCH_REPEAT:-3}"
