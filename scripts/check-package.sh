#!/usr/bin/env bash
# Builds the Debian packages of a build directory with CPack and checks them as a
# user would meet them. The programs' package (mirvane): its files (the three
# programs in /usr/bin, their manual pages compressed in /usr/share/man/man1,
# nothing else), its fields (name, version, a description, dependencies on the C
# and C++ runtime only), and then, unpacked with dpkg-deb -x into a scratch
# directory, the packaged programs at work on a sample picture: packed, described
# and unpacked again. The library's packages (libzel1, libzel-dev): their files
# and fields, the shlibs entry and the ldconfig call, the library's SONAME and
# exports, and, unpacked, a C program built through the packaged zel.pc and a
# CMake project through the packaged CMake package, both decoding the packed
# sample. The GdkPixbuf loader's package (gdk-pixbuf-loader-zel): its files,
# fields and the triggers it relies on, and, installed for real with apt where
# that is safe, each desktop proof against the system's own configuration.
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
debs=$(cd "$build" && ls *.deb | tr '\n' ' ')
[ "$debs" = "gdk-pixbuf-loader-zel_1.5_amd64.deb libzel-dev_1.5_amd64.deb libzel1_1.5_amd64.deb mirvane_1.5_amd64.deb python3-zel-pillow_1.5_all.deb qt5-image-formats-plugin-zel_1.5_amd64.deb " ] ||
  fail "packages are $debs"
deb=$build/mirvane_1.5_amd64.deb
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

# ---- The library's packages ----
library=$build/libzel1_1.5_amd64.deb
development=$build/libzel-dev_1.5_amd64.deb
echo "-- $(basename "$library") $(basename "$development")"
files=$(dpkg-deb -c "$library" | awk '$1 !~ /^d/ {print $6}' | sort)
[ "$files" = "./usr/lib/libzel.so.1
./usr/lib/libzel.so.1.0.0" ] || fail "libzel1's files are"$'\n'"$files"
files=$(dpkg-deb -c "$development" | awk '$1 !~ /^d/ {print $6}' | sort)
expected="./usr/include/zel.h
./usr/lib/cmake/zel/zelConfig.cmake
./usr/lib/cmake/zel/zelConfigVersion.cmake
./usr/lib/cmake/zel/zelTargets-release.cmake
./usr/lib/cmake/zel/zelTargets.cmake
./usr/lib/libzel.so
./usr/lib/pkgconfig/zel.pc
./usr/share/man/man3/zel.3.gz"
[ "$files" = "$expected" ] || fail "libzel-dev's files are"$'\n'"$files"
[ "$(dpkg-deb -f "$library" Section)" = libs ] || fail "libzel1's section $(dpkg-deb -f "$library" Section)"
[ "$(dpkg-deb -f "$development" Section)" = libdevel ] || fail "libzel-dev's section"
[ "$(dpkg-deb -f "$development" Depends)" = "libzel1 (= 1.5)" ] || fail "libzel-dev depends on $(dpkg-deb -f "$development" Depends)"
for package in "$library" "$development"; do
  [ "$(dpkg-deb -f "$package" Description | wc -l)" -ge 3 ] || fail "$(basename "$package"): description too short"
done
depends=$(dpkg-deb -f "$library" Depends)
echo "$depends" | grep -q 'libstdc++6' || fail "libstdc++6 missing from libzel1's: $depends"
for dependency in $(echo "$depends" | tr ',' '\n' | sed 's/(.*)//; s/ //g'); do
  case "$dependency" in
    libc6 | libgcc-s1 | libstdc++6) ;;
    *) fail "libzel1 depends beyond the C++ runtime: $dependency" ;;
  esac
done
control=$scratch/control
dpkg-deb -e "$library" "$control"
[ "$(cat "$control/shlibs" 2>/dev/null)" = "libzel 1 libzel1 (= 1.5)" ] || fail "libzel1's shlibs: $(cat "$control/shlibs" 2>/dev/null)"
grep -q ldconfig "$control/postinst" 2>/dev/null || fail "libzel1 does not run ldconfig when installed"

libroot=$scratch/libroot
dpkg-deb -x "$library" "$libroot"
dpkg-deb -x "$development" "$libroot"
lib=$libroot/usr/lib/libzel.so.1
objdump -p "$lib" | grep -q 'SONAME *libzel.so.1$' || fail "the library's SONAME is not libzel.so.1"
exports=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^zel_' | grep -v '^ZEL_1$' || true)
[ -z "$exports" ] || fail "the library exports more than zel_: $exports"
warnings=$(zcat "$libroot/usr/share/man/man3/zel.3.gz" | groff -man -ww -z 2>&1) || fail "groff failed on zel.3"
[ -z "$warnings" ] || fail "groff warns on zel.3: $warnings"
grep -qx 'prefix=/usr' "$libroot/usr/lib/pkgconfig/zel.pc" || fail "zel.pc does not say prefix=/usr"

# Built against the unpacked packages: through zel.pc (its paths under the
# unpacked tree) and through the CMake package, each decoding the packed sample.
consumer=$PWD/tests/consumer
pcflags=$(PKG_CONFIG_SYSROOT_DIR=$libroot PKG_CONFIG_LIBDIR=$libroot/usr/lib/pkgconfig pkg-config --cflags --libs zel)
cc -std=c99 -Wall -Wextra -Werror "$consumer/consumer.c" -o "$scratch/consumer" $pcflags \
  || fail "the consumer does not build through the packaged zel.pc"
line=$(LD_LIBRARY_PATH=$libroot/usr/lib "$scratch/consumer" "$work/sample.JPG" "$scratch/sample.ppm") \
  || fail "the consumer built through zel.pc failed"
case "$line" in
  "hybrid 320x200, "*"(libzel 1.5)") ;;
  *) fail "the consumer built through zel.pc says: $line" ;;
esac
if cmake -S "$consumer" -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$libroot/usr" >"$scratch/cmake.log" 2>&1 &&
   cmake --build "$scratch/cmake" >>"$scratch/cmake.log" 2>&1; then
  line=$("$scratch/cmake/consumer" "$work/sample.JPG" "$scratch/cmake.ppm") || fail "the CMake consumer failed"
  cmp -s "$scratch/sample.ppm" "$scratch/cmake.ppm" || fail "the two consumers' pictures differ"
else
  cat "$scratch/cmake.log" >&2
  fail "the consumer does not build through the packaged CMake package"
fi

# ---- The Qt and Pillow plugins' packages ----
# Their files (the Qt plugin where this machine's Qt looks for image formats,
# the Python module where Debian's python3 looks), their fields and scripts,
# apt's answer that they would install here beside libzel1 (a simulation:
# nothing is installed), and then, unpacked with libzel1, the plugins' own
# tests run against the unpacked files: the Qt reader test with QT_PLUGIN_PATH
# at the unpacked plugins, the Pillow tests with PYTHONPATH at the unpacked
# module, both with the unpacked libzel.
qtplugin=$build/qt5-image-formats-plugin-zel_1.5_amd64.deb
pillow=$build/python3-zel-pillow_1.5_all.deb
echo "-- $(basename "$qtplugin") $(basename "$pillow")"
qt_plugins=$(qmake -query QT_INSTALL_PLUGINS 2>/dev/null || /usr/lib/qt5/bin/qmake -query QT_INSTALL_PLUGINS)
files=$(dpkg-deb -c "$qtplugin" | awk '$1 !~ /^d/ {print $6}' | sort)
[ "$files" = ".$qt_plugins/imageformats/kimg_zel.so" ] || fail "the Qt plugin's files are"$'\n'"$files"
files=$(dpkg-deb -c "$pillow" | awk '$1 !~ /^d/ {print $6}' | sort)
[ "$files" = "./usr/lib/python3/dist-packages/zel_pillow.py" ] || fail "the Pillow plugin's files are"$'\n'"$files"
[ "$(dpkg-deb -f "$qtplugin" Section)" = libs ] || fail "the Qt plugin's section $(dpkg-deb -f "$qtplugin" Section)"
[ "$(dpkg-deb -f "$pillow" Section)" = python ] || fail "the Pillow plugin's section $(dpkg-deb -f "$pillow" Section)"
[ "$(dpkg-deb -f "$pillow" Architecture)" = all ] || fail "the Pillow plugin is not Architecture: all"
depends=$(dpkg-deb -f "$qtplugin" Depends)
for dependency in "libzel1 (= 1.5)" libqt5gui5 libqt5core5a; do
  case "$depends" in *"$dependency"*) ;; *) fail "the Qt plugin does not depend on $dependency: $depends" ;; esac
done
[ "$(dpkg-deb -f "$pillow" Depends)" = "python3:any, python3-pil, libzel1 (>= 1.5)" ] ||
  fail "the Pillow plugin depends on $(dpkg-deb -f "$pillow" Depends)"
for package in "$qtplugin" "$pillow"; do
  [ "$(dpkg-deb -f "$package" Description | wc -l)" -ge 3 ] || fail "$(basename "$package"): description too short"
done
pillow_control=$scratch/pillow-control
dpkg-deb -e "$pillow" "$pillow_control"
grep -q 'py3compile -p python3-zel-pillow' "$pillow_control/postinst" 2>/dev/null || fail "the Pillow plugin is not byte-compiled when installed"
grep -q 'py3clean -p python3-zel-pillow' "$pillow_control/prerm" 2>/dev/null || fail "the Pillow plugin's byte code is not removed with it"
if ! apt-get install --simulate "$library" "$qtplugin" "$pillow" >"$scratch/apt.log" 2>&1; then
  cat "$scratch/apt.log" >&2
  fail "apt would not install the plugins' packages with libzel1"
fi

hostroot=$scratch/hostroot
for package in "$library" "$qtplugin" "$pillow"; do dpkg-deb -x "$package" "$hostroot"; done
if ! QT_PLUGIN_PATH=$hostroot$qt_plugins LD_LIBRARY_PATH=$hostroot/usr/lib \
     "$build/tests/qt/qt_reader_test" >"$scratch/qt.log" 2>&1; then
  cat "$scratch/qt.log" >&2
  fail "the Qt reader test fails against the unpacked plugin"
fi
qt_tests=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\.$/\1/p' "$scratch/qt.log")
[ "${qt_tests:-0}" -gt 0 ] || fail "no Qt reader test ran against the unpacked plugin"
module=$(PYTHONPATH=$hostroot/usr/lib/python3/dist-packages LD_LIBRARY_PATH=$hostroot/usr/lib PYTHONDONTWRITEBYTECODE=1 \
  /usr/bin/python3 -c 'import zel_pillow; print(zel_pillow.__file__)') || fail "the unpacked zel_pillow does not import"
[ "$module" = "$hostroot/usr/lib/python3/dist-packages/zel_pillow.py" ] || fail "zel_pillow comes from $module"
if ! (cd tests/pillow && PYTHONPATH=$hostroot/usr/lib/python3/dist-packages LD_LIBRARY_PATH=$hostroot/usr/lib \
      PYTHONDONTWRITEBYTECODE=1 ZEL_BUILD=$build /usr/bin/python3 -m unittest test_zel_pillow >"$scratch/pillow.log" 2>&1); then
  cat "$scratch/pillow.log" >&2
  fail "the Pillow tests fail against the unpacked module"
fi
pillow_tests=$(sed -n 's/^Ran \([0-9]*\) tests\? in .*/\1/p' "$scratch/pillow.log")
[ "${pillow_tests:-0}" -gt 0 ] || fail "no Pillow test ran against the unpacked module"

# ---- The GdkPixbuf loader's package ----
# Its files and fields; no maintainer scripts of its own, since the folders it
# fills are watched by the triggers of libgdk-pixbuf-2.0-0 (the loaders cache)
# and shared-mime-info (the MIME database). Then, as root on a machine that has
# none of these packages yet, installed for real with apt together with
# libzel1: the triggers must have run, and each proof of
# tests/hosts/gdkpixbuf_test.py runs against the system's own configuration
# (ZEL_HOST_MODE=system; eog's screenshot and the thumbnail sheet are left in
# build/.../host-test/package/); removed again at the end, and the caches must
# forget the loader and the type.
loader_deb=$build/gdk-pixbuf-loader-zel_1.5_amd64.deb
echo "-- $(basename "$loader_deb")"
moduledir=$(pkg-config --variable=gdk_pixbuf_moduledir gdk-pixbuf-2.0)
files=$(dpkg-deb -c "$loader_deb" | awk '$1 !~ /^d/ {print $6}' | sort)
[ "$files" = ".$moduledir/io-zel.so
./usr/share/mime/packages/zel.xml
./usr/share/thumbnailers/zel.thumbnailer" ] || fail "gdk-pixbuf-loader-zel's files are"$'\n'"$files"
depends=$(dpkg-deb -f "$loader_deb" Depends)
for dependency in "libzel1 (= 1.5)" libgdk-pixbuf-2.0-0 libglib2.0-0; do
  case "$depends" in *"$dependency"*) ;; *) fail "gdk-pixbuf-loader-zel does not depend on $dependency: $depends" ;; esac
done
[ "$(dpkg-deb -f "$loader_deb" Recommends)" = shared-mime-info ] || fail "gdk-pixbuf-loader-zel recommends $(dpkg-deb -f "$loader_deb" Recommends)"
[ "$(dpkg-deb -f "$loader_deb" Section)" = graphics ] || fail "gdk-pixbuf-loader-zel's section"
[ "$(dpkg-deb -f "$loader_deb" Description | wc -l)" -ge 3 ] || fail "gdk-pixbuf-loader-zel: description too short"
loader_control=$scratch/loader-control
dpkg-deb -e "$loader_deb" "$loader_control"
scripts=$(cd "$loader_control" && ls | grep -v -x -e control -e md5sums || true)
[ -z "$scripts" ] || fail "gdk-pixbuf-loader-zel has control files beyond control and md5sums: $scripts"
grep -q -x "interest-noawait $moduledir" /var/lib/dpkg/info/libgdk-pixbuf-2.0-0:*.triggers ||
  fail "libgdk-pixbuf-2.0-0 does not watch $moduledir"
grep -q -x "interest-noawait /usr/share/mime/packages" /var/lib/dpkg/info/shared-mime-info.triggers ||
  fail "shared-mime-info does not watch /usr/share/mime/packages"
loader_root=$scratch/loader-root
dpkg-deb -x "$loader_deb" "$loader_root"
exports=$(nm -D --defined-only "$loader_root$moduledir/io-zel.so" | awk '{print $3}' | sort | tr '\n' ' ')
[ "$exports" = "fill_info fill_vtable " ] || fail "io-zel.so exports $exports"

ours_installed=$(dpkg-query -W -f='${Package} ${Status}\n' libzel1 gdk-pixbuf-loader-zel 2>/dev/null |
  grep ' installed$' || true)
cache=$(pkg-config --variable=gdk_pixbuf_cache_file gdk-pixbuf-2.0)
if [ "$(id -u)" -ne 0 ] || [ -n "$ours_installed" ]; then
  echo "package: gdk-pixbuf-loader-zel not installed for real (needs root and a machine without libzel1 and the loader)"
else
  removeLoader() {
    apt-get purge -y -qq -o DPkg::Lock::Timeout=300 gdk-pixbuf-loader-zel libzel1 >"$scratch/purge.log" 2>&1
  }
  trap 'removeLoader || true; rm -rf "$scratch"' EXIT
  if apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=300 \
       "$build/libzel1_1.5_amd64.deb" "$loader_deb" >"$scratch/apt.log" 2>&1; then
    grep -q "\"$moduledir/io-zel.so\"" "$cache" || fail "the loaders cache $cache does not list io-zel.so after installing"
    [ -f /usr/share/mime/image/x-zel.xml ] || fail "the MIME database has no image/x-zel after installing"
    if ! ZEL_HOST_MODE=system ZEL_BUILD="$build" ZEL_SOURCE="$PWD" ZEL_ARTIFACTS="$build/host-test/package" \
         /usr/bin/python3 -W ignore tests/hosts/gdkpixbuf_test.py >"$scratch/hosts.log" 2>&1; then
      cat "$scratch/hosts.log" >&2
      fail "the GdkPixbuf proofs failed on the installed packages"
    fi
    loader_proofs=$(tail -n 3 "$scratch/hosts.log" | tr '\n' ' ')
    if removeLoader; then
      trap 'rm -rf "$scratch"' EXIT
      ! grep -q io-zel "$cache" || fail "the loaders cache still lists io-zel.so after removing the package"
      [ ! -e /usr/share/mime/image/x-zel.xml ] || fail "the MIME database still has image/x-zel after removing the package"
    else
      cat "$scratch/purge.log" >&2
      fail "gdk-pixbuf-loader-zel and libzel1 could not be removed"
    fi
  else
    cat "$scratch/apt.log" >&2
    fail "apt could not install libzel1 and gdk-pixbuf-loader-zel"
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "package: $failures check(s) failed" >&2
  exit 1
fi
echo "package: $info"
echo "package: $back"
echo "package: consumers of libzel say: $line"
echo "package: the unpacked plugins pass their tests: Qt ${qt_tests:-0} passed, Pillow ${pillow_tests:-0} passed"
[ -z "${loader_proofs:-}" ] || echo "package: GdkPixbuf proofs on the installed packages: $loader_proofs"
echo "package: all checks passed"
