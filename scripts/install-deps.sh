#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian machine: the compiler
# tool chain, GoogleTest, clang with libFuzzer, the independent oracles the tests
# hold our files against (libjpeg-turbo's cjpeg/djpeg, giflib's tools, Pillow), and
# groff and dpkg-dev for the manual pages and the Debian package; for the
# browser build and its tests, emscripten, Chromium, Node.js with npm, and the
# test packages pinned by tests/web/package-lock.json (puppeteer-core, which
# drives Debian's Chromium and downloads no browser of its own).
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v clang++ >/dev/null || need+=(clang)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need+=(libclang-rt-14-dev)
command -v djpeg >/dev/null && command -v cjpeg >/dev/null || need+=(libjpeg-turbo-progs)
command -v giftext >/dev/null || need+=(giflib-tools)
/usr/bin/python3 -c 'import PIL' 2>/dev/null || need+=(python3-pil)
# The manual-page check and the Debian package (cpack's DEB generator finds the
# dependencies with dpkg-shlibdeps).
command -v groff >/dev/null || need+=(groff-base)
command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
# The browser build and its tests. Node.js comes with its own npm; Debian's npm
# package is not installed over it.
command -v emcmake >/dev/null || need+=(emscripten)
[ -x /usr/bin/chromium ] || need+=(chromium)
command -v node >/dev/null || need+=(nodejs)
# The Qt image-format plugin and its test (Qt 5's development files; Pillow is
# above).
ls /usr/lib/*/cmake/Qt5Gui/Qt5GuiConfig.cmake >/dev/null 2>&1 || need+=(qtbase5-dev)
# The desktop's hosts (hosts/gdkpixbuf/) and their tests: gdk-pixbuf's development
# files and its thumbnailer, GObject introspection for Python, shared-mime-info,
# xdg-utils with the MIME lookup it uses, Xvfb, Eye of GNOME, ImageMagick's import
# and xwininfo for the screenshot, a font for the thumbnail sheet.
for package in pkg-config libgdk-pixbuf-2.0-dev libgdk-pixbuf2.0-bin gir1.2-gdkpixbuf-2.0 python3-gi shared-mime-info xdg-utils libfile-mimeinfo-perl xvfb eog imagemagick x11-utils fonts-dejavu-core; do
  dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q ' installed$' || need+=("$package")
done

if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${need[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${need[@]}" >/dev/null
fi

# npm comes with the machine's Node.js (Debian's npm package is not put over it).
command -v npm >/dev/null || { echo "missing npm: install Node.js with its npm" >&2; exit 1; }
# The browser tests' packages, exactly as the lockfile pins them (again only
# when the lockfile changed); no browser download: the tests drive
# /usr/bin/chromium.
if ! cmp -s tests/web/package-lock.json tests/web/node_modules/.installed-lock.json; then
  (cd tests/web && PUPPETEER_SKIP_DOWNLOAD=1 PUPPETEER_SKIP_CHROMIUM_DOWNLOAD=1 \
    npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
  cp tests/web/package-lock.json tests/web/node_modules/.installed-lock.json
fi
