#!/usr/bin/env bash
# The Wine prefixes of the end-to-end tests, under DIR:
#   e2e_prefix.sh setup DIR     makes DIR/template, which e2e_run.sh copies
#   e2e_prefix.sh cleanup DIR   ends the wineserver of every prefix in DIR
# (e2e_run.sh ends its own; cleanup catches a run that was killed).
set -u
mode=${1:-} dir=${2:-}
[ -n "$dir" ] || { echo "usage: $0 setup|cleanup DIR" >&2; exit 2; }
case "$mode" in
  setup)
    mkdir -p "$dir"
    export WINEPREFIX=$dir/template
    rm -rf "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1
    wineserver -w
    [ -f "$WINEPREFIX/system.reg" ] || { echo "wineboot made no prefix in $WINEPREFIX" >&2; exit 1; }
    ;;
  cleanup)
    for p in "$dir"/*/; do
      [ -f "$p/system.reg" ] && WINEPREFIX=${p%/} wineserver -k 2>/dev/null
    done
    exit 0
    ;;
  *) echo "usage: $0 setup|cleanup DIR" >&2; exit 2 ;;
esac
