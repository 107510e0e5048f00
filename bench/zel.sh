#!/usr/bin/env bash
# libzel's figures (a benchmark, not a test: it prints figures and passes no judgement):
#
#   - zel_decode of a 4000 x 3000 hybrid file in true colour against libjpeg-turbo's
#     "djpeg -ppm" of a JPEG of the same picture (mirvane -j's, the same tables and
#     sampling as the hybrid file's JPEG stream), side by side, best of BENCH_REPEAT
#     runs (default 7) of each, one run of each per round (bench/besttime.py). Both
#     are whole processes reading the file and writing the PPM (to /dev/null):
#     zel_bench decode holds the picture in the caller's buffer, as zel_decode
#     fills it; zel_bench rows writes band after band through zel_decode_rows, as
#     djpeg writes its rows. Two pictures: makesample's smooth photo (flat blocks
#     in its smooth areas) and its mixed one (half photo, half flat artwork).
#   - the same in the process: zel_decode with its buffer already touched against
#     TurboJPEG's decoding into a buffer of the same JPEG (tjbench, its mean over
#     BENCH_TIME seconds, default 3, against zel_decode's mean over 4 x BENCH_REPEAT
#     calls), and zel_probe in microseconds;
#   - the lock: eight threads each making the same zel_decode calls of a
#     640 x 480 hybrid file at once, against one thread, and against eight
#     processes making them in parallel (what the calls would cost without the
#     lock);
#   - the true-colour picture's PSNR against the source GIF next to dexolan's GIF's,
#     over the generated GIF set (tests/fixtures/make_gifs.py), each GIF padded so
#     that mirvane keeps its hybrid or JPEG file; and in the hybrid files the share
#     of flat-block pixels each gives back exactly.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
repeat=${BENCH_REPEAT:-7}
width=${BENCH_WIDTH:-4000}
height=${BENCH_HEIGHT:-3000}
benchtime=${BENCH_TIME:-3}
for tool in djpeg cjpeg tjbench /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "bench needs $tool (libjpeg-turbo-progs, python3)" >&2; exit 1; }
done

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$(nproc)" --target zel_bench mirvane makesample >/dev/null
bin=$root/build/release
work=$root/build/bench/zel
mkdir -p "$work"
cd "$work"

# pack NAME KIND W H: NAME.gif made by makesample, NAME.JPG mirvane's hybrid file of
# it, NAME-j.jpg mirvane -j's plain JPEG of the same picture.
pack() {
  local name=$1 kind=$2 w=$3 h=$4
  [ -f "$name.gif" ] || "$bin/makesample" "$kind" "$w" "$h" "$name.gif"
  if [ ! -f "$name.JPG" ] || [ ! -f "$name-j.jpg" ]; then
    rm -rf pack && mkdir pack && cp "$name.gif" pack/
    (cd pack && MIRVANE_JOBS=1 "$bin/mirvane" -a "$name.gif" >/dev/null 2>&1 && mv "$name.JPG" "../$name.JPG" &&
       MIRVANE_JOBS=1 "$bin/mirvane" -a -j "$name.gif" >/dev/null 2>&1 && mv "$name.JPG" "../$name-j.jpg")
    rm -rf pack
  fi
  [ "$(head -c 4 "$name.JPG")" = zel1 ] || { echo "$name.JPG is not a hybrid file" >&2; exit 1; }
}

ratio() { awk "BEGIN{printf \"%.2f\", $1 / $2}"; }

for picture in smooth mixed; do
  pack "$picture" "$picture" "$width" "$height"
  echo "== $picture ${width} x ${height}: $("$bin/zelinfo" "$picture.JPG" | sed 's/^[^:]*: //')"
  figures=$(/usr/bin/python3 "$root/bench/besttime.py" "$repeat" \
    . true "djpeg -ppm -outfile /dev/null $picture-j.jpg" \
    . true "$bin/zel_bench decode $picture.JPG /dev/null" \
    . true "$bin/zel_bench rows $picture.JPG /dev/null")
  read -r djpeg djpegcpu djpegpeak decode decodecpu decodepeak rows rowscpu rowspeak <<< "$(echo $figures)"
  printf '  %-44s %7.1f ms elapsed %7.1f ms cpu %7.1f MB\n' "djpeg -ppm $picture-j.jpg" \
    "$(awk "BEGIN{print $djpeg*1000}")" "$(awk "BEGIN{print $djpegcpu*1000}")" "$(awk "BEGIN{print $djpegpeak/1024}")"
  printf '  %-44s %7.1f ms elapsed %7.1f ms cpu %7.1f MB\n' "zel_decode $picture.JPG (whole picture held)" \
    "$(awk "BEGIN{print $decode*1000}")" "$(awk "BEGIN{print $decodecpu*1000}")" "$(awk "BEGIN{print $decodepeak/1024}")"
  printf '  %-44s %7.1f ms elapsed %7.1f ms cpu %7.1f MB\n' "zel_decode_rows $picture.JPG (band by band)" \
    "$(awk "BEGIN{print $rows*1000}")" "$(awk "BEGIN{print $rowscpu*1000}")" "$(awk "BEGIN{print $rowspeak/1024}")"
  echo "  ratio zel_decode / djpeg: $(ratio "$decode" "$djpeg") elapsed, $(ratio "$decodecpu" "$djpegcpu") cpu"
  echo "  ratio zel_decode_rows / djpeg: $(ratio "$rows" "$djpeg") elapsed, $(ratio "$rowscpu" "$djpegcpu") cpu"
  read -r best mean probe <<< "$("$bin/zel_bench" calls "$picture.JPG" $((repeat * 4)))"
  read -r jpegbest jpegmean jpegprobe <<< "$("$bin/zel_bench" calls "$picture-j.jpg" $((repeat * 4)))"
  perf=$(tjbench "$picture-j.jpg" -rgb -nowrite -benchtime "$benchtime" -warmup 0.5 -quiet 2>/dev/null |
         awk 'NF >= 8 && $1 == "RGB" { print $NF }' | tail -1)
  turbo=$(awk "BEGIN{printf \"%.2f\", $width * $height / 1e6 / $perf * 1000}")
  echo "  in the process: TurboJPEG $turbo ms ($picture-j.jpg, mean); zel_decode $mean ms mean, $best ms best" \
       "(of the plain JPEG: $jpegmean ms mean)"
  echo "  ratio zel_decode / TurboJPEG in the process: $(ratio "$mean" "$turbo")"
  echo "  zel_probe: $probe us (of the plain JPEG: $jpegprobe us)"
done

echo "== the lock: zel_decode of a 640 x 480 hybrid file, 200 calls a thread"
pack small mixed 640 480
one=$("$bin/zel_bench" threads small.JPG 1 200)
eight=$("$bin/zel_bench" threads small.JPG 8 200)
start=$(date +%s.%N)
for i in 1 2 3 4 5 6 7 8; do "$bin/zel_bench" threads small.JPG 1 200 >/dev/null & done
wait
apart=$(awk "BEGIN{print $(date +%s.%N) - $start}")
echo "  one thread: $one s; eight threads at once: $eight s ($(ratio "$eight" "$one") x one thread's time for 8 x its calls)"
echo "  eight processes at once (no lock between them): $apart s; the lock's cost to eight threads: $(ratio "$eight" "$apart") x"

echo "== true colour against dexolan's GIF: PSNR against the source; flat-block pixels given back exactly"
rm -rf set && mkdir set
/usr/bin/python3 "$root/tests/fixtures/make_gifs.py" set >/dev/null
"$bin/zel_bench" psnr set/*.gif | tee psnr.txt
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for kind in hybrid JPEG; do
  n=$(awk -v k=$kind 'NR > 1 && $2 == k' psnr.txt | wc -l)
  tc=$(awk -v k=$kind 'NR > 1 && $2 == k && $3 != "inf" { print $3 }' psnr.txt | median)
  dx=$(awk -v k=$kind 'NR > 1 && $2 == k && $5 != "inf" { print $5 }' psnr.txt | median)
  echo "  $kind files: $n; median PSNR where not exact: true colour $tc dB, dexolan $dx dB"
done
