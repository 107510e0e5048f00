#!/usr/bin/env bash
# Builds the Debian package of a build directory with CPack and checks it as a
# user would meet it: its files (the three programs in /usr/bin, their manual
# pages compressed in /usr/share/man/man1, nothing else), its fields (name,
# version, a description, dependencies on the C and C++ runtime only), and then,
# unpacked with dpkg-deb -x into a scratch directory, the packaged programs at
# work on a sample picture: packed, described and unpacked again.
#
# Usage: bash scripts/check-package.sh [BUILD_DIR]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/release}" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "package: $*" >&2; failures=$((failures + 1)); }

rm -f "$build"/*.deb
if ! (cd "$build" && cpack -G DEB >"$scratch/cpack.log" 2>&1); then
  cat "$scratch/cpack.log" >&2
  echo "package: cpack failed" >&2
  exit 1
fi
deb=$(ls "$build"/*.deb)
echo "-- $(basename "$deb")"

# Files: exactly these, the pages gzip-compressed.
expected="./usr/bin/dexolan
./usr/bin/mirvane
./usr/bin/zelinfo
./usr/share/man/man1/dexolan.1.gz
./usr/share/man/man1/mirvane.1.gz
./usr/share/man/man1/zelinfo.1.gz"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
[ "$files" = "$expected" ] || fail "files are"$'\n'"$files"

# Fields.
[ "$(dpkg-deb -f "$deb" Package)" = mirvane ] || fail "package name $(dpkg-deb -f "$deb" Package)"
[ -n "$(dpkg-deb -f "$deb" Version)" ] || fail "no version"
[ "$(dpkg-deb -f "$deb" Description | wc -l)" -ge 3 ] || fail "description too short"
depends=$(dpkg-deb -f "$deb" Depends)
# The programs carry the C++ runtime linked in: the C library is what they need.
[ -n "$depends" ] || fail "no dependencies at all (the C library is one)"
echo "$depends" | grep -q 'libc6' || fail "libc6 missing from: $depends"
for dependency in $(echo "$depends" | tr ',' '\n' | sed 's/(.*)//; s/ //g'); do
  case "$dependency" in
    libc6 | libgcc-s1 | libstdc++6) ;;
    *) fail "dependency beyond the C++ runtime: $dependency" ;;
  esac
done

# Unpacked: the pages render without a warning, the programs run.
root=$scratch/root
dpkg-deb -x "$deb" "$root"
for page in "$root"/usr/share/man/man1/*.1.gz; do
  gzip -t "$page" || fail "$page is not gzip data"
  warnings=$(zcat "$page" | groff -man -ww -z 2>&1) || fail "groff failed on $page"
  [ -z "$warnings" ] || fail "groff warns on $(basename "$page"): $warnings"
done
bin=$root/usr/bin
work=$scratch/work
mkdir -p "$work"
"$build/makesample" mixed 320 200 "$work/sample.gif"
(cd "$work" && "$bin/mirvane" -a sample.gif 2>/dev/null)
[ "$(head -c 4 "$work/sample.JPG")" = zel1 ] || fail "packaged mirvane did not write a hybrid file"
info=$("$bin/zelinfo" "$work/sample.JPG") || fail "packaged zelinfo failed"
case "$info" in
  *": hybrid 320x200, "*) ;;
  *) fail "packaged zelinfo says: $info" ;;
esac
(cd "$work" && "$bin/dexolan" -a sample.JPG 2>/dev/null)
back=$("$bin/zelinfo" "$work/sample.GIF") || fail "no GIF from packaged dexolan"
case "$back" in
  *": GIF87a 320x200, "*) ;;
  *) fail "packaged dexolan wrote: $back" ;;
esac
"$bin/zelinfo" --help | grep -q '^Usage: zelinfo' || fail "packaged zelinfo --help"

if [ "$failures" -ne 0 ]; then
  echo "package: $failures check(s) failed" >&2
  exit 1
fi
echo "package: $info"
echo "package: $back"
echo "package: all checks passed"
