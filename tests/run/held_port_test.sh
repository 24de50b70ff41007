#!/usr/bin/env bash
# A listener's port held for good, then the activator killed. Another
# program takes the trigger port once the run script has checked its
# ports, so WOLVIN_L's host never listens: the run says "not ready", naming
# WOLVIN_L, the port and the program, and the other routes run. The state
# agent scans once at the start and then every ten minutes only, so what
# follows is the host's own doing: once the port is free WOLVIN_L runs
# under the same host and a directory change reaches store B within 10 s,
# with no scan. Then the activator is killed (-9): within 60 s the run
# script has ended every process of the run (engine, service, Pastrel,
# monitor, hosts) and the fixed ports are free.
set -uo pipefail

run_script=$1
build_dir=$2
work=$(mktemp -d -t nimbrel-held-port.XXXXXX)
state=$work/state
. "$(dirname "$0")/run_helpers.sh"

trap holder_trap EXIT
fail() { fail_with_l_log "$@"; }
out_has() { grep -q -- "$1" "$work/out"; }

pick_run_ports 7200 8000 || fail "no free ports for the run"
agent_timings=minute=600000
set -m
launch_run
set +m

# The other program takes the trigger port as soon as the script has
# checked every port, long before the host binds it, and says so.
python3 -u - "$trig_port" "$work/out" >"$work/holder.out" 2>&1 <<'EOF' &
import socket, sys, time
port, out = int(sys.argv[1]), sys.argv[2]
deadline = time.time() + 300
while "run-time state in" not in open(out).read():
    if time.time() > deadline:
        sys.exit("the run script never checked its ports")
    time.sleep(0.05)
s = socket.socket()
s.bind(("127.0.0.1", port))
s.listen(5)
print("held", flush=True)
while True:
    time.sleep(3600)
EOF
holder=$!

# The run comes up without WOLVIN_L, says why and goes on.
settled() { out_has 'nimbrel: ready; press Ctrl-C' || out_has 'error: not ready: these DSM hosts' || ! kill -0 "$pid" 2>/dev/null; }
until_true 900 settled || fail "the run said neither ready nor not ready"
grep -q held "$work/holder.out" || fail "the other program could not take port $trig_port: $(cat "$work/holder.out")"
kill -0 "$pid" 2>/dev/null || fail "the run ended with a held trigger port"
out_has "error: not ready: these DSM hosts do not listen on these ports (DSM:port, above): .*WOLVIN_L:$trig_port" \
  || fail "the run did not say that WOLVIN_L does not listen on $trig_port"
out_has "error: not ready: WOLVIN_L does not run: its host does not listen on port(s) $trig_port $((trig_port + 10)), another program holds one" \
  || fail "the run did not name WOLVIN_L and its held port $trig_port"
out_has "error: WOLVIN_L: .*cannot take port $trig_port .*held by process $holder (python3)" \
  || fail "the run did not name the program that holds port $trig_port (process $holder)"
expect_running WOLVIN_A WOLVIN_B WOLVIN_P WOLVIN_U WOLVIN_V
# The other routes ran their demonstrations.
for line in "road: store B now holds: phone.cn=Ada Lovelace" "switch: store B now holds: phone.cn=Alan Kay" \
            "messaging DSM host WOLVIN_U (driver sarvic) running" 'publishing: "demo" received: phone.cn=Ada Lovelace'; do
  out_has "$line" || fail "the other routes did not run: no \"$line\""
done
# The messaging system's changes reach store B through the directory: that
# demonstration waits for it, and so do the directory's own.
out_has "messaging: the stand-in added subscriber" && fail "the messaging demonstration ran without the directory"
l_runs && fail "WOLVIN_L runs while its trigger port is another program's"
l_host=$(host_of WOLVIN_L)
[ -n "$l_host" ] || fail "WOLVIN_L's host does not run while its port is held"
scans=$(md5sum <"$state/tervak.log")

# Freed, the directory's route works at once: the host's listener takes the
# port, the DSM runs, and a change reaches store B, within 10 s and with no
# scan of the state agent and no new host.
end_holder
freed=$SECONDS
# The agent stand-in gives up on a port nobody listens on: the change goes
# once the host listens, which its listener checks every 5 s at most.
l_hears() { ss -Hltnp "sport = :$trig_port" 2>/dev/null | grep -q "pid=$l_host,"; }
until_true 10 l_hears || fail "WOLVIN_L's host did not take port $trig_port within 10 s of its coming free"
until_true $((freed + 10 - SECONDS)) l_runs || fail "WOLVIN_L did not run within 10 s of its port coming free"
printf '%s\n' "dn: cn=Fay Freed,ou=people,o=nimbrel" "changetype: add" "objectClass: top" \
  "objectClass: person" "objectClass: organizationalPerson" "objectClass: inetOrgPerson" \
  "cn: Fay Freed" "sn: Freed" "telephoneNumber: 4078" "" >"$state/directory_changes"
until_true 10 grep -q 'phone.cn=Fay Freed' "$state/road/storeB.txt" \
  || fail "the directory change did not reach store B within 10 s: $(grep 'Fay Freed' "$state/directory_agent.record")"
echo "store B held the directory's change $((SECONDS - freed)) s after the port came free"
grep -q 'could not be handed to the gateway' "$state/directory_agent.record" \
  && fail "a directory change was refused after the port came free: $(grep 'handed to the gateway' "$state/directory_agent.record")"
[ "$(host_of WOLVIN_L)" = "$l_host" ] || fail "WOLVIN_L runs under another host than the one that waited for the port"
[ "$(md5sum <"$state/tervak.log")" = "$scans" ] || fail "the state agent acted meanwhile: $(tail -n 5 "$state/tervak.log")"

# The activator killed: the run script ends, and with it everything of the
# run, the activator's servers included, within 60 s; the ports are free.
activator=$(sed -n 's/.*activator is running on 127.0.0.1:[0-9]* (pid \([0-9]*\),.*/\1/p' "$work/out")
[ -n "$activator" ] || fail "the run did not name the activator's pid"
servers=$(imr_list | sed -n 's/.* pid=\([1-9][0-9]*\).*/\1/p' | tr '\n' ' ')
[ "$(wc -w <<<"$servers")" -ge 9 ] || fail "the activator lists too few servers: $(imr_list)"
killed=$SECONDS
kill -KILL "$activator"
nothing_left() { ! kill -0 "$pid" 2>/dev/null && [ -z "$(run_processes)" ]; }
until_true 60 nothing_left \
  || fail "60 s after the activator was killed: $(kill -0 "$pid" 2>/dev/null && echo "the run script runs;") left: $(for p in $(run_processes); do tr '\0' ' ' <"/proc/$p/cmdline"; echo; done)"
wait "$pid"; rc=$?
[ $rc = 1 ] || fail "the run script exited $rc after the activator was killed"
pid=""
out_has 'error: activator ended unexpectedly' || fail "the run did not say that the activator ended"
out_has 'left by the activator' || fail "the run did not say it ended the activator's servers"
for p in $port $imr_port $agent_port $ldap_port $trig_port $((trig_port + 10)) $um_ldap_port $poke_port $pbx_port \
         $pbx_ctl_port $vm_port $vm_ctl_port $mapper_port $pastrel_port; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then fail "port $p still served after the run ended"; fi
done
echo "everything of the run ended $((SECONDS - killed)) s after the activator was killed"
echo "PASS: a held trigger port was named and the other routes ran; freed, the directory's route worked with no scan; a killed activator left nothing running"
