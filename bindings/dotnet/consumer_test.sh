#!/usr/bin/env bash
# What a .NET developer does: a new console project, `dotnet add package
# Tavro.Net` from the folder `make dist` writes (as a local source), and the
# few lines of "Using it from .NET" of README.md (and of docs/API.md) as its
# program; built and run on Linux against the simulation build, through the
# package's variable TAVRO_DLL_LIBRARY. Then a Visual Basic program and the C#
# example of examples/dotnet are built against the package the same way and run.
#   consumer_test.sh FEED NATIVE_BUILD WORK
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
feed=$(cd "$1" && pwd)
native=$(cd "$2" && pwd)
mkdir -p "$3"
work=$(cd "$3" && pwd)
export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1
# A package cache of its own: the package is taken from the feed, never from
# an earlier run's copy of the same version.
export NUGET_PACKAGES=$work/packages
export TAVRO_DLL_LIBRARY=$native/simlib/libtavrosim_dll.so TAVRO_LIBRARY=$native/simlib/libtavrosim_legacy.so
rm -rf "$work/packages" "$work"/app-*

# The first ```csharp block after the heading "## Using it from .NET".
snippet() {
  awk '/^## Using it from \.NET/ { on = 1; next } /^## / { on = 0 }
       on && /^```csharp/ { code = 1; next } code && /^```/ { exit } code { print }' "$1"
}

fail() { echo "consumer_test: $*" >&2; exit 1; }
for doc in README.md docs/API.md; do
  app=$work/app-$(basename "$doc" .md)
  dotnet new console -o "$app" -n Consumer --framework net10.0 >/dev/null
  (cd "$app" && dotnet add package Tavro.Net --source "$feed" >/dev/null) || fail "dotnet add package failed"
  snippet "$src/$doc" >"$app/Program.cs"
  [ -s "$app/Program.cs" ] || fail "$doc has no csharp block under 'Using it from .NET'"
  cp "$here/consumer/SimSetup.cs" "$app/"
  sed -i 's|</PropertyGroup>|  <AllowUnsafeBlocks>true</AllowUnsafeBlocks>\n    <TreatWarningsAsErrors>true</TreatWarningsAsErrors>\n  </PropertyGroup>|' "$app/Consumer.csproj"
  out=$(cd "$app" && dotnet run 2>&1) || { echo "$out" >&2; fail "the program of $doc failed"; }
  for want in "registry 0, device 0" "registry 1, device 1" "touched at 261,400" "FC00" "module 0 received: 00"; do
    grep -qF "$want" <<<"$out" || { echo "$out" >&2; fail "the program of $doc did not print '$want'"; }
  done
  echo "consumer_test: $doc's program, with Tavro.Net from $feed: ok"
done

# Visual Basic: the same names, built against the package and run with no
# module attached.
app=$work/app-vb
dotnet new console -lang VB -o "$app" -n ConsumerVb --framework net10.0 >/dev/null
(cd "$app" && dotnet add package Tavro.Net --source "$feed" >/dev/null) || fail "dotnet add package (VB) failed"
cp "$here/consumer/Program.vb" "$app/Program.vb"
out=$(cd "$app" && dotnet run 2>&1) || { echo "$out" >&2; fail "the VB program failed"; }
grep -qF "no module attached" <<<"$out" || { echo "$out" >&2; fail "the VB program said: $out"; }
echo "consumer_test: a Visual Basic program, with Tavro.Net from $feed: ok"

# The example: built against the package, run with no module attached.
app=$work/app-example
mkdir -p "$app"
cp "$src/examples/dotnet/TavroExample.csproj" "$src/examples/dotnet/Program.cs" "$app/"
(cd "$app" && dotnet build -v q --nologo --source "$feed" >/dev/null) \
  || fail "examples/dotnet does not build against the package"
out=$(cd "$app" && dotnet run --no-build -- --seconds 0 2>&1) || { echo "$out" >&2; fail "examples/dotnet failed"; }
grep -qF "no module attached" <<<"$out" || { echo "$out" >&2; fail "examples/dotnet said: $out"; }
echo "consumer_test: examples/dotnet, with Tavro.Net from $feed: ok"
