#!/usr/bin/env bash
# Runs one fuzz target for a bounded time: run.sh TARGET CORPUS WORKDIR SECONDS
# The committed corpus is read only; new inputs go to WORKDIR/new, and a
# failing input is kept as WORKDIR/crash-* (and printed by libFuzzer).
set -eu
target=$1 corpus=$2 work=$3 seconds=$4
rm -rf "$work"
mkdir -p "$work/new"
exec "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work/new" "$corpus"
