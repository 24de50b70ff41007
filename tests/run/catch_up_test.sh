#!/usr/bin/env bash
# A DSM host killed while its device changes comes back and catches up: the
# run script brings the sample system up; 20 stations are added on the
# switch stand-in, one every 0.3 s, and WOLVIN_P's host is killed (-9)
# after the tenth. The state agent brings the host back and synchronises
# its types ([autosync]): every station reaches store B once and the
# listener "demo" once, but for the one in flight at the kill.
set -uo pipefail

run_script=$1
build_dir=$2
work=$(mktemp -d -t nimbrel-catch-up.XXXXXX)
state=$work/state
. "$(dirname "$0")/run_helpers.sh"

cleanup() {
  [ -n "${pid:-}" ] && kill -INT -- "-$pid" 2>/dev/null
  for _ in $(seq 1 300); do [ -z "$(run_processes)" ] && break; sleep 0.1; done
  local p
  for p in $(run_processes); do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- run output:"; cat "$work/out" 2>/dev/null
  echo "--- WOLVIN_P's local sync store:"; cat "$state"/road/P.dta 2>/dev/null
  # A folder to keep the failed run's state in, for a closer look.
  [ -n "${NIMBREL_KEEP_FAILED_RUN:-}" ] && cp -r "$state" "$NIMBREL_KEEP_FAILED_RUN"
  exit 1
}

declare -A ports
for var in NAMING ACTIVATOR TRIGGER_AGENT LDAP UM_LDAP POKE PBX PBX_CONTROL VOICEMAIL VOICEMAIL_CONTROL PORTMAPPER PASTREL; do
  area_port "ports[$var]" 17000 20000 || fail "no ports"
done
# The directory DSM's trigger listener takes the port ten above for renames.
area_port "ports[TRIGGER]" 17000 20000 10 || fail "no ports"
env_ports=()
for var in "${!ports[@]}"; do env_ports+=("NIMBREL_${var}_PORT=${ports[$var]}"); done

set -m  # the run gets a process group of its own, stopped as Ctrl-C does
env NIMBREL_RUN_DIR="$state" "${env_ports[@]}" NIMBREL_TERVAK_TIMINGS=minute=3000 \
  "$run_script" "$build_dir" >"$work/out" 2>&1 &
pid=$!
set +m
for _ in $(seq 1 3000); do
  grep -q 'ready; press Ctrl-C' "$work/out" && break
  kill -0 $pid 2>/dev/null || fail "run script ended early"
  sleep 0.1
done
grep -q 'ready; press Ctrl-C' "$work/out" || fail "run script never became ready"
grep -q "^nimbrel: up: SE1 active;.* WOLVIN_P running" "$work/out" || fail "WOLVIN_P is not running"

store_b=$state/road/storeB.txt
demo_record=$state/publish_listener.record
pbx_control() {
  local answer=""
  exec 6<>"/dev/tcp/127.0.0.1/${ports[PBX_CONTROL]}" || return 1
  printf '%s\n' "$1" >&6
  read -r -t 10 answer <&6
  exec 6<&- 6>&-
  printf '%s\n' "$answer"
}
imr_list() {
  "$build_dir/bin/nimbrel-imr" -ORBInitRef "ImplRepoService=corbaloc::127.0.0.1:${ports[ACTIVATOR]}/ImplRepoService" \
    list 2>/dev/null
}
host_of() { imr_list | sed -n "s/^$1 state=running pid=\\([1-9][0-9]*\\).*/\\1/p"; }
in_b_count() { grep -c -- "phone.cn=$1|" "$store_b"; }
demo_count() { grep -c -- "^phone.cn=$1\$" "$demo_record"; }

p_pid=$(host_of WOLVIN_P)
[ -n "$p_pid" ] || fail "no process of WOLVIN_P listed"
for i in $(seq 1 20); do
  answer=$(pbx_control "add station $((4700 + i)) korvName=Catch Up $i")
  [ "$answer" = ok ] || fail "the stand-in did not add station $((4700 + i)): $answer"
  [ "$i" = 10 ] && kill -KILL "$p_pid"
  sleep 0.3
done
all_in_b() {
  local i
  for i in $(seq 1 20); do [ "$(in_b_count "Catch Up $i")" -ge 1 ] || return 1; done
}
until_true 300 all_in_b || fail "not every station added on the switch reached store B: $(grep 'Catch Up' "$store_b")"
new_p=$(host_of WOLVIN_P)
[ -n "$new_p" ] && [ "$new_p" != "$p_pid" ] || fail "WOLVIN_P does not run under a new process"
all_in_demo() {
  local i
  for i in $(seq 1 20); do [ "$(demo_count "Catch Up $i")" -ge 1 ] || return 1; done
}
until_true 60 all_in_demo || fail "not every station reached \"demo\": $(grep 'Catch Up' "$demo_record")"
# Anything brought twice would have arrived by now.
sleep 5
twice=()
for i in $(seq 1 20); do
  [ "$(in_b_count "Catch Up $i")" = 1 ] || fail "station $((4700 + i)) is in store B $(in_b_count "Catch Up $i") times"
  n=$(demo_count "Catch Up $i")
  [ "$n" -le 2 ] || fail "\"demo\" received station $((4700 + i)) $n times"
  [ "$n" = 2 ] && twice+=("$((4700 + i))")
done
# The router may take the change the host was sending when it was killed
# without the host learning it: that one change, and only it, may come
# twice (never lost); every other arrives once.
[ "${#twice[@]}" -le 1 ] || fail "\"demo\" received stations ${twice[*]} twice"
case "${twice[*]:-}" in ""|4710|4711) ;; *) fail "\"demo\" received station ${twice[*]} twice, not the one in flight at the kill" ;; esac
echo "PASS: every station added while WOLVIN_P's host was down reached store B once and \"demo\" (twice: ${twice[*]:-none})"
