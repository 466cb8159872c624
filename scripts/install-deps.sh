#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine, and nothing
# that is already there. Safe to run again: it returns at once when all is in place.
set -euo pipefail

need=()
have() { command -v "$1" >/dev/null 2>&1; }
pkg_ok() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

# clang and lld: the Windows builds (cmake/mingw-clang.cmake, on the headers
# and libraries of the g++-mingw-w64 packages), and a consumer built the MSVC
# way (clang for a *-windows-msvc target, lld-link) against the MSVC import
# libraries; llvm: llvm-dlltool for those import libraries, llvm-readobj to
# check them, llvm-ar for the bitcode objects of the shipped binaries and
# llvm-objcopy to drop the runtime libraries' DWARF from them.
# libclang-rt-14-dev: libFuzzer and the sanitizer runtimes for clang (the
# fuzz targets); valgrind: the unit tests under memcheck; pkgconf: the
# consumer test of the distribution's pkg-config files.
# wine64-tools: widl, which makes modsim's client stub of Wine's
# plug-and-play service (its arrival and removal announcements).
# python3-*: the Python package's wheels (built offline with build, wheel and
# setuptools), its tests (pytest, and mypy for its type hints) and the
# installs of the wheels (pip), all for Debian's own /usr/bin/python3.
# xvfb: the X server without a screen that tavro-view's tests run their
# window on; fonts-wine: Wine's own fonts (Tahoma, and Marlett for a
# window's caption buttons), so that the window looks as on Windows;
# imagemagick: its screenshots turned into PNG for the docs.
# clang-format: the check that the sources keep the house layout.
for p in cmake make g++ googletest g++-mingw-w64-i686 g++-mingw-w64-x86-64 \
         libz-mingw-w64-dev wine wine32 wine64 wine64-tools zlib1g-dev llvm clang lld \
         libclang-rt-14-dev valgrind pkgconf clang-format \
         python3 python3-build python3-wheel python3-setuptools python3-pytest python3-pip python3-mypy \
         xvfb fonts-wine imagemagick; do
  pkg_ok "$p" || need+=("$p")
done


if [ ${#need[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "installing: ${need[*]}" >&2
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
