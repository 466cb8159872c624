#!/usr/bin/env bash
# What a .NET developer does, as README.md's "Using it from .NET" and the
# package's own README word it: their nuget.config adding the folder `make
# dist` writes beside the usual sources, their shell lines (a new console
# project, `dotnet add package Tavro.Net`) run as written, their program (and
# docs/API.md's) as Program.cs; built and run on Linux against the
# simulation build, through the package's variable TAVRO_DLL_LIBRARY, then
# restored for win-x64, whose app host only the usual sources have. Then a
# Visual Basic program and the C# example of examples/dotnet are built
# against the package the same way and run.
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
rm -rf "$work/packages" "$work"/app-* "$work/nuget.config"

# The first ```LANG block of a document after the heading "## HEADING".
block() {
  awk -v lang="$1" -v heading="## $3" '
    index($0, heading) == 1 { on = 1; next }
    on && /^## / { on = 0 }
    on && $0 == "```" lang { code = 1; next }
    code && /^```/ { exit }
    code { print }' "$2"
}

fail() { echo "consumer_test: $*" >&2; exit 1; }

# A document's way in, as it words it: its nuget.config (the folder's path
# as the value) in a folder, its shell lines run there as written, its
# program as Program.cs, then `dotnet run`. SimSetup.cs beside the program
# attaches two simulated modules first.
follow() {  # follow DOC HEADING CONFIG_DOC
  local doc=$1 heading=$2 config_doc=$3 dir app config lines
  dir=$work/app-$(tr / - <<<"${doc%.md}")
  mkdir -p "$dir"
  config=$(block xml "$src/$config_doc" "$heading")
  [ -n "$config" ] || fail "$config_doc has no nuget.config (an xml block) under '$heading'"
  sed -E "s|(<add key=\"[^\"]+\" value=\")[^\"]*\"|\1$feed\"|" <<<"$config" >"$dir/nuget.config"
  grep -qF "value=\"$feed\"" "$dir/nuget.config" || fail "$config_doc's nuget.config adds no folder"
  ! grep -q '<clear' "$dir/nuget.config" || fail "$config_doc's nuget.config drops the usual sources"
  lines=$(block sh "$src/$config_doc" "$heading")
  [ -n "$lines" ] || fail "$config_doc has no shell lines (an sh block) under '$heading'"
  (cd "$dir" && bash -euo pipefail -c "$lines" >"$dir/steps.log" 2>&1) \
    || { cat "$dir/steps.log" >&2; fail "$config_doc's lines failed as written"; }
  app=$(dirname "$(find "$dir" -name '*.csproj' | head -n 1)")
  [ -d "$app" ] && [ "$app" != . ] || fail "$config_doc's lines made no project"
  block csharp "$src/$doc" "$heading" >"$app/Program.cs"
  [ -s "$app/Program.cs" ] || fail "$doc has no csharp block under '$heading'"
  cp "$here/consumer/SimSetup.cs" "$app/"
  sed -i 's|</PropertyGroup>|  <AllowUnsafeBlocks>true</AllowUnsafeBlocks>\n    <TreatWarningsAsErrors>true</TreatWarningsAsErrors>\n  </PropertyGroup>|' "$app"/*.csproj
  out=$(cd "$app" && dotnet run 2>&1) || { echo "$out" >&2; fail "the program of $doc failed"; }
  for want in "registry 0, device 0" "registry 1, device 1" "touched at 261,400" "FC00" "module 0 received: 00"; do
    grep -qF "$want" <<<"$out" || { echo "$out" >&2; fail "the program of $doc did not print '$want'"; }
  done
  # The package came from the folder, and the usual sources stayed: the same
  # project restored for a Windows runtime takes its app host from them.
  grep -qF "\"source\": \"$feed" "$NUGET_PACKAGES"/tavro.net/*/.nupkg.metadata \
    || fail "Tavro.Net of $doc's project did not come from $feed"
  (cd "$app" && dotnet restore -r win-x64 >"$dir/restore-win-x64.log" 2>&1) \
    || { tail -n 5 "$dir/restore-win-x64.log" >&2; fail "$config_doc's project does not restore for win-x64 (its app host comes from nuget.org)"; }
  echo "consumer_test: $doc's program, as $config_doc says, with Tavro.Net from $feed: ok"
}

follow README.md "Using it from .NET" README.md
follow bindings/dotnet/README.md "Installing it from a folder" bindings/dotnet/README.md
follow docs/API.md "Using it from .NET" README.md

# The other programs below take the package through README.md's nuget.config.
sed -E "s|(<add key=\"[^\"]+\" value=\")[^\"]*\"|\1$feed\"|" <<<"$(block xml "$src/README.md" "Using it from .NET")" >"$work/nuget.config"

# Visual Basic: the same names, built against the package and run with no
# module attached.
app=$work/app-vb
dotnet new console -lang VB -o "$app" -n ConsumerVb --framework net10.0 >/dev/null
(cd "$app" && dotnet add package Tavro.Net >/dev/null) || fail "dotnet add package (VB) failed"
cp "$here/consumer/Program.vb" "$app/Program.vb"
out=$(cd "$app" && dotnet run 2>&1) || { echo "$out" >&2; fail "the VB program failed"; }
grep -qF "no module attached" <<<"$out" || { echo "$out" >&2; fail "the VB program said: $out"; }
echo "consumer_test: a Visual Basic program, with Tavro.Net from $feed: ok"

# The example: built against the package, run with no module attached.
app=$work/app-example
mkdir -p "$app"
cp "$src/examples/dotnet/TavroExample.csproj" "$src/examples/dotnet/Program.cs" "$app/"
(cd "$app" && dotnet build -v q --nologo >/dev/null) \
  || fail "examples/dotnet does not build against the package"
out=$(cd "$app" && dotnet run --no-build -- --seconds 0 2>&1) || { echo "$out" >&2; fail "examples/dotnet failed"; }
grep -qF "no module attached" <<<"$out" || { echo "$out" >&2; fail "examples/dotnet said: $out"; }
echo "consumer_test: examples/dotnet, with Tavro.Net from $feed: ok"
