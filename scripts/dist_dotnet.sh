#!/usr/bin/env bash
# The .NET package Tavro.Net: bindings/dotnet/Tavro.Net packed with both
# architectures' DLLs and their PDBs (runtimes/win-x86/native,
# runtimes/win-x64/native) into OUTDIR/Tavro.Net.VERSION.nupkg and its
# .snupkg, then read back: the assemblies and their XML documentation for
# both targets, each DLL and PDB of each architecture, the same bytes as the
# build's; the .snupkg with the assemblies' portable PDBs alone, each with
# its sources embedded and no path of this machine; licence, project
# address, icon, README and release notes (CHANGELOG.md) in the .nuspec.
# The files' times in both are SOURCE_DATE_EPOCH when it is set (make dist:
# the last commit's).
#   dist_dotnet.sh BUILD32 BUILD64 OUTDIR   (make dist: build/win32 build/win64 build/dist)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
b32=$(cd "$1" && pwd) b64=$(cd "$2" && pwd)
mkdir -p "$3"
out=$(cd "$3" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$b32/CMakeCache.txt")
export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1

rm -f "$out"/Tavro.Net.*.nupkg "$out"/Tavro.Net.*.snupkg
stamp=()
[ -z "${SOURCE_DATE_EPOCH:-}" ] || stamp=(-p:DeterministicTimestamp="$SOURCE_DATE_EPOCH")
dotnet pack "$src/bindings/dotnet/Tavro.Net" -c Release --nologo -v q -o "$out" "${stamp[@]}" \
  -p:TavroVersion="$version" -p:TavroWin32Bin="$b32/bin" -p:TavroWin64Bin="$b64/bin" \
  -p:TavroProjectUrl="${TAVRO_PROJECT_URL:-}" >/dev/null

nupkg=$out/Tavro.Net.$version.nupkg snupkg=$out/Tavro.Net.$version.snupkg
test -f "$snupkg"
# Pack puts every .pdb of the package into the .snupkg too, but a symbol
# server (nuget.org's) takes portable PDBs alone: the DLLs' PDBs stay in the
# .nupkg beside them, where a debugger finds them in the application's folder.
python3 - "$snupkg" <<'EOT'
import sys, zipfile
path = sys.argv[1]
with zipfile.ZipFile(path) as old, zipfile.ZipFile(path + ".part", "w") as new:
    for entry in old.infolist():
        if not entry.filename.startswith("runtimes/"):
            new.writestr(entry, old.read(entry), compress_type=entry.compress_type)
EOT
mv "$snupkg.part" "$snupkg"
# Its metadata, and its symbols as a debugger meets them (tests/dist/nupkg_check.py).
python3 "$src/tests/dist/nupkg_check.py" "$nupkg" "$snupkg" "$src" --forbid "$src" --forbid "$b32" --forbid "$b64" \
  --forbid "$out" | sed 's/^/== /'
check=$(mktemp -d)
trap 'rm -rf "$check"' EXIT
(cd "$check" && cmake -E tar xf "$nupkg")
# Its README and licence speak of what a receiver has, as the zip's docs do.
python3 "$src/tests/dist/shipped_docs_check.py" "$check" "$src/Makefile" | sed 's/^/== Tavro.Net: /'
mkdir "$check/symbols"
(cd "$check/symbols" && cmake -E tar xf "$snupkg")
for f in "$check"/symbols/lib/*/Tavro.Net.pdb; do
  [ "$(head -c 4 "$f")" = BSJB ] || { echo "dist_dotnet: ${f#$check/symbols/} in the .snupkg is not a portable PDB" >&2; exit 1; }
done
other=$(cd "$check/symbols" && find . -name '*.pdb' ! -path './lib/*/Tavro.Net.pdb')
[ -z "$other" ] || { echo "dist_dotnet: the .snupkg holds other PDBs: $other" >&2; exit 1; }
for f in lib/netstandard2.0/Tavro.Net.dll lib/netstandard2.0/Tavro.Net.xml lib/net8.0/Tavro.Net.dll lib/net8.0/Tavro.Net.xml; do
  test -f "$check/$f" || { echo "dist_dotnet: $f missing from $nupkg" >&2; exit 1; }
done
for arch in x86 x64; do
  case "$arch" in x86) bin=$b32/bin format="pei?-i386" ;; x64) bin=$b64/bin format="pei?-x86-64" ;; esac
  for dll in tavro_dll.dll tavro.dll; do
    f=$check/runtimes/win-$arch/native/$dll
    for file in "$dll" "${dll%.dll}.pdb"; do
      cmp -s "$check/runtimes/win-$arch/native/$file" "$bin/$file" ||
        { echo "dist_dotnet: runtimes/win-$arch/native/$file is not $bin/$file" >&2; exit 1; }
    done
    objdump -f "$f" | grep -Eq "file format $format\$" || { echo "dist_dotnet: $dll of win-$arch is not $format" >&2; exit 1; }
  done
done
echo "== $nupkg ($(du -k "$nupkg" | cut -f1) KiB) and its .snupkg"
