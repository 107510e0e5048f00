#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian machine: the compiler
# tool chain, GoogleTest, clang with libFuzzer, the independent oracles the tests
# hold our files against (libjpeg-turbo's cjpeg/djpeg, giflib's tools, Pillow), and
# groff and dpkg-dev for the manual pages and the Debian package.
set -euo pipefail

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

if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${need[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${need[@]}" >/dev/null
fi
