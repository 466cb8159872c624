#!/usr/bin/env bash
# The .NET package's benchmark (make bench): prints its table.
#   bench/dotnet/run.sh NATIVE_BUILD   (a Release build holding simlib/libtavrosim_dll.so)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
native=$(cd "$1" && pwd)
export TAVRO_DLL_LIBRARY=$native/simlib/libtavrosim_dll.so DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1
log=$native/dotnet-bench.log
dotnet build "$here" -c Release -v q --nologo -o "$native/dotnet-bench" >"$log" 2>&1 || { tail -n 20 "$log" >&2; exit 1; }
echo
echo "Tavro.Net (native, over the simulated platform): median of per-round means; ratio = package / declarations"
{
  printf 'bench\tcase\twhat\tmedian\tunit\tsamples\tratio\tgoal\tmet\n'
  dotnet "$native/dotnet-bench/Tavro.Net.Bench.dll"
} | awk -F'\t' '
  { for (i = 1; i <= 9; ++i) { cell[NR, i] = (i <= NF ? $i : ""); if (length(cell[NR, i]) > w[i]) w[i] = length(cell[NR, i]) } }
  END {
    for (r = 1; r <= NR; ++r) {
      line = ""
      for (i = 1; i <= 9; ++i) line = line sprintf((i == 4 || i == 6 || i == 7) ? "%" w[i] "s" : "%-" w[i] "s", cell[r, i]) (i < 9 ? "  " : "")
      sub(/ +$/, "", line)
      print line
    }
  }'
