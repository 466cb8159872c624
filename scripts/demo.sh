#!/usr/bin/env bash
# The demo: the real tavro_dll.dll under Wine, in a prefix of its own.
set -euo pipefail
build=${1:-build/win32}
bin=$(cd "$build/bin" && pwd)
export WINEPREFIX=$(cd "$build" && pwd)/demo-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap 'wineserver -k 2>/dev/null || true' EXIT
[ -d "$WINEPREFIX" ] || { echo "(creating a Wine prefix for the demo, once)"; wineboot -i >/dev/null 2>&1; wineserver -w; }
cd "$bin"
echo "== tavro-cli info"
wine tavro-cli.exe info
