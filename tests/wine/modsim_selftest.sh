#!/usr/bin/env bash
# Self-test of the module simulator under Wine, in a fresh prefix of its own.
#
#   modsim_selftest.sh BIN_DIR [PREFIX]
#
# BIN_DIR holds modsim.exe and modsim_selftest.exe. PREFIX is deleted and
# made again; without it, the prefix is WINEPREFIX as the caller made it
# (e2e_run.sh gives every test a fresh one), or a new folder under /tmp.
# Three parts:
#   1. modsim_selftest.exe --many: the host side with plain Win32 calls
#      (registered/present listing, pipes, unplug, replug, stalls, streams,
#      long paths, 512 registered and 130 attached);
#   2. this shell driving a simulator with `modsim ctl`, one command per call
#      and a batch from stdin, the way a demo script does;
#   3. --exit-with-client: a simulator whose controller dies ends by itself.
# Part 1 includes the arrival and removal announcements heard by a window
# registered for the class, and none with `announce off`; part 2 checks
# that --quiet-plug starts with them off.
# Everything started here is ended with `wineserver -k`, also on failure.
set -u
bin=${1:?usage: modsim_selftest.sh BIN_DIR [PREFIX]}
fresh=1
if [ -n "${2:-}" ]; then
  prefix=$2
elif [ -n "${WINEPREFIX:-}" ] && [ -f "$WINEPREFIX/system.reg" ]; then
  prefix=$WINEPREFIX fresh=
else
  prefix=/tmp/modsim-selftest-$$
fi
bin=$(cd "$bin" && pwd)
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap 'wineserver -k 2>/dev/null || true' EXIT

failures=0
pass() { echo "PASS $*"; }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

ms() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
if [ -n "$fresh" ]; then
  rm -rf "$WINEPREFIX"
  start=$(date +%s%N)
  wineboot -i >/dev/null 2>&1
  wineserver -w
  echo "INFO new prefix: $(ms "$start") ms"
fi

# 1. Host side.
cd "$bin" || exit 1
if wine ./modsim_selftest.exe --many; then pass "modsim_selftest.exe"; else fail "modsim_selftest.exe"; fi

# 2. Driven from the shell. Numbers from 500 on, clear of part 1's modules.
name=modsim-selftest-sh
ctl() { wine ./modsim.exe ctl --control "$name" "$@"; }
# expect PATTERN COMMAND: the answer must match the shell pattern.
expect() {
  local want=$1; shift
  local got
  got=$(ctl "$*" | tr -d '\r')
  # shellcheck disable=SC2053
  if [[ $got == $want ]]; then pass "$* -> $got"; else fail "$* -> $got (want $want)"; fi
}
wine ./modsim.exe serve --control "$name" --exit-with-client --grace 20000 --quiet &
serve_pid=$!
expect "ok modsim *" ping
expect "ok first=500 count=3 ms=*" register 3 at=500
expect "ok attached=2 ms=*" attach 500-501
expect "ok registered=3 attached=2" list
got=$(ctl "path 500" | tr -d '\r')
want='ok \\?\root#tavrosim#0500#{e0b8c816-61b0-4db1-8d7d-bcd4f0d6d9e7}\tavrosim0500'
if [ "$got" = "$want" ]; then pass "path 500 -> $got"; else fail "path 500 -> $got (want $want)"; fi
expect "ok attached=1 wr=listening rd=listening *" status 500
expect "ok queued=7" touch 500 261,400 up
expect "ok attached=0 *" status 502
expect "err not attached" send 502 01
expect "err module 9999 is not registered" path 9999
expect "err unknown command *" frobnicate
expect "ok first=503 count=1 ms=*" register 1 pathlen=259
len=$(ctl "path 503" | tr -d '\r' | cut -c4- | tr -d '\n' | wc -c)
if [ "$len" = 259 ]; then pass "path of 259 characters"; else fail "path of $len characters, want 259"; fi
# A batch on one connection, from stdin.
batch=$(printf '%s\n' "detach 500" "list" "attach 500" "stall 500 wr" "status 500" "unstall 500 wr" |
        wine ./modsim.exe ctl --control "$name" - | tr -d '\r')
want=$'ok detached=1 ms=*\nok registered=4 attached=1\nok attached=1 ms=*\nok\nok attached=1 *stall=wr*\nok'
# shellcheck disable=SC2053
if [[ $batch == $want ]]; then pass "batch from stdin"; else fail "batch from stdin: $batch"; fi
expect "ok detached=2 ms=*" detach all
expect "ok unregistered=4" unregister all
expect "ok bye" quit
for _ in $(seq 50); do kill -0 "$serve_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$serve_pid" 2>/dev/null; then fail "simulator still running after quit"; else pass "quit ends the simulator"; fi

# --quiet-plug starts with the announcements off.
wine ./modsim.exe serve --control "$name" --exit-with-client --grace 20000 --quiet --quiet-plug &
serve_pid=$!
expect "ok off sent=0 failed=0" announce
expect "ok bye" quit
wait "$serve_pid" 2>/dev/null

# 3. The controller dies: a held connection (ctl reading stdin) is killed.
wine ./modsim.exe serve --control "$name" --exit-with-client --grace 1000 --quiet &
serve_pid=$!
coproc held { wine ./modsim.exe ctl --control "$name" -; }
echo ping >&"${held[1]}"
read -r -t 20 answer <&"${held[0]}"
if [[ ${answer:-} == "ok modsim "* ]]; then pass "held connection answers"; else fail "held connection: ${answer:-nothing}"; fi
held_pid=$held_PID
kill -9 "$held_pid" 2>/dev/null
wait "$held_pid" 2>/dev/null
gone_at=$(date +%s%N)
for _ in $(seq 100); do kill -0 "$serve_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$serve_pid" 2>/dev/null; then
  fail "simulator still running 10 s after its controller died"
else
  pass "simulator ended $(ms "$gone_at") ms after its controller died (grace 1000 ms)"
fi

echo "$failures failed"
exit $((failures > 0))
