# The commands the README tells a newcomer to type beside `make run`, taken
# from the READMEs themselves, typed into one shell session as in a second
# terminal, each followed by a read-back of its effect. Sourced by
# run_script_test.sh once its run is up; uses its variables (state, work,
# build_dir, the ports) and its helpers (fail, until_true, out_has).

source_root=$(cd "$(dirname "$run_script")/.." && pwd)
readme=$source_root/README.md
# The folders' READMEs, where the commands beside a folder's own account live.
mapfile -t folder_readmes < <(find "$source_root" -name README.md -not -path "$source_root/build/*" \
  -not -path "$source_root/run/*" -not -path "$source_root/README.md" | sort)

# The indented lines of the README section whose heading is $1.
section_commands() {
  awk -v heading="$1" '$0 == heading { on = 1; next } on && /^#/ { exit } on && /^    / { sub(/^    /, ""); print }' "$readme"
}
# The indented block that follows the line of README $1 holding $2.
block_after() {
  awk -v text="$2" 'index($0, text) { on = 1; next } on && /^    / { sub(/^    /, ""); print; seen = 1; next } on && seen { exit }' "$1"
}
# localize COMMAND: the command with this run's ports in place of the
# defaults the README names.
localize() {
  local expressions=() pair
  for pair in 10013:$port 10014:$imr_port 10020:$agent_port 3890:$ldap_port 31500:$trig_port 3891:$um_ldap_port \
              31501:$poke_port 10023:$pbx_port 10024:$pbx_ctl_port 10026:$vm_port 10025:$mapper_port 10035:$pastrel_port; do
    expressions+=(-e "s#127\\.0\\.0\\.1([:/])${pair%%:*}([^0-9]|\$)#127.0.0.1\\1${pair#*:}\\2#g")
  done
  # The messaging stand-in's poke names the port alone.
  expressions+=(-e "s#'poke 31501'#'poke $poke_port'#g")
  sed -E "${expressions[@]}" <<<"$1"
}

# The newcomer's shell, at the top of a checkout whose run folder and
# programs folder are this run's: the programs folder is not on the PATH
# (the READMEs name the programs there), the naming service's port as the
# publishing library reads it.
top=$work/top
mkdir -p "$top/build/release"
ln -sfn "$state" "$top/run"
ln -sfn "$build_dir/bin" "$top/build/release/bin"
coproc TRY_SHELL { cd "$top" && NIMBREL_NAMING_PORT=$port exec bash 2>&1; }
typed_output=""
# type_line COMMAND: runs the command in the session; false when it failed.
# What it printed is in typed_output.
type_line() {
  local line
  typed_output=""
  printf '%s\n' "$1" >>"$work/try_it.typed"
  printf '%s\necho "__typed $?"\n' "$1" >&"${TRY_SHELL[1]}"
  while IFS= read -r -t 60 line <&"${TRY_SHELL[0]}"; do
    case $line in "__typed "*) [ "${line#__typed }" = 0 ]; return ;; esac
    typed_output+=$line$'\n'
  done
  fail "the README command did not finish within 60 s: $1"
}

store_b=$state/road/storeB.txt
in_b() { grep -q -- "$1" "$store_b"; }
not_in_b() { ! grep -q -- "$1" "$store_b"; }
directory_has() {  # NAME TEXT: the person's entry in the directory holds TEXT
  ldapsearch -x -LLL -H "ldap://127.0.0.1:$ldap_port/" -b ou=people,o=nimbrel "(cn=$1)" telephoneNumber 2>/dev/null \
    | grep -qx -- "$2"
}
no_person() { [ -z "$(ldapsearch -x -LLL -H "ldap://127.0.0.1:$ldap_port/" -b ou=people,o=nimbrel "(cn=$1)" dn 2>/dev/null)" ]; }
subscriber_is() {  # NUMBER NAME: the messaging directory's mailbox NUMBER belongs to NAME
  ldapsearch -x -LLL -H "ldap://127.0.0.1:$um_ldap_port/" -b ou=subscribers,o=um "(MailboxNumber=$1)" cn 2>/dev/null \
    | grep -qx "cn: $2"
}
no_subscriber() {  # NUMBER
  [ -z "$(ldapsearch -x -LLL -H "ldap://127.0.0.1:$um_ldap_port/" -b ou=subscribers,o=um "(MailboxNumber=$1)" dn 2>/dev/null)" ]
}
subscriber_has() {  # NUMBER LINE: the messaging directory's mailbox NUMBER holds the attribute line
  ldapsearch -x -LLL -H "ldap://127.0.0.1:$um_ldap_port/" -b ou=subscribers,o=um "(MailboxNumber=$1)" sn cos 2>/dev/null \
    | grep -qx -- "$2"
}
subscribers_of() {  # NAME: how many subscribers of the messaging directory carry the name
  ldapsearch -x -LLL -H "ldap://127.0.0.1:$um_ldap_port/" -b ou=subscribers,o=um "(cn=$1)" dn 2>/dev/null | grep -c '^dn:'
}
mailbox_is() { grep -q "^$1 .*name=\"$2\"" "$state/voicemail.state"; }
mailboxes_of() { grep -c "name=\"$1\"" "$state/voicemail.state"; }
no_mailbox() { [ "$(mailboxes_of "$1")" = 0 ]; }
one_mailbox() { [ "$(mailboxes_of "$1")" = 1 ]; }
demo_has() { grep -q -- "$1" "$state/publish_listener.record"; }

declare -A contact_of_number station_name
checked=0

# check_store_a COMMAND: a command on store A reaches store B, the live
# view and the listener "demo".
check_store_a() {
  local cmd=$1 name number old
  if [[ $cmd =~ contact\.cn=([^|]*)\|contact\.tel=([0-9]+)\'\ *\>\> ]]; then
    name=${BASH_REMATCH[1]} number=${BASH_REMATCH[2]}
    contact_of_number[$number]=$name
    until_true 20 in_b "phone.cn=$name|phone.ext=$number" || fail "README: the added contact $name did not reach store B"
    until_true 10 out_has "live: store B: ADD phone \"$name\"" || fail "README: no live line for the added contact $name"
    until_true 20 demo_has "phone.cn=$name" || fail "README: the listener demo did not receive $name's phone"
  elif [[ $cmd =~ s/contact\.tel=([0-9]+)/contact\.tel=([0-9]+)/ ]]; then
    old=${BASH_REMATCH[1]} number=${BASH_REMATCH[2]}
    name=${contact_of_number[$old]:-}
    [ -n "$name" ] || fail "README: the change of number $old follows no add of a contact with that number"
    contact_of_number[$number]=$name
    until_true 20 in_b "phone.cn=$name|phone.ext=$number" || fail "README: the changed contact $name did not reach store B"
    until_true 10 out_has "live: store B: MODIFY phone \"$name\"" || fail "README: no live line for the changed contact $name"
  elif [[ $cmd =~ /contact\.cn=([^|/]*)\|/d ]]; then
    name=${BASH_REMATCH[1]}
    until_true 20 not_in_b "phone.cn=$name|" || fail "README: the removed contact $name is still in store B"
    until_true 10 out_has "live: store B: DELETED phone \"$name\"" || fail "README: no live line for the removed contact $name"
  else
    return 1
  fi
}

# check_directory COMMAND: an LDIF change of a person reaches the directory,
# store B, the messaging directory and vmsim.
declare -A number_of_person
check_directory() {
  local cmd=$1 format ldif dn name kind number surname old
  [[ $cmd == printf\ \'*\'\ *\>*directory_changes ]] || return 1
  format=${cmd#printf \'}; format=${format%%\' >*}
  # shellcheck disable=SC2059  # the README's format is the change
  ldif=$(printf "$format")
  dn=$(sed -n 's/^dn: //p' <<<"$ldif")
  kind=$(sed -n 's/^changetype: //p' <<<"$ldif")
  number=$(sed -n 's/^telephoneNumber: //p' <<<"$ldif")
  surname=$(sed -n 's/^sn: //p' <<<"$ldif")
  [[ $dn =~ ^cn=([^,]*),ou=people,o=nimbrel$ ]] || fail "README: no person of ou=people,o=nimbrel in $cmd"
  name=${BASH_REMATCH[1]}
  until_true 20 out_has "live: verdict to the directory agent: .*$dn" || fail "README: no verdict for the $kind of $dn"
  if [ "$kind" = modify ] && [ -z "$number" ]; then
    # A change that leaves the number out: the new surname reaches the
    # person's subscriber, who keeps the number, and the mailbox stays.
    number=${number_of_person[$name]:-}
    [ -n "$surname" ] || fail "README: the change of $dn changes neither the number nor the surname"
    [ -n "$number" ] || fail "README: the change of $dn follows no add of it"
    until_true 20 directory_has "$name" "telephoneNumber: $number" || fail "README: the directory lost $name's number"
    until_true 20 subscriber_has "$number" "sn: $surname" \
      || fail "README: the surname $surname of $name did not reach subscriber $number: $(grep -h 'DN attribute is empty' "$state"/WOLVIN_U.log)"
    until_true 20 subscriber_is "$number" "$name" || fail "README: subscriber $number is no longer $name"
    until_true 10 mailbox_is "$number" "$name" || fail "README: vmsim lost mailbox $number of $name: $(cat "$state/voicemail.state")"
    until_true 10 one_mailbox "$name" || fail "README: vmsim holds $name more than once: $(cat "$state/voicemail.state")"
    in_b "phone.cn=$name|phone.ext=$number" || fail "README: store B lost $name's phone"
    return 0
  fi
  case $kind in
    add|modify)
      [ -n "$number" ] || fail "README: the $kind of $dn carries no telephoneNumber"
      old=${number_of_person[$name]:-}
      number_of_person[$name]=$number
      until_true 20 directory_has "$name" "telephoneNumber: $number" || fail "README: the directory does not hold $dn with $number"
      until_true 20 in_b "phone.cn=$name|phone.ext=$number" || fail "README: $name with $number did not reach store B"
      until_true 20 subscriber_is "$number" "$name" || fail "README: $name is not subscriber $number of the messaging directory"
      until_true 20 mailbox_is "$number" "$name" || fail "README: vmsim has no mailbox $number of $name: $(cat "$state/voicemail.state")"
      until_true 10 one_mailbox "$name" || fail "README: vmsim holds $name more than once: $(cat "$state/voicemail.state")"
      # One subscriber under the new number, with the surname and the class
      # of service every subscriber needs; none left under the old one.
      until_true 20 subscriber_has "$number" "cos: standard" || fail "README: subscriber $number of $name has no class of service"
      subscriber_has "$number" "sn: $(sed -n 's/^sn: //p' <<<"$(ldapsearch -x -LLL -H "ldap://127.0.0.1:$ldap_port/" -b ou=people,o=nimbrel "(cn=$name)" sn 2>/dev/null)")" \
        || fail "README: subscriber $number of $name does not carry the person's surname"
      if [ -n "$old" ] && [ "$old" != "$number" ]; then
        until_true 20 no_subscriber "$old" || fail "README: $name's old number $old is still a subscriber of the messaging directory"
      fi
      [ "$(subscribers_of "$name")" = 1 ] || fail "README: $name is $(subscribers_of "$name") subscribers of the messaging directory"
      ;;
    delete)
      number=${number_of_person[$name]:-}
      [ -n "$number" ] || fail "README: the delete of $dn follows no add of it"
      until_true 20 no_person "$name" || fail "README: the directory still holds $dn"
      until_true 20 not_in_b "phone.cn=$name|" || fail "README: $name is still in store B"
      until_true 20 no_subscriber "$number" || fail "README: $name is still subscriber $number of the messaging directory"
      until_true 20 no_mailbox "$name" || fail "README: vmsim still holds $name: $(cat "$state/voicemail.state")"
      [ "$(subscribers_of "$name")" = 0 ] || fail "README: $name is still $(subscribers_of "$name") subscribers of the messaging directory"
      ;;
    *) fail "README: no check for the change type $kind in $cmd" ;;
  esac
}

# check_messaging COMMAND: a subscriber the messaging system's stand-in
# adds without a surname is refused by the directory and reaches no other
# store. The lines of the live view from its command to its refusal are
# kept aside in refused_lines (the refusal's error is expected there).
refused_from=0 refused_to=0
check_messaging() {
  local cmd=$1 number name
  [[ $cmd =~ sub-add\ ([0-9]+)\ cn=\"([^\"]*)\"\'\ \'poke\ [0-9]+\'\ \>\ *run/um_changes ]] || return 1
  number=${BASH_REMATCH[1]} name=${BASH_REMATCH[2]}
  refused_from=$(wc -l <"$work/out")
  until_true 20 subscriber_is "$number" "$name" || fail "README: the messaging system did not add subscriber $number: $(tail -n 3 "$state/um_system.record")"
  # The directory's refusal, then a subscriber with a surname added after
  # it: once he has reached store B, vmsim and "demo", anything of the
  # refused one that would spread has too (the messaging system's changes
  # go in order).
  until_true 30 grep -q "$name" "$state/WOLVIN_L.log" || fail "README: the directory was never asked about $name: $(tail -n 20 "$state/WOLVIN_L.log")"
  printf '%s\n' "sub-add $((number + 1)) cn=\"Mara Marker\" sn=Marker" "poke $poke_port" >"$state/um_changes"
  marker_spread() { in_b "phone.cn=Mara Marker|" && mailbox_is "$((number + 1))" "Mara Marker" && demo_has "phone.cn=Mara Marker"; }
  until_true 60 marker_spread || fail "README: the subscriber added after $name did not reach store B, vmsim and demo"
  # The refusal shows in the live view, as the README says; the monitor's
  # lines come on their own time.
  until_true 60 out_has "monitor: .*LDAP add failed.*cn=$name," || fail "README: the live view does not show the directory's refusal of $name"
  until_true 60 out_has "monitor: .*validating CD to master.*cn=$name," || fail "README: the live view does not show the engine's refusal of $name"
  no_person "$name" || fail "README: the directory holds $name, whom it should have refused"
  not_in_b "phone.cn=$name|" || fail "README: $name, refused by the directory, reached store B"
  no_mailbox "$name" || fail "README: $name, refused by the directory, became a mailbox: $(cat "$state/voicemail.state")"
  demo_has "phone.cn=$name\$" && fail "README: $name, refused by the directory, reached the listener demo"
  refused_to=$(wc -l <"$work/out")
  return 0
}

# check_switch COMMAND: a command on the switch's control port is answered
# "ok", and the station arrives in (or leaves) store B as a phone.
check_switch() {
  local cmd=$1 key name
  case $cmd in
    "exec 6<>/dev/tcp/"*"; echo '"*"' >&6") ;;  # opened, and a command sent unread
    "exec 6<>/dev/tcp/"*|"exec 6<&-") return 0 ;;
    "echo '"*"' >&6; head -n1 <&6"*)
      [ "$typed_output" = $'ok\n' ] || fail "README: the switch answered \"$typed_output\" to: $cmd" ;;
    *) return 1 ;;
  esac
  if [[ $cmd =~ echo\ \'add\ station\ ([0-9]+)\ korvName=([^\']*)\' ]]; then
    key=${BASH_REMATCH[1]} name=${BASH_REMATCH[2]}
    station_name[$key]=$name
    until_true 20 in_b "phone.cn=$name|" || fail "README: station $key ($name) did not reach store B"
    until_true 10 out_has "live: store B: ADD phone \"$name\"" || fail "README: no live line for station $key"
  elif [[ $cmd =~ echo\ \'remove\ station\ ([0-9]+)\' ]]; then
    key=${BASH_REMATCH[1]} name=${station_name[${BASH_REMATCH[1]}]:-}
    [ -n "$name" ] || fail "README: the removal of station $key follows no add of it"
    until_true 20 not_in_b "phone.cn=$name|" || fail "README: station $key ($name) is still in store B"
    until_true 10 out_has "live: store B: DELETED phone \"$name\"" || fail "README: no live line for the removal of station $key"
  fi
}

# check_activator COMMAND: a registration added through nimbrel-imr is
# listed, and the listing answers.
check_activator() {
  local cmd=$1 name
  case $cmd in
    ref=*) return 0 ;;
    *"bin/nimbrel-imr "*" add "*)
      name=$(sed -n 's/.* add \([^ ]*\) .*/\1/p' <<<"$cmd")
      type_line "build/release/bin/nimbrel-imr -ORBInitRef \$ref list" || fail "README: nimbrel-imr list failed after: $cmd"
      grep -q "^$name " <<<"$typed_output" || fail "README: the activator does not list $name: $typed_output"
      ;;
    *"bin/nimbrel-imr "*" list"*)
      grep -q "^VODUD state=running" <<<"$typed_output" || fail "README: nimbrel-imr list shows no VODUD: $typed_output"
      ;;
    *) return 1 ;;
  esac
}

try_command() {
  local cmd
  cmd=$(localize "$1")
  type_line "$cmd" || fail "README: the command failed: $cmd: $typed_output"
  check_store_a "$cmd" || check_directory "$cmd" || check_messaging "$cmd" || check_switch "$cmd" || check_activator "$cmd" \
    || fail "README: the test does not know what this command should do; add a check for it: $1"
  checked=$((checked + 1))
}

# A second listener with a filter rule, as the README's publishing section
# shows it: it registers, and only the phones its rule passes reach it.
second=$(cat "$readme" "${folder_readmes[@]}" | tr '\n' ' ' | grep -o '`build/release/bin/publish_listener 127.0.0.1 second *"[^"]*"`' | tr -d '`' | tr -s ' ')
[ -n "$second" ] || fail "README: no command for a second listener with a filter rule"
second_rule=$(sed 's/.*second "\(.*\)"$/\1/' <<<"$second")
(cd "$top" && NIMBREL_NAMING_PORT=$port exec bash -c "exec $second" </dev/null >"$work/second.record" 2>"$work/second.out") &
second_pid=$!
until_true 30 grep -qF 'Registered callback properly.' "$work/second.out" \
  || fail "README: the second listener did not register: $(cat "$work/second.out")"

already_exists() { cat "$state"/*.log | grep -ci 'ALREADY EXISTS'; }
already_before=$(already_exists)
lines_before=$(wc -l <"$work/out")
mapfile -t try_it < <(section_commands "### Try it")
[ ${#try_it[@]} -ge 3 ] || fail "README: no commands in the section \"### Try it\""
for cmd in "${try_it[@]}"; do try_command "$cmd"; done
# The switch command of the README's account of the demonstrations.
switch_example=$(cat "$readme" "${folder_readmes[@]}" | grep -o "exec 6<>/dev/tcp/127.0.0.1/10024; echo '[^']*' >&6" | head -n 1)
[ -n "$switch_example" ] || fail "README: no example of a command on the switch's control port"
try_command "$switch_example"
try_command "exec 6<&-"
mapfile -t activator_lines < <(block_after "$source_root/services/activator/README.md" '## Try it (beside `make run`)')
[ ${#activator_lines[@]} -ge 2 ] || fail "README: no commands to try against the activator"
for cmd in "${activator_lines[@]}"; do try_command "$cmd"; done

# Nothing of it was refused: no refusal, no rejection, no warning or error
# from the monitor, and no store found an object already there. Markers
# written after the commands: a contact whose phone reaches the live view
# once the stores' lines of the commands have been read, then a malformed
# line of store A whose error reaches it once the monitor has passed on
# what it was handed before.
printf 'contact.cn=Try Marker|contact.tel=4069\n' >>"$state/road/storeA.txt"
until_true 60 out_has 'live: store B: ADD phone "Try Marker"' || fail "README: the contact after the commands did not reach the live view"
printf 'this is the try-it marker\n' >>"$state/road/storeA.txt"
marker_line=$(grep -n 'this is the try-it marker' "$state/road/storeA.txt" | cut -d: -f1)
until_true 60 out_has "monitor: .* line $marker_line is skipped" || fail "README: the monitor did not pass on the marker's error"
# The subscriber the directory refuses is expected to give errors, and the
# marker its own; nothing else may.
awk -v from="$lines_before" -v rfrom="$refused_from" -v rto="$refused_to" \
  'NR > from && !(NR > rfrom && NR <= rto)' "$work/out" | grep -v " line $marker_line is skipped" >"$work/try_it.live"
grep -E 'refused|REJECT|verdict to the directory agent: reject|^nimbrel: monitor: |error' "$work/try_it.live" \
  && fail "README: the commands caused refusals or errors"
[ "$refused_to" -gt 0 ] || fail "README: no command shows a subscriber the directory refuses"
# No DSM met a change of a person without the name or number it needs.
grep -H -E 'DN attribute is empty|Neither subscriberID or address' "$state"/WOLVIN_*.log \
  && fail "README: a DSM got a change of a person without its number"
[ "$(already_exists)" = "$already_before" ] || fail "README: a command met an object that already exists: $(grep -i 'ALREADY EXISTS' "$state"/*.log)"
# Its rule passes one demonstration's phone, which none of the commands touch.
passed=$(sed -n "s/.*EQ(phone\.cn,'\([^']*\)').*/\1/p" <<<"$second_rule")
grep 'phone.cn=' "$work/second.record" | grep -vF "phone.cn=$passed" \
  && fail "README: the second listener received phones its rule does not pass"
kill -TERM "$second_pid"; wait "$second_pid" 2>/dev/null
echo "README: $checked commands typed and read back"
