#!/usr/bin/env bash
# Runs the benchmarks and prints one table of their figures (make bench).
#   bench/run.sh NATIVE_BUILD WIN32_BUILD WIN64_BUILD [TEMPLATE]
# NATIVE_BUILD holds bench/decode_bench (a Release build), WIN32_BUILD and
# WIN64_BUILD the DLLs, modsim.exe, tavro-cli.exe and wine_bench.exe of
# their architecture in bin/ (the transfers are measured on both, the rest
# on the 32-bit build). Each Wine benchmark runs in a fresh prefix of its own
# (BUILD/bench-prefix/MODE), copied from the template prefix TEMPLATE
# (default WIN32_BUILD/wine-template, made when missing; see
# tests/wine/e2e_prefix.sh) by tests/wine/e2e_run.sh, which ends its
# wineserver on the way out, whatever happens.
set -euo pipefail
native=$(cd "$1" && pwd)
win=$(cd "$2" && pwd)
win64=$(cd "$3" && pwd)
template=${4:-$win/wine-template}
here=$(cd "$(dirname "$0")" && pwd)

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
rows=$(mktemp)
trap 'rm -f "$rows"' EXIT

echo "decoder (native) ..." >&2
"$native/bench/decode_bench" >>"$rows"

echo "Wine prefix ..." >&2
bash "$here/../tests/wine/e2e_prefix.sh" setup "$template" >&2
# One mode of wine_bench of one build, in a prefix of its own.
wine_bench_of() {
  local build=$1
  shift
  (cd "$build/bin" && bash "$here/../tests/wine/e2e_run.sh" "$template" "$build/bench-prefix/$1" wine wine_bench.exe "$@")
}
wine_bench() { wine_bench_of "$win" "$@"; }
echo "transfers under Wine, 32-bit (about 2 min) ..." >&2
wine_bench transfer >>"$rows"
echo "transfers under Wine, 64-bit (about 2 min) ..." >&2
wine_bench_of "$win64" transfer >>"$rows"
echo "a reader beside refreshes under Wine (about 40 s) ..." >&2
wine_bench reader >>"$rows"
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
echo "Machine: $(nproc) CPUs, $cpu; $(wine --version 2>/dev/null || echo wine); 32-bit DLLs under Wine (transfers: x86 and x64)"
echo "Each figure is a median unless its row says otherwise; ratio = the library's time over the baseline's (transfer:"
echo "over the direct program's; decoder: over the byte loop's; cli: tavro-cli list's over one bare enumeration's, both"
echo "whole processes); reader: the time of single read calls, against an absolute goal."
echo
{
  printf 'bench\tcase\twhat\tfigure\tunit\tsamples\tratio\tgoal\tmet\n'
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
