#!/usr/bin/env bash
# A DSM host whose listener's port another program holds: the run script
# brings the sample system up; WOLVIN_L's host is killed (-9) and another
# program takes its rename port (the trigger port + 10) before the state
# agent starts the host again. While the port is held, WOLVIN_L does not
# run, and the host's log and the live view (the monitor's lines) name the
# port and the program at error level. Once the port is free the listener
# takes it, WOLVIN_L runs again and a directory change reaches store B,
# with no other kill. Then the run script itself is killed (-9): within
# 60 s nothing of the run is left running and its ports are free.
set -uo pipefail

run_script=$1
build_dir=$2
work=$(mktemp -d -t nimbrel-listener-port.XXXXXX)
state=$work/state
. "$(dirname "$0")/run_helpers.sh"

trap holder_trap EXIT
fail() { fail_with_l_log "$@"; }

pick_run_ports 15500 17000 || fail "no free ports for the run"
# Not in a subshell: the script's pid is kept, for its end.
start_run_and_wait >"$work/why" || fail "$(cat "$work/why")"
expect_running WOLVIN_L
rename_port=$((trig_port + 10))
l_runs || fail "WOLVIN_L does not run before the test"

# The other program takes the rename port as soon as the killed host has
# let it go, and says so.
python3 -u - "$rename_port" >"$work/holder.out" 2>&1 <<'EOF' &
import socket, sys, time
port = int(sys.argv[1])
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
print("trying", flush=True)
while True:
    try:
        s.bind(("127.0.0.1", port))
        break
    except OSError:
        time.sleep(0.01)
s.listen(5)
print("held", flush=True)
while True:
    time.sleep(3600)
EOF
holder=$!
# Killed only once the program tries the port: on a loaded machine its
# start may take longer than the state agent's restart of the host.
until_true 120 grep -q trying "$work/holder.out" || fail "the other program did not start"
host=$(host_of WOLVIN_L)
[ -n "$host" ] || fail "WOLVIN_L's host is not known to the activator"
kill -KILL "$host"
until_true 30 grep -q held "$work/holder.out" || fail "the other program could not take port $rename_port"

# While it is held: the restarted host says why at error level (the live
# view prints only the monitor's warnings and errors, its log the level),
# naming the port and the program, and WOLVIN_L does not run.
error_seen() { grep -q "monitor: .*cannot take port $rename_port .*held by process $holder (python3)" "$work/out"; }
until_true 240 error_seen || fail "the live view did not name port $rename_port and its holder (process $holder)"
grep -q "^-E:.*cannot take port $rename_port " "$state/WOLVIN_L.log" \
  || fail "WOLVIN_L's log has no error line naming port $rename_port"
for _ in 1 2 3; do
  l_runs && fail "WOLVIN_L runs while its rename port is another program's"
  sleep 1
done

# Once the port is free, the directory's changes arrive.
end_holder
until_true 240 l_runs || fail "WOLVIN_L did not run again within 240 s of the port coming free"
printf '%s\n' "dn: cn=Linus Port,ou=people,o=nimbrel" "changetype: add" "objectClass: top" \
  "objectClass: person" "objectClass: organizationalPerson" "objectClass: inetOrgPerson" \
  "cn: Linus Port" "sn: Port" "telephoneNumber: 4077" "" >"$state/directory_changes"
until_true 120 grep -q 'phone.cn=Linus Port' "$state/road/storeB.txt" \
  || fail "the directory change did not reach store B after the port came free"
echo "the live view said: $(grep -m1 "monitor: .*cannot take port $rename_port " "$work/out")"

# The run script killed (-9), as nothing can catch: its watchdog ends every
# process of the run within 60 s, the activator's servers and the state
# agent included, and the fixed ports are free.
servers=$(imr_list | sed -n 's/.* pid=\([1-9][0-9]*\).*/\1/p' | tr '\n' ' ')
[ "$(wc -w <<<"$servers")" -ge 9 ] || fail "the activator lists too few servers: $(imr_list)"
killed=$SECONDS
kill -KILL "$pid"
wait "$pid" 2>/dev/null
pid=""
nothing_left() { [ -z "$(run_processes)" ]; }
until_true 60 nothing_left \
  || fail "60 s after the run script was killed, left: $(for p in $(run_processes); do tr '\0' ' ' <"/proc/$p/cmdline"; echo; done)"
grep -q "the run script (pid [0-9]*) ended without stopping the run" "$work/out" \
  || fail "the watchdog did not say the run script ended"
grep -q "the run on $state: ending its [0-9]* processes still running" "$work/out" \
  || fail "the watchdog did not name the processes it ended"
for p in $port $imr_port $agent_port $ldap_port $trig_port $((trig_port + 10)) $um_ldap_port $poke_port $pbx_port \
         $pbx_ctl_port $vm_port $vm_ctl_port $mapper_port $pastrel_port; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then fail "port $p still served after the run script was killed"; fi
done
echo "everything of the run ended $((SECONDS - killed)) s after the run script was killed"
echo "PASS: a held rename port kept WOLVIN_L from running and was named; once free, the directory's change arrived; a killed run script left nothing running"
