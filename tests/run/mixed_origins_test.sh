#!/usr/bin/env bash
# Ordinary changes of people made at the same moment from the directory and
# the messaging system, drawn from seeds, on the sample system as
# scripts/run starts it once: usage SCRIPT BUILD_DIR [--kill] SEED...
# For each seed four people are added (two from each origin) and agree
# everywhere; then three changes drawn from the seed go out at once: an add,
# an sn change, a renumber or a removal from either origin, or a swap of two
# people's numbers in the directory, often two of them on one person. With
# --kill the DSM host of the directory or of the messaging system (drawn
# too) is killed -9 right after them. Once a marker from each origin has
# arrived, every person of the seed must be held the same in the directory,
# store B, the messaging directory and vmsim: at the same numbers, or by
# none. Prints each seed's changes and, for each that ends apart, what each
# store holds.
set -uo pipefail
set -m  # the run leads a process group of its own, as in a terminal

run_script=$1
build_dir=$2
shift 2
kill_host=""
if [ "${1:-}" = --kill ]; then kill_host=1; shift; fi
[ $# -gt 0 ] || { echo "usage: $0 SCRIPT BUILD_DIR [--kill] SEED..."; exit 2; }
work=$(mktemp -d -t nimbrel-mixed.XXXXXX)
state=$work/state
. "$(dirname "$0")/run_helpers.sh"
. "$(dirname "$0")/store_reads.sh"

trap stop_run_and_remove_work EXIT
pick_run_ports 1800 3000 || fail "no free ports for the run"
launch_run
why=$(wait_ready) || fail "$why"

# agree NAME: every store holds the person at the same numbers, or none does.
agree() {
  local l b u v
  read -r l b u v <<<"$(reading "$1")"
  [ "${l#L=}" = "${b#B=}" ] && [ "${l#L=}" = "${u#U=}" ] && [ "${l#L=}" = "${v#V=}" ]
}
markers=0
# marked: one more person from each origin, waited for everywhere; the
# messaging system's host is poked meanwhile (one started again hears
# pokes once its listener is up).
marked() {
  markers=$((markers + 1))
  directory_add "Mark Dir$markers" Mark "$((6990 - markers))"
  um "sub-add $((6900 - markers)) cn=\"Mark Msg$markers\" sn=Mark"
  local deadline=$((SECONDS + 240))
  until everywhere "Mark Dir$markers" "$((6990 - markers))" && everywhere "Mark Msg$markers" "$((6900 - markers))"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 1
    um
  done
}

apart=0
seeds=0
for seed in "$@"; do
  seeds=$((seeds + 1))
  RANDOM=$seed
  base=$((7000 + seeds * 20))
  people=("S${seed}p0" "S${seed}p1" "S${seed}p2" "S${seed}p3")
  number=()
  for k in 0 1 2 3; do
    number[k]=$((base + k))
    if [ $((k % 2)) = 0 ]; then
      directory_add "${people[k]}" Seed "${number[k]}"
    else
      um "sub-add ${number[k]} cn=\"${people[k]}\" sn=Seed"
    fi
  done
  for k in 0 1 2 3; do
    until_true 180 everywhere "${people[k]}" "${number[k]}" || fail "seed $seed: ${people[k]}: $(reading "${people[k]}")"
  done
  done_changes=""
  next=$((base + 10))
  for _ in 1 2 3; do
    k=$((RANDOM % 4))
    who=${people[k]}
    case $((RANDOM % 9)) in
      0) directory_add "S${seed}n$next" Seed "$next"; people+=("S${seed}n$next"); done_changes+=" dir-add:$next" ;;
      1) um "sub-add $next cn=\"S${seed}m$next\" sn=Seed"; people+=("S${seed}m$next"); done_changes+=" msg-add:$next" ;;
      2) directory_replace "$who" sn "Dir$next"; done_changes+=" dir-sn:$who" ;;
      3) um "sub-change ${number[k]} sn=Msg$next"; done_changes+=" msg-sn:$who" ;;
      4) directory_replace "$who" telephoneNumber "$next"; number[k]=$next; done_changes+=" dir-renumber:$who" ;;
      5) um "sub-renumber ${number[k]} $next"; number[k]=$next; done_changes+=" msg-renumber:$who" ;;
      6) directory_delete "$who"; done_changes+=" dir-remove:$who" ;;
      7) um "sub-tombstone ${number[k]}"; done_changes+=" msg-remove:$who" ;;
      8) j=$(((k + 1) % 4))
         directory_replace "$who" telephoneNumber "${number[j]}"
         directory_replace "${people[j]}" telephoneNumber "${number[k]}"
         t=${number[k]}; number[k]=${number[j]}; number[j]=$t
         done_changes+=" dir-swap:$who,${people[j]}" ;;
    esac
    next=$((next + 1))
  done
  if [ -n "$kill_host" ]; then
    host=WOLVIN_$([ $((RANDOM % 2)) = 0 ] && echo L || echo U)
    old=$(host_of "$host")
    [ -n "$old" ] && kill -KILL "$old"
    done_changes+=" kill:$host"
    until_true 240 eval "[ -n \"\$(host_of $host)\" ] && [ \"\$(host_of $host)\" != '$old' ]" \
      || fail "seed $seed: $host did not start again"
  fi
  marked || fail "seed $seed: the markers did not arrive"
  # A person still apart once the markers came is given a while more.
  ended_apart=""
  for who in "${people[@]}"; do
    until_true 30 agree "$who" || ended_apart+=" $who($(reading "$who"))"
  done
  if [ -n "$ended_apart" ]; then
    apart=$((apart + 1))
    echo "seed $seed:$done_changes: APART:$ended_apart"
  else
    echo "seed $seed:$done_changes: every store agrees"
  fi
done
echo "$apart of $seeds seeds end with stores apart"
[ "$apart" = 0 ] || fail "stores end apart"
