#!/usr/bin/env bash
# Runs the benchmarks and prints one table of their figures (make bench).
#   bench/run.sh NATIVE_BUILD WIN32_BUILD [TEMPLATE]
# NATIVE_BUILD holds bench/decode_bench (a Release build), WIN32_BUILD the
# DLLs, modsim.exe, tavro-cli.exe and wine_bench.exe in bin/. Each Wine
# benchmark runs in a fresh prefix of its own (WIN32_BUILD/bench-prefix/MODE),
# copied from the template prefix TEMPLATE (default WIN32_BUILD/wine-template,
# made when missing; see tests/wine/e2e_prefix.sh) by tests/wine/e2e_run.sh,
# which ends its wineserver on the way out, whatever happens.
set -euo pipefail
native=$(cd "$1" && pwd)
win=$(cd "$2" && pwd)
template=${3:-$win/wine-template}
here=$(cd "$(dirname "$0")" && pwd)

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
rows=$(mktemp)
trap 'rm -f "$rows"' EXIT

echo "decoder (native) ..." >&2
"$native/bench/decode_bench" >>"$rows"

echo "Wine prefix ..." >&2
bash "$here/../tests/wine/e2e_prefix.sh" setup "$template" >&2
cd "$win/bin"
# One mode of wine_bench in a prefix of its own.
wine_bench() { bash "$here/../tests/wine/e2e_run.sh" "$template" "$win/bench-prefix/$1" wine wine_bench.exe "$@"; }
echo "transfers under Wine (about 20 s) ..." >&2
wine_bench transfer >>"$rows"
echo "refresh under Wine (about 2 min) ..." >&2
wine_bench refresh >>"$rows"
echo "the tables' lock under Wine (a few seconds) ..." >&2
wine_bench lock >>"$rows"
echo "tavro-cli list under Wine (about 2 min) ..." >&2
wine_bench cli >>"$rows"
echo "modules coming and going under Wine (about 1 min) ..." >&2
wine_bench events >>"$rows"

cpu=$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')
echo
echo "Machine: $(nproc) CPUs, $cpu; $(wine --version 2>/dev/null || echo wine); 32-bit DLLs under Wine"
echo "Each figure is a median; ratio = the library's time over the baseline's (decoder: its time over the byte loop's;"
echo "cli: tavro-cli list's over one bare enumeration's, both whole processes)."
echo
{
  printf 'bench\tcase\twhat\tmedian\tunit\tsamples\tratio\tgoal\tmet\n'
  cat "$rows"
} | awk -F'\t' '
  { sub(/\r$/, "")  # lines from wine end in CR LF
    for (i = 1; i <= 9; ++i) { cell[NR, i] = (i <= NF ? $i : ""); if (length(cell[NR, i]) > w[i]) w[i] = length(cell[NR, i]) } }
  END {
    for (r = 1; r <= NR; ++r) {
      line = ""
      for (i = 1; i <= 9; ++i) {
        # numbers to the right, text to the left
        fmt = (i == 4 || i == 6 || i == 7) ? "%" w[i] "s" : "%-" w[i] "s"
        line = line sprintf(fmt, cell[r, i]) (i < 9 ? "  " : "")
      }
      sub(/ +$/, "", line)
      print line
    }
  }'
