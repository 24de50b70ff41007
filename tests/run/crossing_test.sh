#!/usr/bin/env bash
# Changes of one person from the directory and the messaging system at the
# same moment, on the sample system as scripts/run starts it:
# - 20 people, each renumbered in the directory while his sn changes on the
#   messaging system: the messaging system's change carries his number as
#   it held it, which never overwrites the directory's newer one, and the
#   directory's carries his sn as it held it, which never overwrites the
#   messaging system's newer one; each ends at the directory's new number
#   in every store, with the messaging system's newer sn in the directory
#   and the messaging directory;
# - 5 people, each removed from the directory while the messaging system
#   renumbers him: the renumber never brings him back; each ends removed
#   from every store.
# What must not happen is read again once a marker sent from each of the
# two origins after the changes has arrived everywhere (changes go in order
# on each route). Prints how often each crossing met the directory's refusal.
set -uo pipefail

run_script=$1
build_dir=$2
work=$(mktemp -d -t nimbrel-crossing.XXXXXX)
state=$work/state
. "$(dirname "$0")/run_helpers.sh"
. "$(dirname "$0")/store_reads.sh"

trap stop_run_and_remove_work EXIT
pick_run_ports 3000 4800 || fail "no free ports for the run"
start_run_and_wait || fail "the run did not come up"

# wait_all SECONDS CHECK NAME...: CHECK NAME holds for every name within
# SECONDS; false, naming the first that does not, otherwise.
wait_all() {
  local bound=$1 check=$2 name
  shift 2
  for name in "$@"; do
    until_true "$bound" $check "$name" || { echo "$name: $(reading "$name")"; return 1; }
  done
}
# marked: one more person from each origin, waited for everywhere.
markers=0
marked() {
  markers=$((markers + 1))
  directory_add "Mark Dir$markers" Mark "$((6990 - markers))"
  um "sub-add $((6980 - markers)) cn=\"Mark Msg$markers\" sn=Mark"
  until_true 180 everywhere "Mark Dir$markers" "$((6990 - markers))" || fail "the directory's marker did not arrive"
  until_true 180 everywhere "Mark Msg$markers" "$((6980 - markers))" || fail "the messaging marker did not arrive"
}

# A renumber in the directory crossing an sn change on the messaging system.
sn_people=()
for i in $(seq 10 29); do
  sn_people+=("Sn Cross$i")
  directory_add "Sn Cross$i" Cross "61$i"
done
for i in $(seq 10 29); do until_true 180 everywhere "Sn Cross$i" "61$i" || fail "Sn Cross$i: $(reading "Sn Cross$i")"; done
for i in $(seq 10 29); do
  directory_replace "Sn Cross$i" telephoneNumber "62$i"
  um "sub-change 61$i sn=Changed$i"
done
at_new_number() { everywhere "$1" "62${1#Sn Cross}"; }
why=$(wait_all 240 at_new_number "${sn_people[@]}") || fail "a renumber crossing an sn change: $why"
marked
why=$(wait_all 0 at_new_number "${sn_people[@]}") || fail "after the markers, a renumber crossing an sn change: $why"
# Neither change writes an older sn over the newer one: the directory and
# the messaging directory both hold the messaging system's (the directory's
# renumber carries sn as it held it), not only the same one.
newer_sn() { same_sn "$1" && [ "$(sn_of "$1")" = "Changed${1#Sn Cross}" ]; }
for name in "${sn_people[@]}"; do
  until_true 30 newer_sn "$name" || fail "$name: sn L=$(sn_of "$name") U=$(sn_in_u "$name"): the newer sn is not in both"
done
kept=$(grep -c "which the change from another store carries as that store held it, is not written over" \
  "$state/WOLVIN_L.log")

# A removal in the directory crossing a renumber on the messaging system.
removed_people=()
for i in 1 2 3 4 5; do
  removed_people+=("Rm Cross$i")
  directory_add "Rm Cross$i" Cross "630$i"
done
for i in 1 2 3 4 5; do until_true 180 everywhere "Rm Cross$i" "630$i" || fail "Rm Cross$i: $(reading "Rm Cross$i")"; done
for i in 1 2 3 4 5; do
  directory_delete "Rm Cross$i"
  um "sub-renumber 630$i 640$i"
done
gone() { everywhere "$1" -; }
why=$(wait_all 240 gone "${removed_people[@]}") || fail "a removal crossing a renumber: $why"
marked
why=$(wait_all 0 gone "${removed_people[@]}") || fail "after the markers, a removal crossing a renumber: $why"
refused=$(grep -c 'is refused: the directory holds no "Rm Cross' "$state/WOLVIN_L.log")

echo "renumber crossing an sn change: 20 of 20 at the directory's number and with the messaging sn," \
  "$kept number(s) kept by the directory"
echo "removal crossing a renumber: 5 of 5 removed everywhere, $refused renumber(s) refused by the directory"
