#!/usr/bin/env bash
# Drives scripts/run as a user would: it starts the naming service, the
# monitor, the sync engine, the sample road (two DSM hosts over the file
# test driver), a seeded slapd with an LDAP DSM host, the switch stand-in
# with a PBX DSM host, and the trigger-agent stand-in and says so, nameclt lists what is
# bound, a second start on the same port is refused at once, and Ctrl-C
# stops everything.
set -uo pipefail
set -m  # background jobs keep SIGINT, as in a terminal

run_script=$1
nameclt=$2
build_dir=$3
work=$(mktemp -d)
trap 'kill -KILL $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT

fail() { echo "FAIL: $*"; echo "--- run output:"; cat "$work/out" 2>/dev/null; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
agent_port=$(free_port)
monitor_port=$(free_port)
se_port=$(free_port)
wa_port=$(free_port)
wb_port=$(free_port)
wl_port=$(free_port)
ldap_port=$(free_port)
trig_port=$(free_port)
imr_port=$(free_port)
admin_port=$(free_port)
um_ldap_port=$(free_port)
wu_port=$(free_port)
poke_port=$(free_port)
pbx_port=$(free_port)
pbx_ctl_port=$(free_port)
wp_port=$(free_port)

NIMBREL_RUN_DIR=$work/state NIMBREL_NAMING_PORT=$port NIMBREL_TRIGGER_AGENT_PORT=$agent_port \
  NIMBREL_ACTIVATOR_PORT=$imr_port NIMBREL_ADMIN_PORT=$admin_port \
  NIMBREL_MONITOR_PORT=$monitor_port NIMBREL_SYNCENGINE_PORT=$se_port \
  NIMBREL_WOLVIN_A_PORT=$wa_port NIMBREL_WOLVIN_B_PORT=$wb_port \
  NIMBREL_WOLVIN_LDAP_PORT=$wl_port NIMBREL_LDAP_PORT=$ldap_port NIMBREL_TRIGGER_PORT=$trig_port \
  NIMBREL_UM_LDAP_PORT=$um_ldap_port NIMBREL_WOLVIN_UM_PORT=$wu_port NIMBREL_POKE_PORT=$poke_port \
  NIMBREL_PBX_PORT=$pbx_port NIMBREL_PBX_CONTROL_PORT=$pbx_ctl_port NIMBREL_WOLVIN_P_PORT=$wp_port \
  "$run_script" "$build_dir" >"$work/out" 2>&1 &
pid=$!
for _ in $(seq 1 600); do
  grep -q 'ready' "$work/out" && break
  kill -0 $pid 2>/dev/null || fail "run script ended early"
  sleep 0.1
done
grep -q 'ready' "$work/out" || fail "run script never became ready"
grep -q "naming service is running on 127.0.0.1:$port" "$work/out" || fail "no word of the naming service"
grep -q "run-time state in $work/state" "$work/out" || fail "run-time folder not printed"
grep -q "monitor is running on 127.0.0.1:$monitor_port" "$work/out" || fail "no word of the monitor"
grep -q "activator is running on 127.0.0.1:$imr_port" "$work/out" || fail "no word of the activator"
grep -q "administration service is running on 127.0.0.1:$admin_port" "$work/out" || fail "no word of the administration service"
[ -f "$work/state/Varnel.mdb" ] || fail "the administration database was not installed in the run folder"
"$build_dir/bin/nimbrel-imr" -ORBInitRef "ImplRepoService=corbaloc::127.0.0.1:$imr_port/ImplRepoService" list \
  >"$work/imr_list" 2>&1 || { cat "$work/imr_list"; fail "nimbrel-imr list against the activator failed"; }
grep -q "trigger agent stand-in is running on 127.0.0.1:$agent_port" "$work/out" || fail "no word of the trigger agent"


listing=$("$nameclt" -ORBInitRef "NameService=corbaloc::127.0.0.1:$port/NameService" list 2>&1) \
  || fail "nameclt list failed: $listing"
[ "$(echo "$listing" | sort | tr '\n' ' ')" = "ConfigMgr DeviceMgr MapMgr Monitor SchedMgr SecurityMgr WOLVIN_A WOLVIN_B WOLVIN_L WOLVIN_P WOLVIN_U ZURA " ] \
  || fail "naming service should list the five managers, Monitor, WOLVIN_A, WOLVIN_B, WOLVIN_L, WOLVIN_P, WOLVIN_U and ZURA: $listing"
grep -q "LDAP DSM host WOLVIN_L (driver trellum) running" "$work/out" || fail "LDAP DSM host not running"
grep -q "directory: store B now holds: phone.cn=Grace Hopper" "$work/out" || fail "the directory change did not reach store B"
ldapsearch -x -LLL -H "ldap://127.0.0.1:$ldap_port/" -b o=nimbrel "(cn=Grace Hopper)" cn | grep -q "cn: Grace Hopper" \
  || fail "the accepted directory change was not applied"
ldapsearch -x -LLL -H "ldap://127.0.0.1:$ldap_port/" -b o=nimbrel "(cn=Ann Lee)" cn | grep -q "cn: Ann Lee" \
  || fail "the directory was not seeded"
grep -q "road: store B now holds: phone.cn=Ada Lovelace" "$work/out" || fail "the sample road did not carry the change"
grep -q "PBX DSM host WOLVIN_P (driver kestra) running over the switch stand-in on 127.0.0.1:$pbx_port" "$work/out" \
  || fail "the PBX DSM host is not running"
grep -q "switch: store B now holds: phone.cn=Alan Kay" "$work/out" \
  || fail "the station added on the switch did not reach store B as a phone"
grep -q "sync engine initialised" "$work/out" || fail "sync engine not initialised"
grep -q "messaging: Grace Hopper is subscriber 4010 of the messaging directory" "$work/out" \
  || fail "the directory's person did not become a subscriber"
grep -q "messaging: the directory now holds dn: cn=Alan Turing" "$work/out" \
  || fail "the messaging system's subscriber did not reach the directory"

# A second instance on the same port fails clearly and quickly.
start=$(date +%s)
if NIMBREL_RUN_DIR=$work/state2 NIMBREL_NAMING_PORT=$port timeout 20 "$run_script" "$build_dir" >"$work/out2" 2>&1; then
  fail "second instance on a busy port succeeded"
fi
grep -q "port $port .* already in use" "$work/out2" || { cat "$work/out2"; fail "no clear busy-port error"; }
[ $(( $(date +%s) - start )) -lt 10 ] || fail "busy-port error took too long"

kill -INT $pid
for _ in $(seq 1 300); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
kill -0 $pid 2>/dev/null && fail "run script still running after Ctrl-C"
wait $pid; rc=$?
[ $rc -eq 0 ] || fail "run script exited $rc after Ctrl-C"
grep -q 'stopped' "$work/out" || fail "no word of stopping"
for p in $port $imr_port $admin_port $agent_port $monitor_port $se_port $wa_port $wb_port $wl_port $ldap_port $trig_port \
         $um_ldap_port $wu_port $poke_port $pbx_port $pbx_ctl_port $wp_port; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then fail "port $p still served after stopping"; fi
done
echo "run script: all checks passed"
