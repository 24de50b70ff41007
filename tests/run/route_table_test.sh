#!/usr/bin/env bash
# The sample system as scripts/run starts it, driven through a table of
# sequences: for each store where a change can start (store A, the
# directory, the switch, the messaging directory, vmsim) its add, change of
# a value, rename, renumber, removal and the removed entry added again; the
# same change made twice; a renumber onto a number another subscriber holds
# followed by a change and the person's removal, and by a kill of vmsim's DSM
# host; two people on one number; one person renumbered by two origins at
# once; one of several numbers deleted; a swap of two people's numbers; a
# ring of three renumbers cut by a kill of vmsim's DSM host midway; a
# rename on the messaging system, a crash of its DSM host and a plain change
# there.
# Each row is read from every store the entry reaches: the directory (L),
# store B (B), the messaging directory (U) and vmsim (V), each as the
# numbers it holds under the person's name, and for the ring "demo" (D), as
# the number the last change of the phone it heard gives; what must not
# happen is read once a marker sent after the changes has arrived. The run
# ends with Ctrl-C as a terminal sends it. Prints the table.
#
# The state agent runs with a 3-second minute (NIMBREL_TERVAK_TIMINGS, from
# launch_run): only the restart of a killed DSM host waits on it (the start's
# restart of the directory's host, the row "msg. kill"), and only for its
# speed: no row's outcome depends on it.
set -uo pipefail
set -m  # the run leads a process group of its own, as in a terminal

run_script=$1
build_dir=$2
work=$(mktemp -d -t nimbrel-route-table.XXXXXX)
state=$work/state
. "$(dirname "$0")/run_helpers.sh"
. "$(dirname "$0")/store_reads.sh"

trap end_run_and_remove_work EXIT

pick_run_ports 14000 15500 || exit 1

start_run() {
  local why
  launch_run
  why=$(wait_ready) || fail "$why"
}
# ctrl_c: the stop an operator makes with Ctrl-C in the run's terminal
# (SIGINT to its whole process group): status 0, "stopped", no error line,
# and no process of the run left, within 20 s.
ctrl_c() {
  local lines rc
  lines=$(wc -l <"$work/out")
  kill -INT -- "-$pid"
  until_true 20 eval '! kill -0 $pid 2>/dev/null' || fail "the run still runs 20 s after Ctrl-C"
  wait $pid; rc=$?
  until_true 20 eval '[ -z "$(run_processes)" ]' \
    || fail "processes of the run outlived Ctrl-C: $(for p in $(run_processes); do tr '\0' ' ' <"/proc/$p/cmdline"; echo; done)"
  row run "Ctrl-C" "[ $rc = 0 ]" "tail -n +$((lines + 1)) '$work/out' | grep -q 'nimbrel: stopped'" \
    "! tail -n +$((lines + 1)) '$work/out' | grep -iE 'error|unexpectedly'"
}

# What the stores hold (in_l, in_b, in_u, in_v, reading) comes from
# store_reads.sh; subscriber_has asks the messaging directory.
messaging() { messaging_search "$@"; }
# holds NAME EXPECTED: the stores EXPECTED names read so.
holds() {
  local stores
  stores=$(sed 's/=[^ ]*//g' <<<"$2")
  [ "$(reading "$1" "$stores")" = "$2" ]
}
everywhere() { holds "$1" "L=$2 B=$2 U=$2 V=$2"; }
subscriber_has() { messaging "(&(MailboxNumber=$1)(!(umTombstone=1)))" "$2" | grep -qx "$2: $3"; }
person_has() {
  ldapsearch -x -LLL -o ldif-wrap=no -H "ldap://127.0.0.1:$ldap_port/" -b ou=people,o=nimbrel "(cn=$1)" "$2" 2>/dev/null \
    | grep -qx "$2: $3"
}
# commands_of STORE NAME: the changes store STORE's driver applied to the
# entry of that name (its command log), one line each; the look-ups the
# host makes before each change are not counted.
commands_of() { grep -v '^QUERY ' "$state/road/store$1.commands" 2>/dev/null | grep -c -- " $2 [0-9]*\$"; }
live_has() { grep -qF -- "$1" "$work/out"; }

# How a change starts in each store.
ldif() { printf '%s\n' "$@" "" >"$state/directory_changes"; }
person_dn() { echo "dn: cn=$1,ou=people,o=nimbrel"; }
directory_add() {
  ldif "$(person_dn "$1")" "changetype: add" "objectClass: top" "objectClass: person" \
    "objectClass: organizationalPerson" "objectClass: inetOrgPerson" "cn: $1" "sn: $2" "telephoneNumber: $3"
}
directory_replace() { ldif "$(person_dn "$1")" "changetype: modify" "replace: $2" "$2: $3"; }
directory_delete() { ldif "$(person_dn "$1")" "changetype: delete"; }
control() { # PORT LINE: one line on a control port; prints the answer
  python3 - "$1" "$2" <<'EOF'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall((sys.argv[2] + "\n").encode())
print(s.makefile().readline().strip())
EOF
}
switch() { control "$pbx_ctl_port" "$1"; }
vmsim() { control "$vm_ctl_port" "$1"; }
um() { printf '%s\n' "$@" "poke $poke_port" >"$state/um_changes"; }
um_done() { [ "$(grep -c '^OK sub-' "$state/um_system.record" 2>/dev/null)" -ge "$1" ]; }

# The table: one line per sequence, "ok" or what failed, and what the
# stores hold under the names it names.
rows=()
failed=0
# row ROUTE SEQUENCE CHECK...: each CHECK a command that must become true
# within 120 s (a bound for a machine under load; a row that holds ends at
# once). A CHECK "marked ORIGIN..." sends markers (below) and waits for
# them; each CHECK after it is read once: what must not happen has happened
# by then, or never will.
row() {
  local route=$1 sequence=$2 check missing="" once=""
  shift 2
  for check in "$@"; do
    [[ $check == "marked "* ]] && once=1
    if [ -n "$once" ]; then
      eval "$check" || missing+="${missing:+; }$check"
    else
      until_true 120 eval "$check" || missing+="${missing:+; }$check"
    fi
  done
  if [ -z "$missing" ]; then
    rows+=("$(printf '%-10s %-42s ok' "$route" "$sequence")")
  else
    rows+=("$(printf '%-10s %-42s FAILED: %s' "$route" "$sequence" "$missing")")
    failed=1
  fi
}
# read_back NAME [STORES]: a line of the table with what the stores hold.
read_back() { rows+=("$(printf '%-10s %-42s %s' "" "  $1" "$(reading "$1" "${2:-}")")"); }
# marked ORIGIN...: for each store named in turn (directory, messaging,
# switch, vmsim), one more entry added there, and a wait of up to 120 s
# for it to arrive in every store that store's changes reach. Changes go in
# order on each route, so whatever the changes made before it caused there
# has arrived too. Each marker is an entry of its own, under a name and a
# number (4961 on) no row reads, and stays.
markers=0
marked() {
  local origin name number deadline
  for origin in "$@"; do
    markers=$((markers + 1))
    number=$((4960 + markers))
    case $origin in
      directory)
        name="Mark Dir$markers"
        directory_add "$name" Mark "$number"
        until_true 120 everywhere "$name" "$number" || return 1 ;;
      messaging)
        name="Mark Msg$markers"
        um "sub-add $number cn=\"$name\" sn=Mark"
        # A host started again hears pokes once its listener is up: poked
        # until the marker has come.
        deadline=$((SECONDS + 120))
        until until_true 3 everywhere "$name" "$number"; do
          [ "$SECONDS" -lt "$deadline" ] || return 1
          um
        done ;;
      switch)
        name="Mark Station$markers"
        switch "add station $number korvName=$name" >/dev/null
        until_true 120 phone_published "$name" "$number" || return 1 ;;
      vmsim)
        name="Mark Box$markers"
        vmsim "subscriber add $number $name" >/dev/null
        until_true 120 phone_published "$name" "$number" || return 1 ;;
      *) return 1 ;;
    esac
  done
}
# phone_published NAME NUMBER: store B holds the phone, and the publishing
# DSM has passed it to its listener.
phone_published() { holds "$1" "B=$2" && grep -qx -- "phone.cn=$1" "$state/publish_listener.record" 2>/dev/null; }

started=$(date +%s)
start_run
echo "the system came up in $(( $(date +%s) - started )) s"

# The seeded people: a phone, a subscriber with the class of service
# "standard" and a mailbox each, on the first run.
row seeded "first run" "everywhere 'Ann Lee' 4101" "everywhere 'Bo Park' 4102" \
  "subscriber_has 4101 cos standard" "subscriber_has 4102 cos standard"
read_back 'Ann Lee'

# Store A: contacts become phones of store B, shown in the live view.
store_a_write add 'contact.cn=Rita Road|contact.tel=4501'
row "store A" add "holds 'Rita Road' B=4501" "live_has 'live: store B: ADD phone \"Rita Road\"'"
store_a_write replace 'contact.cn=Rita Road' 'contact.cn=Rita Road|contact.tel=4501|contact.title=Chief'
row "store A" "change of a value" "[ \$(commands_of B 'Rita Road') = 2 ]" "holds 'Rita Road' B=4501"
store_a_write replace 'contact.cn=Rita Road' 'contact.cn=Rita Road|contact.tel=4502|contact.title=Chief'
row "store A" renumber "holds 'Rita Road' B=4502"
store_a_write replace 'contact.cn=Rita Road' 'contact.cn=Rita Renamed|contact.tel=4502|contact.title=Chief'
row "store A" rename "holds 'Rita Renamed' B=4502" "holds 'Rita Road' B=-"
store_a_write remove 'contact.cn=Rita Renamed'
row "store A" removal "holds 'Rita Renamed' B=-"
store_a_write add 'contact.cn=Rita Renamed|contact.tel=4503'
row "store A" "added again" "holds 'Rita Renamed' B=4503"
read_back 'Rita Renamed' B

# The directory: people become phones, subscribers and mailboxes.
directory_add 'Ida Rhodes' Rhodes 4007
row directory add "everywhere 'Ida Rhodes' 4007" "subscriber_has 4007 sn Rhodes" "subscriber_has 4007 cos standard" \
  "live_has 'verdict to the directory agent'"
directory_replace 'Ida Rhodes' sn Rhodes-Smith
row directory "change of a value" "subscriber_has 4007 sn Rhodes-Smith" "everywhere 'Ida Rhodes' 4007"
directory_replace 'Ida Rhodes' sn Rhodes-Jones
directory_replace 'Ida Rhodes' sn Rhodes-Jones
row directory "the same change twice" "subscriber_has 4007 sn Rhodes-Jones" "person_has 'Ida Rhodes' sn Rhodes-Jones" \
  "everywhere 'Ida Rhodes' 4007"
directory_replace 'Ida Rhodes' telephoneNumber 4008
row directory renumber "everywhere 'Ida Rhodes' 4008" "subscriber_has 4008 cos standard"
directory_delete 'Ida Rhodes'
row directory removal "everywhere 'Ida Rhodes' -"
directory_add 'Ida Rhodes' Rhodes 4008
row directory "added again" "everywhere 'Ida Rhodes' 4008" "subscriber_has 4008 sn Rhodes"
read_back 'Ida Rhodes'

# The switch: its own stations become phones; a number the directory holds
# stays the directory person's phone. A rename replaces the phone through a
# change the map publishes itself: no error line.
switch 'add station 4601 korvName=Sam Switch' >/dev/null
row switch add "holds 'Sam Switch' B=4601"
switch 'change station 4601 korvType=8411' >/dev/null
row switch "change of a value" "[ \$(commands_of B 'Sam Switch') = 2 ]" "holds 'Sam Switch' B=4601"
switch 'change station 4601 korvName=Sam Renamed' >/dev/null
row switch rename "holds 'Sam Renamed' B=4601" "holds 'Sam Switch' B=-"
switch 'remove station 4601' >/dev/null
row switch removal "holds 'Sam Renamed' B=-"
switch 'add station 4601 korvName=Sam Renamed' >/dev/null
row switch "added again" "holds 'Sam Renamed' B=4601"
read_back 'Sam Renamed' B
switch 'remove station 4101' >/dev/null
row switch "removal of 4101 (the directory's Ann Lee)" "marked switch" "everywhere 'Ann Lee' 4101" \
  "! grep -A3 'phone.cn=Ann Lee' '$state/publish_listener.record' | grep -q 'opType=DELETED'"

# The messaging directory: subscribers become people of the directory, and
# through it phones and mailboxes. A rename there is not carried: the
# driver says so in the live view, and every other store keeps the old name
# (the directory's next synchronisation writes it back).
um 'sub-add 4112 cn="Old Sub" sn=Sub'
row messaging add "everywhere 'Old Sub' 4112"
um 'sub-change 4112 sn=Subway'
row messaging "change of a value" "person_has 'Old Sub' sn Subway" "everywhere 'Old Sub' 4112"
um 'sub-change 4112 cn="New Sub"'
row messaging "rename (not carried)" "live_has 'renamed from \"Old Sub\" to \"New Sub\"'" \
  "marked messaging" "holds 'Old Sub' 'L=4112 B=4112 V=4112'" "holds 'New Sub' 'L=- B=- U=4112 V=-'"
um 'sub-renumber 4112 4113'
row messaging renumber "holds 'Old Sub' 'L=4113 B=4113 V=4113'" "holds 'New Sub' 'L=- B=- U=4113 V=-'"
um 'sub-tombstone 4113'
row messaging removal "holds 'Old Sub' 'L=- B=- V=-'" "holds 'New Sub' 'L=- B=- U=- V=-'"
um 'sub-add 4113 cn="Old Sub" sn=Sub'
row messaging "added again" "everywhere 'Old Sub' 4113"
read_back 'Old Sub'

# A rename on the messaging system, then a crash of its DSM host, then a
# plain change there: the host's next process reports the subscriber under
# the name the other stores know still, and no second person appears. The
# state agent's 3-second minute only speeds up the host's restart.
host_pid() {
  "$build_dir/bin/nimbrel-imr" -ORBInitRef "ImplRepoService=corbaloc::127.0.0.1:$imr_port/ImplRepoService" list \
    2>/dev/null | sed -n "s/^$1 state=running pid=\([1-9][0-9]*\).*/\1/p"
}
um 'sub-add 4885 cn="Kim Keep" sn=Keep'
row "msg. kill" "Kim Keep added" "everywhere 'Kim Keep' 4885"
um 'sub-change 4885 cn="Kim Renamed"'
row "msg. kill" "renamed there" "live_has 'renamed from \"Kim Keep\" to \"Kim Renamed\"'"
old_host=$(host_pid WOLVIN_U)
[ -n "$old_host" ] && kill -KILL "$old_host"
row "msg. kill" "its host killed and started again" "[ -n '$old_host' ]" \
  "[ -n \"\$(host_pid WOLVIN_U)\" ] && [ \"\$(host_pid WOLVIN_U)\" != '$old_host' ]"
# The new process hears pokes once its listener is up: poked until the
# change has come (its own poll, each minute, would bring it too).
printf '%s\n' 'sub-change 4885 sn=Keeper' >"$state/um_changes"
for _ in $(seq 1 30); do
  until_true 2 person_has 'Kim Keep' sn Keeper && break
  um
done
row "msg. kill" "then a plain change there" "person_has 'Kim Keep' sn Keeper" \
  "marked messaging" "holds 'Kim Keep' 'L=4885 B=4885 V=4885'" "holds 'Kim Renamed' 'L=- B=- U=4885 V=-'"
read_back 'Kim Keep'
read_back 'Kim Renamed'

# vmsim: a mailbox another client of the messaging API adds becomes a phone;
# a rename replaces the phone through a change the map publishes itself; a
# directory person's mailbox removed there leaves her phone alone.
vmsim 'subscriber add 4701 Vic Voice' >/dev/null
row vmsim add "holds 'Vic Voice' 'B=4701 V=4701'"
vmsim 'subscriber change 4701 Vic Renamed' >/dev/null
row vmsim rename "holds 'Vic Renamed' 'B=4701 V=4701'" "holds 'Vic Voice' 'B=- V=-'"
vmsim 'subscriber renumber 4701 4702' >/dev/null
row vmsim renumber "holds 'Vic Renamed' 'B=4702 V=4702'"
answer=$(vmsim 'subscriber renumber 4702 4301')
row vmsim "renumber onto a held extension" "[ \"$answer\" = 'error: extension 4301 exists' ]" \
  "holds 'Barbara Liskov' V=4301" "holds 'Vic Renamed' 'B=4702 V=4702'"
vmsim 'subscriber delete 4702' >/dev/null
row vmsim removal "holds 'Vic Renamed' 'B=- V=-'"
vmsim 'subscriber add 4702 Vic Renamed' >/dev/null
row vmsim "added again" "holds 'Vic Renamed' 'B=4702 V=4702'"
read_back 'Vic Renamed' 'B V'
vmsim 'subscriber delete 4010' >/dev/null
row vmsim "removal of the directory's Grace Hopper" "marked vmsim" \
  "holds 'Grace Hopper' 'L=4010 B=4010'" \
  "! grep -q '^-E:.*Failed to get admin data' '$state/WOLVIN_V.log'"

# A directory person renumbered onto a number another subscriber holds: the
# messaging driver refuses the move ("Una Taken" keeps her entries), then
# the person's removal deletes his own subscriber at the number he kept.
um 'sub-add 4511 cn="Una Taken" sn=Taken'
directory_add 'Tom Mover' Mover 4512
row "taken no." "Una Taken added, Tom Mover added" "everywhere 'Una Taken' 4511" "everywhere 'Tom Mover' 4512"
directory_replace 'Tom Mover' telephoneNumber 4511
row "taken no." "Tom Mover renumbered onto 4511" \
  "grep -q 'cannot move from 4512 to 4511: \"Una Taken\" already holds that number' '$state/WOLVIN_U.log'" \
  "holds 'Tom Mover' 'L=4511 B=4511 U=4512'" "marked directory" "everywhere 'Una Taken' 4511" \
  "subscriber_has 4511 sn Taken"
# A plain change of the person after the refused move names the number
# "Una Taken" holds: it writes over nobody.
directory_replace 'Tom Mover' sn Moved
row "taken no." "then a change of Tom Mover's sn" "person_has 'Tom Mover' sn Moved" "marked directory" \
  "everywhere 'Una Taken' 4511" "subscriber_has 4511 sn Taken" "holds 'Tom Mover' 'L=4511 B=4511 U=4512'"
read_back 'Tom Mover'
directory_delete 'Tom Mover'
row "taken no." "then Tom Mover removed" "everywhere 'Tom Mover' -" \
  "live_has \"The mailbox 4511 holds 'Una Taken', not 'Tom Mover': the removal deletes 'Tom Mover' at 4512 instead\"" \
  "marked directory" "everywhere 'Una Taken' 4511"
read_back 'Tom Mover'
read_back 'Una Taken'
# The same, with the number's holder removed first (on the messaging
# system): the removal names a number nobody holds, and still finds the
# person's own subscriber and mailbox.
um 'sub-add 4521 cn="Vera Held" sn=Held'
directory_add 'Walt Mover' Mover 4522
row "taken no." "Vera Held added, Walt Mover added" "everywhere 'Vera Held' 4521" "everywhere 'Walt Mover' 4522"
directory_replace 'Walt Mover' telephoneNumber 4521
row "taken no." "Walt Mover renumbered onto 4521" \
  "grep -q 'cannot move from 4522 to 4521: \"Vera Held\" already holds that number' '$state/WOLVIN_U.log'" \
  "holds 'Walt Mover' 'L=4521 B=4521'"
um 'sub-tombstone 4521'
row "taken no." "then Vera Held removed there" "everywhere 'Vera Held' -"
directory_delete 'Walt Mover'
row "taken no." "then Walt Mover removed" "everywhere 'Walt Mover' -"
read_back 'Walt Mover'

# A directory person renumbered onto a number a mailbox of vmsim's own
# holds: vmsim's driver refuses the move and keeps it; once that mailbox is
# removed there, the move is made with no further change of his, and vmsim,
# the directory and store B agree.
vmsim 'subscriber add 5561 Hal Hold' >/dev/null
directory_add 'Ned Next' Next 5562
row "held no." "Hal Hold on vmsim, Ned Next added" "holds 'Hal Hold' 'B=5561 V=5561'" "everywhere 'Ned Next' 5562"
directory_replace 'Ned Next' telephoneNumber 5561
row "held no." "Ned Next renumbered onto 5561" \
  "grep -q \"(the mailbox 'Ned Next' at 5562, renumbered to 5561)\" '$state/WOLVIN_V.log'" \
  "holds 'Ned Next' 'L=5561 B=5561 V=5562'"
vmsim 'subscriber delete 5561' >/dev/null
row "held no." "then Hal Hold removed on vmsim" "holds 'Hal Hold' 'B=- V=-'" "everywhere 'Ned Next' 5561" \
  "live_has \"The number 5561 is free: the mailbox 'Ned Next' moves there from 5562\"" "marked vmsim directory" \
  "everywhere 'Ned Next' 5561"
read_back 'Ned Next'

# A directory person whose renumber the messaging system and vmsim refused
# (another person holds the number there), then vmsim's DSM host killed:
# its catch-up passes his mailbox at the old number on, and store B keeps
# the directory's number for him (a device's report never moves a directory
# person's phone). The state agent's 3-second minute only speeds up the
# host's restart.
sync_ends() { grep -c 'DSM Synchronization is complete.' "$state/$1.log" 2>/dev/null; }
um 'sub-add 4541 cn="Ula Held" sn=Held'
directory_add 'Ted Two' Two 4542
row "V kill" "Ula Held added, Ted Two added" "everywhere 'Ula Held' 4541" "everywhere 'Ted Two' 4542"
directory_replace 'Ted Two' telephoneNumber 4541
row "V kill" "Ted Two renumbered onto Ula Held's 4541" "holds 'Ted Two' 'L=4541 B=4541 U=4542 V=4542'" \
  "marked directory" "holds 'Ted Two' 'L=4541 B=4541 U=4542 V=4542'"
v_syncs=$(sync_ends WOLVIN_V)
old_host=$(host_pid WOLVIN_V)
[ -n "$old_host" ] && kill -KILL "$old_host"
row "V kill" "vmsim's host killed, its catch-up ended" "[ -n '$old_host' ]" \
  "[ -n \"\$(host_pid WOLVIN_V)\" ] && [ \"\$(host_pid WOLVIN_V)\" != '$old_host' ]" \
  "[ \$(sync_ends WOLVIN_V) -gt ${v_syncs:-0} ]" "marked vmsim directory" \
  "holds 'Ted Two' 'L=4541 B=4541 U=4542 V=4542'" "everywhere 'Ula Held' 4541"
read_back 'Ted Two'
# The same as "held no.", with vmsim's DSM host killed after the refusal
# and the number freed on vmsim before its next process is up: its connect
# makes the move it finds kept. Its catch-up then lists Oli Next's mailbox
# at 5571 and never Ivy Hold's removal; store B's map takes her phone away
# as his mailbox now holds the number.
vmsim 'subscriber add 5571 Ivy Hold' >/dev/null
directory_add 'Oli Next' Next 5572
row "held no." "Ivy Hold on vmsim, Oli Next added" "holds 'Ivy Hold' 'B=5571 V=5571'" "everywhere 'Oli Next' 5572"
directory_replace 'Oli Next' telephoneNumber 5571
row "held no." "Oli Next renumbered onto 5571" \
  "grep -q \"(the mailbox 'Oli Next' at 5572, renumbered to 5571)\" '$state/WOLVIN_V.log'" \
  "holds 'Oli Next' 'L=5571 B=5571 V=5572'"
v_syncs=$(sync_ends WOLVIN_V)
old_host=$(host_pid WOLVIN_V)
[ -n "$old_host" ] && kill -KILL "$old_host"
vmsim 'subscriber delete 5571' >/dev/null
row "held no." "V's host killed, Ivy Hold removed meanwhile" "[ -n '$old_host' ]" \
  "[ \$(sync_ends WOLVIN_V) -gt ${v_syncs:-0} ]" "everywhere 'Oli Next' 5571" "holds 'Ivy Hold' 'B=- V=-'" \
  "marked vmsim directory" "everywhere 'Oli Next' 5571" "holds 'Ivy Hold' 'B=- V=-'"
read_back 'Oli Next'
read_back 'Ivy Hold' 'B V'

# Two directory people on one number (the directory takes it): the messaging
# directory and vmsim keep the first; the second's change writes over
# nobody, each driver warning of it, naming both: the first keeps his
# subscriber and his mailbox, with its messages.
warned_of_second() {
  grep -q -- "-W:.*\"Vic Same\" cannot be written at .*\"Tom Same\" holds that number" "$work/out" &&
    grep -q -- "-W:.*'Vic Same'.*'Tom Same'\|-W:.*'Tom Same'.*'Vic Same'" "$work/out"
}
directory_add 'Tom Same' Same 5341
row "one number" "Tom Same added" "everywhere 'Tom Same' 5341"
vmsim 'mailbox 5341 3' >/dev/null
directory_add 'Vic Same' Same 5341
row "one number" "Vic Same added on 5341" "holds 'Vic Same' 'L=5341 B=5341'" \
  "marked directory" "holds 'Vic Same' 'U=- V=-'" "everywhere 'Tom Same' 5341"
directory_replace 'Vic Same' sn Samer
row "one number" "then a change of Vic Same's sn" "person_has 'Vic Same' sn Samer" warned_of_second "marked directory" \
  "everywhere 'Tom Same' 5341" "holds 'Vic Same' 'L=5341 B=5341 U=- V=-'" "subscriber_has 5341 sn Same"
read_back 'Tom Same'
read_back 'Vic Same'

# Two origins renumber one person at once (the directory, then the messaging
# system or vmsim, from the same number): every store ends holding him once,
# at the number the directory, the master of people, holds. The directory
# refuses a move made against a number it no longer holds, and a driver
# that finds him at another number than the one the directory's change
# replaces moves him to the directory's.
at_masters_number() {
  local at
  at=$(in_l "$1")
  [ "$at" != - ] && [ "${at#*,}" = "$at" ] && everywhere "$1" "$at"
}
directory_add 'Pia Two' Two 5401
directory_add 'Quin Two' Two 5411
row "two origins" "Pia Two, Quin Two added" "everywhere 'Pia Two' 5401" "everywhere 'Quin Two' 5411"
made=$(grep -c '^OK sub-' "$state/um_system.record" 2>/dev/null)
directory_replace 'Pia Two' telephoneNumber 5402
um 'sub-renumber 5401 5403'
row "two origins" "directory and messaging renumber at once" "um_done $((made + 1))" \
  "at_masters_number 'Pia Two'" "marked directory messaging" "at_masters_number 'Pia Two'"
read_back 'Pia Two'
directory_replace 'Quin Two' telephoneNumber 5412
vmsim 'subscriber renumber 5411 5413' >/dev/null
row "two origins" "directory and vmsim renumber at once" "at_masters_number 'Quin Two'" \
  "marked directory vmsim" "at_masters_number 'Quin Two'"
read_back 'Quin Two'

# Directory people whose mailboxes vmsim renumbered (reported to store B
# only, which keeps the directory's number): a later change of them names
# the number the directory holds, where no mailbox of theirs stands. Neither
# a change of their sn nor the synchronisation of the directory's host
# after a kill (-9) makes a second mailbox: each keeps his one where vmsim
# moved it, and a warning names him and says where it is. The state agent's
# 3-second minute only speeds up the host's restart.
one_mailbox() { holds "$1" "L=$2 B=$2 V=$3" && holds "$1 1" V=-; }
kept_warned() {
  grep -q -- "monitor: -W:.*'$1' gets no mailbox at $2: the voice-mail system holds a mailbox of his name at $3, and the change does not say it replaces that number; no second mailbox is made" "$work/out"
}
for p in 'Sy One:7301' 'Sy Two:7302' 'Sn One:7311' 'Sn Two:7312'; do
  name=${p%%:*}
  directory_add "$name" "${name##* }" "${p##*:}"
done
row "V moved" "Sy One, Sy Two, Sn One, Sn Two added" "everywhere 'Sy One' 7301" "everywhere 'Sy Two' 7302" \
  "everywhere 'Sn One' 7311" "everywhere 'Sn Two' 7312"
for p in 7301:7305 7302:7306 7311:7315 7312:7316; do vmsim "subscriber renumber ${p%%:*} ${p##*:}" >/dev/null; done
row "V moved" "their mailboxes renumbered on vmsim" "one_mailbox 'Sy One' 7301 7305" "one_mailbox 'Sy Two' 7302 7306" \
  "one_mailbox 'Sn One' 7311 7315" "one_mailbox 'Sn Two' 7312 7316"
directory_replace 'Sn One' sn Uno
directory_replace 'Sn Two' sn Dos
row "V moved" "then Sn One's and Sn Two's sn changed" "person_has 'Sn One' sn Uno" "person_has 'Sn Two' sn Dos" \
  "kept_warned 'Sn One' 7311 7315" "kept_warned 'Sn Two' 7312 7316" "marked directory" \
  "one_mailbox 'Sn One' 7311 7315" "one_mailbox 'Sn Two' 7312 7316"
read_back 'Sn One'
l_syncs=$(sync_ends WOLVIN_L)
old_host=$(host_pid WOLVIN_L)
[ -n "$old_host" ] && kill -KILL "$old_host"
row "V moved" "then the directory's host killed, its sync ended" "[ -n '$old_host' ]" \
  "[ -n \"\$(host_pid WOLVIN_L)\" ] && [ \"\$(host_pid WOLVIN_L)\" != '$old_host' ]" \
  "[ \$(sync_ends WOLVIN_L) -gt ${l_syncs:-0} ]" "kept_warned 'Sy One' 7301 7305" "kept_warned 'Sy Two' 7302 7306" \
  "marked directory" "one_mailbox 'Sy One' 7301 7305" "one_mailbox 'Sy Two' 7302 7306" \
  "one_mailbox 'Sn One' 7311 7315" "one_mailbox 'Sn Two' 7312 7316"
read_back 'Sy One'
read_back 'Sy Two'

# Two directory people swap numbers: the master and store B swap; the
# messaging driver and vmsim's driver each refuse the first move, onto the
# number the other still holds, and carry out both on the second, which
# closes the ring (one of the two set aside meanwhile); the live view says so.
directory_add 'Cal Swap' Swap 4842
directory_add 'Dee Swap' Swap 4843
row swap "Cal Swap 4842, Dee Swap 4843 added" "everywhere 'Cal Swap' 4842" "everywhere 'Dee Swap' 4843"
directory_replace 'Cal Swap' telephoneNumber 4843
directory_replace 'Dee Swap' telephoneNumber 4842
row swap "the two swap numbers" "everywhere 'Cal Swap' 4843" "everywhere 'Dee Swap' 4842" \
  "live_has \"The subscribers waiting for each other's numbers move, one set aside meanwhile\"" \
  "live_has \"The mailboxes waiting for each other's numbers move, one held without a number meanwhile\"" \
  "marked directory" "everywhere 'Cal Swap' 4843" "everywhere 'Dee Swap' 4842"
read_back 'Cal Swap'
read_back 'Dee Swap'

# A ring of three renumbers (each person onto the next one's number, as the
# directory sends them) cut by a kill of vmsim's DSM host while its driver
# carries the ring out: vmsim answers the driver's next three updates late
# (the move closing the ring, the mover held without a number, the first
# waiting mailbox moved), and the host is killed once the mover is held so.
# The host's next process finds what the cut left: the moves refused before
# the kill wait on, the one whose number is free moves, and the mover takes
# his number when his change comes again. Every store, "demo" too, ends
# holding each of the three once, at the directory's number. The state
# agent's 3-second minute only speeds up the host's restart.
# in_d NAME: the number the last change of the person's phone that "demo"
# heard gives him ("-" when that change removed the phone).
in_d() {
  awk -v name="phone.cn=$1" 'BEGIN { RS = ""; FS = "\n"; at = "-" }
    { mine = 0; ext = ""; gone = 0
      for (i = 1; i <= NF; i++) {
        if ($i == name) mine = 1
        if ($i ~ /^phone\.ext=/) ext = substr($i, 11)
        if ($i == "phone.opType=DELETED") gone = 1
      }
      if (mine && gone) at = "-"; else if (mine && ext != "") at = ext }
    END { print at }' "$state/publish_listener.record" 2>/dev/null
}
held_without_number() { grep -q "^ *sid=[0-9]* name=\"$1\"\$" "$state/voicemail.state" 2>/dev/null; }
ring_agrees() { holds "$1" "L=$2 B=$2 U=$2 V=$2 D=$2"; }
directory_add 'Ria Ring' Ring 5721
directory_add 'Sid Ring' Ring 5722
directory_add 'Tea Ring' Ring 5723
row "V ring cut" "Ria, Sid, Tea Ring added at 5721-5723" "ring_agrees 'Ria Ring' 5721" "ring_agrees 'Sid Ring' 5722" \
  "ring_agrees 'Tea Ring' 5723"
directory_replace 'Ria Ring' telephoneNumber 5722
directory_replace 'Sid Ring' telephoneNumber 5723
row "V ring cut" "Ria onto 5722, Sid onto 5723 (refused there)" \
  "live_has \"(the mailbox 'Ria Ring' at 5721, renumbered to 5722)\"" \
  "live_has \"(the mailbox 'Sid Ring' at 5722, renumbered to 5723)\"" "holds 'Sid Ring' 'L=5723 V=5722'"
v_syncs=$(sync_ends WOLVIN_V)
old_host=$(host_pid WOLVIN_V)
# The update's procedure: 92 on the newest servers, 42 on older ones.
vmsim 'delay 92 3000 3' >/dev/null
vmsim 'delay 42 3000 3' >/dev/null
directory_replace 'Tea Ring' telephoneNumber 5721
until_true 120 held_without_number 'Tea Ring' && [ -n "$old_host" ] && kill -KILL "$old_host"
vmsim clear >/dev/null
row "V ring cut" "Tea onto 5721, vmsim's host killed midway" "[ -n '$old_host' ]" \
  "[ -n \"\$(host_pid WOLVIN_V)\" ] && [ \"\$(host_pid WOLVIN_V)\" != '$old_host' ]" \
  "[ \$(sync_ends WOLVIN_V) -gt ${v_syncs:-0} ]" "ring_agrees 'Tea Ring' 5721" "marked vmsim directory" \
  "ring_agrees 'Ria Ring' 5722" "ring_agrees 'Sid Ring' 5723" "ring_agrees 'Tea Ring' 5721"
read_back 'Ria Ring' 'L B U V D'
read_back 'Sid Ring' 'L B U V D'
read_back 'Tea Ring' 'L B U V D'
# A swap whose two moves reach two processes of the messaging DSM's host (it
# is killed between them): the move refused there is kept in its data
# folder, so the next process carries the swap out when the other comes.
directory_add 'Abe Swap' Swap 5741
directory_add 'Bea Swap' Swap 5742
row "U swap cut" "Abe, Bea Swap added at 5741, 5742" "ring_agrees 'Abe Swap' 5741" "ring_agrees 'Bea Swap' 5742"
directory_replace 'Abe Swap' telephoneNumber 5742
row "U swap cut" "Abe onto 5742 (refused there)" \
  "grep -q 'cannot move from 5741 to 5742: \"Bea Swap\" already holds that number' '$state/WOLVIN_U.log'" \
  "live_has \"(the mailbox 'Abe Swap' at 5741, renumbered to 5742)\"" "holds 'Abe Swap' 'L=5742 U=5741 V=5741'"
old_host=$(host_pid WOLVIN_U)
[ -n "$old_host" ] && kill -KILL "$old_host"
row "U swap cut" "messaging host killed and started again" "[ -n '$old_host' ]" \
  "[ -n \"\$(host_pid WOLVIN_U)\" ] && [ \"\$(host_pid WOLVIN_U)\" != '$old_host' ]"
directory_replace 'Bea Swap' telephoneNumber 5741
row "U swap cut" "Bea onto 5741" "ring_agrees 'Abe Swap' 5742" "ring_agrees 'Bea Swap' 5741" \
  "marked directory messaging" "ring_agrees 'Abe Swap' 5742" "ring_agrees 'Bea Swap' 5741"
read_back 'Abe Swap' 'L B U V D'
read_back 'Bea Swap' 'L B U V D'

# A directory change of a person crossing the removal of his number on the
# messaging system: whichever comes first, every store ends agreeing with
# the directory, the master of people: each holds him once at the number
# the directory gave him, or none holds him. Each row waits for the
# directory agent's verdicts and the messaging system's removals, then for
# the stores to agree, and reads them again once a marker from each of the
# two has arrived.
agrees() { everywhere "$1" "$2" || everywhere "$1" -; }
verdicts_given() { [ "$(grep -c '^VERDICT' "$state/directory_agent.record" 2>/dev/null)" -ge "$1" ]; }
# warned_of_refused_changes NAME: each change of a person so named that the
# directory refused after the driver had accepted it has its warning in the
# live view.
warned_of_refused_changes() {
  [ "$(grep -c "^VERDICT accept .*dn=cn=$1.*not-applied" "$state/directory_agent.record")" \
    = "$(grep -c "live: warning: the directory agent: \"$1[^\"]*\": the directory " "$work/out")" ]
}
tombstones_made() { [ "$(grep -c '^OK sub-tombstone' "$state/um_system.record" 2>/dev/null)" -ge "$1" ]; }
crossed=$(grep -c '^OK sub-tombstone' "$state/um_system.record" 2>/dev/null)
directory_add 'Max Cross' Cross 4901
row crossing "Max Cross added" "everywhere 'Max Cross' 4901"
given=$(grep -c '^VERDICT' "$state/directory_agent.record")
directory_replace 'Max Cross' telephoneNumber 4902
um 'sub-tombstone 4901'
row crossing "renumbered, old number removed there at once" "verdicts_given $((given + 1))" \
  "tombstones_made $((crossed + 1))" "agrees 'Max Cross' 4902" "marked directory messaging" "agrees 'Max Cross' 4902" \
  "until_true 120 warned_of_refused_changes 'Max Cross'"
read_back 'Max Cross'
# Five people, each renumbered and his old number removed at once.
five_agree() { local i; for i in 1 2 3 4 5; do agrees "Five Cross$i" "492$i" || return 1; done; }
for i in 1 2 3 4 5; do directory_add "Five Cross$i" Cross "491$i"; done
row crossing "Five Cross1-5 added" "everywhere 'Five Cross1' 4911" "everywhere 'Five Cross5' 4915"
given=$(grep -c '^VERDICT' "$state/directory_agent.record")
for i in 1 2 3 4 5; do
  directory_replace "Five Cross$i" telephoneNumber "492$i"
  um "sub-tombstone 491$i"
done
row crossing "five renumbered, old numbers removed at once" "verdicts_given $((given + 5))" \
  "tombstones_made $((crossed + 6))" five_agree "marked directory messaging" five_agree
for i in 1 2 3 4 5; do read_back "Five Cross$i"; done
# The removal first, a change of a plain value at once after it: the change
# may be routed after the directory dropped the person and then fail there;
# the stores it reached let him go again, and the live view says so.
rex_agrees() { local i; for i in 1 2 3; do agrees "Rex Rise$i" "493$i" || return 1; done; }
for i in 1 2 3; do directory_add "Rex Rise$i" Rise "493$i"; done
row crossing "Rex Rise1-3 added" "everywhere 'Rex Rise1' 4931" "everywhere 'Rex Rise3' 4933"
given=$(grep -c '^VERDICT' "$state/directory_agent.record")
for i in 1 2 3; do
  um "sub-tombstone 493$i"
  directory_replace "Rex Rise$i" sn Risen
done
row crossing "removed there, then changed at once" "tombstones_made $((crossed + 9))" \
  "verdicts_given $((given + 3))" rex_agrees "marked directory messaging" rex_agrees \
  "until_true 120 warned_of_refused_changes 'Rex Rise'"
for i in 1 2 3; do read_back "Rex Rise$i"; done
# The same crossing with the messaging DSM's host killed at once (the state
# agent's 3-second minute only speeds up its restart); the new process is
# poked until the stores agree.
directory_add 'Hal Cross' Cross 4941
row crossing "Hal Cross added" "everywhere 'Hal Cross' 4941"
given=$(grep -c '^VERDICT' "$state/directory_agent.record")
old_host=$(host_pid WOLVIN_U)
directory_replace 'Hal Cross' telephoneNumber 4942
um 'sub-tombstone 4941'
[ -n "$old_host" ] && kill -KILL "$old_host"
row crossing "the same, the messaging host killed at once" "[ -n '$old_host' ]" "verdicts_given $((given + 1))" \
  "tombstones_made $((crossed + 10))" "[ -n \"\$(host_pid WOLVIN_U)\" ] && [ \"\$(host_pid WOLVIN_U)\" != '$old_host' ]"
for _ in $(seq 1 15); do
  until_true 2 agrees 'Hal Cross' 4942 && break
  um
done
row crossing "then the stores agree" "agrees 'Hal Cross' 4942" "marked directory messaging" "agrees 'Hal Cross' 4942" \
  "until_true 120 warned_of_refused_changes 'Hal Cross'"
read_back 'Hal Cross'

# A directory person without a number: the messaging directory and vmsim
# hold nothing for him and each says so once at warning level (the change
# is answered, not kept and offered again); given a number he gets a
# subscriber and a mailbox; a replace without a value takes the number away
# again, and with it the subscriber, the mailbox and the phone's number.
told_once() { [ "$(grep -c -- "$1" "$work/out")" = 1 ]; }
no_number_told() {
  told_once 'monitor: -W:.*"Nick Nonum" has no MailboxNumber in this change: the messaging system holds no subscriber of his name' &&
    told_once "monitor: -W:.*'Nick Nonum' has no solvyExtension: the voice-mail system holds no mailbox of his name"
}
ldif "$(person_dn 'Nick Nonum')" "changetype: add" "objectClass: top" "objectClass: person" \
  "objectClass: organizationalPerson" "objectClass: inetOrgPerson" "cn: Nick Nonum" "sn: Nonum"
row "no number" "added without a number" "person_has 'Nick Nonum' sn Nonum" no_number_told \
  "marked directory" "holds 'Nick Nonum' 'L=- B=- U=- V=-'" no_number_told \
  "! grep 'Nick Nonum' '$work/out' | grep -q -- '-E:'"
directory_replace 'Nick Nonum' telephoneNumber 4951
row "no number" "then given one" "everywhere 'Nick Nonum' 4951" "subscriber_has 4951 cos standard"
ldif "$(person_dn 'Nick Nonum')" "changetype: modify" "replace: telephoneNumber"
row "no number" "then losing it" "person_has 'Nick Nonum' sn Nonum" "everywhere 'Nick Nonum' -" "marked directory" \
  "everywhere 'Nick Nonum' -" "person_has 'Nick Nonum' sn Nonum" "! grep 'Nick Nonum' '$work/out' | grep -q -- '-E:'"
read_back 'Nick Nonum'

# A person with several numbers, one of them deleted in the directory
# (`delete: telephoneNumber` of one value): the directory keeps his other
# numbers and applies the change (no take-back in the live view).
ldif "$(person_dn 'Tri Nums')" "changetype: add" "objectClass: top" "objectClass: person" \
  "objectClass: organizationalPerson" "objectClass: inetOrgPerson" "cn: Tri Nums" "sn: Nums" \
  "telephoneNumber: 5621" "telephoneNumber: 5622" "telephoneNumber: 5623"
row "several no." "Tri Nums added with 5621, 5622, 5623" "holds 'Tri Nums' L=5621,5622,5623" "marked directory"
read_back 'Tri Nums'
given=$(grep -c '^VERDICT' "$state/directory_agent.record")
ldif "$(person_dn 'Tri Nums')" "changetype: modify" "delete: telephoneNumber" "telephoneNumber: 5623"
row "several no." "then 5623 deleted in the directory" \
  "[ \$(grep -c '^VERDICT' '$state/directory_agent.record') -gt $given ]" \
  "holds 'Tri Nums' L=5621,5622" "marked directory" "holds 'Tri Nums' L=5621,5622" \
  "! grep -q '^VERDICT accept .*dn=cn=Tri Nums.*not-applied' '$state/directory_agent.record'" \
  "! live_has 'the directory agent: \"Tri Nums\"'"
read_back 'Tri Nums'
# Deleting the number the other stores hold him at, then the last one: the
# change names the first value it deletes as his number, so he keeps his
# subscriber at 5621 and gets no second one at 5622, the warning saying where
# he is.
ldif "$(person_dn 'Tri Nums')" "changetype: modify" "delete: telephoneNumber" "telephoneNumber: 5621"
row "several no." "then 5621 deleted" "holds 'Tri Nums' L=5622" "marked directory" "holds 'Tri Nums' 'L=5622 U=5621'"
ldif "$(person_dn 'Tri Nums')" "changetype: modify" "delete: telephoneNumber"
row "several no." "then his last number deleted" "holds 'Tri Nums' L=-" \
  "grep -q '\"Tri Nums\" cannot be written at .*5622.*: the messaging system holds a subscriber of his name at 5621' '$work/out'" \
  "kept_warned 'Tri Nums' 5622 5621" "marked directory" "holds 'Tri Nums' 'L=- U=5621 V=5621'" "holds 'Tri Nums 1' V=-"
read_back 'Tri Nums'

# The live view named no error for what worked: a rename on the switch and
# on vmsim publishes the old phone's removal with no source DSM, which has
# nobody to tell its outcome.
row "live view" "no error for a published removal" "! live_has 'Unknown sending error'"

ctrl_c

printf '%s\n' "route      sequence                                   result / what the stores hold" "${rows[@]}"
if [ $failed != 0 ]; then
  echo "--- the changes store B's driver applied:"
  cat "$state/road/storeB.commands" 2>/dev/null
  fail "some sequences do not hold (see the table above)"
fi
echo "every sequence holds"
