#!/usr/bin/env bash
# A restart of the sync engine while a change waits for its master, on the
# sample system as scripts/run starts it: WOLVIN_L's host (the directory,
# the master of people) stopped (SIGSTOP); a subscriber added on the
# messaging system (with a poke) waits for it; the engine killed (-9) and
# started again by the state agent; L goes on (SIGCONT). The new engine
# holds the change until L attaches, then asks L saying that the old
# engine's try may have made it: the person reaches the directory, the
# messaging directory, store B and vmsim within 300 s, and a messaging add
# after him follows. WOLVIN_V's host keeps its pid throughout (the attach to
# the new engine is no device error).
set -uo pipefail

run_script=$1
build_dir=$2
work=$(mktemp -d -t nimbrel-engine-restart.XXXXXX)
state=$work/state
. "$(dirname "$0")/run_helpers.sh"
. "$(dirname "$0")/store_reads.sh"

# A host stopped when the run ends goes on, so that the run's stop ends it.
stopped=""
trap '[ -z "$stopped" ] || kill -CONT "$stopped" 2>/dev/null; stop_run_and_remove_work' EXIT
# An area of its own among the run tests' areas (see run_helpers.sh).
pick_run_ports 9500 11000 || fail "no free ports for the run"
start_run_and_wait || fail "the run did not come up"

engine_logged() { cat "$state"/zura.log* 2>/dev/null | grep -qF "$1"; }
v_pid=$(host_of WOLVIN_V)
l_pid=$(host_of WOLVIN_L)
se_pid=$(host_of ZURA_POA)
[ -n "$v_pid" ] && [ -n "$l_pid" ] && [ -n "$se_pid" ] || fail "WOLVIN_V, WOLVIN_L or the engine does not run: $(imr_list)"

# Every route runs before the fault.
um "sub-add 6501 cn=\"Restart Before\" sn=Restart"
until_true 240 everywhere "Restart Before" 6501 || fail "the first messaging add did not arrive: $(reading 'Restart Before')"

kill -STOP "$l_pid"
stopped=$l_pid
um "sub-add 6502 cn=\"Restart Held\" sn=Restart"
until_true 120 engine_logged "(user cn=Restart Held) waits for its master" \
  || fail "the messaging add did not wait for its master: $(reading 'Restart Held')"
kill -KILL "$se_pid"
until_true 240 eval '[ -n "$(host_of ZURA_POA)" ] && [ "$(host_of ZURA_POA)" != "$se_pid" ]' \
  || fail "the state agent did not start the engine again: $(imr_list)"
# The new engine holds the change for L, which it has restored but which
# has not attached.
until_true 120 engine_logged "Restored the registration of L:" || fail "the new engine did not restore L"
kill -CONT "$l_pid"
stopped=""

until_true 300 everywhere "Restart Held" 6502 || fail "the held messaging add did not reach every store: $(reading 'Restart Held')"
um "sub-add 6503 cn=\"Restart After\" sn=Restart"
until_true 240 everywhere "Restart After" 6503 || fail "the messaging add after the restart did not arrive: $(reading 'Restart After')"
[ "$(host_of WOLVIN_L)" = "$l_pid" ] || fail "WOLVIN_L's host was started again"
[ "$(host_of WOLVIN_V)" = "$v_pid" ] || fail "WOLVIN_V's host was started again (device error at the attach to the new engine?)"
echo "PASS: the held messaging add reached every store after the engine's restart"
