#!/usr/bin/env bash
# The demo: the real tavro_dll.dll under Wine, in a prefix of its own, with
# three display modules simulated by modsim.exe (one of them unplugged),
# driven by tavro-cli. Everything started here is ended on exit.
#   scripts/demo.sh [BUILD]     BUILD: a Windows build tree (default build/win32)
set -euo pipefail
build=${1:-build/win32}
bin=$(cd "$build/bin" && pwd)
for f in tavro-cli.exe tavro_dll.dll modsim.exe; do
  [ -f "$bin/$f" ] || { echo "demo: $bin/$f is missing; build first (make demo does)" >&2; exit 1; }
done
WINEPREFIX=$(cd "$build" && pwd)/demo-prefix
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
control=tavro-demo-$$

if [ -t 1 ]; then bold=$'\033[1m' dim=$'\033[2m' off=$'\033[0m'; else bold='' dim='' off=''; fi
step() { printf '\n%s== %s%s\n' "$bold" "$*" "$off"; }
note() { printf '%s%s%s\n' "$dim" "$*" "$off"; }
# Shows a tavro-cli command and its output; the exit status is shown when not 0.
cli() {
  printf '%s$ tavro-cli %s%s\n' "$bold" "$*" "$off"
  set +e
  wine ./tavro-cli.exe "$@" 2>&1 | tr -d '\r' | sed 's/^/  /'
  local rc=${PIPESTATUS[0]}
  set -e
  [ "$rc" = 0 ] || note "  (exit status $rc)"
}

cleanup() {
  trap - EXIT
  if [ -n "${SIM_PID:-}" ]; then
    printf '%s\n' "detach all" "unregister all" "quit" >&"${SIM[1]}" 2>/dev/null || true
    sleep 0.5
  fi
  wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "(making a Wine prefix for the demo in $WINEPREFIX, once: about 15 s)"
  wineboot -i >/dev/null 2>&1
  wineserver -w
fi
cd "$bin"

# The simulator, and one control connection to it for the whole demo: if this
# script dies, the connection goes and the simulator ends by itself.
wine ./modsim.exe serve --control "$control" --exit-with-client --grace 2000 --quiet &
coproc SIM { wine ./modsim.exe ctl --control "$control" - 2>&1; }
# Sends one command to the simulator; its answer goes to $answer.
sim() {
  printf '%s\n' "$*" >&"${SIM[1]}"
  IFS= read -r -t 30 answer <&"${SIM[0]}" || answer="(no answer)"
  answer=${answer%$'\r'}
  case $answer in ok*) ;; *) echo "demo: modsim: $* -> $answer" >&2; exit 1 ;; esac
}
show_sim() { sim "$@"; printf '%s[modules] %s%s\n' "$dim" "$*  ->  $answer" "$off"; }

cat <<EOF
${bold}tavro demo${off}: the real tavro_dll.dll, cross-built for Windows, running under
Wine on Wine's own SetupAPI and kernel32. Only the display modules and their
USB driver are simulated (modsim.exe). tavro-cli is a small Windows program
on the library.
EOF

step "Three modules are registered with the platform; modules 0 and 2 are plugged in, module 1 is not"
show_sim "register 3 at=0"
show_sim "attach 0"
show_sim "attach 2"
note "The library lists every registered module with an id (a CRC-32 of its"
note "device path, the same on every load) and numbers the attached ones from 0:"
cli list
note "Module 1 is registered but unplugged: it has an id, no device number."
note "So device 1 is module 2."

step "A command for device 1"
note "The library packs colours into the modules' 16-bit format:"
cli color 255 128 0
note "and sends the application's bytes unchanged (01 stands for a command code):"
cli send 1 01 FC 00
sim "written 2 clear"
read -r count bytes <<<"${answer#ok }"
printf '%s[modules] module 2 received %s bytes: %s%s\n' "$dim" "$count" \
  "$(echo "${bytes:-}" | sed 's/../& /g; s/ $//' | tr a-f A-F)" "$off"

step "Touches on device 1, decoded as they arrive"
note "tavro-cli reads device 1 for 3 seconds while the module reports a stroke"
note "of four positions, a pen lift, a tap and another lift:"
printf '%s$ tavro-cli touch 1 --seconds 3%s\n' "$bold" "$off"
wine ./tavro-cli.exe touch 1 --seconds 3 2>&1 | tr -d '\r' | sed 's/^/  /' &
touch_pid=$!
sim "wait 2 rd open 15000"
sim "touch 2 gap=200 1000,2000 1100,2150 1200,2300 1300,2450 up 8000,8000 up"
wait "$touch_pid" || true

step "A reply from device 0"
sim "send 0 06"
note "module 0 sends one byte (06); reading it:"
cli read 0 --timeout 1000
note "and a read with nothing to come returns after its time-out, empty:"
cli read 0 --timeout 200

step "Module 1 is plugged in"
show_sim "attach 1"
cli list
note "Device numbers follow the attached modules in the platform's order, so"
note "module 2 is now device 2; the ids have not changed."

step "Errors are one line and an exit status"
cli send 5 00
cli send 1 0G

step "Done"
note "The simulator is stopped and the Wine processes of the demo's prefix ended."
