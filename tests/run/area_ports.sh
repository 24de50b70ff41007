# Sourced by the test scripts that start a whole sample system beside other
# tests. Its ports come from an area the script names, below the ports the
# kernel hands to outgoing connections (32768 on) and below the areas of the
# test listeners (20000 on), so that no other test's connection or server
# takes one between the pick and the servers' binds. Give each script an
# area of its own.
handed_out=" "

# area_port VAR FROM TO [OFFSET]: sets VAR to a port of [FROM, TO) that is
# free and not handed out before; with OFFSET, the port OFFSET above it too
# (a listener pair), both within the area.
area_port() {
  local var=$1 from=$2 to=$3 offset=${4:-} port candidate ok
  for _ in $(seq 1 500); do
    port=$(( from + RANDOM % (to - from - ${offset:-0}) ))
    ok=1
    for candidate in $port ${offset:+$((port + offset))}; do
      case "$handed_out" in *" $candidate "*) ok=0 ;; esac
      [ $ok = 1 ] && ! python3 -c 'import socket, sys; socket.socket().bind(("127.0.0.1", int(sys.argv[1])))' \
        "$candidate" 2>/dev/null && ok=0
    done
    if [ $ok = 1 ]; then
      handed_out+="$port ${offset:+$((port + offset)) }"
      printf -v "$var" '%s' "$port"
      return 0
    fi
  done
  echo "no free port in $from-$to" >&2
  return 1
}
