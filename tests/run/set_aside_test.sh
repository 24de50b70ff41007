#!/usr/bin/env bash
# Changes set aside for the voice-mail DSM, and events vmsim loses, on one
# start of the sample system. The operator's resend is asked as SetAside.ini
# words it, with the DSM's name as the console shows it (WOLVIN_V); nothing
# is killed and nothing attaches for the resend.
#  - A person's add that vmsim refuses ("no login active" on every request
#    naming its number) is set aside; so is a renumber of another person.
#    Once the fault is lifted the first person is removed in the directory
#    and the second renumbered again, and both newer changes reach vmsim.
#    The resend then brings back neither: vmsim, store B and "demo" keep
#    the person removed, and vmsim keeps the newer number.
#  - A torn record at the end of Lumbra.setaside when the sync engine is
#    killed (-9) and started again: two changes set aside afterwards are
#    both listed and kept, each a whole record of the file, and the resend
#    brings both to vmsim once its fault is lifted.
#  - 400 mailboxes added on vmsim in one burst, behind changes of a class of
#    service, while WOLVIN_V's host stands still: more events than its
#    listener's socket holds. Every mailbox reaches store B with no
#    operator's action, the host synchronising them itself once it knows
#    events were lost.
#  - Events lost again, and the listing of the host's own synchronisation
#    cut short by a page answered empty: the listing fails, saying so, and
#    nobody is removed.
# "Nothing more came" is read once a marker sent after the change under
# test has arrived: changes reach vmsim and store B in the order they were
# sent.
set -uo pipefail

run_script=$1
build_dir=$2
work=$(mktemp -d -t nimbrel-set-aside.XXXXXX)
state=$work/state
. "$(dirname "$0")/run_helpers.sh"

trap stop_run_and_remove_work EXIT
road=$state/road
set_aside=$road/Lumbra.setaside
set_aside_list=$road/SetAside.ini
resend=$road/SetAside.resend
store_b=$road/storeB.txt
demo_record=$state/publish_listener.record
v_log=$state/WOLVIN_V.log
fail() {
  echo "FAIL: $*"
  echo "--- run output:"; cat "$work/out" 2>/dev/null
  echo "--- set aside:"; cat "$set_aside_list" 2>/dev/null
  echo "--- set-aside file:"; cat -A "$set_aside" 2>/dev/null | cut -c1-300
  echo "--- mailboxes:"; grep -v 'Burst Box' "$state/voicemail.state" 2>/dev/null
  echo "--- the engine's lines on changes set aside:"
  grep -ah 'set aside\|Set aside\|SetAside\|setaside' "$state/zura.log" 2>/dev/null | tail -40
  echo "--- WOLVIN_V's log (failures, losses and synchronisations):"
  grep -a 'Set aside\|set aside\|failed\|refused\|OUT OF SYNC\|ynchronis\|lost' "$v_log" 2>/dev/null | tail -60
  [ -n "${NIMBREL_KEEP_FAILED_RUN:-}" ] && cp -r "$state" "$NIMBREL_KEEP_FAILED_RUN"
  exit 1
}

# An area of its own, below the messaging library's client ports
# (7000-7199) and the other run tests' areas (8000-20000).
pick_run_ports 5000 7000 || fail "no free ports for the run"
start_run_and_wait || fail "run script never became ready"
expect_running WOLVIN_V WOLVIN_L

# directory LDIF-LINE...: the directory agent stand-in applies one change.
directory() { printf '%s\n' "$@" "" >"$state/directory_changes"; }
add_person() {
  directory "dn: cn=$1,ou=people,o=nimbrel" "changetype: add" "objectClass: top" "objectClass: person" \
    "objectClass: organizationalPerson" "objectClass: inetOrgPerson" "cn: $1" "sn: ${1##* }" "telephoneNumber: $2"
}
remove_person() { directory "dn: cn=$1,ou=people,o=nimbrel" "changetype: delete"; }
renumber_person() {
  directory "dn: cn=$1,ou=people,o=nimbrel" "changetype: modify" "replace: telephoneNumber" "telephoneNumber: $2" "-"
}
mailbox_count() { grep -c "^$1 .*name=\"$2\"" "$state/voicemail.state" 2>/dev/null; }
has_mailbox() { [ "$(mailbox_count "$1" "$2")" -ge 1 ]; }
named_mailboxes() { grep -c "name=\"$1\"" "$state/voicemail.state" 2>/dev/null; }
in_b_count() { grep -c -- "phone.cn=$1|" "$store_b" 2>/dev/null; }
# demo_ops NAME: the operations "demo" heard for the phone NAME, in order,
# one a line (the listener's own notes may stand among a change's lines).
demo_ops() {
  awk -v RS= -v cn="phone.cn=$1" '{
      n = split($0, line, "\n"); mine = 0; op = ""
      for (i = 1; i <= n; i++) { if (line[i] == cn) mine = 1; if (line[i] ~ /^phone\.opType=/) op = substr(line[i], 14) }
      if (mine) print op }' "$demo_record" 2>/dev/null
}
set_aside_count() { if [ -f "$set_aside" ]; then grep -c '^S ' "$set_aside"; else echo 0; fi; }
# listed NUMBER...: SetAside.ini lists a change of the mailbox of each
# number under V.
listed() {
  local n
  for n in "$@"; do
    sed -n '/^\[V\]/,/^\[/p' "$set_aside_list" 2>/dev/null | grep -q "solvyExtension=$n |" || return 1
  done
}
not_listed() { ! grep -q "solvyExtension=$1 |" "$set_aside_list" 2>/dev/null; }
# marked_through: a person added in the directory after the change under
# test gets a mailbox and a phone in store B: whatever went to vmsim before
# him has arrived too.
markers=0
marked_through() {
  markers=$((markers + 1))
  local name="Marker Person$markers" number=$((4690 + markers))
  add_person "$name" "$number"
  marker_in() { has_mailbox "$number" "$name" && [ "$(in_b_count "$name")" -ge 1 ]; }
  until_true 120 marker_in || fail "the marker person $number did not reach vmsim and store B"
}
# ask_resend: the operator names WOLVIN_V in SetAside.resend, as
# SetAside.ini tells; the router takes the name out once it offered what
# is set aside.
ask_resend() {
  echo WOLVIN_V >"$resend"
  used_up() { [ ! -s "$resend" ]; }
  until_true 60 used_up || fail "SetAside.resend still names WOLVIN_V: $(cat "$resend")"
}

# set_aside FAULTY LISTED FOLLOWER NUMBER COMMAND...: vmsim refuses every
# request naming a number of FAULTY (NUMBER[,NUMBER]) from now on; the command makes a change
# that is refused; the person FOLLOWER added after it (with NUMBER) gets
# his mailbox meanwhile, so that the refusal is the change's own; held
# until a change of the mailbox LISTED is listed as set aside under V.
# One at a time: a host that meets two changes refused as lost sessions
# cannot tell them from a flapping device.
set_aside() {
  local faulty=$1 number=$2 follower=$3 follower_number=$4
  shift 4
  local f
  for f in ${faulty//,/ }; do vmsim "answer-mailbox $f 30"; done
  "$@"
  add_person "$follower" "$follower_number"
  until_true 120 has_mailbox "$follower_number" "$follower" || fail "the person after a refused change did not get a mailbox"
  until_true 240 listed "$number" || fail "the refused change of mailbox $number was not set aside and listed under V"
}

# 1. A set-aside add, then the person's removal; a set-aside renumber, then
# a newer one.
add_person "Moved Twice" 4610
until_true 60 has_mailbox 4610 "Moved Twice" || fail "Moved Twice did not get mailbox 4610"
set_aside 4601 4601 "Aside After" 4602 add_person "Gone Again" 4601
has_mailbox 4601 "Gone Again" && fail "vmsim holds the mailbox it refused"
set_aside 4610,4611 4611 "Aside Later" 4603 renumber_person "Moved Twice" 4611
listed 4601 || fail "the set-aside add is no longer listed"
has_mailbox 4610 "Moved Twice" || fail "vmsim did not keep Moved Twice at 4610 while it refused him"
vmsim "clear"
in_b() { [ "$(in_b_count "$1")" -ge 1 ]; }
until_true 60 in_b "Gone Again" || fail "Gone Again did not reach store B from the directory"
remove_person "Gone Again"
renumber_person "Moved Twice" 4612
until_true 120 has_mailbox 4612 "Moved Twice" || fail "the newer renumber did not reach vmsim"
gone_from_b() { [ "$(in_b_count "Gone Again")" = 0 ] && [ "$(demo_ops "Gone Again" | tail -n1)" = DELETED ]; }
until_true 60 gone_from_b || fail "the removal of Gone Again did not reach store B and \"demo\""
marked_through
ask_resend
marked_through
[ "$(named_mailboxes "Gone Again")" = 0 ] || fail "vmsim holds the removed person again: $(grep 'Gone Again' "$state/voicemail.state")"
[ "$(in_b_count "Gone Again")" = 0 ] || fail "store B holds the removed person again"
[ "$(demo_ops "Gone Again" | tr '\n' ' ')" = "ADD DELETED " ] ||
  fail "\"demo\" heard $(demo_ops "Gone Again" | tr '\n' ' ')for Gone Again"
has_mailbox 4612 "Moved Twice" && [ "$(named_mailboxes "Moved Twice")" = 1 ] ||
  fail "vmsim no longer holds Moved Twice at the newer number: $(grep 'Moved Twice' "$state/voicemail.state")"
not_listed 4601 || fail "the add of a person removed since is still listed as set aside"
not_listed 4611 || fail "a renumber older than the one vmsim took is still listed as set aside"
[ "$(set_aside_count)" = 0 ] || fail "the set-aside file still holds $(set_aside_count) change(s)"
echo "PASS: set-aside changes of objects changed since were not sent again: the removed person stays removed, the newer number stays"

# 2. A torn record at the end of the set-aside file as the engine dies.
se_pid=$(host_of ZURA_POA)
[ -n "$se_pid" ] || fail "no process of the sync engine (ZURA_POA) listed"
printf 'S 412 0badc0de {torn record of a change set aside' >>"$set_aside"
kill -KILL "$se_pid"
se_back() { local p; p=$(host_of ZURA_POA); [ -n "$p" ] && [ "$p" != "$se_pid" ]; }
until_true 180 se_back || fail "the sync engine was not started again"
torn_told() { grep -aq "Changes set aside: .*$set_aside" "$state/zura.log" 2>/dev/null; }
until_true 60 torn_told || fail "the engine did not tell of the torn record in $set_aside"
marked_through
set_aside 4621 4621 "Torn After3" 4623 add_person "Torn After1" 4621
set_aside 4622 4622 "Torn After4" 4624 add_person "Torn After2" 4622
listed 4621 || fail "the first change set aside after the torn record is no longer listed"
# Every line of the file is one whole record ("S <stored length> <crc>
# <stored payload>"), and a record holds each change.
whole_records() {
  LC_ALL=C awk '!match($0, /^S [0-9]+ [0-9a-f]+ /) || length($0) - RLENGTH != $2 { bad = 1 } END { exit bad }' "$set_aside"
}
whole_records || fail "$set_aside holds a line that is no whole record"
for n in 4621 4622; do
  grep -aq "^S .*$n" "$set_aside" || fail "the change of $n set aside is not a record of $set_aside"
done
vmsim "clear"
ask_resend
both_in() { has_mailbox 4621 "Torn After1" && has_mailbox 4622 "Torn After2"; }
until_true 120 both_in || fail "the two changes set aside after the torn record did not reach vmsim when sent again"
[ "$(set_aside_count)" = 0 ] || fail "the set-aside file still holds $(set_aside_count) change(s)"
echo "PASS: after a torn record two changes set aside were listed, kept whole, and arrived when sent again"

# 3. 400 mailboxes added on vmsim in one burst behind 1500 changes of a
# class of service (events the host only logs), on one control connection,
# while WOLVIN_V's host stands still (stopped, as a host the system does not
# schedule for a moment): its event socket holds fewer datagrams than came,
# and the system drops the rest.
# burst_while_stopped: the 1900 vmsim commands on standard input go
# on one control connection while WOLVIN_V's host is stopped.
burst_while_stopped() {
  local v_pid i answer
  v_pid=$(host_of WOLVIN_V)
  [ -n "$v_pid" ] || fail "no process of WOLVIN_V listed"
  kill -STOP "$v_pid"
  exec 6<>"/dev/tcp/127.0.0.1/$vm_ctl_port" || { kill -CONT "$v_pid"; fail "no control connection to vmsim"; }
  cat >&6
  for i in $(seq 1 1900); do
    read -r -t 30 answer <&6
    [ "$answer" = ok ] || { kill -CONT "$v_pid"; fail "vmsim did not take command $i of the burst: $answer"; }
  done
  exec 6<&- 6>&-
  kill -CONT "$v_pid"
}
burst_while_stopped < <(
  for i in $(seq 1 1500); do echo "cos 1"; done
  for i in $(seq 1 400); do printf 'subscriber add %d Burst Box%d\n' $((5000 + i)) "$i"; done
)
lost() { grep -aq 'OUT OF SYNC' "$v_log"; }
until_true 60 lost || fail "the burst lost no event: its listener's socket held every one"
all_in_b() { [ "$(grep -o 'phone.cn=Burst Box[0-9]*|' "$store_b" 2>/dev/null | sort -u | wc -l)" = 400 ]; }
until_true 600 all_in_b ||
  fail "$(grep -o 'phone.cn=Burst Box[0-9]*|' "$store_b" | sort -u | wc -l) of the 400 burst mailboxes reached store B"
grep -aq 'the host starts a full synchronisation' "$v_log" || fail "WOLVIN_V did not say it synchronises by itself"
echo "PASS: 400 mailboxes added in a burst larger than the event socket holds all reached store B with no operator's action"

# 4. Events lost again, and the second page of the listing of the host's
# own full synchronisation answered empty, as if the listing ended there
# (only "no more entries" ends it): the listing fails and says so, nobody
# is removed from store B or for "demo".
phones=$(grep -c 'phone.cn=' "$store_b")
removals=$(grep -c '^phone.opType=DELETED$' "$demo_record")
cut_short() { grep -ac 'The subscriber listing was cut short: a page came back empty after 250 mailbox' "$v_log"; }
own_syncs() { grep -ac 'the host starts a full synchronisation' "$v_log"; }
held_back() { grep -ac 'Synchronisation holds back' "$v_log"; }
cut=$(cut_short)
own=$(own_syncs)
held=$(held_back)
vmsim "listing-short 0 1"
burst_while_stopped < <(for i in $(seq 1 1900); do echo "cos 1"; done)
failed_once_more() { [ "$(cut_short)" -gt "$cut" ] && [ "$(own_syncs)" -gt "$own" ]; }
until_true 300 failed_once_more || fail "the host's own synchronisation after events lost again did not fail on the empty page"
marked_through
[ "$(grep -c 'phone.cn=' "$store_b")" -gt "$phones" ] || fail "store B held $phones phones, now $(grep -c 'phone.cn=' "$store_b")"
[ "$(grep -c 'phone.cn=Burst Box' "$store_b")" = 400 ] || fail "store B lost burst mailboxes"
[ "$(grep -c '^phone.opType=DELETED$' "$demo_record")" = "$removals" ] || fail "\"demo\" heard removals"
[ "$(held_back)" = "$held" ] || fail "a listing cut short was taken for a whole one: $(grep -a 'holds back' "$v_log")"
echo "PASS: a listing of the host's own full synchronisation cut short by an empty page failed, saying so, and removed nobody"
