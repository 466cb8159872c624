#!/usr/bin/env bash
# The package's xunit tests against both editions over the simulated platform.
#   run_tests.sh NATIVE_BUILD       (make test-dotnet: build/native)
# NATIVE_BUILD/simlib holds libtavrosim_dll.so and libtavrosim_legacy.so; the
# package loads them through its variables TAVRO_DLL_LIBRARY and TAVRO_LIBRARY.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
native=$(cd "$1" && pwd)
export TAVRO_DLL_LIBRARY=$native/simlib/libtavrosim_dll.so
export TAVRO_LIBRARY=$native/simlib/libtavrosim_legacy.so
export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1
# Against the net8.0 build, then the netstandard2.0 one (in a tree of its own).
dotnet test "$here/Tavro.Net.Tests" -c Release --nologo -v q
dotnet test "$here/Tavro.Net.Tests" -c Release --nologo -v q -p:TavroTarget=netstandard2.0 \
  --artifacts-path "$(dirname "$native")/dotnet/tests-netstandard2.0"
