#!/usr/bin/env bash
# A DSM host killed while its device changes comes back and catches up: the
# run script brings the sample system up; 20 stations are added on the
# switch stand-in, one every 0.3 s, and WOLVIN_P's host is killed (-9)
# after the tenth. The state agent brings the host back and synchronises
# its types ([autosync]): every station reaches store B once and the
# listener "demo" once, also the one in flight at the kill (the router may
# have taken it without the host learning so: the new host asks the router
# before it catches up, and leaves it out if the router has it).
# Then the same with 20 mailboxes added on vmsim and WOLVIN_V's host,
# whose device can only list every mailbox: the catch-up passes on only the
# mailboxes added meanwhile and a removal of the one removed meanwhile, none
# heard before (one the host had passed on but not yet recorded at the
# kill may go twice).
set -uo pipefail

run_script=$1
build_dir=$2
work=$(mktemp -d -t nimbrel-catch-up.XXXXXX)
state=$work/state
. "$(dirname "$0")/run_helpers.sh"

trap stop_run_and_remove_work EXIT
fail() {
  echo "FAIL: $*"
  echo "--- run output:"; cat "$work/out" 2>/dev/null
  echo "--- WOLVIN_P's local sync store:"; cat "$state"/road/P.dta 2>/dev/null
  echo "--- WOLVIN_V's memory of passed-on mailboxes:"; cat "$state"/road/V.passed 2>/dev/null
  # A folder to keep the failed run's state in, for a closer look.
  [ -n "${NIMBREL_KEEP_FAILED_RUN:-}" ] && cp -r "$state" "$NIMBREL_KEEP_FAILED_RUN"
  exit 1
}

declare -A ports
# The top of the area holds the run's client ports.
client_port_settings 20000 || fail "cannot write the client port settings"
for var in NAMING ACTIVATOR TRIGGER_AGENT LDAP UM_LDAP POKE PBX PBX_CONTROL VOICEMAIL VOICEMAIL_CONTROL PORTMAPPER \
  PASTREL; do
  area_port "ports[$var]" 17000 $((20000 - client_ports)) || fail "no ports"
done
# The directory DSM's trigger listener takes the port ten above for renames.
area_port "ports[TRIGGER]" 17000 $((20000 - client_ports)) 10 || fail "no ports"
imr_port=${ports[ACTIVATOR]}
env_ports=()
for var in "${!ports[@]}"; do env_ports+=("NIMBREL_${var}_PORT=${ports[$var]}"); done

set -m  # the run gets a process group of its own, stopped as Ctrl-C does
env NIMBREL_RUN_DIR="$state" "${env_ports[@]}" NIMBREL_TERVAK_TIMINGS=minute=3000 NIMBREL_UP_SECONDS=$up_bound \
  "$run_script" "$build_dir" >"$work/out" 2>&1 &
pid=$!
set +m
why=$(wait_ready) || fail "$why"
expect_running WOLVIN_P WOLVIN_V

store_b=$state/road/storeB.txt
demo_record=$state/publish_listener.record
pbx_control() { control "${ports[PBX_CONTROL]}" "$1"; }
vmsim_control() { control "${ports[VOICEMAIL_CONTROL]}" "$1"; }
in_b_count() { grep -c -- "phone.cn=$1|" "$store_b"; }
demo_count() { grep -c -- "^phone.cn=$1\$" "$demo_record"; }
# each_of_twenty COUNT NAME: whether COUNT finds "NAME 1" … "NAME 20" each.
each_of_twenty() {
  local i
  for i in $(seq 1 20); do [ "$("$1" "$2 $i")" -ge 1 ] || return 1; done
}

# sync_ends NAME: how many synchronisations the DSM's log has seen end.
sync_ends() { grep -c 'DSM Synchronization is complete.' "$state/$1.log" 2>/dev/null; }
# caught_up NAME COUNT: whether a synchronisation ended after the COUNT seen before the kill.
caught_up() { [ "$(sync_ends "$1")" -gt "$2" ]; }

p_pid=$(host_of WOLVIN_P)
[ -n "$p_pid" ] || fail "no process of WOLVIN_P listed"
# A catch-up starts where the last synchronisation ended: the state agent's
# first one of WOLVIN_P ends before the host is killed.
p_synced() { [ "$(sync_ends WOLVIN_P)" -ge 1 ]; }
until_true 300 p_synced || fail "WOLVIN_P's first synchronisation never ended: $(grep -v GetReporter "$state/WOLVIN_P.log" | tail -n 40)"
for i in $(seq 1 20); do
  answer=$(pbx_control "add station $((4700 + i)) korvName=Catch Up $i")
  [ "$answer" = ok ] || fail "the stand-in did not add station $((4700 + i)): $answer"
  if [ "$i" = 10 ]; then
    p_syncs=$(sync_ends WOLVIN_P)
    kill -KILL "$p_pid"
  fi
  sleep 0.3
done
all_in_b() { each_of_twenty in_b_count "Catch Up"; }
until_true 300 all_in_b || fail "not every station added on the switch reached store B: $(grep 'Catch Up' "$store_b")"
new_p=$(host_of WOLVIN_P)
[ -n "$new_p" ] && [ "$new_p" != "$p_pid" ] || fail "WOLVIN_P does not run under a new process"
all_in_demo() { each_of_twenty demo_count "Catch Up"; }
until_true 60 all_in_demo || fail "not every station reached \"demo\": $(grep 'Catch Up' "$demo_record")"
# Once the new host's catch-up has ended, one more station goes the same
# way: anything brought twice reaches store B and "demo" before it.
until_true 120 caught_up WOLVIN_P "$p_syncs" || fail "WOLVIN_P's catch-up never ended: $(tail -n 20 "$state/WOLVIN_P.log")"
answer=$(pbx_control "add station 4799 korvName=Catch Up Last")
[ "$answer" = ok ] || fail "the stand-in did not add station 4799: $answer"
last_in_both() { [ "$(in_b_count 'Catch Up Last')" -ge 1 ] && [ "$(demo_count 'Catch Up Last')" -ge 1 ]; }
until_true 60 last_in_both || fail "station 4799 did not reach store B and \"demo\""
for i in $(seq 1 20); do
  [ "$(in_b_count "Catch Up $i")" = 1 ] || fail "station $((4700 + i)) is in store B $(in_b_count "Catch Up $i") times"
  [ "$(demo_count "Catch Up $i")" = 1 ] || fail "\"demo\" received station $((4700 + i)) $(demo_count "Catch Up $i") times"
done
echo "PASS: every station added while WOLVIN_P's host was down reached store B and \"demo\" once"

# The voice-mail half. Two mailboxes reach store B and "demo" before the
# kill: one stays as it is, the other is removed while the host is down.
demo_removals() { grep -A3 -- "^phone.cn=$1\$" "$demo_record" | grep -c '^phone.opType=DELETED$'; }
for box in "4690 Kept Box" "4691 Gone Box"; do
  answer=$(vmsim_control "subscriber add $box")
  [ "$answer" = ok ] || fail "vmsim did not add mailbox $box: $answer"
done
both_heard() { [ "$(demo_count 'Kept Box')" -ge 1 ] && [ "$(demo_count 'Gone Box')" -ge 1 ] && [ "$(in_b_count 'Gone Box')" = 1 ]; }
until_true 60 both_heard || fail "the mailboxes added before the kill did not reach store B and \"demo\""
v_pid=$(host_of WOLVIN_V)
[ -n "$v_pid" ] || fail "no process of WOLVIN_V listed"
for i in $(seq 1 20); do
  answer=$(vmsim_control "subscriber add $((4800 + i)) Mail Box $i")
  [ "$answer" = ok ] || fail "vmsim did not add mailbox $((4800 + i)): $answer"
  if [ "$i" = 10 ]; then
    v_syncs=$(sync_ends WOLVIN_V)
    # What the host had recorded as taken at the kill: it is held still
    # while its memory is read. A mailbox it had passed on without
    # recording it yet (in flight; under load not always the last added)
    # may go again; a recorded one may not.
    kill -STOP "$v_pid"
    passed_at_kill=$(cat "$state/road/V.passed" 2>/dev/null)
    kill -KILL "$v_pid"
    answer=$(vmsim_control "subscriber delete 4691")
    [ "$answer" = ok ] || fail "vmsim did not remove mailbox 4691: $answer"
  fi
  sleep 0.3
done
all_boxes_in_b() { each_of_twenty in_b_count "Mail Box" && [ "$(in_b_count 'Gone Box')" = 0 ]; }
until_true 300 all_boxes_in_b || fail "store B does not hold every mailbox added on vmsim, or still the removed one: $(grep 'Box' "$store_b")"
new_v=$(host_of WOLVIN_V)
[ -n "$new_v" ] && [ "$new_v" != "$v_pid" ] || fail "WOLVIN_V does not run under a new process"
all_boxes_in_demo() { each_of_twenty demo_count "Mail Box" && [ "$(demo_removals 'Gone Box')" -ge 1 ]; }
until_true 60 all_boxes_in_demo || fail "\"demo\" did not hear of every mailbox and the removal: $(grep -A3 'Box' "$demo_record")"
until_true 120 caught_up WOLVIN_V "$v_syncs" || fail "WOLVIN_V's catch-up never ended: $(tail -n 20 "$state/WOLVIN_V.log")"
answer=$(vmsim_control "subscriber add 4899 Last Box")
[ "$answer" = ok ] || fail "vmsim did not add mailbox 4899: $answer"
last_box_in_both() { [ "$(in_b_count 'Last Box')" -ge 1 ] && [ "$(demo_count 'Last Box')" -ge 1 ]; }
until_true 60 last_box_in_both || fail "mailbox 4899 did not reach store B and \"demo\""
twice=()
for i in $(seq 1 20); do
  [ "$(in_b_count "Mail Box $i")" = 1 ] || fail "mailbox $((4800 + i)) is in store B $(in_b_count "Mail Box $i") times"
  n=$(demo_count "Mail Box $i")
  [ "$n" -le 2 ] || fail "\"demo\" received mailbox $((4800 + i)) $n times"
  [ "$n" = 2 ] && twice+=("$((4800 + i))")
done
[ "${#twice[@]}" -le 1 ] || fail "\"demo\" received mailboxes ${twice[*]} twice"
for box in ${twice[@]+"${twice[@]}"}; do
  ! grep -qx "P [0-9a-f]* solvaneSubscriber.solvyExtension=$box" <<<"$passed_at_kill" ||
    fail "\"demo\" received mailbox $box twice, though WOLVIN_V's host had recorded it as taken before the kill"
done
# What the router had before the kill is not passed on again.
[ "$(demo_count 'Kept Box')" = 1 ] || fail "\"demo\" heard of the unchanged mailbox 4690 $(demo_count 'Kept Box') times"
[ "$(demo_count 'Gone Box')" = 2 ] && [ "$(demo_removals 'Gone Box')" = 1 ] ||
  fail "\"demo\" did not hear of mailbox 4691 once and of its removal once: $(grep -A3 'Gone Box' "$demo_record")"
echo "PASS: every mailbox added while WOLVIN_V's host was down reached store B once and \"demo\" (twice: ${twice[*]:-none}); the unchanged one was not passed on again, the removed one went once"
