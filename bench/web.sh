#!/usr/bin/env bash
# The browser build against the native programs on one thread: unpacking a
# 4000 x 3000 4:2:0 JPEG and a hybrid file, and packing a 4000 x 3000 GIF, in
# headless Chromium (each module variant, one worker) and natively with
# *_JOBS=1 in a build whose conversions start no helper thread
# (-DHELPER_THREADS=OFF: no band reader, no coding thread, no two-thread pass).
# The true-colour decoding of the hybrid file, in Chromium (zel.js's decode,
# into RGBA pixels, into the last run's pixels given back, or an ImageBitmap) and natively on one thread
# (tests/web/native, decodeTrueColour into one RGBA picture in memory, as the
# native library's zel_decode does it; and into a new picture each run, as the
# browser's picture, handed to the page, is made anew each time).
# Then ten hybrid files on one page through <zel-img> (how long, and how
# responsive the page stayed), the browser's peak memory while the viewer opens
# the hybrid file, and the size of what a page sends (WebAssembly and
# JavaScript, as built and compressed by gzip -9).
#
#   bash bench/web.sh            (BENCH_REPEAT=N runs per figure, best taken; default 3)
#
# BENCH_REF_WEB="DIR ..." names builds of the page to compare the ten files
# with (a copy of build/web made before a change, say): the builds take turns,
# BENCH_TEN_ROUNDS rounds (default 3), best and median shown.
#
# A benchmark, not a test: it prints figures and passes no judgement. The
# elapsed times are only as good as the machine is quiet.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
repeat=${BENCH_REPEAT:-3}
width=${BENCH_WIDTH:-4000}
height=${BENCH_HEIGHT:-3000}

bash scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$(nproc)" --target mirvane dexolan zelinfo makesample >/dev/null
cmake -S . -B build/onethread -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF -DHELPER_THREADS=OFF >/dev/null
cmake --build build/onethread -j"$(nproc)" --target mirvane dexolan >/dev/null
bash scripts/web.sh --build >/dev/null
cmake -S tests/web/native -B build/web-native-onethread -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD="$root/build/onethread" >/dev/null
cmake --build build/web-native-onethread --target truecolour >/dev/null

work=build/bench-web
mkdir -p "$work"
cd "$work"
bin=$root/build/release
source "$root/bench/pictures.sh"
benchPictures "$bin" "$width" "$height"
benchHybrid "$bin"
echo "pictures:"
for f in big420.jpg hybrid.JPG big.gif; do
  printf '  %-12s %9d bytes  %s\n' "$f" "$(stat -c %s "$f")" "$("$bin/zelinfo" "$f" | cut -d' ' -f2-)"
done

# Native, one thread, best of $repeat (bench/besttime.py: elapsed, processor time, peak memory).
one=$root/build/onethread
args=()
for spec in "unpack-jpeg big420.jpg dexolan" "unpack-hybrid hybrid.JPG dexolan" "pack-gif big.gif mirvane"; do
  set -- $spec
  rm -rf "run/$1" && mkdir -p "run/$1"
  args+=("run/$1" "find . -mindepth 1 -delete && cp ../../$2 ." "MIRVANE_JOBS=1 DEXOLAN_JOBS=1 $one/$3 -a $2")
done
native=$(/usr/bin/python3 "$root/bench/besttime.py" "$repeat" "${args[@]}")
decodeNative=$("$root/build/web-native-onethread/truecolour" -t "$((repeat * 3))" hybrid.JPG)
decodeNativeFresh=$("$root/build/web-native-onethread/truecolour" -n "$((repeat * 3))" hybrid.JPG)

refs=()
for dir in ${BENCH_REF_WEB:-}; do refs+=("$(cd "$root" && realpath "$dir")"); done
browser=$(node "$root/bench/web-bench.mjs" "$root/build/web" "$PWD" "$repeat" "${refs[@]}")

/usr/bin/python3 - "$native" "$browser" "$root/build/web" "$root" "$decodeNative" "$decodeNativeFresh" <<'EOF2'
import gzip, json, os, sys
native_lines, browser, web, root = sys.argv[1].splitlines(), json.loads(sys.argv[2]), sys.argv[3], sys.argv[4]
decode_native, decode_native_fresh = float(sys.argv[5]), float(sys.argv[6])
labels = ["unpack 4:2:0 JPEG", "unpack hybrid", "pack GIF"]
native = {label: [float(x) for x in line.split()] for label, line in zip(labels, native_lines)}
print("one conversion, best of runs (s): native one thread elapsed / cpu, Chromium per module variant (ratio to native elapsed)")
for label in labels:
    elapsed, cpu, peak_kb = native[label]
    row = f"  {label:18} native {elapsed:6.3f} / {cpu:6.3f}  ({peak_kb / 1024:5.1f} MB)"
    for variant, times in browser["variants"].items():
        row += f"   {times['variant']:4} {times[label]:6.3f} ({times[label] / elapsed:4.2f}x)"
    print(row)
# The true-colour decodes: the browser's figure, the native one it is held to.
decodes = [
    ("decode hybrid", "decode hybrid", decode_native, "(one thread, RGBA in memory)"),
    ("  (new picture)", "decode hybrid", decode_native_fresh, "(each run into memory not touched before)"),
    ("  (picture again)", "decode hybrid into the last picture", decode_native, "(into the last picture, given back: into)"),
    ("  to an ImageBitmap", "decode hybrid to a bitmap", decode_native, None),
]
for label, job, against, how in decodes:
    row = f"  {label:18} native {against:6.3f} {how}" if how else f"  {label:18}       {'':6}" + " " * 30
    for variant, times in browser["variants"].items():
        row += f"   {times['variant']:4} {times[job]:6.3f} ({times[job] / against:4.2f}x)"
    print(row)
v = browser["viewerHybrid"]
print(f"viewer opening hybrid.JPG: browser processes {v['baselineMb']:.0f} MB before, peak {v['peakMb']:.0f} MB (+{v['growthMb']:.0f} MB)")
rounds = len(browser["tenHybrids"][0]["runs"])
print(f"ten hybrid files through <zel-img>, best / median of {rounds} runs (the builds taking turns); frames followed until steady")
for t in browser["tenHybrids"]:
    b, m, runs = t["best"], t["median"], t["runs"]
    pair = lambda name, f="{:.0f}": f"{f.format(b[name])} / {f.format(m[name])}"
    print(f"  {os.path.relpath(t['build'], root)}, {runs[0]['poolSize']} workers ({runs[0]['cores']} cores): "
          f"{sum(r['loads'] for r in runs)} load events, {sum(r['errors'] for r in runs)} errors, up to {b['busiest']} busy; "
          f"the last load event at {pair('seconds', '{:.2f}')} s, frames steady from {pair('steadySeconds', '{:.2f}')} s")
    print(f"    the page's thread: longest task {pair('longestTaskMs')} ms, {pair('longTasks')} long tasks blocking "
          f"{pair('blockingMs')} ms; a click waited at worst {pair('worstClickWaitMs')} ms ({pair('medianClickWaitMs', '{:.1f}')} ms "
          f"the median, {m['clicks']:.0f} clicks); a 10 ms timer at worst {pair('worstTimerLatenessMs')} ms late; "
          f"longest gap between frames {pair('longestFrameGapMs')} ms ({m['frames']:.0f} frames); browser peak {pair('peakMb')} MB")
print("sent to a page (bytes: as built / gzip -9):")
total = [0, 0]
for name in sorted(os.listdir(web)):
    if not name.endswith((".js", ".wasm", ".html", ".css", ".svg")):
        continue
    data = open(os.path.join(web, name), "rb").read()
    packed = len(gzip.compress(data, 9))
    print(f"  {name:18} {len(data):8d} {packed:8d}")
    if name.startswith("zelweb-simd") or not name.startswith("zelweb-"):
        total[0] += len(data); total[1] += packed
print(f"  {'page with SIMD':18} {total[0]:8d} {total[1]:8d}")
EOF2
