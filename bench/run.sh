#!/usr/bin/env bash
# Runs the benchmarks and prints one table of their figures (make bench).
#   bench/run.sh NATIVE_BUILD WIN32_BUILD
# NATIVE_BUILD holds bench/decode_bench (a Release build), WIN32_BUILD the
# DLLs, modsim.exe and wine_bench.exe in bin/. The Wine benchmarks run in a
# fresh prefix of their own (WIN32_BUILD/bench-wineprefix), whose wineserver
# is ended on the way out, whatever happens.
set -euo pipefail
native=$(cd "$1" && pwd)
win=$(cd "$2" && pwd)

export WINEPREFIX="$win/bench-wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
rows=$(mktemp)
trap 'wineserver -k 2>/dev/null || true; rm -f "$rows"' EXIT

echo "decoder (native) ..." >&2
"$native/bench/decode_bench" >>"$rows"

echo "Wine prefix ..." >&2
rm -rf "$WINEPREFIX"
wineboot -i >/dev/null 2>&1
wineserver -w
cd "$win/bin"
echo "transfers under Wine (about 20 s) ..." >&2
wine wine_bench.exe transfer >>"$rows"
echo "refresh under Wine (about 2 min) ..." >&2
wine wine_bench.exe refresh >>"$rows"
echo "the tables' lock under Wine (a few seconds) ..." >&2
wine wine_bench.exe lock >>"$rows"

cpu=$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')
echo
echo "Machine: $(nproc) CPUs, $cpu; $(wine --version 2>/dev/null || echo wine); 32-bit DLLs under Wine"
echo "Each figure is a median; ratio = the library's time over the baseline's (decoder: its time over the byte loop's)."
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
