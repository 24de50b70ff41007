#!/usr/bin/env bash
# A device briefly unwell sets no good change aside, and what is set aside
# can be seen and sent again. The run script brings the sample system up;
# people written into the directory become mailboxes on vmsim through
# WOLVIN_V.
#  - vmsim answers every look-up by number with error 26 ("not connected"),
#    then 11, 12 and 30, each for 10 s while its logins work, and five
#    people are added meanwhile: once the fault is lifted all five get their
#    mailboxes, and nothing is set aside.
#  - vmsim refuses every request naming one mailbox: its person's change is
#    set aside (listed in SetAside.ini under V), and the two people added
#    after it get their mailboxes. Once the fault is lifted the operator
#    names V in SetAside.resend and V's host attaches again (killed here,
#    the state agent brings it back): the mailbox arrives, once.
set -uo pipefail

run_script=$1
build_dir=$2
work=$(mktemp -d -t nimbrel-glitch.XXXXXX)
state=$work/state
. "$(dirname "$0")/run_helpers.sh"

trap stop_run_and_remove_work EXIT
fail() {
  echo "FAIL: $*"
  echo "--- run output:"; cat "$work/out" 2>/dev/null
  echo "--- set aside:"; cat "$state/road/SetAside.ini" 2>/dev/null
  echo "--- mailboxes:"; cat "$state/voicemail.state" 2>/dev/null
  echo "--- WOLVIN_V's log (failures):"; grep -a 'Set aside\|failed\|refused' "$state/WOLVIN_V.log" 2>/dev/null | tail -40
  [ -n "${NIMBREL_KEEP_FAILED_RUN:-}" ] && cp -r "$state" "$NIMBREL_KEEP_FAILED_RUN"
  exit 1
}

# An area of its own, below the messaging library's client ports (7000-7199)
# and the other run tests' areas (8000-20000).
pick_run_ports 5000 7000 || fail "no free ports for the run"
start_run_and_wait || fail "run script never became ready"
grep -q "^nimbrel: up: SE1 active;.* WOLVIN_V running" "$work/out" || fail "WOLVIN_V is not running"
grep -q "^nimbrel: up: SE1 active;.* WOLVIN_L running" "$work/out" || fail "WOLVIN_L is not running"

set_aside=$state/road/Lumbra.setaside
set_aside_list=$state/road/SetAside.ini
vmsim() {
  local answer
  answer=$(control "$vm_ctl_port" "$1")
  [ "$answer" = ok ] || fail "vmsim did not take \"$1\": $answer"
}
# add_person NAME NUMBER: the directory agent stand-in adds the person.
add_person() {
  printf '%s\n' "dn: cn=$1,ou=people,o=nimbrel" "changetype: add" "objectClass: top" "objectClass: person" \
    "objectClass: organizationalPerson" "objectClass: inetOrgPerson" "cn: $1" "sn: ${1##* }" \
    "telephoneNumber: $2" "" >"$state/directory_changes"
}
mailbox_count() { grep -c "^$1 .*name=\"$2\"" "$state/voicemail.state" 2>/dev/null; }
has_mailbox() { [ "$(mailbox_count "$1" "$2")" -ge 1 ]; }
set_aside_count() { if [ -f "$set_aside" ]; then grep -c '^S ' "$set_aside"; else echo 0; fi; }

# Look-ups by number (procedure 33) answer an error for 10 s: "not
# connected" (26), 11, 12 and "no login active" (30), one after another,
# each with five people added meanwhile.
for fault in 26:4960 11:4940 12:4950 30:4930; do
  error=${fault%%:*}
  base=${fault##*:}
  vmsim "answer 33 $error -1"
  started=$(date +%s)
  for i in 1 2 3 4 5; do add_person "Glitch$error Person$i" "$((base + i))"; done
  while [ $(( $(date +%s) - started )) -lt 10 ]; do sleep 0.5; done
  vmsim "clear"
  five_in() { local i; for i in 1 2 3 4 5; do has_mailbox "$((base + i))" "Glitch$error Person$i" || return 1; done; }
  until_true 300 five_in || fail "not every person added during error $error got a mailbox"
  [ "$(set_aside_count)" = 0 ] || fail "a change was set aside during error $error, which every change met: $(cat "$set_aside_list")"
  echo "PASS: five people added while look-ups failed with error $error for 10 s got their mailboxes, and nothing was set aside"
done

# One mailbox vmsim always refuses ("no login active" on every request
# naming it); the two people after it.
vmsim "answer-mailbox 4970 30"
add_person "Always Refused" 4970
add_person "After One" 4971
add_person "After Two" 4972
after_in() { has_mailbox 4971 "After One" && has_mailbox 4972 "After Two"; }
until_true 120 after_in || fail "the people added after the refused one did not get their mailboxes"
listed() { [ "$(set_aside_count)" = 1 ] && grep -A5 '^\[V\]' "$set_aside_list" 2>/dev/null | grep -q '4970'; }
until_true 180 listed || fail "the refused mailbox was not set aside and listed under V"
has_mailbox 4970 "Always Refused" && fail "the refused mailbox exists"
echo "PASS: the mailbox vmsim always refused was set aside and listed, and the people after it arrived"

vmsim "clear"
echo V >"$state/road/SetAside.resend"
v_pid=$(host_of WOLVIN_V)
[ -n "$v_pid" ] || fail "no process of WOLVIN_V listed"
kill -KILL "$v_pid"
until_true 180 has_mailbox 4970 "Always Refused" || fail "the set-aside change did not arrive when sent again"
sleep 5
[ "$(mailbox_count 4970 "Always Refused")" = 1 ] || fail "mailbox 4970 arrived $(mailbox_count 4970 "Always Refused") times"
[ "$(set_aside_count)" = 0 ] || fail "the set-aside file still holds the change sent again"
[ -s "$state/road/SetAside.resend" ] && fail "SetAside.resend still names V"
echo "PASS: the set-aside change arrived once when the operator asked for it and V attached again"
