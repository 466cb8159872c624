#!/usr/bin/env bash
# The distribution's bytes depend on the sources alone: a second clone of
# the tree in another folder, at another depth, with the uncommitted changes
# of this one laid over it, builds what ships for both architectures and
# makes the same files with scripts/dist.sh; then every file in the zip, the
# wheels and the NuGet packages is compared with DIST's, and each that
# differs is named.
#   repro_check.sh DIST WORK [JOBS]     (make test-repro: build/dist build/repro)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
dist=$(cd "${1:?dist folder}" && pwd)
mkdir -p "${2:?work folder}"
work=$(cd "$2" && pwd)
jobs=${3:-$(nproc)}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$src/build/win32/CMakeCache.txt")
eval "$(bash "$src/scripts/dist_info.sh" "$version" "$src")"

other=$work/elsewhere/a/second/clone
rm -rf "$work/elsewhere" "$work/compare"
mkdir -p "$(dirname "$other")"
git clone -q "$src" "$other"
git -C "$other" checkout -q --detach "$(git -C "$src" rev-parse HEAD)"
# The same remote as here, or none (the .NET build reads it).
git -C "$other" remote remove origin
if url=$(git -C "$src" remote get-url origin 2>/dev/null); then git -C "$other" remote add origin "$url"; fi
# The uncommitted changes: changed and new files copied, deleted ones deleted.
(cd "$src" && { git diff -z --name-only HEAD; git ls-files -z --others --exclude-standard; } |
   while IFS= read -r -d '' f; do
     if [ -e "$f" ]; then printf '%s\0' "$f"; else rm -f "$other/$f"; fi
   done | tar --null -T - -cf -) | (cd "$other" && tar xf -)

# The Windows build trees as make configures them; only what ships.
for pair in win32:mingw-i686 win64:mingw-x86_64; do
  tree=${pair%%:*} toolchain=${pair#*:}
  cmake -S "$other" -B "$other/build/$tree" -DCMAKE_TOOLCHAIN_FILE="$other/cmake/$toolchain.cmake" \
        -DCMAKE_BUILD_TYPE=Release >"$work/configure-$tree.log" 2>&1 ||
    { tail -n 30 "$work/configure-$tree.log"; exit 1; }
  cmake --build "$other/build/$tree" -j "$jobs" --target tavro_dll tavro tavro-cli >"$work/build-$tree.log" 2>&1 ||
    { tail -n 30 "$work/build-$tree.log"; exit 1; }
done
(cd "$other" && bash scripts/dist.sh build/win32 build/win64 build/dist --no-check) >"$work/dist.log" 2>&1 ||
  { tail -n 30 "$work/dist.log"; exit 1; }

# Each archive: the same bytes, or the files in it that differ named.
unpack() { # ARCHIVE FOLDER
  mkdir -p "$2"
  python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$1" "$2"
}
archives=$(cd "$dist" && ls "$name.zip" tavro-*.whl Tavro.Net.*.nupkg Tavro.Net.*.snupkg)
different=0 files=0
for a in $archives; do
  [ -f "$other/build/dist/$a" ] || { echo "repro: the second clone made no $a"; different=1; continue; }
  unpack "$dist/$a" "$work/compare/one/$a"
  unpack "$other/build/dist/$a" "$work/compare/two/$a"
  n=$(find "$work/compare/one/$a" -type f | wc -l)
  files=$((files + n))
  if cmp -s "$dist/$a" "$other/build/dist/$a"; then
    echo "repro: $a: the same bytes ($n files)"
    continue
  fi
  different=1
  names=$(diff -rq "$work/compare/one/$a" "$work/compare/two/$a" |
          sed -E -e "s|$work/compare/one/$a/||g" -e "s|$work/compare/two/$a/||g" \
                 -e 's/^Files (.*) and .* differ$/\1/' || true)
  if [ -n "$names" ]; then
    echo "repro: $a differs, in these of its files:"
    sed 's/^/  /' <<<"$names"
  else
    echo "repro: $a differs, with the same files in it (times, order or compression)"
  fi
done
if [ "$different" -ne 0 ]; then
  echo "repro: the second clone ($other) made other bytes"
  exit 1
fi
rm -rf "$work/elsewhere" "$work/compare"
echo "repro: $(wc -w <<<"$archives") archives, $files files in them: the same bytes from a second clone in another folder"
