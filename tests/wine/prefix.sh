#!/usr/bin/env bash
# Makes the Wine prefix of a test run, or ends everything running in it.
set -u
case "${1:-}" in
  setup)
    rm -rf "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1
    wineserver -w
    ;;
  cleanup)
    wineserver -k 2>/dev/null || true
    ;;
  *) echo "usage: $0 setup|cleanup" >&2; exit 2 ;;
esac
