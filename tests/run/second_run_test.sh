#!/usr/bin/env bash
# Two runs of the sample system on one run folder, each ended with Ctrl-C as
# a terminal sends it: the second starts from fresh stores, nothing of the
# first run's changes replayed into them, and its seeded people reach every
# store again. Each stop: status 0, "stopped", no error line, and nothing
# of the run left running, within 20 s.
set -uo pipefail
set -m  # the run leads a process group of its own, as in a terminal

run_script=$1
build_dir=$2
work=$(mktemp -d -t nimbrel-second-run.XXXXXX)
state=$work/state
. "$(dirname "$0")/run_helpers.sh"

trap end_run_and_remove_work EXIT

pick_run_ports 15500 17000 || exit 1
# The state agent skips its pauses after reading its settings, after each
# activation and before binding a DSM again: no check here depends on their
# length, only on what reaches the stores and on how each run stops.
agent_timings=minute=3000,settingsPause=0,activatePause=0,dsmRebindPause=100

start_run() {
  launch_run
  until_true 300 grep -q 'ready; press Ctrl-C' "$work/out" || fail "run script never became ready"
}
# ctrl_c: SIGINT to the run's whole process group.
ctrl_c() {
  local lines rc
  lines=$(wc -l <"$work/out")
  kill -INT -- "-$pid"
  until_true 20 eval '! kill -0 $pid 2>/dev/null' || fail "the run still runs 20 s after Ctrl-C"
  wait $pid; rc=$?
  [ $rc = 0 ] || fail "the run exited $rc after Ctrl-C"
  tail -n +"$((lines + 1))" "$work/out" | grep -q 'nimbrel: stopped' || fail "no word of stopping after Ctrl-C"
  tail -n +"$((lines + 1))" "$work/out" | grep -iE 'error|unexpectedly' && fail "the stop after Ctrl-C printed errors"
  until_true 20 eval '[ -z "$(run_processes)" ]' \
    || fail "processes of the run outlived Ctrl-C: $(for p in $(run_processes); do tr '\0' ' ' <"/proc/$p/cmdline"; echo; done)"
}
store_b() { cat "$state/road/storeB.txt" 2>/dev/null; }
phone_is() { store_b | grep -q -- "^phone.cn=$1|phone.ext=$2\(|\|\$\)"; }
subscriber_has() {
  ldapsearch -x -LLL -o ldif-wrap=no -H "ldap://127.0.0.1:$um_ldap_port/" -b ou=subscribers,o=um \
    "(&(MailboxNumber=$1)(!(umTombstone=1)))" "$2" 2>/dev/null | grep -qx "$2: $3"
}
mailbox_is() { grep -q "^$1 .*name=\"$2\"" "$state/voicemail.state" 2>/dev/null; }

start_run
printf 'contact.cn=Rita Road|contact.tel=4501\n' >>"$state/road/storeA.txt"
printf '%s\n' "dn: cn=Tom Mover,ou=people,o=nimbrel" "changetype: add" "objectClass: top" "objectClass: person" \
  "objectClass: organizationalPerson" "objectClass: inetOrgPerson" "cn: Tom Mover" "sn: Mover" \
  "telephoneNumber: 4512" "" >"$state/directory_changes"
until_true 60 eval "phone_is 'Rita Road' 4501 && phone_is 'Tom Mover' 4512 && mailbox_is 4512 'Tom Mover'" \
  || fail "the first run's changes did not reach store B and vmsim"
ctrl_c

mv "$work/out" "$work/out.first"
start_run
until_true 60 eval "phone_is 'Ann Lee' 4101 && mailbox_is 4101 'Ann Lee' && subscriber_has 4101 cos standard" \
  || fail "the seeded people did not reach every store on the second run"
# A journal kept from the first run would be replayed as the engine starts,
# before any change of this run: by "ready" this run's own sample contact
# has reached store B, so a replay would have too.
phone_is 'Ada Lovelace' 4001 || fail "the second run's sample contact is not in store B"
store_b | grep -E 'Rita Road|Tom Mover' && fail "the first run's changes were replayed into store B"
mailbox_is 4512 'Tom Mover' && fail "the first run's mailbox was replayed into vmsim"
ctrl_c
echo "second run: all checks passed"
