#!/usr/bin/env bash
# Drives scripts/run as a user would, from a fresh run folder: it installs
# the administration database, starts the naming service and the activator,
# registers the servers, defines the sample system through the
# administration service and starts the state agent, which brings the sync
# engine and every DSM up; the demonstrations reach store B; nameclt lists
# what is bound; a second start on the same port is refused at once; and
# Ctrl-C stops everything, the servers the activator started included.
set -uo pipefail
set -m  # background jobs keep SIGINT, as in a terminal

run_script=$1
nameclt=$2
build_dir=$3
work=$(mktemp -d)
state=$work/state

# Every process of the run carries the run folder in its environment.
run_processes() {
  local p
  for p in /proc/[0-9]*; do
    { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qx "NIMBREL_HOME=$state" && echo "${p#/proc/}"
  done
}
cleanup() {
  kill -KILL $(jobs -p) 2>/dev/null
  local p
  for p in $(run_processes); do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; echo "--- run output:"; cat "$work/out" 2>/dev/null; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
imr_port=$(free_port)
agent_port=$(free_port)
ldap_port=$(free_port)
trig_port=$(free_port)
um_ldap_port=$(free_port)
poke_port=$(free_port)
pbx_port=$(free_port)
pbx_ctl_port=$(free_port)
vm_port=$(free_port)
mapper_port=$(free_port)

started=$(date +%s)
NIMBREL_RUN_DIR=$state NIMBREL_NAMING_PORT=$port NIMBREL_ACTIVATOR_PORT=$imr_port \
  NIMBREL_TRIGGER_AGENT_PORT=$agent_port NIMBREL_LDAP_PORT=$ldap_port NIMBREL_TRIGGER_PORT=$trig_port \
  NIMBREL_UM_LDAP_PORT=$um_ldap_port NIMBREL_POKE_PORT=$poke_port \
  NIMBREL_PBX_PORT=$pbx_port NIMBREL_PBX_CONTROL_PORT=$pbx_ctl_port \
  NIMBREL_VOICEMAIL_PORT=$vm_port NIMBREL_PORTMAPPER_PORT=$mapper_port \
  "$run_script" "$build_dir" >"$work/out" 2>&1 &
pid=$!
for _ in $(seq 1 1800); do
  grep -q 'ready; press Ctrl-C' "$work/out" && break
  kill -0 $pid 2>/dev/null || fail "run script ended early"
  sleep 0.1
done
grep -q 'ready; press Ctrl-C' "$work/out" || fail "run script never became ready"
[ $(( $(date +%s) - started )) -lt 180 ] || fail "the system took three minutes or more to come up"
grep -q "run-time state in $state" "$work/out" || fail "run-time folder not printed"
grep -q "naming service is running on 127.0.0.1:$port" "$work/out" || fail "no word of the naming service"
grep -q "activator is running on 127.0.0.1:$imr_port" "$work/out" || fail "no word of the activator"
grep -q "administration service (Ostrel) started by the activator" "$work/out" || fail "no word of the administration service"
grep -q "trigger agent stand-in is running on 127.0.0.1:$agent_port" "$work/out" || fail "no word of the trigger agent"
[ -f "$state/Varnel.mdb" ] || fail "the administration database was not installed in the run folder"
grep -q '^\[TERVAK\]' "$state/tervak.ini" || fail "no tervak.ini in the run folder"
grep -q '^program=Tervak$' "$state/services.ini" || fail "no service TERVAK declared in services.ini"
NIMBREL_HOME=$state "$build_dir/bin/nimbrel-service" query TERVAK >"$work/query" 2>&1 \
  || { cat "$work/query"; fail "the state agent does not run as the service TERVAK"; }
[ -d "$state/bin" ] || fail "no bin folder (the DSM hosts' working folder) in the run folder"

# The state agent brought the sync engine and every DSM up.
dsms="WOLVIN_A WOLVIN_B WOLVIN_L WOLVIN_P WOLVIN_U WOLVIN_V"
for dsm in $dsms; do
  grep -q "registered $dsm with the activator" "$work/out" || fail "$dsm was not registered"
  grep -q "^nimbrel: up: SE1 active;.* $dsm running" "$work/out" || fail "$dsm is not running"
done
[ "$(grep -c 'TERVAK: running state achieved' "$state/tervak.log")" -ge 6 ] \
  || fail "tervak.log does not record the running state for every DSM: $(cat "$state/tervak.log")"
"$build_dir/bin/nimbrel-imr" -ORBInitRef "ImplRepoService=corbaloc::127.0.0.1:$imr_port/ImplRepoService" list \
  >"$work/imr_list" 2>&1 || { cat "$work/imr_list"; fail "nimbrel-imr list against the activator failed"; }
for server in VODUD MONITOR_POA ZURA_POA $dsms; do
  grep -q "^$server state=running pid=[1-9]" "$work/imr_list" || { cat "$work/imr_list"; fail "the activator does not run $server"; }
done
children=$(sed -n 's/.* pid=\([1-9][0-9]*\).*/\1/p' "$work/imr_list")

listing=$("$nameclt" -ORBInitRef "NameService=corbaloc::127.0.0.1:$port/NameService" list 2>&1) \
  || fail "nameclt list failed: $listing"
[ "$(echo "$listing" | sort | tr '\n' ' ')" = "ConfigMgr DeviceMgr MapMgr Monitor SchedMgr SecurityMgr WOLVIN_A WOLVIN_B WOLVIN_L WOLVIN_P WOLVIN_U WOLVIN_V ZURA " ] \
  || fail "naming service should list the five managers, Monitor, the six DSMs and ZURA: $listing"

# The demonstrations.
grep -q "road: store B now holds: phone.cn=Ada Lovelace" "$work/out" || fail "the sample road did not carry the change"
grep -q "directory: the seeded people reached store B (autosync)" "$work/out" || fail "the seeded people did not reach store B"
grep -q "phone.cn=Ann Lee" "$state/road/storeB.txt" || fail "store B does not hold the seeded Ann Lee"
grep -q "LDAP DSM host WOLVIN_L (driver trellum) running" "$work/out" || fail "LDAP DSM host not running"
grep -q "directory: store B now holds: phone.cn=Grace Hopper" "$work/out" || fail "the directory change did not reach store B"
ldapsearch -x -LLL -H "ldap://127.0.0.1:$ldap_port/" -b o=nimbrel "(cn=Grace Hopper)" cn | grep -q "cn: Grace Hopper" \
  || fail "the accepted directory change was not applied"
grep -q "PBX DSM host WOLVIN_P (driver kestra) running over the switch stand-in on 127.0.0.1:$pbx_port" "$work/out" \
  || fail "the PBX DSM host is not running"
grep -q "switch: store B now holds: phone.cn=Alan Kay" "$work/out" \
  || fail "the station added on the switch did not reach store B as a phone"
grep -q "messaging: Grace Hopper is subscriber 4010 of the messaging directory" "$work/out" \
  || fail "the directory's person did not become a subscriber"
grep -q "messaging: the directory now holds dn: cn=Alan Turing" "$work/out" \
  || fail "the messaging system's subscriber did not reach the directory"
grep -q 'voice mail: vmsim now holds mailbox 4010 sid=[0-9]* name="Grace Hopper"' "$work/out" \
  || fail "the directory's person did not become a mailbox of vmsim"
grep -q '^4010 .*name="Grace Hopper"' "$state/voicemail.state" || fail "run/voicemail.state does not hold mailbox 4010"
grep -q "error" "$work/out" && fail "the run reported an error"

# A second instance on the same port fails clearly and quickly, starting nothing.
start=$(date +%s)
if NIMBREL_RUN_DIR=$work/state2 NIMBREL_NAMING_PORT=$port timeout 20 "$run_script" "$build_dir" >"$work/out2" 2>&1; then
  fail "second instance on a busy port succeeded"
fi
grep -q "port $port .* already in use" "$work/out2" || { cat "$work/out2"; fail "no clear busy-port error"; }
[ $(( $(date +%s) - start )) -lt 10 ] || fail "busy-port error took too long"
[ -e "$work/state2" ] && fail "the refused instance made its run folder"

kill -INT $pid
for _ in $(seq 1 600); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
kill -0 $pid 2>/dev/null && fail "run script still running after Ctrl-C"
wait $pid; rc=$?
[ $rc -eq 0 ] || fail "run script exited $rc after Ctrl-C"
grep -q 'stopped' "$work/out" || fail "no word of stopping"
[ -e "$state/service-state/TERVAK.pid" ] && fail "the state agent's service was not stopped"
for p in $children; do
  kill -0 "$p" 2>/dev/null && fail "pid $p, started by the activator, outlived the run"
done
left=$(run_processes)
[ -z "$left" ] || fail "processes of the run outlived it: $(for p in $left; do tr '\0' ' ' <"/proc/$p/cmdline"; echo; done)"
for p in $port $imr_port $agent_port $ldap_port $trig_port $um_ldap_port $poke_port $pbx_port $pbx_ctl_port $vm_port $mapper_port; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then fail "port $p still served after stopping"; fi
done
echo "run script: all checks passed"
