#!/usr/bin/env bash
# Ordinary changes made at the same moment from two or three of the sample
# system's origins (the directory, the messaging system, vmsim and store A),
# drawn from seeds, on the sample system as scripts/run starts it once:
# usage SCRIPT BUILD_DIR [--kill|--stop] SEED... [--no-kill SEED...] (each
# option holds for the seeds after it; --no-kill ends either).
# For each seed six entries are added and agree everywhere: two people from
# the directory, two from the messaging system (each held by the directory,
# store B, the messaging directory and vmsim), a mailbox of vmsim (vmsim and
# store B) and a contact of store A (store A and store B). Then three
# changes drawn from the seed go out at once, from at least two origins: an
# add, a plain change, a rename, a renumber or a removal, or a swap of two
# people's numbers in the directory, often two of them on one entry. With
# --kill the DSM host of the directory, the messaging system, vmsim, store A
# or store B (drawn too) is killed -9 right after them; with --stop the
# same host is stopped (SIGSTOP) instead, held 20 to 40 s (from the seed:
# past the sync engine's waits for a subscriber or a master), and goes on
# (SIGCONT): its changes wait, nothing is lost. Once a marker from
# each origin has arrived, every entry of the seed must be held the same by
# the stores that hold its kind, at the same numbers or by none, but for
# the differences the stores' README names, each read as such: a directory
# person's mailbox vmsim moved, renamed or removed itself (mailboxes go to
# no store but B, and the renamed one gets no phone at his number; store
# B's phone map names it in a warning; where the voice-mail driver cannot
# tie the mailbox vmsim moved to him, it keeps it and names it in a
# warning), a
# contact of store A named like a directory person (store B refuses it,
# with an error line naming him; its later change, and every other seed its
# removal, leave his phone alone), a person's move the messaging driver
# refuses because a subscriber removed there keeps the number (a removal
# there crossing a swap in the directory; a warning names him), and a
# directory change whose verdict never reached the directory agent because
# the kill ended or the stop held up the host (the agent says so, the
# directory does not apply it), and a change from another store that the
# killed or stopped directory host never validated (the sync engine says
# so; it goes to no store past the directory). Every value the maps carry is compared: the numbers, sn in the
# directory and the messaging directory, the names, and removals (held by
# none). Drawn from the seed apart from the changes above: two people of one
# name, vmsim's own mailbox and a directory person of its name (refused a
# mailbox there, then renumbered or removed in the directory: vmsim's own
# and its phone in store B stay), and a directory person whose name the
# messaging system gives a subscriber of its own (the directory refuses it, with a line; the person
# keeps his number and sn everywhere; from some seeds its operator
# corrects that subscriber 1.5 s after its add, before the poll), and, every
# fourth seed, a renumber of a directory person and an sn change of him on
# the messaging system made while WOLVIN_U's host is down (killed -9): both
# directories must hold the new number and the new sn once it is back. A seed's entries are its own (named and numbered from the seed), so
# a seed draws the same changes whatever ran before it (which host a kill
# ends is drawn too; when it ends matters as well). Prints one line per
# seed; the run fails when an entry ends apart for no named reason.
# NIMBREL_MIXED_PORTS="FROM TO" gives the run another port area, for
# several runs at once; NIMBREL_KEEP_RUN=DIR keeps the run folder there.
set -uo pipefail
set -m  # the run leads a process group of its own, as in a terminal

run_script=$1
build_dir=$2
shift 2
[ $# -gt 0 ] || { echo "usage: $0 SCRIPT BUILD_DIR [--kill|--stop] SEED... [--no-kill SEED...]"; exit 2; }
work=$(mktemp -d -t nimbrel-mixed.XXXXXX)
state=$work/state
. "$(dirname "$0")/run_helpers.sh"
. "$(dirname "$0")/store_reads.sh"

keep_run() { [ -z "${NIMBREL_KEEP_RUN:-}" ] || { rm -rf "$NIMBREL_KEEP_RUN"; cp -r "$state" "$NIMBREL_KEEP_RUN"; cp "$work/out" "$NIMBREL_KEEP_RUN/run.out"; }; }
# A host stopped when the run ends goes on, so that the run's stop ends it.
stopped=""
trap '[ -z "$stopped" ] || kill -CONT "$stopped" 2>/dev/null; keep_run; stop_run_and_remove_work' EXIT
read -r area_from area_to <<<"${NIMBREL_MIXED_PORTS:-1800 3000}"
pick_run_ports "$area_from" "$area_to" || fail "no free ports for the run"
launch_run
why=$(wait_ready) || fail "$why"

contact() { echo "contact.cn=$1|contact.tel=$2"; }
# vm LINE: one command on vmsim's control port; its answer goes into the
# seed's line when it is not "ok" (a change crossing another may be refused).
vm() {
  local answer
  answer=$(control "$vm_ctl_port" "$1")
  [ "$answer" = ok ] || done_changes+="($answer)"
}
# The first mailbox vmsim holds of a name, empty when none.
mailbox_of() { in_v "$1" | sed 's/,.*//; s/^-$//'; }

# Which stores hold each kind of entry.
stores_of() {
  case $1 in person) echo "L B U V" ;; box) echo "B V" ;; contact) echo "A B" ;; esac
}
# agree NAME STORES: those stores hold the entry at the same numbers, or none
# does; the directory and the messaging directory, when both are given, hold
# the same sn.
agree() {
  local first="" s v
  for s in $2; do
    v=$(in_${s,,} "$1")
    [ -z "$first" ] && first=$v
    [ "$v" = "$first" ] || return 1
  done
  [[ " $2 " == *" L "* && " $2 " == *" U "* ]] || return 0
  same_sn "$1"
}
# What a person's entry reads, sn included: for a line that says why.
reading_sn() { echo "$(reading "$1" "${2:-L B U V}") sn:L=$(sn_of "$1" | sed 's/^$/-/') U=$(sn_in_u "$1")"; }

markers=0
# resend_until SECONDS CHECK -- SEND...: SEND, then again every 5 s until
# CHECK holds (a host started again hears pokes once its listener is up, and
# the directory agent does not retry a change no listener heard).
resend_until() {
  local deadline=$((SECONDS + $1)) check=$2
  shift 3
  "$@"
  until until_true 5 eval "$check"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    "$@"
  done
}
# A poke of the messaging driver, with no change.
poke_u() { printf '%s\n' "poke $poke_port" >"$state/um_changes"; }
# marked: one more entry from each origin, waited for everywhere it goes.
marked() {
  markers=$((markers + 1))
  local d="Mark Dir$markers" m="Mark Msg$markers" b="Mark Box$markers" c="Mark Contact$markers"
  local dn=$((6990 - markers)) mn=$((6900 - markers)) bn=$((6800 - markers)) cn=$((6700 - markers))
  store_a_write add "$(contact "$c" "$cn")"
  control "$vm_ctl_port" "subscriber add $bn $b" >/dev/null
  resend_until 240 "everywhere '$d' $dn" -- directory_add "$d" Mark "$dn" || return 1
  resend_until 240 "everywhere '$m' $mn" -- um "sub-add $mn cn=\"$m\" sn=Mark" || return 1
  until_true 120 eval "[ \"\$(reading '$b' 'B V')\" = 'B=$bn V=$bn' ]" || return 1
  until_true 120 eval "[ \"\$(reading '$c' 'A B')\" = 'A=$cn B=$cn' ]" || return 1
}

# A kill's answer: the directory agent had no verdict for a change of NAME,
# and its warning says so.
no_verdict() {
  grep -q "VERDICT none.*cn=$1,ou=people" "$state/directory_agent.record" 2>/dev/null \
    && grep -qF "live: warning: the directory agent: \"$1\": no verdict came" "$work/out"
}
# A kill's answer: the master of a change of NAME from another store gave
# no verdict on it (its host ended), and the sync engine's warning says so.
not_validated() { grep -qF "(user cn=$1) was not validated by its master" "$work/out"; }
# Store B's phone map named NAME in a warning: a device's own change of a
# person's entry that store B does not follow.
phone_map_warned() { grep -F "live: warning: store B's phone map: " "$work/out" | grep -qF "\"$1\""; }
# The voice-mail driver kept the mailbox of NAME on doubt, with a warning of
# the live view's monitor lines: a change of his found no mailbox at the
# number it names, and the one of his name elsewhere is tied to him by
# nothing but its name (vmsim moved it while the change was on its way, or
# the host that made it for him was started again since).
kept_by_voice_mail() {
  grep -F "nimbrel: monitor: -W:" "$work/out" | grep -F "|DSM|WOLVIN_V|" | grep -F "'$1'" \
    | grep -qF "two people may share a name"
}
# Store B holds one phone a name: for vmsim's own mailbox of NAME (at AT),
# or, where the directory person's add reached store B first, his (his
# number, or none once removed), which its phone map named.
twin_phone_kept() {
  local b
  b=$(in_b "$1")
  [ "$b" = "$2" ] && return 0
  [ "$b" = "$(in_l "$1")" ] && grep -F "live: warning: store B's phone map: " "$work/out" \
    | grep -qF "store B keeps \"$1\"'s phone, from the directory"
}
# Store B refused the phone of a contact named NAME, with an error line.
refused_in_b() { grep -qF "(phone cn=$1)" "$work/out"; }
# The voice-mail driver named the refusal of the directory person NAME's
# mailbox, his name being another mailbox's there.
twin_refused_in_v() { grep -qE "'$1' (gets no mailbox|cannot move)|mailbox named '$1'" "$state/WOLVIN_V.log" 2>/dev/null; }
# A line of the live view named the directory's refusal of a subscriber the
# messaging system added under the name NAME, which the directory holds.
twin_refused_in_l() { grep -qF "\"$1\" from another store is not added" "$work/out"; }
# Every store but the messaging directory agrees on NAME, and its driver
# refused his move onto a number a subscriber removed there keeps, with a
# warning.
kept_by_removed() {
  agree "$1" "L B V" && grep -q "\"$1\" cannot move from [0-9]* to [0-9]*: the entry of \".*\", removed on the messaging system," \
    "$state/WOLVIN_U.log" 2>/dev/null
}

# A person removed at the moment store A added a contact of his name: the
# contact holds the name in store A and store B.
contact_took_name() { [ "$(reading "$1" 'L U V')" = 'L=- U=- V=-' ] && [ "$(in_a "$1")" != - ] && agree "$1" "A B"; }

apart=0
seeds=0
agreed=0
named_seeds=0
kill_host=""
for seed in "$@"; do
  case $seed in
    --kill) kill_host=1; continue ;;
    --stop) kill_host=stop; continue ;;
    --no-kill) kill_host=""; continue ;;
  esac
  seeds=$((seeds + 1))
  started_at=$(date +%T)
  RANDOM=$seed
  base=$((7000 + (seed % 100) * 20))
  names=("S${seed}p0" "S${seed}p1" "S${seed}p2" "S${seed}p3" "S${seed}v" "S${seed}c")
  kinds=(person person person person box contact)
  number=()
  # Why an entry may end apart: the store to leave out and the README's
  # reason; apart from that, a contact of store A named like him.
  declare -A left_out=() reason=() named_like=()
  for k in 0 1 2 3 4 5; do
    number[k]=$((base + k))
    case $k in
      0|2) directory_add "${names[k]}" Seed "${number[k]}" ;;
      1|3) um "sub-add ${number[k]} cn=\"${names[k]}\" sn=Seed" ;;
      4) control "$vm_ctl_port" "subscriber add ${number[k]} ${names[k]}" >/dev/null ;;
      5) store_a_write add "$(contact "${names[k]}" "${number[k]}")" ;;
    esac
  done
  settled=1
  for k in 0 1 2 3 4 5; do
    until_true 180 eval "[ \"\$(reading '${names[k]}' '$(stores_of "${kinds[k]}")')\" = \"$(for s in $(stores_of "${kinds[k]}"); do printf '%s=%s ' "$s" "${number[k]}"; done | sed 's/ $//')\" ]" \
      || { settled=""; echo "seed $seed [$started_at]: NOT SETTLED before its changes: ${names[k]}: $(reading "${names[k]}" "$(stores_of "${kinds[k]}")")"; }
  done
  if [ -z "$settled" ]; then apart=$((apart + 1)); continue; fi
  done_changes=""
  # Two people of one name, drawn from the seed without touching the draws
  # below: vmsim's own mailbox and a directory person of its name (renumbered
  # or removed in the directory then), and a directory person and a
  # subscriber the messaging system adds under his name.
  twins=$(((seed * 7919 + 13) % 4))
  twin_v="" twin_u="" twin_v_at=""
  if [ $((twins & 1)) = 1 ]; then
    twin_v="S${seed}t"
    vm "subscriber add $((base + 6)) $twin_v"
    until_true 60 eval "[ \"\$(in_v '$twin_v')\" = $((base + 6)) ]" || done_changes+=" (vmsim did not add $twin_v)"
    twin_v_at=$(in_v "$twin_v")
    directory_add "$twin_v" Seed "$((base + 7))"
    until_true 180 eval "[ \"\$(reading '$twin_v' 'L U')\" = 'L=$((base + 7)) U=$((base + 7))' ]"
    if [ $(((seed / 4) % 2)) = 0 ]; then
      directory_replace "$twin_v" telephoneNumber "$((base + 8))"; done_changes+=" twin-vm-renumber:$twin_v"
    else
      directory_delete "$twin_v"; done_changes+=" twin-vm-remove:$twin_v"
    fi
  fi
  if [ $((twins & 2)) = 2 ]; then
    twin_u="S${seed}u"
    directory_add "$twin_u" Seed "$((base + 9))"
    until_true 180 everywhere "$twin_u" "$((base + 9))" || done_changes+=" ($twin_u not everywhere)"
    if [ $(((seed / 2) % 2)) = 1 ]; then
      # Its operator corrects the add 1.5 s later (another second of the
      # entry's times), before the poll.
      um "sub-add $((base + 13)) cn=\"$twin_u\" sn=Msg" "sleep 1500" "sub-change $((base + 13)) description=corrected"
      done_changes+=" twin-msg-add-corrected:$twin_u"
    else
      um "sub-add $((base + 13)) cn=\"$twin_u\" sn=Msg"; done_changes+=" twin-msg-add:$twin_u"
    fi
  fi
  # Drawn from the seed too: WOLVIN_U's host killed -9, and while it is
  # down the directory renumbers the first person and the messaging system
  # changes his sn. Once the host is back (a poke then reads the change
  # made meanwhile), both directories hold the new number and the new sn.
  down_apart=""
  if [ $((seed % 4)) = 3 ]; then
    who=${names[0]} old=$(host_of WOLVIN_U)
    [ -n "$old" ] && kill -KILL "$old"
    directory_replace "$who" telephoneNumber "$((base + 18))"
    um "sub-change ${number[0]} sn=Down$seed"
    number[0]=$((base + 18))
    done_changes+=" U-down:dir-renumber+msg-sn:$who"
    if ! until_true 240 eval "[ -n \"\$(host_of WOLVIN_U)\" ] && [ \"\$(host_of WOLVIN_U)\" != '$old' ]"; then
      down_apart=" $who(WOLVIN_U did not start again)"
    elif ! resend_until 180 "everywhere '$who' ${number[0]} && [ \"\$(sn_of '$who')\" = Down$seed ] && same_sn '$who'" \
        -- poke_u; then
      down_apart=" $who(changed while WOLVIN_U's host was down: $(reading_sn "$who"))"
    fi
  fi
  next=$((base + 10))
  # Three changes from two or three origins: the second's differs from the first's.
  o1=$((RANDOM % 4)); o2=$(((o1 + 1 + RANDOM % 3) % 4)); o3=$((RANDOM % 4))
  for origin in $o1 $o2 $o3; do
    case $origin in
      0|1) k=$((RANDOM % 4)) ;;  # the directory and the messaging system change people
      2) k=$(($RANDOM % 2 == 0 ? 4 : $RANDOM % 4)) ;;  # vmsim its own mailbox or a person's
      3) k=5 ;;
    esac
    who=${names[k]}
    case $origin in
      0) case $((RANDOM % 5)) in
           0) directory_add "S${seed}n$next" Seed "$next"; names+=("S${seed}n$next"); kinds+=(person); done_changes+=" dir-add:$next" ;;
           1) directory_replace "$who" sn "Dir$next"; done_changes+=" dir-sn:$who" ;;
           2) directory_replace "$who" telephoneNumber "$next"; number[k]=$next; done_changes+=" dir-renumber:$who" ;;
           3) directory_delete "$who"; done_changes+=" dir-remove:$who" ;;
           4) j=$(((k + 1) % 4))
              directory_replace "$who" telephoneNumber "${number[j]}"
              directory_replace "${names[j]}" telephoneNumber "${number[k]}"
              t=${number[k]}; number[k]=${number[j]}; number[j]=$t
              done_changes+=" dir-swap:$who,${names[j]}" ;;
         esac ;;
      1) case $((RANDOM % 4)) in
           0) um "sub-add $next cn=\"S${seed}m$next\" sn=Seed"; names+=("S${seed}m$next"); kinds+=(person); done_changes+=" msg-add:$next" ;;
           1) um "sub-change ${number[k]} sn=Msg$next"; done_changes+=" msg-sn:$who" ;;
           2) um "sub-renumber ${number[k]} $next"; number[k]=$next; done_changes+=" msg-renumber:$who" ;;
           3) um "sub-tombstone ${number[k]}"; done_changes+=" msg-remove:$who" ;;
         esac ;;
      2) box=$(mailbox_of "$who")
         case $((RANDOM % 4)) in
           0) vm "subscriber add $next S${seed}b$next"; names+=("S${seed}b$next"); kinds+=(box); done_changes+=" vm-add:$next" ;;
           1) done_changes+=" vm-rename:$who"
              [ -n "$box" ] && vm "subscriber change $box S${seed}r$next"
              names+=("S${seed}r$next"); kinds+=(box)
              if [ "${kinds[k]}" = person ]; then
                left_out[S${seed}r$next]=B
                reason[S${seed}r$next]="a mailbox at a directory person's number gets no phone: the number's phone is his"
              fi ;;
           2) done_changes+=" vm-renumber:$who"; [ -n "$box" ] && vm "subscriber renumber $box $next" ;;
           3) done_changes+=" vm-remove:$who"; [ -n "$box" ] && vm "subscriber delete $box" ;;
         esac
         if [ "${kinds[k]}" = person ]; then
           left_out[$who]=V; reason[$who]="vmsim changed his mailbox itself"
         fi ;;
      3) case $((RANDOM % 5)) in
           0) store_a_write add "$(contact "S${seed}a$next" "$next")"; names+=("S${seed}a$next"); kinds+=(contact); done_changes+=" A-add:$next" ;;
           1) store_a_write replace "contact.cn=$who" "$(contact "S${seed}e$next" "$(in_a "$who")")"
              names+=("S${seed}e$next"); kinds+=(contact); done_changes+=" A-rename:$who" ;;
           2) store_a_write replace "contact.cn=$who" "$(contact "$who" "$next")"; done_changes+=" A-renumber:$who" ;;
           3) store_a_write remove "contact.cn=$who"; done_changes+=" A-remove:$who" ;;
           4) j=$((RANDOM % 4))
              store_a_write add "$(contact "${names[j]}" "$next")"
              named_like[${names[j]}]=1
              done_changes+=" A-add-named-like:${names[j]}"
              # Once store B has refused it, the contact changes, and every
              # other seed it goes: neither touches the person's phone.
              if until_true 60 refused_in_b "${names[j]}"; then
                store_a_write replace "contact.cn=${names[j]}" "$(contact "${names[j]}" "$((next + 50))")"
                done_changes+=" A-renumber-named-like:${names[j]}"
                if [ $((seed % 2)) = 1 ]; then
                  # After the change has gone (two writes within one scan of
                  # store A's file would read as one): its phone map warning.
                  until_true 60 grep -qF "store A's change of the contact \"${names[j]}\"" "$work/out"
                  store_a_write remove "contact.cn=${names[j]}"; done_changes+=" A-remove-named-like:${names[j]}"
                fi
              fi ;;
         esac ;;
    esac
    next=$((next + 1))
  done
  if [ "$kill_host" = stop ]; then
    # Drawn as a kill draws its host, so that a seed's changes and host are
    # the same with either; the hold comes from the seed without a draw.
    hosts=(L U V A B)
    host=WOLVIN_${hosts[RANDOM % 5]}
    hold=$((20 + (seed * 31) % 21))
    done_changes+=" stop:$host:${hold}s"
    stopped=$(host_of "$host")
    if [ -n "$stopped" ]; then
      # Held past the sync engine's waits for a subscriber (2 s) and a
      # master (5 s), well inside its hosts' 60 s for room; then it goes on.
      kill -STOP "$stopped"
      sleep "$hold"
      kill -CONT "$stopped"
      [ "$(host_of "$host")" = "$stopped" ] || done_changes+=" ($host was started again meanwhile)"
      stopped=""
    fi
  elif [ -n "$kill_host" ]; then
    # Drawn here, not in a subshell, which would draw from a sequence of its own.
    hosts=(L U V A B)
    host=WOLVIN_${hosts[RANDOM % 5]}
    old=$(host_of "$host")
    [ -n "$old" ] && kill -KILL "$old"
    done_changes+=" kill:$host"
    if ! until_true 240 eval "[ -n \"\$(host_of $host)\" ] && [ \"\$(host_of $host)\" != '$old' ]"; then
      echo "seed $seed [$started_at]:$done_changes: TIMED OUT: $host did not start again"
      apart=$((apart + 1))
      continue
    fi
  fi
  if ! marked; then
    echo "seed $seed [$started_at]:$done_changes: TIMED OUT: the markers did not arrive (marker $markers)"
    apart=$((apart + 1))
    continue
  fi
  # An entry still apart once the markers came is given a while more.
  ended_apart=$down_apart
  named=""
  for k in "${!names[@]}"; do
    who=${names[k]}
    full=$(stores_of "${kinds[k]}")
    stores=$full
    case ${left_out[$who]:-} in V|B) stores=$(sed "s/ *${left_out[$who]}//" <<<"$full") ;; esac
    if [ -n "${named_like[$who]:-}" ] && contact_took_name "$who"; then
      continue
    elif ! until_true 30 agree "$who" "$stores"; then
      if [ -n "$kill_host" ] && no_verdict "$who"; then
        named+=" $who(the directory agent had no verdict: $(reading "$who" "$stores"))"
      elif [ -n "$kill_host" ] && not_validated "$who"; then
        named+=" $who(the directory's host gave no verdict on a change from another store: $(reading "$who" "$stores"))"
      elif [ "${kinds[k]}" = person ] && kept_by_removed "$who"; then
        named+=" $who(a removed subscriber's entry keeps his number on the messaging system: $(reading "$who" "$stores"))"
      else
        ended_apart+=" $who($( [ "${kinds[k]}" = person ] && reading_sn "$who" || reading "$who" "$full"))"
      fi
    elif [[ ${left_out[$who]:-} == [VB] ]] && ! agree "$who" "$full"; then
      if phone_map_warned "$who"; then
        named+=" $who(${reason[$who]}: $(reading "$who" "$full"))"
      elif [ "${left_out[$who]}" = V ] && kept_by_voice_mail "$who"; then
        named+=" $who(the voice-mail driver kept his mailbox, tied to him by its name only: $(reading "$who" "$full"))"
      else
        ended_apart+=" $who(no line names what vmsim did: $(reading "$who" "$full"))"
      fi
    fi
    # A contact of his name may come on top of any of the above (vmsim
    # changed his mailbox too, say): it is judged on its own.
    if [ -n "${named_like[$who]:-}" ] && ! agree "$who" "A B"; then
      if refused_in_b "$who"; then
        named+=" $who(store A's contact of his name is refused by store B: $(reading "$who" "L A B"))"
      else
        ended_apart+=" $who(no line names store B's refusal: $(reading "$who" "L A B"))"
      fi
    fi
  done
  if [ -n "$twin_v" ]; then
    # vmsim's own mailbox, and its phone in store B, stay where they were,
    # whatever the directory did to the person of its name; the directory
    # and the messaging directory agree.
    if ! until_true 30 eval "[ \"\$(in_v '$twin_v')\" = '$twin_v_at' ] && twin_phone_kept '$twin_v' '$twin_v_at' && agree '$twin_v' 'L U'"; then
      ended_apart+=" $twin_v(two of one name: $(reading_sn "$twin_v" "L B U V"), vmsim's own was at $twin_v_at)"
    elif twin_refused_in_v "$twin_v"; then
      named+=" $twin_v(two of one name: vmsim's own mailbox stays, the directory person has none there, store B holds $([ "$(in_b "$twin_v")" = "$twin_v_at" ] && echo "vmsim's phone" || echo "the directory person's phone, or none once he went, as its phone map named")$(phone_map_warned "$twin_v" && echo ", store B's phone map names what it did not write"): $(reading "$twin_v" "L B U V"))"
    else
      ended_apart+=" $twin_v(no line names the directory person's refused mailbox: $(reading "$twin_v" "L U V"))"
    fi
  fi
  if [ -n "$twin_u" ]; then
    # The directory person keeps his number and sn in every store; the
    # messaging system keeps its own subscriber of his name too.
    want=$((base + 9))
    if ! until_true 30 eval "[ \"\$(reading '$twin_u' 'L B V')\" = 'L=$want B=$want V=$want' ] && [ \"\$(sn_of '$twin_u')\" = Seed ] && [ \"\$(in_u '$twin_u')\" = '$want,$((base + 13))' ]"; then
      ended_apart+=" $twin_u(two of one name: $(reading_sn "$twin_u"))"
    elif twin_refused_in_l "$twin_u"; then
      named+=" $twin_u(two of one name: the messaging system's own subscriber is refused by the directory: $(reading "$twin_u"))"
    else
      ended_apart+=" $twin_u(no line names the messaging subscriber the directory refused: $(reading "$twin_u"))"
    fi
  fi
  if [ -n "$ended_apart" ]; then
    apart=$((apart + 1))
    echo "seed $seed [$started_at]:$done_changes: APART:$ended_apart${named:+; NAMED:$named}"
  elif [ -n "$named" ]; then
    named_seeds=$((named_seeds + 1))
    echo "seed $seed [$started_at]:$done_changes: agree but for what is named:$named"
  else
    agreed=$((agreed + 1))
    echo "seed $seed [$started_at]:$done_changes: every store agrees"
  fi
done
echo "$apart of $seeds seeds end with stores apart with no line naming why; $agreed agree everywhere, $named_seeds agree but for what a line names"
[ "$apart" = 0 ] || fail "stores end apart"
