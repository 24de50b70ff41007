# Sourced by the test scripts that drive the sample system's stores after
# run_helpers.sh: how a change starts in the directory, on the messaging
# system and in store A, and what each store holds under a name. The caller sets
# `state`, `ldap_port` and `um_ldap_port` (pick_run_ports).

# What the stores hold, each as the numbers (sorted, joined by ",", "-"
# for none) they hold under a name.
numbers() { sort -n | paste -sd, | sed 's/^$/-/'; }
directory_search() {
  ldapsearch -x -LLL -o ldif-wrap=no -H "ldap://127.0.0.1:$ldap_port/" -b ou=people,o=nimbrel "$@" 2>/dev/null
}
in_l() { directory_search "(cn=$1)" telephoneNumber | sed -n 's/^telephoneNumber: //p' | numbers; }
# A phone's number stands wherever its change put it in the line.
in_b() { grep "^phone\.cn=$1|" "$state/road/storeB.txt" 2>/dev/null | sed -n 's/.*|phone\.ext=\([^|]*\).*/\1/p' | numbers; }
messaging_search() {
  ldapsearch -x -LLL -o ldif-wrap=no -H "ldap://127.0.0.1:$um_ldap_port/" -b ou=subscribers,o=um "$@" 2>/dev/null
}
in_u() { messaging_search "(&(cn=$1)(!(umTombstone=1)))" MailboxNumber | sed -n 's/^MailboxNumber: //p' | numbers; }
in_v() { sed -n "s/^\([0-9]*\) sid=[0-9]* name=\"$1\"\$/\1/p" "$state/voicemail.state" 2>/dev/null | numbers; }
# Store A's contacts, by name.
in_a() { grep "^contact\.cn=$1|" "$state/road/storeA.txt" 2>/dev/null | sed -n 's/.*|contact\.tel=\([^|]*\).*/\1/p' | numbers; }
# reading NAME [STORES]: "L=... B=... U=... V=..." (the stores given, all
# four by default).
reading() {
  local store out=""
  for store in ${2:-L B U V}; do out+="${out:+ }$store=$(in_${store,,} "$1")"; done
  echo "$out"
}
# everywhere NAME NUMBERS: every store holds the person at NUMBERS ("-": none).
everywhere() { [ "$(reading "$1")" = "L=$2 B=$2 U=$2 V=$2" ]; }
# sn_of NAME: the person's sn in the directory; sn_in_u NAME: the sn of
# his live subscribers (sorted, joined by ","; "-" for none).
sn_of() { directory_search "(cn=$1)" sn | sed -n 's/^sn: //p'; }
sn_in_u() { messaging_search "(&(cn=$1)(!(umTombstone=1)))" sn | sed -n 's/^sn: //p' | sort | paste -sd, | sed 's/^$/-/'; }
# same_sn NAME: the directory and the messaging directory hold the same sn
# for him (or neither holds him).
same_sn() { local in_l; in_l=$(sn_of "$1" | sort | paste -sd,); [ "${in_l:--}" = "$(sn_in_u "$1")" ]; }

# Changes: an LDIF record for the directory agent; lines for the messaging
# system's stand-in, then a poke of its DSM.
ldif() { printf '%s\n' "$@" "" >"$state/directory_changes"; }
directory_add() {
  ldif "dn: cn=$1,ou=people,o=nimbrel" "changetype: add" "objectClass: top" "objectClass: person" \
    "objectClass: organizationalPerson" "objectClass: inetOrgPerson" "cn: $1" "sn: $2" "telephoneNumber: $3"
}
directory_replace() { ldif "dn: cn=$1,ou=people,o=nimbrel" "changetype: modify" "replace: $2" "$2: $3"; }
directory_delete() { ldif "dn: cn=$1,ou=people,o=nimbrel" "changetype: delete"; }
um() { printf '%s\n' "$@" "poke $poke_port" >"$state/um_changes"; }
# store_a_write add LINE | replace PREFIX LINE | remove PREFIX: a change of
# store A's file, written beside it and renamed over it.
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
