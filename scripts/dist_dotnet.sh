#!/usr/bin/env bash
# The .NET package Tavro.Net: bindings/dotnet/Tavro.Net packed with both
# architectures' DLLs (runtimes/win-x86/native, runtimes/win-x64/native) into
# OUTDIR/Tavro.Net.VERSION.nupkg and its .snupkg, then read back: the
# assemblies and their XML documentation for both targets, each DLL of each
# architecture, the same bytes as the build's.
#   dist_dotnet.sh BUILD32 BUILD64 OUTDIR   (make dist: build/win32 build/win64 build/dist)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
b32=$(cd "$1" && pwd) b64=$(cd "$2" && pwd)
mkdir -p "$3"
out=$(cd "$3" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$b32/CMakeCache.txt")
export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1

rm -f "$out"/Tavro.Net.*.nupkg "$out"/Tavro.Net.*.snupkg
dotnet pack "$src/bindings/dotnet/Tavro.Net" -c Release --nologo -v q -o "$out" \
  -p:TavroVersion="$version" -p:TavroWin32Bin="$b32/bin" -p:TavroWin64Bin="$b64/bin" >/dev/null

nupkg=$out/Tavro.Net.$version.nupkg
test -f "$out/Tavro.Net.$version.snupkg"
check=$(mktemp -d)
trap 'rm -rf "$check"' EXIT
(cd "$check" && cmake -E tar xf "$nupkg")
for f in lib/netstandard2.0/Tavro.Net.dll lib/netstandard2.0/Tavro.Net.xml lib/net8.0/Tavro.Net.dll lib/net8.0/Tavro.Net.xml; do
  test -f "$check/$f" || { echo "dist_dotnet: $f missing from $nupkg" >&2; exit 1; }
done
for arch in x86 x64; do
  case "$arch" in x86) bin=$b32/bin format="pei?-i386" ;; x64) bin=$b64/bin format="pei?-x86-64" ;; esac
  for dll in tavro_dll.dll tavro.dll; do
    f=$check/runtimes/win-$arch/native/$dll
    cmp -s "$f" "$bin/$dll" || { echo "dist_dotnet: runtimes/win-$arch/native/$dll is not $bin/$dll" >&2; exit 1; }
    objdump -f "$f" | grep -Eq "file format $format\$" || { echo "dist_dotnet: $dll of win-$arch is not $format" >&2; exit 1; }
  done
done
echo "== $nupkg ($(du -k "$nupkg" | cut -f1) KiB) and its .snupkg"
