#!/usr/bin/env bash
# Drives scripts/run as a user would, from a fresh run folder: it installs
# the administration database, starts the naming service and the activator,
# registers the servers, defines the sample system through the
# administration service and starts the state agent, which brings the sync
# engine and every DSM up; the demonstrations reach store B; nameclt lists
# what is bound; a second start on the same folder or on a busy port is
# refused at once; the README's commands to try beside the run do what it
# says and none is refused; the live view shows what the stores and agents
# do; a killed DSM host comes back; a second run's output and records are
# its own and it starts from fresh stores, the seeded people reaching every
# store again and nothing of the first run's changes replayed, into the
# stores or to the listener "demo"; and Ctrl-C
# (SIGINT to the run's process group, as a terminal sends it) or SIGTERM
# stops everything, the servers the activator started included, with exit
# code 0, "stopped" and no error line, within a minute (each part is given
# 10 s; all of them, under sanitizers on a busy machine, took more than 20 s
# together). A run folder whose
# earlier run was left running (its script and its watchdog killed) has
# that run's processes, and no other, ended by the next run, which says so;
# a copy of the folder made while the run is up, run with other ports,
# ends and stops nothing of the run.
set -uo pipefail
set -m  # background jobs keep SIGINT, as in a terminal

run_script=$1
nameclt=$2
build_dir=$3
work=$(mktemp -d -t nimbrel-run-script.XXXXXX)
state=$work/state
. "$(dirname "$0")/run_helpers.sh"

trap end_run_and_remove_work EXIT

port_free() { python3 -c 'import socket, sys; socket.socket().bind(("127.0.0.1", int(sys.argv[1])))' "$1" 2>/dev/null; }
# The run's ports come from an area of their own, below the ones the kernel
# hands to outgoing connections and the other tests' listeners (the other
# whole-system tests have theirs), so that the test runs beside the rest.
pick_run_ports 11000 14000 || fail "no free ports for the run"

# The dependency script finds every package present and does nothing: it
# says nothing and never reaches for apt-get (a stand-in first on PATH
# notes any call).
mkdir -p "$work/fake-bin"
printf '#!/bin/sh\necho "$*" >>"%s"\nexit 1\n' "$work/apt-calls" >"$work/fake-bin/apt-get"
chmod +x "$work/fake-bin/apt-get"
deps_out=$(PATH="$work/fake-bin:$PATH" "$(dirname "$run_script")/install-deps" 2>&1) \
  || fail "install-deps failed with every package present: $deps_out"
[ -z "$deps_out" ] || fail "install-deps printed with every package present: $deps_out"
[ ! -e "$work/apt-calls" ] || fail "install-deps called apt-get with every package present: $(cat "$work/apt-calls")"

start_run() {
  local why
  launch_run
  why=$(wait_ready) || fail "$why"
}
# stop_run SIGNAL TARGET: stops the run as an operator does: Ctrl-C in its
# terminal signals the script's whole process group ("-PID"), a kill the
# script alone. A clean stop exits 0, prints no error and leaves no process
# of the run behind.
stop_run() {
  local lines
  lines=$(wc -l <"$work/out")
  kill -"$1" -- "$2"
  until_true 60 eval '! kill -0 $pid 2>/dev/null' || fail "run script still running 60 s after SIG$1"
  wait $pid; rc=$?
  [ $rc -eq 0 ] || fail "run script exited $rc after SIG$1"
  tail -n +"$((lines + 1))" "$work/out" | grep -q 'nimbrel: stopped' || fail "no word of stopping after SIG$1"
  tail -n +"$((lines + 1))" "$work/out" | grep -iE 'error|unexpectedly' && fail "the stop after SIG$1 printed errors"
  [ -e "$state/service-state/TERVAK.pid" ] && fail "the state agent's service was not stopped"
  until_true 20 no_run_processes \
    || fail "processes of the run outlived it: $(for p in $(run_processes); do tr '\0' ' ' <"/proc/$p/cmdline"; echo; done)"
}
no_run_processes() { [ -z "$(run_processes)" ]; }
out_has() { grep -q -- "$1" "$work/out"; }
out_count() { grep -c -- "$1" "$work/out"; }

started=$(date +%s)
start_run
# The script bounds the state agent's part itself (NIMBREL_UP_SECONDS); this
# bounds the whole start loosely, since CI runs it under sanitizers and load.
[ $(( $(date +%s) - started )) -lt 600 ] || fail "the system took ten minutes or more to come up"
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
for server in VODUD MONITOR_POA ZURA_POA $dsms Pastrel; do
  grep -q "^$server state=running pid=[1-9]" "$work/imr_list" || { cat "$work/imr_list"; fail "the activator does not run $server"; }
done
children=$(sed -n 's/.* pid=\([1-9][0-9]*\).*/\1/p' "$work/imr_list")

listing=$("$nameclt" -ORBInitRef "NameService=corbaloc::127.0.0.1:$port/NameService" list 2>&1) \
  || fail "nameclt list failed: $listing"
[ "$(echo "$listing" | sort | tr '\n' ' ')" = "ConfigMgr DeviceMgr MapMgr Monitor Pastrel SchedMgr SecurityMgr WOLVIN_A WOLVIN_B WOLVIN_L WOLVIN_P WOLVIN_U WOLVIN_V XRZAdapter ZURA " ] \
  || fail "naming service should list the five managers, Monitor, the six DSMs, Pastrel, XRZAdapter and ZURA: $listing"

# Every listening socket of the run's processes is on 127.0.0.1: the
# managers act without a login, so the run serves this computer only.
run_pids=" $(run_processes | tr '\n' ' ') "
seen=0
exposed=""
while read -r line; do
  local_address=$(awk '{print $4}' <<<"$line")
  for p in $(grep -o 'pid=[0-9]*' <<<"$line" | cut -d= -f2 | sort -u); do
    [[ "$run_pids" == *" $p "* ]] || continue
    seen=$((seen + 1))
    [[ "$local_address" == 127.0.0.1:* ]] || exposed+="$line"$'\n'
  done
done < <(ss -Hltnp 2>/dev/null)
[ -z "$exposed" ] || fail "servers of the run listen beyond 127.0.0.1: $exposed"
# The naming service, the activator, Ostrel, the monitor, the engine, Pastrel,
# the state agent and the six DSM hosts at least.
[ "$seen" -ge 15 ] || fail "ss shows only $seen listening sockets of the run's processes: $(ss -Hltnp 2>&1)"

# The lock of the run (on run.lock in its folder) is the script's alone: no
# process it started shares the script's descriptor of it, which holds the
# lock (the kernel lists the lock with it), nor holds the folder open (a
# holder would keep the lock after the script ended). Two looks 2 s apart,
# so a command the script runs at the moment does not count.
folder_holders() {
  local p fd
  for p in $(run_processes); do
    [ "$p" = "$pid" ] && continue
    for fd in /proc/"$p"/fd/*; do
      case $(readlink "$fd" 2>/dev/null) in
        "$state") echo "$p" ;;
        "$state/run.lock") grep -q '^lock:' "/proc/$p/fdinfo/${fd##*/}" 2>/dev/null && echo "$p" ;;
      esac
    done
  done | sort -u
}
first_holders=$(folder_holders)
sleep 2
holders=$(comm -12 <(echo "$first_holders") <(folder_holders) | grep .)
[ -z "$holders" ] || fail "processes of the run hold its folder's lock: $(for p in $holders; do tr '\0' ' ' <"/proc/$p/cmdline"; echo; done)"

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
grep -q 'publishing: "demo" received: phone.cn=Ada Lovelace | phone.ext=4001 | ' "$work/out" \
  || fail "the listener demo did not receive Ada Lovelace's phone"
grep -q 'publishing: the directory.s change reached "demo" too: phone.cn=Grace Hopper' "$work/out" \
  || fail "the listener demo did not receive the directory's change"
grep -q "error" "$work/out" && fail "the run reported an error"
# A clean start hears no warning and no error from the monitor.
grep -q "^nimbrel: monitor: " "$work/out" && fail "a clean start printed warnings or errors"

# A second make run on the same folder, and runs on a busy port (the
# directory's, the trigger listener's or its rename listener's), are refused
# at once, start nothing and touch nothing of the first run.
# fresh_port_settings NAME: sets `ports` to the settings of every port of a
# run, each free and not handed out before.
fresh_port_settings() {
  local var picked i=0
  ports=()
  # The trigger port comes last, as the one with its rename listener's port
  # ten above it.
  picked=($(free_ports 11000 $((14000 - client_ports)) 13 10)) || fail "$1: no free ports"
  handed_out+="${picked[*]} $((picked[12] + 10)) "
  for var in NAMING ACTIVATOR TRIGGER_AGENT LDAP UM_LDAP POKE PBX PBX_CONTROL VOICEMAIL VOICEMAIL_CONTROL \
             PORTMAPPER PASTREL TRIGGER; do
    ports+=("NIMBREL_${var}_PORT=${picked[i]}")
    i=$((i + 1))
  done
}
refused() {  # NAME EXPECTED-TEXT RUN_DIR [VAR=VALUE...]
  local name=$1 text=$2 dir=$3 start ports=(); shift 3
  fresh_port_settings "$name"
  start=$(date +%s)
  if env NIMBREL_RUN_DIR="$dir" "${ports[@]}" "$@" timeout 20 "$run_script" "$build_dir" >"$work/out2" 2>&1; then
    fail "$name: the second instance started"
  fi
  grep -q -- "$text" "$work/out2" || { cat "$work/out2"; fail "$name: no clear refusal"; }
  [ $(( $(date +%s) - start )) -lt 10 ] || fail "$name: the refusal took too long"
  # Everything is started after the run folder is made.
  [ "$dir" = "$state" ] || [ ! -e "$dir" ] || fail "$name: the refused instance made its run folder"
}
refused "busy naming port" "port $port .* already in use" "$work/state2" NIMBREL_NAMING_PORT=$port
refused "busy directory port" "port $ldap_port for the directory (slapd) is already in use" "$work/state2" \
  NIMBREL_LDAP_PORT=$ldap_port
refused "busy trigger port" "port $trig_port for the LDAP DSM host's trigger listener is already in use" \
  "$work/state2" NIMBREL_TRIGGER_PORT=$trig_port
# The rename listener's port is ten above the trigger port: a busy port of
# the run whose port ten below is free (that one may be the run's too).
rename_busy=
for busy in $ldap_port $um_ldap_port $imr_port $port; do
  port_free $((busy - 10)) && { rename_busy=$busy; break; }
done
[ -n "$rename_busy" ] || fail "no busy port of the run has a free port ten below it"
refused "busy rename port" "port $rename_busy for the LDAP DSM host's rename listener is already in use" \
  "$work/state2" NIMBREL_TRIGGER_PORT=$((rename_busy - 10))
refused "second run on the same folder" "another run is using $state" "$state"
# A run folder whose earlier run was left running (its script and watchdog
# killed): the next run names it, ends every process carrying that run's
# mark from run.lock, and no other process (one of another run on the same
# folder, as a console there would be), then goes on (here to the refusal
# of a busy port).
earlier=$work/state4
mkdir -p "$earlier"
earlier_mark=$(cat /proc/sys/kernel/random/uuid)
other_mark=$(cat /proc/sys/kernel/random/uuid)
printf '99999999 %s\n' "$earlier_mark" >"$earlier/run.lock"
# One of them ignores SIGTERM.
NIMBREL_HOME=$earlier NIMBREL_RUN_MARK=$earlier_mark sleep 600 </dev/null >/dev/null 2>&1 &
left_a=$!
NIMBREL_HOME=$earlier NIMBREL_RUN_MARK=$earlier_mark sh -c 'trap "" TERM; exec sleep 600' </dev/null >/dev/null 2>&1 &
left_b=$!
NIMBREL_HOME=$earlier NIMBREL_RUN_MARK=$other_mark sleep 600 </dev/null >/dev/null 2>&1 &
other=$!
# One with that mark started for another folder (the one this was copied
# from): left alone and named.
mkdir -p "$work/elsewhere"
NIMBREL_HOME=$work/elsewhere NIMBREL_RUN_MARK=$earlier_mark sleep 600 </dev/null >/dev/null 2>&1 &
foreign=$!
marked() { grep -qzxF "NIMBREL_RUN_MARK=$1" "/proc/$2/environ" 2>/dev/null; }
until_true 10 eval 'marked $earlier_mark $left_a && marked $earlier_mark $left_b && marked $other_mark $other && marked $earlier_mark $foreign' \
  || fail "the earlier run's stand-in processes did not start"
fresh_port_settings "earlier run left running"
env NIMBREL_RUN_DIR="$earlier" "${ports[@]}" NIMBREL_NAMING_PORT=$port timeout 60 "$run_script" "$build_dir" \
  >"$work/out4" 2>&1 && fail "a run on a busy port started"
for p in $left_a $left_b; do
  grep -q "an earlier run on $earlier (its script, pid 99999999, is gone) was not stopped: ending its 2 processes still running: .*\b$p (sleep 600)" \
    "$work/out4" || { cat "$work/out4"; fail "the next run did not name the earlier run's process $p it ended"; }
done
grep -q "port $port .* already in use" "$work/out4" || { cat "$work/out4"; fail "the run did not go on to the port check"; }
for p in $left_a $left_b; do process_gone "$p" || fail "process $p of the earlier run was left running"; done
wait $left_a $left_b 2>/dev/null
process_gone "$other" && fail "a process of another run (another mark) was ended"
process_gone "$foreign" && fail "a process of the earlier run's mark started for another folder was ended"
grep -q "note: processes marked as the earlier run's in $earlier/run.lock were started for another folder and are left alone: $foreign (sleep 600, of $work/elsewhere)" \
  "$work/out4" || { cat "$work/out4"; fail "the process of another folder left alone was not named"; }
kill "$other" "$foreign"; wait "$other" "$foreign" 2>/dev/null
# The run folder copied while the run is up (a backup, a second
# installation) and run with other ports: the copy's run.lock names this
# run's script, which still runs, its service pid files this run's state
# agent and trigger agent, its activator record this run's servers, its
# data sources this run's databases. The copy's run names them and leaves
# them alone, as it starts and as it stops; every process of this run is
# the same after, and a contact written into store A still reaches store B
# (and, once B's host is killed below, the host started again still works
# from this run's definitions).
copy=$work/state-copy
# snapshot: "PID:START" of each process of the run that has run for 20 s
# at least (not a passing one, such as the script's sleep between looks).
snapshot() {
  local p started hz now
  hz=$(getconf CLK_TCK)
  now=$(awk -v hz="$hz" '{ printf "%d", $1 * hz }' /proc/uptime)
  for p in $(run_processes); do
    started=$(process_start "$p")
    [ -n "$started" ] && [ $((now - started)) -ge $((20 * hz)) ] && echo "$p:$started"
  done | sort
}
# unchanged SNAPSHOT: every process of the snapshot still runs; else names
# the first that does not.
unchanged() {
  local e
  for e in $1; do process_gone "${e%%:*}" "${e#*:}" && { echo "pid ${e%%:*}"; return 1; }; done
  return 0
}
x_processes=$(snapshot)
[ "$(wc -l <<<"$x_processes")" -ge 25 ] || fail "only $(wc -l <<<"$x_processes") processes of the run found"
# Files that change or go while they are copied (logs, a pipe) may be
# reported; what matters is copied.
cp -a "$state" "$copy" 2>/dev/null
for f in run.lock service-state/TERVAK.pid activator.processes activator.secret; do
  [ -s "$copy/$f" ] || fail "the copy of the run folder has no $f"
done
fresh_port_settings "copy of the running folder"
env NIMBREL_RUN_DIR="$copy" "${ports[@]}" NIMBREL_TERVAK_TIMINGS=minute=3000 NIMBREL_UP_SECONDS=$up_bound \
  "$run_script" "$build_dir" >"$work/out-copy" 2>&1 &
copy_pid=$!
copy_agent_started() { grep -q 'state agent (Tervak) started' "$work/out-copy" || ! kill -0 $copy_pid 2>/dev/null; }
until_true 600 copy_agent_started || { cat "$work/out-copy"; fail "the run on the copy did not start its state agent"; }
kill -0 $copy_pid 2>/dev/null || { cat "$work/out-copy"; fail "the run on the copy ended before it started its state agent"; }
gone=$(unchanged "$x_processes") || { cat "$work/out-copy"; fail "the run on the copy ended a process of the run: $gone"; }
kill -TERM $copy_pid
until_true 120 eval '! kill -0 $copy_pid 2>/dev/null' || fail "the run on the copy did not stop within 120 s"
wait $copy_pid || { cat "$work/out-copy"; fail "the run on the copy did not stop cleanly"; }
grep -q "note: $copy/run.lock names the run of script pid $pid, which still runs without holding this folder's lock" \
  "$work/out-copy" || { cat "$work/out-copy"; fail "the run on the copy did not name the running script it left alone"; }
for service in TERVAK "Zudovid URIR Idodi"; do
  grep -qF "note: $copy/service-state/$service.pid named pid " "$work/out-copy" \
    || { cat "$work/out-copy"; fail "the run on the copy did not name the record of the service $service it set aside"; }
done
grep -qF "note: $copy/odbc/odbc.ini named databases of another folder ($state/" "$work/out-copy" \
  || { cat "$work/out-copy"; fail "the run on the copy did not set aside the data sources naming the run's databases"; }
grep -q 'an earlier run on\|left by the activator' "$work/out-copy" \
  && { cat "$work/out-copy"; fail "the run on the copy ended processes it took for its own"; }
copy_left() { grep -lzxF "NIMBREL_HOME=$copy" /proc/[0-9]*/environ 2>/dev/null | sed 's|^/proc/\([0-9]*\)/environ$|\1|'; }
until_true 30 eval '[ -z "$(copy_left)" ]' || fail "processes of the run on the copy outlived it: $(copy_left | tr '\n' ' ')"
gone=$(unchanged "$x_processes") || { cat "$work/out-copy"; fail "the run on the copy ended a process of the run: $gone"; }
kill -0 $pid 2>/dev/null || fail "the run ended beside the run on its copy"
printf 'contact.cn=Cora Copy|contact.tel=4096\n' >>"$state/road/storeA.txt"
until_true 60 grep -q 'phone.cn=Cora Copy|phone.ext=4096' "$state/road/storeB.txt" \
  || fail "a contact written into store A did not reach store B after the run on the copy"
rm -rf "$copy"
# A program that ends soon after its start is said to have ended, with its
# exit status and the reason its output gives, as soon as it has ended
# (not after the bound of its start); the rest is stopped.
mkdir -p "$work/ending-bin"
printf '#!/bin/sh\nsleep 1\necho "omniNames: the log folder cannot be opened" >&2\nexit 3\n' >"$work/ending-bin/omniNames"
chmod +x "$work/ending-bin/omniNames"
fresh_port_settings "ending naming service"
env PATH="$work/ending-bin:$PATH" NIMBREL_RUN_DIR="$work/state3" "${ports[@]}" \
  timeout 120 "$run_script" "$build_dir" >"$work/out3" 2>&1 && fail "a run whose naming service ended started"
grep -q "error: naming service ended after [0-9] s (exit status 3) before it was ready: omniNames: the log folder cannot be opened" \
  "$work/out3" || { cat "$work/out3"; fail "the ended naming service was not said to have ended, with why"; }
grep -q "did not start within" "$work/out3" && fail "the ended naming service was said not to have started in time"
[ ! -e "$state/previous" ] && [ -s "$state/tervak.log" ] || fail "the refused second run moved the first run's logs"
grep -q 'nimbrel: run-time state' "$work/out2" && fail "the refused second run went on after the lock"

# The README's commands to try beside the run do what it says, and nothing
# of them is refused.
# shellcheck source=tests/run/try_it.sh
. "$(dirname "$0")/try_it.sh"

# Pastrel stopped and started again by an operator, as the console does
# (start, initialise, attach, run): the run goes on, the listener "demo"
# registers again and receives the next change.
admin() { "$build_dir/bin/admin_client" -ORBInitRef "NameService=corbaloc::127.0.0.1:$port/NameService" "$@"; }
admin stop Pastrel >"$work/admin.out" 2>&1 || fail "the device manager did not stop Pastrel: $(cat "$work/admin.out")"
until_true 60 out_has 'live: publishing: Pastrel said goodbye to "demo"' || fail "the listener demo heard no goodbye of Pastrel"
admin start Pastrel >"$work/admin.out" 2>&1 || fail "the device manager did not start Pastrel: $(cat "$work/admin.out")"
until_true 120 out_has 'live: publishing: "demo" (pid [0-9]*) registered again with Pastrel' \
  || fail "the listener demo did not register again with Pastrel: $(cat "$work/admin.out"; tail -n 20 "$state/publish_listener.out")"
kill -0 $pid 2>/dev/null || fail "the run ended when Pastrel was stopped"
printf 'contact.cn=Pia Pastrel|contact.tel=4060\n' >>"$state/road/storeA.txt"
until_true 120 demo_has 'phone.cn=Pia Pastrel' \
  || fail "the listener demo received nothing after Pastrel came back: $(cat "$work/admin.out"; grep Pastrel "$state/TERVAK.dat")"

# The live view, and store A as a store: an add, a change and a delete each
# reach store B with one line; a malformed line gives one error line.
store_a=$state/road/storeA.txt
store_b=$state/road/storeB.txt
in_b() { grep -q -- "$1" "$store_b"; }
not_in_b() { ! grep -q -- "$1" "$store_b"; }
printf 'contact.cn=Hedy Lamarr|contact.tel=4050\n' >>"$store_a"
until_true 20 in_b 'phone.cn=Hedy Lamarr|phone.ext=4050' || fail "the added contact did not reach store B"
until_true 10 out_has 'live: store B: ADD phone "Hedy Lamarr"' || fail "no live line for the add"
sed -i 's/contact.tel=4050/contact.tel=4051/' "$store_a"
until_true 20 in_b 'phone.cn=Hedy Lamarr|phone.ext=4051' || fail "the changed contact did not reach store B"
until_true 10 out_has 'live: store B: MODIFY phone "Hedy Lamarr"' || fail "no live line for the change"
sed -i '/Hedy Lamarr/d' "$store_a"
until_true 20 not_in_b 'phone.cn=Hedy Lamarr' || fail "the removed contact was not removed from store B"
until_true 10 out_has 'live: store B: DELETED phone "Hedy Lamarr"' || fail "no live line for the delete"
printf 'this is no contact\n' >>"$store_a"
bad_line=$(grep -n 'this is no contact' "$store_a" | cut -d: -f1)
until_true 20 out_has "monitor: .*$store_a line $bad_line is skipped" || fail "no error line for the malformed line"
until_true 10 out_has "live: verdict to store A's agent: COMMIT DELETED contact \"Hedy Lamarr\"" \
  || fail "no live line for the verdict"
# One more contact and one more malformed line after them: a line printed
# twice would come before theirs.
printf 'contact.cn=Lars Last|contact.tel=4052\nthis is no contact either\n' >>"$store_a"
last_bad=$(grep -n 'this is no contact either' "$store_a" | cut -d: -f1)
until_true 20 out_has 'live: store B: ADD phone "Lars Last"' || fail "no live line for the last add"
until_true 20 out_has "monitor: .*$store_a line $last_bad is skipped" || fail "no error line for the last malformed line"
for line in 'live: store B: ADD phone "Hedy Lamarr"' 'live: store B: MODIFY phone "Hedy Lamarr"' \
            'live: store B: DELETED phone "Hedy Lamarr"' "line $bad_line is skipped"; do
  [ "$(out_count "$line")" = 1 ] || fail "\"$line\" was printed $(out_count "$line") times"
done

# A change store B refuses (its file cannot be replaced) gives one line
# naming the DSM, the object and the reason.
mkdir "$store_b.tmp"
printf 'contact.cn=Rita Refused|contact.tel=4090\n' >>"$store_a"
until_true 20 out_has 'live: store B: WOLVIN_B refused ADD phone "Rita Refused": cannot write' \
  || { rmdir "$store_b.tmp"; fail "no line for the change B refused"; }
rmdir "$store_b.tmp"
# A contact after it reaches store B after anything more about Rita.
printf 'contact.cn=Rolf After|contact.tel=4091\n' >>"$store_a"
until_true 60 out_has 'live: store B: ADD phone "Rolf After"' || fail "no live line for the contact after the refusal"
[ "$(out_count 'refused ADD phone "Rita Refused"')" = 1 ] || fail "the refusal was printed more than once"

# A directory change outside the tree the LDAP DSM keeps is rejected with
# the reason, and store B does not change.
b_before=$(md5sum <"$store_b")
printf '%s\n' "dn: cn=Eve Elsewhere,ou=people,o=elsewhere" "changetype: add" "objectClass: top" \
  "objectClass: person" "objectClass: organizationalPerson" "objectClass: inetOrgPerson" \
  "cn: Eve Elsewhere" "sn: Elsewhere" "telephoneNumber: 4070" "" >"$state/directory_changes"
until_true 20 out_has 'live: verdict to the directory agent: reject .*dn=cn=Eve Elsewhere,ou=people,o=elsewhere.*lies outside' \
  || fail "the change outside the tree was not rejected with its reason"
# A person the directory keeps, written after: once his phone is in store B,
# anything of Eve would be too.
printf '%s\n' "dn: cn=Ivo Inside,ou=people,o=nimbrel" "changetype: add" "objectClass: top" "objectClass: person" \
  "objectClass: organizationalPerson" "objectClass: inetOrgPerson" "cn: Ivo Inside" "sn: Inside" \
  "telephoneNumber: 4071" "" >"$state/directory_changes"
until_true 60 in_b 'phone.cn=Ivo Inside|' || fail "the person written after the rejected one did not reach store B"
[ "$(grep -v 'phone.cn=Ivo Inside|' "$store_b" | md5sum)" = "$b_before" ] || fail "store B changed for a change outside the tree"

# DSM host B killed: the run goes on, the state agent brings B back, and a
# change written meanwhile arrives once.
imr_list() { "$build_dir/bin/nimbrel-imr" -ORBInitRef "ImplRepoService=corbaloc::127.0.0.1:$imr_port/ImplRepoService" list 2>/dev/null; }
b_pid=$(imr_list | sed -n 's/^WOLVIN_B state=running pid=\([1-9][0-9]*\).*/\1/p')
[ -n "$b_pid" ] || fail "no process of WOLVIN_B listed"
kill -KILL "$b_pid"
printf 'contact.cn=Kay Killed|contact.tel=4080\n' >>"$store_a"
until_true 120 in_b 'phone.cn=Kay Killed|phone.ext=4080' || fail "the change written while B was down did not arrive"
kill -0 $pid 2>/dev/null || fail "the run ended when B was killed"
new_b=$(imr_list | sed -n 's/^WOLVIN_B state=running pid=\([1-9][0-9]*\).*/\1/p')
[ -n "$new_b" ] && [ "$new_b" != "$b_pid" ] || fail "WOLVIN_B does not run under a new process"
# A change written after it reaches store B after anything brought twice.
printf 'contact.cn=Kim After|contact.tel=4081\n' >>"$store_a"
until_true 60 in_b 'phone.cn=Kim After|phone.ext=4081' || fail "the change written after B came back did not arrive"
[ "$(grep -c 'phone.cn=Kay Killed|' "$store_b")" = 1 ] || fail "the change written while B was down arrived more than once"
children=$(for p in $(imr_list | sed -n 's/.* pid=\([1-9][0-9]*\).*/\1/p'); do echo "$p:$(process_start "$p")"; done)

# A person the directory gains in this run only: the second run starts from
# fresh stores and must not have his mailbox.
printf '%s\n' "dn: cn=Tom Mover,ou=people,o=nimbrel" "changetype: add" "objectClass: top" "objectClass: person" \
  "objectClass: organizationalPerson" "objectClass: inetOrgPerson" "cn: Tom Mover" "sn: Mover" \
  "telephoneNumber: 4512" "" >"$state/directory_changes"
until_true 60 mailbox_is 4512 'Tom Mover' || fail "the directory's new person did not get a mailbox on vmsim"

# A change the listener "demo" has not taken when the run stops (its process
# is stopped): Pastrel keeps it for "demo" in its journal; the second run,
# whose stores are fresh, must not deliver it.
demo_pid=$(grep -o '"demo" (pid [0-9]*)' "$work/out" | tail -n 1 | grep -o '[0-9][0-9]*')
[ -n "$demo_pid" ] && kill -STOP "$demo_pid" || fail "the listener demo's process could not be stopped"
printf 'contact.cn=Dan Demo|contact.tel=4095\n' >>"$store_a"
until_true 60 grep -aqF 'Dan Demo' "$state/Pastrel.accepted" \
  || fail "Pastrel did not keep the change for the stopped listener demo"

stop_run INT -$pid
for p in $children; do
  until_true 10 process_gone "${p%%:*}" "${p#*:}" || fail "pid ${p%%:*}, started by the activator, outlived the run"
done

# A second run on the same folder: what it prints and records is its own.
first_out=$work/out.first
mv "$work/out" "$first_out"
start_run
grep -q "the previous run's logs and records were moved to $state/previous/" "$work/out" \
  || fail "the second run did not move the first run's logs aside"
[ "$(grep -c VERDICT "$state/directory_agent.record")" = 1 ] \
  || fail "directory_agent.record holds other runs' lines: $(cat "$state/directory_agent.record")"
printed=$(sed -n 's/^nimbrel: directory: the agent.s verdict: //p' "$work/out")
[ -n "$printed" ] && grep -qxF -- "$printed" "$state/directory_agent.record" \
  || fail "the printed verdict ($printed) is not this run's"
grep -q 'Eve Elsewhere' "$state/directory_agent.record" && fail "the second run's record holds the first run's change"
for f in trigger_agent.record directory_agent.record WOLVIN_A.log tervak.log Pastrel.accepted; do
  ls "$state"/previous/*/"$f" >/dev/null 2>&1 || fail "the first run's $f was not kept aside"
done
# The second run's stores are fresh: its seeded people reach every store,
# and a journal kept from the first run would be replayed as the engine
# starts, before any change of this run: by "ready" this run's own sample
# contact has reached store B, so a replay would have too.
seeded_everywhere() { in_b 'phone.cn=Ann Lee|phone.ext=4101' && mailbox_is 4101 'Ann Lee' && subscriber_has 4101 'cos: standard'; }
until_true 60 seeded_everywhere || fail "the seeded people did not reach every store on the second run"
in_b 'phone.cn=Ada Lovelace|phone.ext=4001' || fail "the second run's sample contact is not in store B"
for name in 'Kay Killed' 'Kim After' 'Lars Last' 'Rolf After' 'Pia Pastrel'; do
  in_b "phone.cn=$name|" && fail "the first run's contact $name was replayed into store B"
done
mailbox_is 4512 'Tom Mover' && fail "the first run's mailbox was replayed into vmsim"
# What Pastrel kept for "demo" would have gone first, before this run's
# sample contact, which "demo" received by "ready".
demo_has 'phone.cn=Dan Demo' && fail "the first run's change kept by Pastrel reached the second run's demo"
stop_run TERM $pid
for p in $children; do
  until_true 10 process_gone "${p%%:*}" "${p#*:}" || fail "pid ${p%%:*}, started by the activator, outlived the run"
done
left=$(run_processes)
[ -z "$left" ] || fail "processes of the run outlived it: $(for p in $left; do tr '\0' ' ' <"/proc/$p/cmdline"; echo; done)"
for p in $port $imr_port $agent_port $ldap_port $trig_port $um_ldap_port $poke_port $pbx_port $pbx_ctl_port $vm_port $mapper_port $pastrel_port; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then fail "port $p still served after stopping"; fi
done
echo "run script: all checks passed"
