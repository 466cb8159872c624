#!/usr/bin/env bash
# Tavro.Net under Wine on the real DLLs: WineCheck (a program on the package,
# taken from FEED as an application takes it) published self-contained for
# win-x86 and win-x64, each run in a Wine prefix of its own with the
# modsim.exe of its architecture's build.
#   wine_test.sh FEED BUILD32 BUILD64 WORK
# Wine needs mscoree.dll enabled to run .NET: the host loads IL-only
# assemblies with LoadLibrary, and Wine's loader refuses an IL-only image
# when mscoree cannot be loaded ("mscoree.dll not found, IL-only binary ...
# cannot be loaded", then FileNotFoundException for System.Runtime.dll). It
# is switched off only while the tests' template prefix is made (no Mono
# dialog waits there), not when the program runs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
feed=$(cd "$1" && pwd)
b32=$(cd "$2" && pwd) b64=$(cd "$3" && pwd)
mkdir -p "$4"
work=$(cd "$4" && pwd)
template=$(sed -n 's/^TAVRO_WINE_TEMPLATE:PATH=//p' "$b32/CMakeCache.txt")
template=${template:-$b32/wine-template}
bash "$src/tests/wine/e2e_prefix.sh" setup "$template" >&2
export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 WINEDEBUG=-all WINEARCH=win64
# A package cache of its own, kept between runs for the runtime packs; the
# package itself is always taken afresh from the feed.
export NUGET_PACKAGES=$work/packages
rm -rf "$NUGET_PACKAGES/tavro.net" "$work/app"
mkdir -p "$work/app"
cp "$here/WineCheck/Tavro.Net.WineCheck.csproj" "$here/WineCheck/Program.cs" "$work/app/"
cat >"$work/app/NuGet.Config" <<CONFIG
<?xml version="1.0" encoding="utf-8"?>
<configuration>
  <packageSources>
    <add key="tavro-dist" value="$feed" />
  </packageSources>
</configuration>
CONFIG

prefix=
trap 'if [ -n "$prefix" ]; then WINEPREFIX=$prefix wineserver -k 2>/dev/null || true; fi' EXIT
status=0
for arch in x86 x64; do
  case "$arch" in x86) bin=$b32/bin ;; x64) bin=$b64/bin ;; esac
  out=$work/$arch
  rm -rf "$out"
  dotnet publish "$work/app" -c Release -r "win-$arch" --self-contained -v q --nologo -o "$out" >"$work/publish-$arch.log" 2>&1 \
    || { tail -n 20 "$work/publish-$arch.log" >&2; exit 1; }
  cp "$bin/modsim.exe" "$out/"
  prefix=$work/prefix-$arch
  export WINEPREFIX=$prefix
  # A copy of the tests' template prefix (tests/wine/e2e_prefix.sh): about
  # 20 MB and no wineboot, where a new prefix takes 1.3 GB and half a minute.
  bash "$src/tests/wine/e2e_prefix.sh" copy "$template" "$prefix"
  echo "== Tavro.Net under Wine, win-$arch"
  (cd "$out" && WINEDLLOVERRIDES="mshtml=" timeout 300 wine Tavro.Net.WineCheck.exe modsim.exe) | tr -d '\r' || status=1
  wineserver -k 2>/dev/null || true
  wineserver -w
  rm -rf "$prefix"
  prefix=
done
exit $status
