#!/usr/bin/env bash
# The Python package's wheels, one per Windows architecture, each with that
# architecture's two DLLs inside the package: tavro-VERSION-py3-none-win32.whl
# from BUILD32/bin and tavro-VERSION-py3-none-win_amd64.whl from BUILD64/bin.
# Built offline with Debian's python3-build (no package index needed).
#   python-wheels.sh BUILD32 BUILD64 OUTDIR    (make dist: build/win32 build/win64 build/dist)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
b32=$(cd "$1" && pwd) b64=$(cd "$2" && pwd)
mkdir -p "$3"
out=$(cd "$3" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$b32/CMakeCache.txt")
python=/usr/bin/python3

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
for pair in "win32:$b32" "win_amd64:$b64"; do
  platform=${pair%%:*} bin=${pair#*:}/bin
  dir=$stage/$platform
  mkdir -p "$dir"
  cp "$src/bindings/python/pyproject.toml" "$src/bindings/python/setup.py" "$src/bindings/python/README.md" "$src/LICENSE" "$dir/"
  cp -r "$src/bindings/python/tavro" "$dir/tavro"
  find "$dir/tavro" -name __pycache__ -prune -exec rm -rf {} +
  printf '"""The package'"'"'s version; the wheel build writes the library'"'"'s release here."""\n\n__version__ = "%s"\n' \
    "$version" >"$dir/tavro/_version.py"
  cp "$bin/tavro_dll.dll" "$bin/tavro.dll" "$dir/tavro/"
  rm -f "$out/tavro-$version-py3-none-$platform.whl"
  (cd "$dir" && TAVRO_WHEEL_PLATFORM=$platform "$python" -m build --no-isolation --wheel --outdir "$out" . >"$stage/$platform.log" 2>&1) ||
    { cat "$stage/$platform.log" >&2; exit 1; }
  echo "$out/tavro-$version-py3-none-$platform.whl"
done
