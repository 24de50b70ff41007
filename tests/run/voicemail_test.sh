#!/usr/bin/env bash
# The voice-mail road on a bad day: one start of the sample system, whose
# people written into the directory become mailboxes on vmsim through
# WOLVIN_V and whose mailboxes added on vmsim become phones in store B.
#
# A device briefly unwell sets no good change aside, and what is set aside
# can be seen and sent again:
#  - vmsim answers every look-up by number with error 26 ("not connected"),
#    then 11, 12 and 30, while its logins work, each held until vmsim has
#    refused look-ups for longer than a failing change takes to be set
#    aside, and five people are added meanwhile: once the fault is lifted
#    all five get their mailboxes, and nothing is set aside.
#  - vmsim refuses every request naming one mailbox: its person's change is
#    set aside (listed in SetAside.ini under V), and the two people added
#    after it get their mailboxes. Once the fault is lifted the operator
#    names WOLVIN_V (the DSM's name in the console) in SetAside.resend, as
#    SetAside.ini words it, with no restart: the mailbox arrives, once.
#
# A voice-mail listing that ends early removes nobody: a mailbox it did not
# list is removed only when a read of it finds it gone. Twelve mailboxes
# added on vmsim reach store B. Then, each time with WOLVIN_V's host killed
# (-9) and brought back by the state agent, whose catch-up lists every
# mailbox:
#  - vmsim answers the first listing request with error 32 ("no more
#    entries"): the listing names nothing, a warning names the removals held
#    back as mailboxes the device still holds, store B keeps every phone and
#    "demo" hears no removal;
#  - vmsim answers a listing page short: the listing goes on past it, and
#    nothing is removed;
#  - one mailbox really removed while the host was down: its removal reaches
#    store B and "demo" once;
#  - several removed while it was down, and the listing ends after three
#    mailboxes: those removed leave store B, the others stay.
# Then the operator's full synchronisation of WOLVIN_V, whose listing vmsim
# ends after four mailboxes: store B keeps every phone, "demo" hears no
# removal, and the run is not complete.
# "Nothing more came" is read once a marker sent after the change under
# test has arrived: changes reach store B and vmsim in the order they were
# sent.
set -uo pipefail

run_script=$1
build_dir=$2
work=$(mktemp -d -t nimbrel-voicemail.XXXXXX)
state=$work/state
. "$(dirname "$0")/run_helpers.sh"

trap stop_run_and_remove_work EXIT
fail() {
  echo "FAIL: $*"
  echo "--- run output:"; cat "$work/out" 2>/dev/null
  echo "--- set aside:"; cat "$state/road/SetAside.ini" 2>/dev/null
  echo "--- mailboxes:"; cat "$state/voicemail.state" 2>/dev/null
  echo "--- WOLVIN_V's log (failures and synchronisations):"
  grep -a 'Set aside\|failed\|refused\|ynchronisation\|Listed' "$state/WOLVIN_V.log" 2>/dev/null | tail -60
  echo "--- WOLVIN_V's memory of passed-on mailboxes:"; cat "$state"/road/V.passed 2>/dev/null
  [ -n "${NIMBREL_KEEP_FAILED_RUN:-}" ] && cp -r "$state" "$NIMBREL_KEEP_FAILED_RUN"
  exit 1
}

# An area of its own, above the messaging library's client ports (7000-7199)
# and below the other run tests' areas (9500-20000).
pick_run_ports 8000 9500 || fail "no free ports for the run"
start_run_and_wait || fail "run script never became ready"
expect_running WOLVIN_V WOLVIN_L


set_aside=$state/road/Lumbra.setaside
set_aside_list=$state/road/SetAside.ini
# add_person NAME NUMBER: the directory agent stand-in adds the person.
add_person() {
  printf '%s\n' "dn: cn=$1,ou=people,o=nimbrel" "changetype: add" "objectClass: top" "objectClass: person" \
    "objectClass: organizationalPerson" "objectClass: inetOrgPerson" "cn: $1" "sn: ${1##* }" \
    "telephoneNumber: $2" "" >"$state/directory_changes"
}
mailbox_count() { grep -c "^$1 .*name=\"$2\"" "$state/voicemail.state" 2>/dev/null; }
has_mailbox() { [ "$(mailbox_count "$1" "$2")" -ge 1 ]; }
set_aside_count() { if [ -f "$set_aside" ]; then grep -c '^S ' "$set_aside"; else echo 0; fi; }

# A change the device fails is set aside only when it fails again this long
# after its first failure (and the device took another change meanwhile).
set_aside_after=30
refused() { control "$vm_ctl_port" refused; }
# hold_fault BEFORE: holds vmsim's fault until it has answered a request
# with it (its count of refusals passed BEFORE), and then once more at
# least set_aside_after seconds after that first refusal: a fault every
# change meets lasts as long as the rule that must not set its changes
# aside needs, and is seen met at both ends.
hold_fault() {
  local before=$1 first later
  refused_since() { [ "$(refused)" -gt "$1" ]; }
  until_true 120 refused_since "$before" || fail "vmsim refused no request while the fault was on"
  first=$SECONDS
  while [ $((SECONDS - first)) -le "$set_aside_after" ]; do sleep 1; done
  later=$(refused)
  until_true 180 refused_since "$later" || fail "vmsim refused no request $set_aside_after s into the fault"
}

# Look-ups by number (procedure 33) answer an error: "not connected" (26),
# 11, 12 and "no login active" (30), one after another, each with five
# people added meanwhile and held until vmsim refused look-ups past the
# time after which a change that fails again is set aside.
for fault in 26:4960 11:4940 12:4950 30:4930; do
  error=${fault%%:*}
  base=${fault##*:}
  before=$(refused)
  vmsim "answer 33 $error -1"
  for i in 1 2 3 4 5; do add_person "Glitch$error Person$i" "$((base + i))"; done
  hold_fault "$before"
  vmsim "clear"
  five_in() { local i; for i in 1 2 3 4 5; do has_mailbox "$((base + i))" "Glitch$error Person$i" || return 1; done; }
  until_true 300 five_in || fail "not every person added during error $error got a mailbox"
  [ "$(set_aside_count)" = 0 ] || fail "a change was set aside during error $error, which every change met: $(cat "$set_aside_list")"
  echo "PASS: five people added while look-ups failed with error $error for over $set_aside_after s got their mailboxes, and nothing was set aside"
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
# As SetAside.ini words it: the DSM's name as the console shows it, and no
# restart; the router reads the file itself.
echo WOLVIN_V >"$state/road/SetAside.resend"
until_true 180 has_mailbox 4970 "Always Refused" || fail "the set-aside change did not arrive when sent again"
add_person "Resend Marker" 4973
until_true 120 has_mailbox 4973 "Resend Marker" || fail "the person added after the resend did not get a mailbox"
[ "$(mailbox_count 4970 "Always Refused")" = 1 ] || fail "mailbox 4970 arrived $(mailbox_count 4970 "Always Refused") times"
[ "$(set_aside_count)" = 0 ] || fail "the set-aside file still holds the change sent again"
[ -s "$state/road/SetAside.resend" ] && fail "SetAside.resend still names WOLVIN_V"
echo "PASS: the set-aside change arrived once when the operator named WOLVIN_V in SetAside.resend"

store_b=$state/road/storeB.txt
demo_record=$state/publish_listener.record
v_log=$state/WOLVIN_V.log
in_b_count() { grep -c -- "phone.cn=$1|" "$store_b"; }
demo_removals() { grep -A3 -- "^phone.cn=$1\$" "$demo_record" | grep -c '^phone.opType=DELETED$'; }
all_removals() { grep -c '^phone.opType=DELETED$' "$demo_record"; }
phones_in_b() { grep -c 'phone.cn=Early End' "$store_b"; }
# marked_through: one more mailbox added on vmsim reaches store B and "demo";
# whatever the host sent before it has arrived too.
markers=0
marked_through() {
  markers=$((markers + 1))
  vmsim "subscriber add $((4980 + markers)) Marker Box$markers"
  marker_in() { [ "$(in_b_count "Marker Box$markers")" = 1 ] && grep -q -- "^phone.cn=Marker Box$markers\$" "$demo_record"; }
  until_true 120 marker_in || fail "the marker mailbox $((4980 + markers)) did not reach store B and \"demo\""
}
held_back() { grep -ac 'Synchronisation holds back' "$v_log"; }
# A catch-up ends read to its end, or, where it held removals back, not
# complete: its types then stay out of synchronisation, and a line says so.
sync_ends() { grep -acE 'Synchronisation (read to its end|not complete \(removals held back\))' "$v_log"; }
left_out() { grep -ac 'held removals back, so it is not complete' "$v_log"; }
# That line comes once the run's abort has passed the router.
told_not_complete() { [ "$(left_out)" = "$1" ]; }
boxes="4901 4902 4903 4904 4905 4906 4907 4908 4909 4910 4911 4912"
name_of() { echo "Early End $(( $1 - 4900 ))"; }

for box in $boxes; do vmsim "subscriber add $box $(name_of "$box")"; done
all_in_b() { local b; for b in $boxes; do [ "$(in_b_count "$(name_of "$b")")" = 1 ] || return 1; done; }
until_true 120 all_in_b || fail "the twelve mailboxes did not reach store B: $(grep 'Early End' "$store_b")"
# The catch-up of a restarted host has read its listing to its end.
caught_up() { [ "$(sync_ends)" -gt "$1" ]; }
# restart [VMSIM COMMAND]...: kills WOLVIN_V's host, then gives vmsim the
# commands, and waits for the new host's catch-up.
restart() {
  local v_pid new_pid before command
  v_pid=$(host_of WOLVIN_V)
  [ -n "$v_pid" ] || fail "no process of WOLVIN_V listed"
  before=$(sync_ends)
  kill -KILL "$v_pid"
  for command in "$@"; do vmsim "$command"; done
  until_true 180 caught_up "$before" || fail "the restarted host of WOLVIN_V did not catch up"
  new_pid=$(host_of WOLVIN_V)
  [ -n "$new_pid" ] && [ "$new_pid" != "$v_pid" ] || fail "WOLVIN_V does not run under a new process"
}

phones=$(phones_in_b)
removals=$(all_removals)
# The listing's first request answers "no more entries".
restart "answer 94 32 -1 1"
[ "$(held_back)" = 1 ] || fail "no warning names the removals held back"
until_true 60 told_not_complete 1 || fail "no line says that the catch-up which held removals back is not complete"
grep -a 'Synchronisation holds back' "$v_log" | grep -q "of them the device still holds, 0 could not be read" ||
  fail "the warning does not say the device still holds the mailboxes: $(grep -a 'holds back' "$v_log")"
marked_through
[ "$(phones_in_b)" = "$phones" ] || fail "store B held $phones phones, now $(phones_in_b)"
[ "$(all_removals)" = "$removals" ] || fail "\"demo\" heard $(( $(all_removals) - removals )) removal(s)"
echo "PASS: a listing that ended at its first request removed nobody, and a warning named the removals held back"

# The listing's first page comes back short.
restart "listing-short 2"
marked_through
[ "$(held_back)" = 1 ] || fail "a listing with a short page held removals back"
[ "$(phones_in_b)" = "$phones" ] || fail "store B held $phones phones, now $(phones_in_b) after a short page"
[ "$(all_removals)" = "$removals" ] || fail "\"demo\" heard a removal after a short page"
echo "PASS: a listing whose page came back short went on past it and removed nobody"

# One mailbox really removed while the host was down.
restart "subscriber delete 4906"
gone_once() { [ "$(in_b_count "$(name_of 4906)")" = 0 ] && [ "$(demo_removals "$(name_of 4906)")" = 1 ]; }
until_true 60 gone_once || fail "the removal of mailbox 4906 did not reach store B and \"demo\" once"
marked_through
[ "$(all_removals)" = $((removals + 1)) ] || fail "\"demo\" heard $(( $(all_removals) - removals )) removals, not one"
[ "$(held_back)" = 1 ] || fail "the removal of one mailbox was held back"
echo "PASS: a mailbox removed while the host was down went as one removal"

# Several removed while it was down, and a listing that ends early: each
# mailbox not listed is read, and only those gone leave store B.
removed="4912 4911 4910 4909"
commands=("listing-end 3")
for b in $removed; do commands+=("subscriber delete $b"); done
restart "${commands[@]}"
all_gone() {
  local b
  for b in $removed; do
    [ "$(in_b_count "$(name_of "$b")")" = 0 ] && [ "$(demo_removals "$(name_of "$b")")" = 1 ] || return 1
  done
}
until_true 60 all_gone || fail "the catch-up did not bring the removals of $(echo $removed)"
marked_through
[ "$(all_removals)" = $((removals + 5)) ] || fail "\"demo\" heard $(( $(all_removals) - removals )) removals, not five"
[ "$(held_back)" = 2 ] || fail "the listing that ended early held no removal back"
for b in 4901 4902 4903 4904 4905 4907 4908; do
  [ "$(in_b_count "$(name_of $b)")" = 1 ] || fail "mailbox $b is no longer in store B"
done
echo "PASS: a catch-up whose listing ended early removed the mailboxes gone, and kept the others"

# The operator's full synchronisation, whose listing vmsim ends after four
# mailboxes: it removes nobody either.
phones=$(phones_in_b)
removals=$(all_removals)
before=$(sync_ends)
vmsim "listing-end 4"
"$build_dir/bin/run_dsm_sync" -ORBInitRef "NameService=corbaloc::127.0.0.1:$port/NameService" WOLVIN_V full \
  solvaneSubscriber >"$work/sync.out" 2>&1 || fail "the full synchronisation was not started: $(cat "$work/sync.out")"
until_true 120 caught_up "$before" || fail "the operator's full synchronisation of WOLVIN_V did not end"
[ "$(held_back)" = 3 ] || fail "the operator's full synchronisation held no removal back"
until_true 60 told_not_complete 3 || fail "no line says that the operator's full synchronisation is not complete"
marked_through
[ "$(phones_in_b)" = "$phones" ] || fail "store B held $phones phones, now $(phones_in_b)"
[ "$(all_removals)" = "$removals" ] || fail "\"demo\" heard $(( $(all_removals) - removals )) removal(s)"
echo "PASS: an operator's full synchronisation whose listing ended early removed nobody"
