#!/usr/bin/env bash
# The distribution: both architectures' install trees merged into one folder,
# and its .zip; beside it the .NET package and the Python package's wheels.
# What it is, a release or a snapshot between releases, CHANGELOG.md decides
# (scripts/dist_info.sh): the folder, the zip and the changelog's heading in
# it say so. Every file's bytes depend on the sources alone (make test-repro
# builds them again elsewhere and compares). Then the .zip is checked the way
# a user meets it: unpacked elsewhere, every DLL's export table and imports
# read with objdump, each DLL's and program's PDB matched to it, the docs
# read for words of the repository, and for each architecture programs built
# from the folder alone (CMake with find_package under both kinds of
# toolchain file, one MinGW link line, pkg-config, both import libraries, the
# example of docs/API.md) run under Wine, tavro-cli run, and one version
# found everywhere; then every line of its README.md that a reader copies, as
# written.
#   dist.sh BUILD32 BUILD64 OUTDIR [--no-check]   (make dist: build/win32 build/win64 build/dist)
# --no-check: the files alone, without the check (make test-repro).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
b32=$1 b64=$2
mkdir -p "$3"
out=$(cd "$3" && pwd)
check=yes
[ "${4:-}" = --no-check ] && check=no
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$b32/CMakeCache.txt")
eval "$(bash "$src/scripts/dist_info.sh" "$version" "$src")"
export SOURCE_DATE_EPOCH=$epoch
echo "== $name: a $kind ($heading)"

rm -rf "$out"/tavro-*/ "$out"/tavro-*.zip "$out/check"
cmake --install "$b32" --prefix "$out/$name" >/dev/null
cmake --install "$b64" --prefix "$out/$name" >/dev/null
# The changelog's heading of this version says what the zip is.
awk -v v="$version" -v h="$heading" '!done && index($0, "## " v " ") == 1 { print h; done = 1; next } { print }' \
    "$out/$name/CHANGELOG.md" >"$out/$name/CHANGELOG.md.new"
mv "$out/$name/CHANGELOG.md.new" "$out/$name/CHANGELOG.md"
python3 "$src/scripts/repro_zip.py" "$out/$name.zip" "$out" "$name" "$epoch"
# The .NET package beside it (scripts/dist_dotnet.sh), and the Python
# package's wheels, one per architecture.
bash "$src/scripts/dist_dotnet.sh" "$b32" "$b64" "$out"
bash "$src/scripts/python-wheels.sh" "$b32" "$b64" "$out" | sed 's/^/== /'
if [ "$check" = no ]; then
  exit 0
fi

mkdir -p "$out/check"
(cd "$out/check" && cmake -E tar xf "../$name.zip")
pkg=$out/check/$name
export WINEPREFIX=$out/check/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
trap 'wineserver -k 2>/dev/null || true' EXIT
# A copy of the tests' template prefix (tests/wine/e2e_prefix.sh): about 20 MB
# and no wineboot, where a new prefix takes 1.3 GB and half a minute.
template=$(sed -n 's/^TAVRO_WINE_TEMPLATE:PATH=//p' "$b32/CMakeCache.txt")
template=${template:-$(cd "$b32" && pwd)/wine-template}
bash "$src/tests/wine/e2e_prefix.sh" setup "$template" >&2
bash "$src/tests/wine/e2e_prefix.sh" copy "$template" "$WINEPREFIX"

# Written for its receivers: nothing of the repository, and every link and
# file name leads to something in the folder.
python3 "$src/tests/dist/shipped_docs_check.py" "$pkg" "$src/Makefile"
for arch in x86 x64; do
  case "$arch" in x86) objdump=i686-w64-mingw32-objdump ;; x64) objdump=x86_64-w64-mingw32-objdump ;; esac
  python3 "$src/tests/wine/symbols_check.py" --forbid "$src" --forbid "$out" \
          --forbid "$(cd "$b32" && pwd)" --forbid "$(cd "$b64" && pwd)" \
          "$pkg/$arch"/*.dll "$pkg/$arch"/*.exe | sed "s/^/symbols ($arch): /"
  for def in "$pkg/$arch"/*.def; do
    edition=$(basename "$def" .def)
    bash "$src/tests/wine/check_dll.sh" "$objdump" "$pkg/$arch/$edition.dll" "$def"
    bash "$src/tests/wine/implib_check.sh" "$edition" "$arch" "$pkg" "$out/check/work/implib-$edition-$arch"
  done
  for kind in cmake link doc pkgconfig toolchain; do
    bash "$src/tests/wine/consumer.sh" "$kind" "$arch" "$pkg" "$out/check/work/$kind-$arch" | tail -n 1
  done
  case "$arch" in x86) build=$b32 ;; x64) build=$b64 ;; esac
  bash "$src/tests/wine/version_agree.sh" "$arch" "$pkg" "$out/check/work/version-$arch" \
       "$(cd "$build/bin" && pwd)/version_check.exe" | tail -n 1
  (cd "$pkg/$arch" && wine tavro-cli.exe --version && wine tavro-cli.exe list) | tr -d '\r' | sed "s/^/tavro-cli ($arch): /"
done
# Last: it writes into the folder.
bash "$src/tests/wine/consumer.sh" readme - "$pkg" "$out/check/work/readme" | tail -n 1
# The prefix's wineserver writes into the folder until it has ended.
wineserver -k 2>/dev/null || true
wineserver -w
trap - EXIT
rm -rf "$out/check"

echo "== $out/$name.zip ($(du -k "$out/$name.zip" | cut -f1) KiB)"
(cd "$out/$name" && find . -type f | sort | while read -r f; do printf '%8d  %s\n' "$(stat -c %s "$f")" "${f#./}"; done)
