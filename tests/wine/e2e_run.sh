#!/usr/bin/env bash
# Runs one command in a fresh Wine prefix of its own and ends everything
# started in it (wineserver -k), also when the command fails:
#   e2e_run.sh TEMPLATE PREFIX [--gtest] COMMAND [ARGS...]
# PREFIX is made anew as a copy of TEMPLATE (e2e_prefix.sh copy). When the
# command passes, PREFIX is deleted; a failed one's is kept for looking at.
# --gtest: COMMAND is a GoogleTest program. It passes only if it also wrote
# its XML report with no failure in it: a Windows program that crashes under
# Wine can end with status 0.
set -u
template=${1:?usage: e2e_run.sh TEMPLATE PREFIX [--gtest] COMMAND...} prefix=${2:?prefix}
shift 2
report=
gtest=
if [ "${1:-}" = --gtest ]; then
  shift
  gtest=1
fi
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)  # wine takes absolute prefixes only
bash "$(dirname "$0")/e2e_prefix.sh" copy "$template" "$prefix" || exit 1
export WINEPREFIX=$prefix
status=1
finish() {
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  if [ "$status" = 0 ]; then
    rm -rf "$prefix"
  else
    echo "e2e_run.sh: status $status; the prefix is kept: $prefix" >&2
  fi
}
trap finish EXIT
if [ -z "$gtest" ]; then
  "$@"
  status=$?
  exit "$status"
fi
report=$prefix/gtest-report.xml
# Wine maps drive Z: to /.
"$@" "--gtest_output=xml:Z:$report"
status=$?
if [ ! -f "$report" ]; then
  echo "e2e_run.sh: the program ended (status $status) without writing its test report: it crashed" >&2
  status=1
elif grep -q '<testsuites[^>]* failures="[1-9]' "$report" || grep -q '<testsuites[^>]* errors="[1-9]' "$report"; then
  [ "$status" != 0 ] || status=1
fi
exit "$status"
