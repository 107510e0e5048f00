# The benchmarks' pictures, made in the current folder unless already there
# (sourced by bench/run.sh, bench/web.sh and bench/web-count.sh).
#
#   benchPictures BIN WIDTH HEIGHT   BIN holds makesample (and mirvane for benchHybrid)
#
# big.gif: a photo-like 256-colour GIF with a fine texture everywhere (every
# block busy); smooth.gif: one with smooth areas of a few colours per block
# (flat blocks); big.ppm: the photo in full colour; big420.jpg: cjpeg's
# quality-75 4:2:0 JPEG of it.
benchPictures() {
  local bin=$1 width=$2 height=$3
  [ -f big.gif ] || "$bin/makesample" photo "$width" "$height" big.gif
  [ -f smooth.gif ] || "$bin/makesample" smooth "$width" "$height" smooth.gif
  [ -f big.ppm ] || "$bin/makesample" ppm "$width" "$height" big.ppm
  [ -f big420.jpg ] || cjpeg -quality 75 -sample 2x2 big.ppm > big420.jpg
}

# hybrid.JPG: mirvane's hybrid file of smooth.gif (benchPictures first).
benchHybrid() {
  local bin=$1
  [ -f hybrid.JPG ] && return 0
  rm -rf pack && mkdir pack && cp smooth.gif pack/
  (cd pack && MIRVANE_JOBS=1 "$bin/mirvane" -a smooth.gif >/dev/null 2>&1)
  mv pack/smooth.JPG hybrid.JPG && rm -rf pack
}
