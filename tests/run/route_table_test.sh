#!/usr/bin/env bash
# The sample system as scripts/run starts it, driven route by route: for
# each store where a change can start (store A, the directory, the switch,
# the messaging directory, vmsim) and each operation it carries (add, change
# of a plain value, rename, renumber, removal), what every other store holds
# afterwards: one entry per person with the expected values, none after its
# removal, none deleted while its master holds it. Then the renumbering of a
# directory person onto a number another subscriber holds, and a second run
# on the same run folder, which starts from fresh stores. Prints the table.
set -uo pipefail
set -m

run_script=$1
build_dir=$2
work=$(mktemp -d -t nimbrel-route-table.XXXXXX)
state=$work/state
. "$(dirname "$0")/run_helpers.sh"

trap end_run_and_remove_work EXIT

pick_run_ports 14000 17000 || exit 1

start_run() {
  launch_run
  for _ in $(seq 1 3000); do
    grep -q 'ready; press Ctrl-C' "$work/out" && return 0
    kill -0 $pid 2>/dev/null || fail "run script ended early"
    sleep 0.1
  done
  fail "run script never became ready"
}
stop_run() {
  kill -TERM "$pid"
  for _ in $(seq 1 600); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  kill -0 $pid 2>/dev/null && fail "run script still running after SIGTERM"
  wait $pid
}

# What the stores hold.
store_b() { cat "$state/road/storeB.txt" 2>/dev/null; }
# phones NAME|EXT: the phone lines of store B with that name or number.
phones_named() { store_b | grep -c -- "phone.cn=$1|" ; }
phones_numbered() { store_b | grep -c -- "|phone.ext=$1\(|\|\$\)"; }
phone_is() { store_b | grep -q -- "^phone.cn=$1|phone.ext=$2\(|\|\$\)"; }
directory() { ldapsearch -x -LLL -o ldif-wrap=no -H "ldap://127.0.0.1:$ldap_port/" -b ou=people,o=nimbrel "$@" 2>/dev/null; }
people_named() { directory "(cn=$1)" cn | grep -c '^cn: '; }
person_has() { directory "(cn=$1)" "$2" | grep -qx "$2: $3"; }
messaging() { ldapsearch -x -LLL -o ldif-wrap=no -H "ldap://127.0.0.1:$um_ldap_port/" -b ou=subscribers,o=um "$@" 2>/dev/null; }
# A live subscriber (not tombstoned) under the number.
subscriber() { messaging "(&(MailboxNumber=$1)(!(umTombstone=1)))" "${@:2}"; }
subscriber_has() { subscriber "$1" "$2" | grep -qx "$2: $3"; }
no_subscriber() { [ -z "$(subscriber "$1" MailboxNumber)" ]; }
subscribers_named() { messaging "(&(cn=$1)(!(umTombstone=1)))" cn | grep -c '^cn: '; }
mailbox_is() { grep -q "^$1 .*name=\"$2\"" "$state/voicemail.state" 2>/dev/null; }
no_mailbox() { ! grep -q "^$1 " "$state/voicemail.state" 2>/dev/null; }
mailboxes_named() { grep -c "name=\"$1[ 0-9]*\"" "$state/voicemail.state" 2>/dev/null; }

# How a change starts in each store.
store_a_write() { python3 - "$state/road/storeA.txt" "$@" <<'EOF'
import os, sys
path, action = sys.argv[1], sys.argv[2]
lines = open(path).read().splitlines() if os.path.exists(path) else []
if action == "add":
    lines.append(sys.argv[3])
elif action == "replace":
    lines = [sys.argv[4] if line.startswith(sys.argv[3] + "|") else line for line in lines]
elif action == "remove":
    lines = [line for line in lines if not line.startswith(sys.argv[3] + "|")]
with open(path + ".new", "w") as f:
    f.write("".join(line + "\n" for line in lines))
os.replace(path + ".new", path)
EOF
}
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

# The table: one line per route and operation, "ok" or what failed.
rows=()
failed=0
# row ROUTE OPERATION CHECK...: each CHECK a command that must become true
# within 30 s; the row holds what failed.
row() {
  local route=$1 operation=$2 check missing=""
  shift 2
  for check in "$@"; do
    until_true 30 eval "$check" || missing+="${missing:+; }$check"
  done
  if [ -z "$missing" ]; then
    rows+=("$(printf '%-11s %-10s ok' "$route" "$operation")")
  else
    rows+=("$(printf '%-11s %-10s FAILED: %s' "$route" "$operation" "$missing")")
    failed=1
  fi
}
# settled CHECK...: each stays true for 3 s (what must not happen has had
# its time to happen).
settled() {
  local n
  for n in 1 2 3 4 5 6; do
    for check in "$@"; do eval "$check" || return 1; done
    sleep 0.5
  done
}

started=$(date +%s)
start_run
echo "the system came up in $(( $(date +%s) - started )) s"

# The seeded people: a phone, a subscriber with the class of service
# "standard" and a mailbox each, on the first run.
row seeded "first run" "phone_is 'Ann Lee' 4101" "phone_is 'Bo Park' 4102" \
  "subscriber_has 4101 cos standard" "subscriber_has 4102 cos standard" \
  "subscriber_has 4101 cn 'Ann Lee'" "mailbox_is 4101 'Ann Lee'" "mailbox_is 4102 'Bo Park'"

# Store A: contacts become phones of store B.
store_a_write add 'contact.cn=Rita Road|contact.tel=4501'
row "store A" add "phone_is 'Rita Road' 4501" "[ \$(phones_named 'Rita Road') = 1 ]"
store_a_write replace 'contact.cn=Rita Road' 'contact.cn=Rita Road|contact.tel=4501|contact.title=Chief'
row "store A" change "settled \"phone_is 'Rita Road' 4501\" \"[ \\\$(phones_named 'Rita Road') = 1 ]\""
store_a_write replace 'contact.cn=Rita Road' 'contact.cn=Rita Road|contact.tel=4502|contact.title=Chief'
row "store A" renumber "phone_is 'Rita Road' 4502" "[ \$(phones_numbered 4501) = 0 ]" "[ \$(phones_named 'Rita Road') = 1 ]"
store_a_write replace 'contact.cn=Rita Road' 'contact.cn=Rita Renamed|contact.tel=4502|contact.title=Chief'
row "store A" rename "phone_is 'Rita Renamed' 4502" "[ \$(phones_named 'Rita Road') = 0 ]" "[ \$(phones_numbered 4502) = 1 ]"
store_a_write remove 'contact.cn=Rita Renamed'
row "store A" removal "[ \$(phones_numbered 4502) = 0 ]"

# The directory: people become phones, subscribers and mailboxes.
directory_add 'Ida Rhodes' Rhodes 4007
row directory add "phone_is 'Ida Rhodes' 4007" "subscriber_has 4007 cn 'Ida Rhodes'" "subscriber_has 4007 sn Rhodes" \
  "subscriber_has 4007 cos standard" "mailbox_is 4007 'Ida Rhodes'"
directory_replace 'Ida Rhodes' sn Rhodes-Smith
row directory change "subscriber_has 4007 sn Rhodes-Smith" "[ \$(phones_named 'Ida Rhodes') = 1 ]"
directory_replace 'Ida Rhodes' telephoneNumber 4008
row directory renumber "phone_is 'Ida Rhodes' 4008" "[ \$(phones_named 'Ida Rhodes') = 1 ]" \
  "subscriber_has 4008 cn 'Ida Rhodes'" "subscriber_has 4008 cos standard" "no_subscriber 4007" \
  "mailbox_is 4008 'Ida Rhodes'" "no_mailbox 4007" "[ \$(mailboxes_named 'Ida Rhodes') = 1 ]"
directory_delete 'Ida Rhodes'
row directory removal "[ \$(phones_named 'Ida Rhodes') = 0 ]" "no_subscriber 4008" "no_mailbox 4008"

# The switch: its own stations become phones; a number the directory holds
# stays the directory person's phone.
switch 'add station 4601 korvName=Sam Switch' >/dev/null
row switch add "phone_is 'Sam Switch' 4601" "[ \$(phones_numbered 4601) = 1 ]"
switch 'change station 4601 korvType=8411' >/dev/null
row switch change "settled \"phone_is 'Sam Switch' 4601\" \"[ \\\$(phones_numbered 4601) = 1 ]\""
switch 'change station 4601 korvName=Sam Renamed' >/dev/null
row switch rename "phone_is 'Sam Renamed' 4601" "[ \$(phones_named 'Sam Switch') = 0 ]" "[ \$(phones_numbered 4601) = 1 ]"
switch 'remove station 4601' >/dev/null
row switch removal "[ \$(phones_numbered 4601) = 0 ]"
switch 'remove station 4101' >/dev/null
row switch "removal of 4101 (the directory's Ann Lee)" \
  "settled \"phone_is 'Ann Lee' 4101\"" "! grep -A3 'phone.cn=Ann Lee' '$state/publish_listener.record' | grep -q 'opType=DELETED'"

# The messaging directory: subscribers become people of the directory, and
# through it phones and mailboxes.
um 'sub-add 4112 cn="Old Sub" sn=Sub'
row messaging add "person_has 'Old Sub' telephoneNumber 4112" "phone_is 'Old Sub' 4112" "mailbox_is 4112 'Old Sub'"
um 'sub-change 4112 sn=Subway'
row messaging change "person_has 'Old Sub' sn Subway" "[ \$(people_named 'Old Sub') = 1 ]"
um 'sub-change 4112 cn="New Sub"'
row messaging "rename (not carried)" "settled \"[ \\\$(people_named 'New Sub') = 0 ]\" \"[ \\\$(people_named 'Old Sub') = 1 ]\" \"[ \\\$(phones_numbered 4112) = 1 ]\" \"[ \\\$(mailboxes_named 'New Sub') = 0 ]\""
um 'sub-renumber 4112 4113'
row messaging renumber "person_has 'Old Sub' telephoneNumber 4113" "phone_is 'Old Sub' 4113" "[ \$(phones_numbered 4112) = 0 ]" \
  "mailbox_is 4113 'Old Sub'" "no_mailbox 4112" "[ \$(mailboxes_named 'Old Sub') = 1 ]"
um 'sub-tombstone 4113'
row messaging removal "[ \$(people_named 'Old Sub') = 0 ]" "[ \$(people_named 'New Sub') = 0 ]" \
  "[ \$(phones_numbered 4113) = 0 ]" "no_mailbox 4113"

# vmsim: a mailbox another client of the messaging API adds becomes a phone;
# a directory person's mailbox removed there leaves her phone alone.
vmsim 'subscriber add 4701 Vic Voice' >/dev/null
row vmsim add "phone_is 'Vic Voice' 4701"
vmsim 'subscriber change 4701 Vic Renamed' >/dev/null
row vmsim rename "phone_is 'Vic Renamed' 4701" "[ \$(phones_named 'Vic Voice') = 0 ]" "[ \$(phones_numbered 4701) = 1 ]"
vmsim 'subscriber renumber 4701 4702' >/dev/null
row vmsim renumber "phone_is 'Vic Renamed' 4702" "[ \$(phones_numbered 4701) = 0 ]" "[ \$(phones_named 'Vic Renamed') = 1 ]"
answer=$(vmsim 'subscriber renumber 4702 4301')
row vmsim "renumber onto a held extension" "[ \"$answer\" = 'error: extension 4301 exists' ]" \
  "mailbox_is 4301 'Barbara Liskov'" "mailbox_is 4702 'Vic Renamed'"
vmsim 'subscriber delete 4702' >/dev/null
row vmsim removal "[ \$(phones_numbered 4702) = 0 ]"
vmsim 'subscriber delete 4010' >/dev/null
row vmsim "removal of the directory's Grace Hopper" "settled \"phone_is 'Grace Hopper' 4010\"" \
  "! grep -q '^-E:.*Failed to get admin data' '$state/WOLVIN_V.log'"

# A directory person renumbered onto a number another subscriber holds: the
# messaging driver refuses it, and nobody's entry is overwritten or deleted.
um 'sub-add 4511 cn="Una Taken" sn=Taken'
directory_add 'Tom Mover' Mover 4512
until_true 30 eval "subscriber_has 4511 cn 'Una Taken' && subscriber_has 4512 cn 'Tom Mover'" \
  || fail "Una Taken and Tom Mover did not both become subscribers"
directory_replace 'Tom Mover' telephoneNumber 4511
row directory "renumber onto a taken number" \
  "grep -q 'cannot move from 4512 to 4511: \"Una Taken\" already holds that number' '$state/WOLVIN_U.log'" \
  "settled \"subscriber_has 4511 cn 'Una Taken'\" \"subscriber_has 4511 sn Taken\" \"subscriber_has 4512 cn 'Tom Mover'\""
directory_delete 'Tom Mover'
row directory "removal after it" "settled \"subscriber_has 4511 cn 'Una Taken'\" \"mailbox_is 4511 'Una Taken'\""

# A second run on the same folder starts from fresh stores: nothing of the
# first run is replayed into them.
stop_run
start_run
row "second run" "same folder" "phone_is 'Ann Lee' 4101" "mailbox_is 4101 'Ann Lee'" "subscriber_has 4101 cos standard" \
  "settled \"[ \\\$(phones_numbered 4502) = 0 ]\" \"[ \\\$(phones_named 'Una Taken') = 0 ]\" \"! grep -q 'Rita' '$state/road/storeB.txt'\""
stop_run

printf '%s\n' "route       operation  result" "${rows[@]}"
[ $failed = 0 ] || fail "some routes do not hold (see the table above)"
echo "every route holds"
