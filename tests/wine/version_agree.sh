#!/usr/bin/env bash
# One version wherever a user meets it, in an install or the release folder:
#   version_agree.sh ARCH PREFIX WORK VERSION_CHECK_EXE
# the version macros of PREFIX/include (as a program built against them
# prints them), each DLL's and each program's version resource
# (VERSION_CHECK_EXE, which also checks the macros it was built with),
# tavro-cli --version (its own and the
# loaded DLL's file version), the CMake package's version and the pkg-config
# files'. The Wine prefix is the caller's (WINEPREFIX).
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
arch=${1:?arch} prefix=$(cd "${2:?prefix}" && pwd) work=${3:?work} check=${4:?version_check.exe}
check=$(cd "$(dirname "$check")" && pwd)/$(basename "$check")
case "$arch" in
  x86) cc=i686-w64-mingw32-gcc toolchain=$src/cmake/mingw-i686.cmake ;;
  x64) cc=x86_64-w64-mingw32-gcc toolchain=$src/cmake/mingw-x86_64.cmake ;;
  *) echo "unknown architecture $arch" >&2; exit 2 ;;
esac
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
fail() { echo "version_agree ($arch): $*"; exit 1; }

# The macros, as an application sees them.
cat >"$work/macros.c" <<'EOT'
#include <stdio.h>
#include <string.h>

#include "tavro_dll.h"

int main(void) {
  char text[32];
  snprintf(text, sizeof text, "%d.%d.%d", TAVRO_VERSION_MAJOR, TAVRO_VERSION_MINOR, TAVRO_VERSION_PATCH);
  if (strcmp(text, TAVRO_VERSION_STRING) != 0) return 1;
  if (TAVRO_VERSION_NUMBER != TAVRO_VERSION_MAJOR * 10000 + TAVRO_VERSION_MINOR * 100 + TAVRO_VERSION_PATCH) return 2;
  printf("%s\n", TAVRO_VERSION_STRING);
  return 0;
}
EOT
"$cc" -Wall -Wextra -Werror -I "$prefix/include" "$work/macros.c" -o "$work/macros.exe"
version=$(wine "$work/macros.exe" | tr -d '\r') || fail "the macros disagree among themselves"
[ -n "$version" ] || fail "no version from the macros"

# Each DLL's version resource.
for def in "$prefix/$arch"/*.def; do
  edition=$(basename "$def" .def)
  (cd "$prefix/$arch" && wine "$check" "$edition.dll" "$version") || fail "$edition.dll's version resource is not $version"
done

# Each program's version resource.
for exe in "$prefix/$arch"/*.exe; do
  (cd "$prefix/$arch" && wine "$check" "$(basename "$exe")" "$version") ||
    fail "$(basename "$exe")'s version resource is not $version"
done

# tavro-cli: its own version, and the file version of the DLL beside it.
out=$(cd "$prefix/$arch" && wine tavro-cli.exe --version | tr -d '\r')
tool=$(sed -n 's/^tavro-cli \([^ ]*\).*/\1/p' <<<"$out")
dll=$(sed -n 's/^tavro_dll.dll \([^ ]*\) .*/\1/p' <<<"$out")
[ "$tool" = "$version" ] || fail "tavro-cli --version says it is '$tool'"$'\n'"$out"
[ "$dll" = "$version.0" ] || fail "tavro-cli --version says the DLL is '$dll'"$'\n'"$out"

# The CMake package, as find_package reports it.
mkdir -p "$work/cmake"
cat >"$work/cmake/CMakeLists.txt" <<'EOT'
cmake_minimum_required(VERSION 3.16)
project(version_probe C)
find_package(tavro_dll 1 REQUIRED)
file(WRITE ${CMAKE_BINARY_DIR}/version.txt "${tavro_dll_VERSION}")
EOT
cmake -S "$work/cmake" -B "$work/cmake/out" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -Dtavro_dll_DIR="$prefix/cmake" \
      >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "find_package(tavro_dll) failed"; }
package=$(cat "$work/cmake/out/version.txt")
[ "$package" = "$version" ] || fail "the CMake package says $package"

# The pkg-config files.
for pc in "$prefix/$arch"/pkgconfig/*.pc; do
  v=$(PKG_CONFIG_PATH="$prefix/$arch/pkgconfig" pkg-config --modversion "$(basename "$pc" .pc)")
  [ "$v" = "$version" ] || fail "$(basename "$pc") says $v"
done

echo "version_agree ($arch): $version in the macros, the version resources of the DLLs and programs, tavro-cli --version ($dll for the DLL), the CMake package and the pkg-config files"
