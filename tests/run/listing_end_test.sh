#!/usr/bin/env bash
# A voice-mail listing that ends early removes nobody. The run script brings
# the sample system up; six mailboxes added on vmsim reach store B. Then,
# each time with WOLVIN_V's host killed (-9) and brought back by the state
# agent, whose catch-up lists every mailbox:
#  - vmsim answers the first listing request with error 32 ("no more
#    entries"): the listing names nothing, a warning names the removals held
#    back, store B keeps every phone and "demo" hears no removal;
#  - vmsim answers a listing page short: the listing goes on past it, and
#    nothing is removed;
#  - one mailbox really removed while the host was down: its removal reaches
#    store B and "demo" once;
#  - two removed while it was down, more than a catch-up carries: held back
#    with a warning; an explicit full synchronisation then brings both
#    removals.
set -uo pipefail

run_script=$1
build_dir=$2
work=$(mktemp -d -t nimbrel-listing-end.XXXXXX)
state=$work/state
. "$(dirname "$0")/run_helpers.sh"

trap stop_run_and_remove_work EXIT
fail() {
  echo "FAIL: $*"
  echo "--- run output:"; cat "$work/out" 2>/dev/null
  echo "--- WOLVIN_V's log (its synchronisation lines):"; grep -a 'ynchronisation\|Listed' "$state/WOLVIN_V.log" 2>/dev/null | tail -40
  echo "--- WOLVIN_V's memory of passed-on mailboxes:"; cat "$state"/road/V.passed 2>/dev/null
  [ -n "${NIMBREL_KEEP_FAILED_RUN:-}" ] && cp -r "$state" "$NIMBREL_KEEP_FAILED_RUN"
  exit 1
}

# An area of its own, above the messaging library's client ports (7000-7199)
# and below the other run tests' areas (11000-20000).
pick_run_ports 8000 11000 || fail "no free ports for the run"
start_run_and_wait || fail "run script never became ready"
grep -q "^nimbrel: up: SE1 active;.* WOLVIN_V running" "$work/out" || fail "WOLVIN_V is not running"

store_b=$state/road/storeB.txt
demo_record=$state/publish_listener.record
v_log=$state/WOLVIN_V.log
vmsim() {
  local answer
  answer=$(control "$vm_ctl_port" "$1")
  [ "$answer" = ok ] || fail "vmsim did not take \"$1\": $answer"
}
in_b_count() { grep -c -- "phone.cn=$1|" "$store_b"; }
demo_removals() { grep -A3 -- "^phone.cn=$1\$" "$demo_record" | grep -c '^phone.opType=DELETED$'; }
all_removals() { grep -c '^phone.opType=DELETED$' "$demo_record"; }
phones_in_b() { grep -c 'phone.cn=' "$store_b"; }
held_back() { grep -ac 'Synchronisation holds back' "$v_log"; }
read_to_end() { grep -ac 'Synchronisation read to its end' "$v_log"; }
boxes="4901 4902 4903 4904 4905 4906"
name_of() { echo "Early End ${1#490}"; }

for box in $boxes; do vmsim "subscriber add $box $(name_of "$box")"; done
all_in_b() { local b; for b in $boxes; do [ "$(in_b_count "$(name_of "$b")")" = 1 ] || return 1; done; }
until_true 120 all_in_b || fail "the six mailboxes did not reach store B: $(grep 'Early End' "$store_b")"
# The catch-up of a restarted host has read its listing to its end.
caught_up() { [ "$(read_to_end)" -gt "$1" ]; }
# restart [VMSIM COMMAND]...: kills WOLVIN_V's host, then gives vmsim the
# commands, and waits for the new host's catch-up.
restart() {
  local v_pid new_pid before command
  v_pid=$(host_of WOLVIN_V)
  [ -n "$v_pid" ] || fail "no process of WOLVIN_V listed"
  before=$(read_to_end)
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
grep -a 'Synchronisation holds back' "$v_log" | grep -q "listing named no object at all" ||
  fail "the warning does not say the listing named nothing: $(grep -a 'holds back' "$v_log")"
# Anything sent would have arrived by now.
sleep 5
[ "$(phones_in_b)" = "$phones" ] || fail "store B held $phones phones, now $(phones_in_b)"
[ "$(all_removals)" = "$removals" ] || fail "\"demo\" heard $(( $(all_removals) - removals )) removal(s)"
echo "PASS: a listing that ended at its first request removed nobody, and a warning named the removals held back"

# The listing's first page comes back short.
restart "listing-short 2"
sleep 5
[ "$(held_back)" = 1 ] || fail "a listing with a short page held removals back"
[ "$(phones_in_b)" = "$phones" ] || fail "store B held $phones phones, now $(phones_in_b) after a short page"
[ "$(all_removals)" = "$removals" ] || fail "\"demo\" heard a removal after a short page"
echo "PASS: a listing whose page came back short went on past it and removed nobody"

# One mailbox really removed while the host was down.
restart "subscriber delete 4906"
gone_once() { [ "$(in_b_count "$(name_of 4906)")" = 0 ] && [ "$(demo_removals "$(name_of 4906)")" = 1 ]; }
until_true 60 gone_once || fail "the removal of mailbox 4906 did not reach store B and \"demo\" once"
sleep 5
[ "$(all_removals)" = $((removals + 1)) ] || fail "\"demo\" heard $(( $(all_removals) - removals )) removals, not one"
[ "$(held_back)" = 1 ] || fail "the removal of one mailbox was held back"
echo "PASS: a mailbox removed while the host was down went as one removal"

# Two removed while it was down: held back; a full synchronisation brings them.
restart "subscriber delete 4904" "subscriber delete 4905"
[ "$(held_back)" = 2 ] || fail "the removal of two mailboxes was not held back"
sleep 5
[ "$(in_b_count "$(name_of 4904)")" = 1 ] && [ "$(in_b_count "$(name_of 4905)")" = 1 ] ||
  fail "a catch-up removed mailboxes 4904 and 4905 from store B"
"$build_dir/bin/run_dsm_sync" -ORBInitRef "NameService=corbaloc::127.0.0.1:$port/NameService" WOLVIN_V full \
  solvaneSubscriber >"$work/sync.out" 2>&1 || fail "the full synchronisation was not started: $(cat "$work/sync.out")"
both_gone() {
  local b
  for b in 4904 4905; do
    [ "$(in_b_count "$(name_of $b)")" = 0 ] && [ "$(demo_removals "$(name_of $b)")" = 1 ] || return 1
  done
}
until_true 120 both_gone || fail "the full synchronisation did not bring the removals of 4904 and 4905"
for b in 4901 4902 4903; do
  [ "$(in_b_count "$(name_of $b)")" = 1 ] || fail "mailbox $b is no longer in store B"
done
echo "PASS: removals held back went with the operator's full synchronisation, and nothing else"
