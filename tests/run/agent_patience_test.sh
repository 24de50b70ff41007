#!/usr/bin/env bash
# Directory changes whose agent gives up, on the sample system as
# scripts/run starts it. The directory agent waits 30 s for a verdict.
# - Control: with no fault every add is accepted, made by the agent itself
#   (nothing made it before its accept) and reaches every store.
# - WOLVIN_L's host (the directory's DSM, master of people) stopped 45 s
#   while a person is added every 5 s through the agent: every add the
#   agent accepted it made itself and is in every store; every other one is
#   in no store (the directory, store B, the messaging directory, vmsim) or
#   in all of them.
# What must not happen is read once a marker added after the changes has
# arrived everywhere (changes go in order on each route). Prints how many
# adds each verdict ended.
set -uo pipefail

run_script=$1
build_dir=$2
work=$(mktemp -d -t nimbrel-patience.XXXXXX)
state=$work/state
. "$(dirname "$0")/run_helpers.sh"
. "$(dirname "$0")/store_reads.sh"

trap stop_run_and_remove_work EXIT
pick_run_ports 1100 1800 || fail "no free ports for the run"
start_run_and_wait || fail "the run did not come up"

record=$state/directory_agent.record
# verdict NAME: accept, reject or none, from the agent's line for the add.
verdict() { sed -n "s/^VERDICT \([a-z]*\) .* dn=cn=$1,ou=people,o=nimbrel\( .*\)\{0,1\}\$/\1/p" "$record" | tail -1; }
has_verdict() { [ -n "$(verdict "$1")" ]; }
# applied NAME: the agent made the accepted add itself (nothing made it before).
applied() { grep -q "^VERDICT accept .* dn=cn=$1,ou=people,o=nimbrel applied\$" "$record"; }
# settled NAME NUMBER: an accepted add is in every store; any other in all or none.
settled() {
  local r
  r=$(reading "$1")
  case "$(verdict "$1")" in
    accept) [ "$r" = "L=$2 B=$2 U=$2 V=$2" ] ;;
    *) [ "$r" = "L=- B=- U=- V=-" ] || [ "$r" = "L=$2 B=$2 U=$2 V=$2" ] ;;
  esac
}
marker=0
# marked: one more person added, waited for everywhere.
marked() {
  marker=$((marker + 1))
  directory_add "Mark Patience$marker" Mark "689$marker"
  until_true 240 everywhere "Mark Patience$marker" "689$marker" || fail "the marker did not arrive: $(reading "Mark Patience$marker")"
}

for i in 1 2 3; do directory_add "Calm Add$i" Calm "670$i"; done
for i in 1 2 3; do
  until_true 180 everywhere "Calm Add$i" "670$i" || fail "Calm Add$i: $(reading "Calm Add$i")"
  [ "$(verdict "Calm Add$i")" = accept ] || fail "Calm Add$i: the agent's verdict was $(verdict "Calm Add$i")"
  applied "Calm Add$i" || fail "Calm Add$i: $(grep "dn=cn=Calm Add$i," "$record")"
done

l_host=$(host_of WOLVIN_L)
[ -n "$l_host" ] || fail "WOLVIN_L's host is not running"
kill -STOP "$l_host" || fail "cannot stop WOLVIN_L's host"
stopped_at=$SECONDS
adds=0
while [ $((SECONDS - stopped_at)) -lt 45 ]; do
  adds=$((adds + 1))
  directory_add "Stop Add$adds" Stop "$((6800 + adds))"
  sleep 5  # the pace of the flow, not a wait for an event
done
kill -CONT "$l_host"
for i in $(seq "$adds"); do
  until_true 300 has_verdict "Stop Add$i" || fail "Stop Add$i: no line of the agent"
done
marked
accepted=0 others=0
for i in $(seq "$adds"); do
  until_true 30 settled "Stop Add$i" "$((6800 + i))" \
    || fail "Stop Add$i: verdict $(verdict "Stop Add$i"), $(reading "Stop Add$i")"
  if [ "$(verdict "Stop Add$i")" = accept ]; then
    applied "Stop Add$i" || fail "Stop Add$i: $(grep "dn=cn=Stop Add$i," "$record")"
    accepted=$((accepted + 1))
  else
    others=$((others + 1))
  fi
done
[ "$others" -gt 0 ] || fail "no add went without an accept: the stop did not outlast the agent's wait"
echo "WOLVIN_L's host stopped 45 s: $adds adds, $accepted accepted and in every store," \
  "$others not accepted and in no store"
