# Sourced by the test scripts that start a whole sample system. The caller
# sets `work`, its work folder, and `state`, its run folder, before sourcing.

# Every process of a run carries the run folder in its environment. One
# grep reads every environment: two programs per process take half a
# minute on a busy machine.
run_processes() {
  grep -lzxF "NIMBREL_HOME=$state" /proc/[0-9]*/environ 2>/dev/null | sed 's|^/proc/\([0-9]*\)/environ$|\1|'
}

# The EXIT trap of a script that ends its run by force: every process of
# the run, then the work folder.
end_run_and_remove_work() {
  kill -KILL $(jobs -p) 2>/dev/null
  local p
  for p in $(run_processes); do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$work"
}

# The EXIT trap of a script whose run was started with launch_run under
# `set -m`: a Ctrl-C to the run's process group, then, 30 s on, every
# process of the run left, then the work folder.
stop_run_and_remove_work() {
  [ -n "${pid:-}" ] && kill -INT -- "-$pid" 2>/dev/null
  local p
  for _ in $(seq 1 300); do [ -z "$(run_processes)" ] && break; sleep 0.1; done
  for p in $(run_processes); do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$work"
}

# control PORT LINE: one command on a stand-in's control port; prints the answer.
control() {
  local answer=""
  exec 6<>"/dev/tcp/127.0.0.1/$1" || return 1
  printf '%s\n' "$2" >&6
  read -r -t 10 answer <&6
  exec 6<&- 6>&-
  printf '%s\n' "$answer"
}

# vmsim LINE: one command on vmsim's control port ($vm_ctl_port); the run
# fails unless vmsim answers "ok".
vmsim() {
  local answer
  answer=$(control "$vm_ctl_port" "$1")
  [ "$answer" = ok ] || fail "vmsim did not take \"$1\": $answer"
}

# expect_running DSM...: the run script's "up" line names each DSM running;
# the run fails at the first it does not.
expect_running() {
  local dsm
  for dsm in "$@"; do
    grep -q "^nimbrel: up: SE1 active;.* $dsm running" "$work/out" || fail "$dsm is not running"
  done
}

# imr_list: the activator's list of servers (the run's activator on $imr_port);
# host_of NAME: the pid of NAME's running host, empty when none runs.
imr_list() {
  "$build_dir/bin/nimbrel-imr" -ORBInitRef "ImplRepoService=corbaloc::127.0.0.1:$imr_port/ImplRepoService" \
    list 2>/dev/null
}
host_of() { imr_list | sed -n "s/^$1 state=running pid=\\([1-9][0-9]*\\).*/\\1/p"; }
# l_runs: WOLVIN_L runs, as the run's device manager says.
l_runs() {
  "$build_dir/bin/admin_client" -ORBInitRef "NameService=corbaloc::127.0.0.1:$port/NameService" wait 0 SE1 WOLVIN_L \
    >/dev/null 2>&1
}

# A process's start time (in clock ticks since boot), which tells it from
# a later process that took its pid over; empty when it is gone.
process_start() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  echo "$stat" | cut -d' ' -f20
}

# process_gone PID [START]: whether the process has ended: gone, exited and
# not yet reaped by its parent (a zombie still answers kill -0), or its pid
# now another process's (one that started at another time than START).
process_gone() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  [ "${stat%% *}" = Z ] && return 0
  [ -n "${2:-}" ] && [ "$(echo "$stat" | cut -d' ' -f20)" != "$2" ]
}

# pick_run_ports FROM TO: the ports of a run started by launch_run, from
# the script's area [FROM, TO): port (naming), imr_port, agent_port,
# ldap_port, um_ldap_port, poke_port, pbx_port, pbx_ctl_port, vm_port,
# vm_ctl_port, mapper_port, pastrel_port, and trig_port with the port ten
# above it, which the directory DSM's rename listener takes.
# The top ports of the area are the run's client ports (see
# client_port_settings).
pick_run_ports() {
  local _picked _name _i=0
  client_port_settings "$2" || return 1
  _picked=($(free_ports "$1" "$(($2 - client_ports))" 13 10)) || { echo "no free ports in $1-$2" >&2; return 1; }
  for _name in port imr_port agent_port ldap_port um_ldap_port poke_port pbx_port pbx_ctl_port vm_port vm_ctl_port \
               mapper_port pastrel_port trig_port; do
    printf -v "$_name" '%s' "${_picked[_i]}"
    _i=$((_i + 1))
  done
  handed_out+="${_picked[*]} $((trig_port + 10)) "
}

# launch_run: starts the run script (`run_script`, `build_dir`) in the
# background on the picked ports, its output in $work/out; sets `pid`. The
# state agent's timings are `agent_timings` when the caller sets them, else
# a 3-second minute.
launch_run() {
  NIMBREL_RUN_DIR=$state NIMBREL_NAMING_PORT=$port NIMBREL_ACTIVATOR_PORT=$imr_port \
  NIMBREL_TRIGGER_AGENT_PORT=$agent_port NIMBREL_LDAP_PORT=$ldap_port NIMBREL_TRIGGER_PORT=$trig_port \
  NIMBREL_UM_LDAP_PORT=$um_ldap_port NIMBREL_POKE_PORT=$poke_port \
  NIMBREL_PBX_PORT=$pbx_port NIMBREL_PBX_CONTROL_PORT=$pbx_ctl_port \
  NIMBREL_VOICEMAIL_PORT=$vm_port NIMBREL_VOICEMAIL_CONTROL_PORT=$vm_ctl_port \
  NIMBREL_PORTMAPPER_PORT=$mapper_port NIMBREL_PASTREL_PORT=$pastrel_port \
  NIMBREL_TERVAK_TIMINGS=${agent_timings:-minute=3000} NIMBREL_UP_SECONDS=$up_bound \
  "$run_script" "$build_dir" >"$work/out" 2>&1 &
  pid=$!
}

# The bound of the run script's own wait for the state agent, and of a
# test's wait for "ready": room for a machine busy with other work (a start
# takes about two minutes on a quiet one).
up_bound=400
# wait_ready: waits for the run's "ready" while the run script lives; false,
# saying why, when it ended or did not say so within ten minutes.
wait_ready() {
  local deadline=$((SECONDS + 600))
  until grep -q 'ready; press Ctrl-C' "$work/out"; do
    kill -0 "$pid" 2>/dev/null || { echo "run script ended early"; return 1; }
    [ "$SECONDS" -lt "$deadline" ] || { echo "run script never became ready"; return 1; }
    sleep 0.5
  done
}

# start_run_and_wait: launch_run in a process group of its own (which
# stop_run_and_remove_work stops as Ctrl-C does), then wait_ready.
start_run_and_wait() {
  set -m
  launch_run
  set +m
  wait_ready
}


fail() { echo "FAIL: $*"; echo "--- run output:"; cat "$work/out" 2>/dev/null; exit 1; }

# A program a test starts to hold a port another part wants (its pid in
# `holder`), and its end; the test's EXIT trap is holder_trap.
holder=""
end_holder() { [ -z "$holder" ] || { kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null; holder=""; }; }
holder_trap() { end_holder; stop_run_and_remove_work; }
# fail_with_l_log TEXT: fail, with WOLVIN_L's listener and state lines
# after the run's output; NIMBREL_KEEP_FAILED_RUN names a folder to keep
# the run folder in.
fail_with_l_log() {
  echo "FAIL: $*"
  echo "--- run output:"; cat "$work/out" 2>/dev/null
  echo "--- WOLVIN_L's log (listener and state lines):"
  grep -h 'port\|Notification agent\|Agent Connection\|agent listens\|DeviceError' "$state"/WOLVIN_L.log 2>/dev/null | tail -n 30
  [ -n "${NIMBREL_KEEP_FAILED_RUN:-}" ] && cp -r "$state" "$NIMBREL_KEEP_FAILED_RUN"
  exit 1
}

# until_true SECONDS COMMAND...: the command every half second until it
# holds; false once SECONDS of real time have passed without. A check reads
# several stores with a program each: polling faster kept a core busy
# through a whole run and slowed the system under test.
until_true() {
  local deadline=$((SECONDS + $1))
  until "${@:2}"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.5
  done
}

# Ports for a system started beside other tests come from an area the
# script names, below the ports the kernel hands to outgoing connections
# (32768 on) and below the areas of the test listeners (20000 on), so that
# no other test's connection or server takes one between the pick and the
# servers' binds. Give each script an area of its own.
handed_out=" "

# free_ports FROM TO COUNT [OFFSET]: COUNT ports of [FROM, TO), picked at
# random, that bind on 127.0.0.1 and were not handed out before, on one
# line; with OFFSET the last one's port OFFSET above it binds too (a
# listener pair), both within the area. One program tries them all:
# starting one per port takes seconds on a busy machine.
free_ports() {
  python3 - "$1" "$2" "$3" "${4:-0}" $handed_out <<'EOF'
import random, socket, sys
low, high, count, offset = (int(a) for a in sys.argv[1:5])
taken = {int(a) for a in sys.argv[5:]}
def binds(port):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()
picked = []
for i in range(count):
    pair = offset if i == count - 1 else 0
    for _ in range(500):
        group = [random.randrange(low, high - pair)]
        if pair:
            group.append(group[0] + pair)
        if not taken.intersection(group) and all(binds(p) for p in group):
            taken.update(group)
            picked.append(group[0])
            break
    else:
        sys.exit(1)
print(" ".join(str(p) for p in picked))
EOF
}

# The messaging library binds the DSM hosts' connections and event sockets
# from the range its settings file ("fenlib51.ini" in the run folder, which
# the run script keeps) names, 7000-7199 without one. A vmsim goes on
# sending events to the registration of a host killed, so a host of
# another run, or a test, that binds that port next would hear this run's
# changes as its own. Each run takes the top `client_ports` ports of its
# script's area, which no other test binds.
client_ports=200
# client_port_settings TO: writes the settings naming [TO - client_ports, TO).
client_port_settings() {
  mkdir -p "$state" \
    && printf '[ports]\nstart_port=%s\nend_port=%s\n' $(($1 - client_ports)) $(($1 - 1)) >"$state/fenlib51.ini"
}

# area_port VAR FROM TO [OFFSET]: sets VAR to a port of [FROM, TO) that is
# free and not handed out before; with OFFSET, the port OFFSET above it too
# (a listener pair), both within the area.
area_port() {
  local _ap_port
  _ap_port=$(free_ports "$2" "$3" 1 "${4:-0}") || { echo "no free port in $2-$3" >&2; return 1; }
  handed_out+="$_ap_port ${4:+$((_ap_port + $4)) }"
  printf -v "$1" '%s' "$_ap_port"
}
