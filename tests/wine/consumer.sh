#!/usr/bin/env bash
# A program of our users, built from an installed package or the distribution
# folder alone (PREFIX: include/, x86/ or x64/, cmake/, examples/) and run
# under Wine. The Wine prefix is the caller's (WINEPREFIX).
#   consumer.sh install BUILD PREFIX    cmake --install BUILD into a new PREFIX
#   consumer.sh cmake ARCH PREFIX WORK  examples/ built with CMake and find_package
#   consumer.sh link ARCH PREFIX WORK   the examples, each with one MinGW link line
#   consumer.sh doc ARCH PREFIX WORK    the C example of docs/API.md, the same way
# ARCH is x86 or x64. The examples: typical.c on tavro_dll.dll, and legacy.c
# on tavro.dll where PREFIX holds that edition.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
kind=${1:?kind}

if [ "$kind" = install ]; then
  build=$2 prefix=$3
  rm -rf "$prefix"
  cmake --install "$build" --prefix "$prefix" >/dev/null
  exit 0
fi

arch=$2 prefix=$(cd "$3" && pwd) work=$4
case "$arch" in
  x86) toolchain=$src/cmake/mingw-i686.cmake cc=i686-w64-mingw32-gcc ;;
  x64) toolchain=$src/cmake/mingw-x86_64.cmake cc=x86_64-w64-mingw32-gcc ;;
  *) echo "unknown architecture $arch" >&2; exit 2 ;;
esac
rm -rf "$work"
mkdir -p "$work"

# example program and the edition it uses, for the editions PREFIX holds
programs=(typical)
editions=(tavro_dll)
if [ -f "$prefix/$arch/tavro.dll" ]; then programs+=(legacy); editions+=(tavro); fi

case "$kind" in
  cmake)
    # No CMAKE_PREFIX_PATH: the example finds the package it was shipped with.
    cmake -S "$prefix/examples" -B "$work" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
          -DCMAKE_BUILD_TYPE=Release >"$work/configure.log" || { cat "$work/configure.log"; exit 1; }
    found=$(sed -n 's/^tavro_dll_DIR:[A-Z]*=//p' "$work/CMakeCache.txt")
    if [ "$found" != "$prefix/cmake" ]; then
      echo "find_package(tavro_dll) took $found, not $prefix/cmake"; exit 1
    fi
    cmake --build "$work" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
    ;;
  link)
    for i in "${!programs[@]}"; do
      "$cc" -Wall -Wextra -Werror -I "$prefix/include" "$prefix/examples/${programs[i]}.c" \
            -L "$prefix/$arch" -l"${editions[i]}" -o "$work/${programs[i]}.exe"
      cp "$prefix/$arch/${editions[i]}.dll" "$work/"
    done
    ;;
  doc)
    # The first C block of the reference: what a reader copies must build.
    awk '/^```c$/ { on = 1; next } on && /^```$/ { exit } on' "$prefix/docs/API.md" >"$work/api_example.c"
    [ -s "$work/api_example.c" ] || { echo "no C example in $prefix/docs/API.md"; exit 1; }
    "$cc" -Wall -Wextra -Werror -I "$prefix/include" "$work/api_example.c" \
          -L "$prefix/$arch" -ltavro_dll -o "$work/api_example.exe"
    cp "$prefix/$arch/tavro_dll.dll" "$work/"
    programs=(api_example)
    ;;
  *) echo "usage: see $0" >&2; exit 2 ;;
esac

# Each must run, whichever modules are attached to the prefix.
cd "$work"
for i in "${!programs[@]}"; do
  out=$(wine "${programs[i]}.exe")
  echo "${programs[i]}: $out"
  grep -q -E 'module\(s\) attached|no module attached' <<<"$out"
done
echo "$kind consumer ($arch): ${programs[*]} built against $prefix, ran"
