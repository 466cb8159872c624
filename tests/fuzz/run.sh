#!/usr/bin/env bash
# Runs one fuzz target for a bounded time: run.sh TARGET CORPUS WORKDIR SECONDS
# The corpus in the tree is only read; new inputs go to WORKDIR/new, a
# failing input is kept as WORKDIR/crash-* (or timeout-*, leak-*), and
# libFuzzer's output goes to WORKDIR/log. Prints one line of figures, or the
# end of the log when the target failed.
set -u
target=$1 corpus=$2 work=$3 seconds=$4
rm -rf "$work"
mkdir -p "$work/new"
# A smaller quarantine keeps three targets side by side within a small machine.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=64}
"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work/new" "$corpus" >"$work/log" 2>&1
rc=$?
stat() { sed -n "s/^stat::$1: *//p" "$work/log"; }
name=$(basename "$target")
if [ $rc -ne 0 ]; then
  tail -n 60 "$work/log"
  echo "$name: FAILED (exit $rc); inputs kept in $work" | tee "$work/summary"
  exit $rc
fi
seeds=$(find "$corpus" -type f | wc -l)
found=$(find "$work/new" -type f | wc -l)
cov=$(grep -o 'cov: [0-9]*' "$work/log" | tail -n 1 | cut -d' ' -f2)
echo "$name: $(stat number_of_executed_units) inputs in ${seconds} s, corpus ${seeds} + ${found} new, ${cov} edges, peak $(stat peak_rss_mb) MB, no failure" | tee "$work/summary"
