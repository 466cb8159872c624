#!/usr/bin/env bash
# A program of our users, built from an installed package or the distribution
# folder alone (PREFIX: include/, x86/ or x64/, cmake/, examples/, README.md)
# and run under Wine. The Wine prefix is the caller's (WINEPREFIX).
#   consumer.sh install BUILD PREFIX        cmake --install BUILD into a new PREFIX
#   consumer.sh cmake ARCH PREFIX WORK      examples/ built with CMake and find_package
#   consumer.sh link ARCH PREFIX WORK       the examples, each with one MinGW link line
#   consumer.sh doc ARCH PREFIX WORK        the C example of docs/API.md, the same way
#   consumer.sh pkgconfig ARCH PREFIX WORK  README.md's pkg-config lines, for both editions
#   consumer.sh toolchain ARCH PREFIX WORK  README.md's CMake lines, with a toolchain file of
#                                           the common form (CMAKE_FIND_ROOT_PATH_MODE_PACKAGE
#                                           ONLY) and with one that leaves that mode alone
#   consumer.sh readme - PREFIX WORK        every line of README.md that a reader copies, as
#                                           written, in PREFIX itself (the release folder of
#                                           both architectures; it writes into it)
# ARCH is x86 or x64. The examples: typical.c, by_id.c, threads.c and
# hotplug.c on tavro_dll.dll, and legacy.c on tavro.dll where PREFIX holds
# that edition. README.md's lines are the blocks after a "<!-- check: NAME -->"
# line; for one ARCH of an install they are taken for that ARCH (triple,
# folder) and write into WORK instead of PREFIX.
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
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

# The block of README.md after "<!-- check: NAME -->", without its fences.
readme_block() {
  awk -v mark="<!-- check: $1 -->" '
    index($0, mark) { found = 1; next }
    found && /^ *```/ { if (on) exit; on = 1; next }
    on { sub(/^  /, ""); print }' "$prefix/README.md"
}
# A cross toolchain file written the common way, as CMake's manual shows it:
# packages, libraries and headers only below CMAKE_FIND_ROOT_PATH.
common_toolchain() { # TRIPLE FILE
  cat >"$2" <<EOT
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${1%%-*})
set(CMAKE_C_COMPILER $1-gcc)
set(CMAKE_CXX_COMPILER $1-g++)
set(CMAKE_FIND_ROOT_PATH /usr/$1)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOT
}
# Runs README lines (stdin) with bash in DIR, the placeholders filled in.
run_lines() { # DIR TOOLCHAIN
  local script
  script=$(sed -e "s|<folder>|$prefix|g" -e "s|<toolchain file>|${2:-}|g")
  echo "$script" >>"$work/readme-lines.sh"
  (cd "$1" && bash -euo pipefail -c "$script") >>"$work/readme.log" 2>&1 || {
    echo "README lines failed:"; echo "$script"; tail -n 30 "$work/readme.log"; exit 1; }
}
# Runs PROGRAM.exe [ARGS] of DIR; it must say how many modules it found.
run_program() { # DIR PROGRAM ARGS...
  local dir=$1 program=$2 out
  shift 2
  local status=0
  out=$(cd "$dir" && wine "$program.exe" "$@" 2>&1) || status=$?
  echo "$program: $out" | head -n 3
  [ "$status" -eq 0 ] || { echo "$program: exit status $status"; return 1; }
  grep -q -E 'module\(s\) attached|no module attached' <<<"$out"
}

if [ "$kind" = readme ]; then
  # The release folder as its README says: MinGW and pkg-config lines, the
  # CMake lines with each kind of toolchain file, the MSVC line.
  [ -f "$prefix/x86/tavro_dll.dll" ] && [ -f "$prefix/x64/tavro_dll.dll" ] || {
    echo "readme: $prefix is not the release folder of both architectures"; exit 1; }
  if grep -n -i -E 'make (demo|test)|build/|modsim|ctest|tests/' "$prefix/README.md"; then
    echo "readme: README.md speaks of the source tree (above)"; exit 1
  fi
  readme_block mingw | run_lines "$prefix"
  run_program "$prefix/x86" typical
  run_program "$prefix/x64" typical
  readme_block pkg-config | run_lines "$prefix"
  run_program "$prefix/x64" typical
  # CMake: a project of its own with the README's lines, three ways.
  mkdir -p "$work/app"
  cp "$prefix/examples/typical.c" "$work/app/app.c"
  { printf 'cmake_minimum_required(VERSION 3.16)\nproject(app C)\nadd_executable(app app.c)\n'
    readme_block cmake-project; } >"$work/app/CMakeLists.txt"
  common_toolchain x86_64-w64-mingw32 "$work/common.cmake"
  { grep -v '^set(CMAKE_FIND_ROOT_PATH ' "$work/common.cmake"; readme_block cmake-root | sed "s|<folder>|$prefix|"; } \
    >"$work/common-root.cmake"
  readme_block cmake-prefix | sed "s|\$| -DCMAKE_TOOLCHAIN_FILE=$src/cmake/mingw-x86_64.cmake|" | run_lines "$work/app"
  (cd "$work/app" && cmake --build out >>"$work/readme.log") && run_program "$work/app/out" app && rm -rf "$work/app/out"
  readme_block cmake-dir | run_lines "$work/app" "$work/common.cmake"
  (cd "$work/app" && cmake --build out >>"$work/readme.log") && run_program "$work/app/out" app && rm -rf "$work/app/out"
  printf 'cmake -S . -B out -DCMAKE_TOOLCHAIN_FILE=<toolchain file>\n' | run_lines "$work/app" "$work/common-root.cmake"
  (cd "$work/app" && cmake --build out >>"$work/readme.log") && run_program "$work/app/out" app
  readme_block cmake-examples | run_lines "$prefix" "$work/common.cmake"
  for p in typical by_id threads; do run_program "$prefix/out" "$p"; done
  run_program "$prefix/out" hotplug 1
  # MSVC: no Windows SDK here, so clang-cl stands in for cl (with lld-link for
  # link) and the program is one that needs no C runtime, named by a relative
  # path (clang-cl would read /work/... as an option).
  tool() { command -v "$1" || command -v "$1-14" || { echo "$1 not found" >&2; exit 1; }; }
  clangcl=$(tool clang-cl)
  cat >"$work/msvc_app.c" <<'EOT'
#include "tavro_dll.h"
__declspec(dllimport) void __stdcall ExitProcess(unsigned code);
void entry(void) { ExitProcess(TAVROGetMaxDevices() == MAX_DEVICES && TAVROColorFromRGB(255, 255, 255) == 0xFFFFu ? 0 : 1); }
EOT
  for a in x64 x86; do
    case $a in x64) triple=x86_64-pc-windows-msvc m=i386:x86-64 k= ;; x86) triple=i686-pc-windows-msvc m=i386 k=-k ;; esac
    mkdir -p "$work/$a"
    printf 'LIBRARY kernel32.dll\nEXPORTS\n  ExitProcess@4\n' >"$work/$a/kernel32.def"
    [ "$a" = x64 ] && sed -i 's/@4$//' "$work/$a/kernel32.def"
    "$(tool llvm-dlltool)" -m "$m" $k -d "$work/$a/kernel32.def" -l "$work/$a/kernel32.lib"
    readme_block msvc | sed -e "s/x64/$a/g" -e 's|\\|/|g' -e "s|^cl |$clangcl --target=$triple -fuse-ld=lld /Zl |" \
      -e "s|examples/typical.c|$(realpath --relative-to="$prefix" "$work/msvc_app.c")|" \
      -e "s|\$| /entry:entry /subsystem:console /nodefaultlib /LIBPATH:$work/$a kernel32.lib|" | run_lines "$prefix"
    (cd "$prefix/$a" && wine typical.exe) || { echo "msvc ($a): the program failed"; exit 1; }
  done
  echo "readme: every line of $prefix/README.md built and ran (MinGW, pkg-config, CMake three ways, MSVC)"
  exit 0
fi

case "$arch" in
  x86) toolchain=$src/cmake/mingw-i686.cmake cc=i686-w64-mingw32-gcc triple=i686-w64-mingw32 ;;
  x64) toolchain=$src/cmake/mingw-x86_64.cmake cc=x86_64-w64-mingw32-gcc triple=x86_64-w64-mingw32 ;;
  *) echo "unknown architecture $arch" >&2; exit 2 ;;
esac
# README lines for ARCH, writing into WORK: x64 and its triple become ARCH's,
# programs go to WORK and build folders below it.
for_arch() {
  sed -e "s/x86_64-w64-mingw32/$triple/g" -e "s/x64/$arch/g" -e "s|-o $arch/|-o $work/|g" -e "s|-B out|-B $work/out|g" -e "s|--build out|--build $work/out|g"
}

# example program and the edition it uses, for the editions PREFIX holds, and
# the arguments it runs with here
programs=(typical by_id threads hotplug)
editions=(tavro_dll tavro_dll tavro_dll tavro_dll)
arguments=("" "" "" 1)
if [ -f "$prefix/$arch/tavro.dll" ]; then programs+=(legacy); editions+=(tavro); arguments+=(""); fi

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
    programs=(api_example) arguments=("")
    ;;
  pkgconfig)
    # With --define-prefix, and without (the .pc files find PREFIX from
    # where they lie), for each edition.
    for i in "${!programs[@]}"; do
      [ "${programs[i]}" = typical ] || [ "${programs[i]}" = legacy ] || continue
      for define in "--define-prefix " ""; do
        readme_block pkg-config | for_arch | sed -e "s/--define-prefix /$define/" \
          -e "s/tavro_dll/${editions[i]}/g" -e "s/typical/${programs[i]}/g" | run_lines "$prefix"
      done
      cp "$prefix/$arch/${editions[i]}.dll" "$work/"
    done
    programs=(typical) arguments=("")
    [ -f "$prefix/$arch/tavro.dll" ] && programs+=(legacy) arguments+=("")
    ;;
  toolchain)
    # A project of its own with README.md's lines: the folder named by
    # tavro_dll_DIR and by CMAKE_FIND_ROOT_PATH under the common toolchain
    # file, and in CMAKE_PREFIX_PATH under the project's own; then the
    # examples' project, which finds its package under the common one.
    mkdir -p "$work/app"
    cp "$prefix/examples/typical.c" "$work/app/app.c"
    { printf 'cmake_minimum_required(VERSION 3.16)\nproject(app C)\nadd_executable(app app.c)\n'
      readme_block cmake-project; } >"$work/app/CMakeLists.txt"
    common_toolchain "$triple" "$work/common.cmake"
    { grep -v '^set(CMAKE_FIND_ROOT_PATH ' "$work/common.cmake"; readme_block cmake-root | for_arch | sed "s|<folder>|$prefix|"; } \
      >"$work/common-root.cmake"
    programs=() arguments=()
    for way in dir root prefix; do
      case $way in
        dir) readme_block cmake-dir | for_arch | sed "s|$work/out|$work/$way|" | run_lines "$work/app" "$work/common.cmake" ;;
        root) echo "cmake -S . -B $work/$way -DCMAKE_TOOLCHAIN_FILE=<toolchain file>" | run_lines "$work/app" "$work/common-root.cmake" ;;
        prefix) readme_block cmake-prefix | for_arch | sed -e "s|$work/out|$work/$way|" -e "s|\$| -DCMAKE_TOOLCHAIN_FILE=$toolchain|" | run_lines "$work/app" ;;
      esac
      found=$(sed -n 's/^tavro_dll_DIR:[A-Z]*=//p' "$work/$way/CMakeCache.txt")
      [ "$found" = "$prefix/cmake" ] || { echo "$way: find_package(tavro_dll) took $found, not $prefix/cmake"; exit 1; }
      cmake --build "$work/$way" >>"$work/readme.log" || { tail -n 30 "$work/readme.log"; exit 1; }
      cp "$work/$way/app.exe" "$work/app-$way.exe"
      programs+=("app-$way") arguments+=("")
    done
    cp "$prefix/$arch/tavro_dll.dll" "$work/"
    readme_block cmake-examples | for_arch | sed "s|$work/out|$work/examples|g" | run_lines "$prefix" "$work/common.cmake"
    cp "$work"/examples/*.exe "$work"/examples/*.dll "$work/"
    programs+=(typical by_id threads hotplug) arguments+=("" "" "" 1)
    ;;
  *) echo "usage: see $0" >&2; exit 2 ;;
esac

# Each must run, whichever modules are attached to the prefix.
for i in "${!programs[@]}"; do
  # shellcheck disable=SC2086 # the arguments are words
  run_program "$work" "${programs[i]}" ${arguments[i]}
done
echo "$kind consumer ($arch): ${programs[*]} built against $prefix, ran"
