#!/usr/bin/env bash
# The README's "Across two machines", step by step, in the NAT lab: a
# rendezvous/STUN host on the internet bridge, the file server's machine
# behind one cone NAT and the manager's behind another. The host and the
# file server install as the README says (programs and units copied, each
# unit's ExecStart run as systemd would start it, as its dynamic user where
# it has one); an ordinary user adds the share through the README's sudoers
# entry, with the command the window runs; the manager's own commands then
# list, download and upload; last the service is uninstalled.
#
# The namespaces share one file system: /opt, /var/lib and the /etc folders
# the steps write are scratch copies in a private mount namespace, so the
# machine's own stay untouched.
#   tests/lab/two_machines.sh BUILD_DIR     (root; exit 77: skipped)
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
B=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
for p in server/corbel_gui platform/service_manager/linkrill-service-manager tests/linkrill_rendezvous \
  tests/linkrill_lab_peer; do
  [ -x "$B/$p" ] || { echo "FAIL: $B/$p is not built"; exit 1; }
done
command -v turnserver > /dev/null || { echo "skipped: no turnserver (package coturn)"; exit 77; }
if [ -z "${TWO_MACHINES_PRIVATE:-}" ]; then
  exec unshare --mount --propagation private env TWO_MACHINES_PRIVATE=1 "$0" "$@"
fi
sm_socket=/run/linkrill-service-manager.sock
if [ -S "$sm_socket" ]; then echo "skipped: a service manager has $sm_socket"; exit 77; fi

. "$here/lab_common.sh"
lab="$here/nat_lab.sh"
P=tm$((RANDOM % 100000))
D=$(mktemp -d /tmp/linkrill-two.XXXXXX)
chmod 755 "$D"
mkdir -p "$D/procs"
run_dirs=()
cleanup() {
  set +e
  lab_stop_all "$D/procs"
  "$lab" down "$P" "$D/lab" > /dev/null 2>&1
  rm -rf "${run_dirs[@]}" "$sm_socket"
  rm -rf "$D"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$D"/*.out "$D"/*.err /var/lib/VANTREL/service.log; do
    [ -s "$f" ] && { echo "--- $f"; tail -n 30 "$f"; }
  done
  exit 1
}

mount -t tmpfs -o mode=755 lab-opt /opt
mount -t tmpfs -o mode=755 lab-var-lib /var/lib
for e in /etc/default /etc/systemd/system /etc/sudoers.d; do
  mkdir -p "$D/etc$e"
  cp -a "$e/." "$D/etc$e/"
  mount --bind "$D/etc$e" "$e"
done
# The programs of an ASan build must not fail their exit on leak reports.
asan=""
grep -q 'fsanitize=address' "$B/CMakeCache.txt" 2> /dev/null && asan=detect_leaks=0
export ASAN_OPTIONS=${asan:-${ASAN_OPTIONS:-}}
unset VANTREL_ELEVATOR ProgramData ProgramFiles LINKRILL_SERVICE_MANAGER_SOCKET

"$lab" up "$P" "$D/lab"
"$lab" router "$P" "$D/lab" 1 cone
"$lab" router "$P" "$D/lab" 2 cone
rdv_ip=$("$lab" host "$P" "$D/lab" rdv public)
"$lab" host "$P" "$D/lab" srv 1 > /dev/null
"$lab" host "$P" "$D/lab" mgr 2 > /dev/null
on() { local m=$1; shift; ip netns exec "$P-$m" "$@"; }

# unit_command UNIT: its ExecStart, one word a line, with its Environment=
# and EnvironmentFile= applied.
unit_command() {
  (
    set -a
    eval "$(sed -n 's/^Environment=//p' "$1")"
    for f in $(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$1"); do [ ! -f "$f" ] || . "$f"; done
    set +a
    cmd=$(awk '/^ExecStart=/ { on = 1; sub(/^ExecStart=/, "") }
               on { line = $0; more = sub(/\\$/, "", line); printf "%s ", line; if (!more) on = 0 }' "$1")
    eval "set -- $cmd"
    printf '%s\n' "$@"
  )
}
# start_unit MACHINE NAME: what systemctl start would run, in the background.
start_unit() {
  local unit=/etc/systemd/system/$2.service as=() cmd d
  mapfile -t cmd < <(unit_command "$unit")
  if grep -q '^DynamicUser=yes' "$unit"; then
    for d in $(sed -n 's/^StateDirectory=//p' "$unit"); do install -d -o nobody -g nogroup -m 700 "/var/lib/$d"; done
    for d in $(sed -n 's/^RuntimeDirectory=//p' "$unit"); do
      install -d -o nobody -g nogroup -m 755 "/run/$d"
      run_dirs+=("/run/$d")
    done
    as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  fi
  # A plain command, so that $! is the program's own pid.
  ip netns exec "$P-$1" "${as[@]}" "${cmd[@]}" > "$D/$2.out" 2> "$D/$2.err" < /dev/null &
  echo $! > "$D/procs/$2.pid"
}
wait_for() {  # wait_for SECONDS WHAT COMMAND...
  local limit=$1 what=$2
  shift 2
  for _ in $(seq $((limit * 10))); do "$@" && return 0; sleep 0.1; done
  fail "no $what within $limit s"
}

echo "1. rendezvous/STUN host $rdv_ip"
install -d -m 755 /opt/vantrel
install -m 755 "$B/tests/linkrill_rendezvous" /opt/vantrel/
install -m 644 "$repo/platform/systemd/linkrill-rendezvous.service" "$repo/platform/systemd/linkrill-stun.service" \
  /etc/systemd/system/
echo "RENDEZVOUS_LISTEN=$rdv_ip:7000" > /etc/default/linkrill-rendezvous
start_unit rdv linkrill-rendezvous
start_unit rdv linkrill-stun
wait_for 60 "rendezvous fingerprint" grep -q fingerprint "$D/linkrill-rendezvous.out"
wait_for 30 "STUN server" sh -c "ip netns exec $P-rdv ss -Hlun 'sport = :3478' | grep -q ."
read -r _ rdv_addr _ rdv_fp < "$D/linkrill-rendezvous.out"
[ "$rdv_addr" = "$rdv_ip:7000" ] || fail "rendezvous server on $rdv_addr"
cat > "$D/config.json" << EOF
{"rendezvous_servers": ["$rdv_addr"],
 "signaling_pins": {"$rdv_addr": ["$rdv_fp"]},
 "require_signaling_pin": true,
 "stun_servers": ["$rdv_ip:3478"],
 "prediction_stun_servers": ["$rdv_ip:3478"]}
EOF

echo "2. the file server's machine"
install -d -m 755 /opt/vantrel
install -m 755 "$B/server/corbel_gui" "$B/platform/service_manager/linkrill-service-manager" /opt/vantrel/
install -m 644 "$D/config.json" /opt/vantrel/
install -m 644 "$repo/platform/systemd/linkrill-service-manager.service" /etc/systemd/system/
filter="warn,linkrill::server=info"
echo "SERVICE_MANAGER_ARGS=\"--env VANTREL_LOG=$filter${asan:+ --env ASAN_OPTIONS=$asan}\"" \
  > /etc/default/linkrill-service-manager
start_unit srv linkrill-service-manager
wait_for 30 "service manager socket" test -S "$sm_socket"
on srv /opt/vantrel/corbel_gui --install-service > "$D/install.out" 2>&1 || fail "--install-service"
[ -x "/opt/VANTREL Server/corbel-gui.exe" ] || fail "no installed program"

# An ordinary user adds the share through the README's sudoers entry, as the
# window does with VANTREL_ELEVATOR="sudo -n".
share="$D/shares/docs"
mkdir -p "$share"
head -c $((3 << 20)) /dev/urandom > "$share/sample.bin"
sed -n 's/^    \(Cmnd_Alias CORBEL\|Defaults!CORBEL\|someone ALL\)/\1/p' "$repo/README.md" |
  sed 's/^someone /nobody /' > "$D/corbel.sudoers"
[ "$(wc -l < "$D/corbel.sudoers")" -eq 3 ] || fail "no sudoers entry in the README"
install -m 440 "$D/corbel.sudoers" /etc/sudoers.d/corbel
visudo -cq -f /etc/sudoers.d/corbel || fail "the README's sudoers entry does not parse"
id=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
hex=$(printf '{"shared_dirs": [{"path": "%s", "readonly": false}]}' "$share" | od -An -tx1 | tr -d ' \n')
on srv runuser -u nobody -- sudo -n /opt/vantrel/corbel_gui --apply-config "$hex" --request-id "$id" \
  > "$D/apply.out" 2>&1 || fail "the share's elevated run: $(cat "$D/apply.out")"
grep -q '"ok":true' "/var/lib/VANTREL/install-result-$id.json" || fail "share not saved"
online() { grep -q '"phase":"online"' /var/lib/VANTREL/service-status.json 2> /dev/null; }
wait_for 120 "online service" online
fp=$(sed 's/.*"fingerprint":"\([0-9a-f]*\)".*/\1/' /var/lib/VANTREL/service-status.json)
echo "   online, server number $fp"

echo "3. the manager's machine"
mkdir -p "$D/mgr/VANTREL"
cp "$D/config.json" "$D/mgr/VANTREL/config.json"
echo "uploaded from the manager's machine" > "$D/mgr/upload.txt"
on mgr env ProgramData="$D/mgr" TMPDIR="$D/mgr" "$B/tests/linkrill_lab_peer" manage --peer "$fp" \
  --list docs --download docs/sample.bin --digest "$(b3sum --no-names "$share/sample.bin")" \
  --upload "$D/mgr/upload.txt" --upload-to docs --budget-ms 120000 > "$D/manage.out" 2> "$D/manage.err" ||
  fail "the manager's commands"
for w in connected downloaded uploaded "read back" closed; do
  grep -q "^$w" "$D/manage.out" || fail "manager said no \"$w\""
done
cmp -s "$D/mgr/upload.txt" "$share/upload.txt" || fail "upload not in the share"
[ "$(stat -c %u "$share/upload.txt")" = 0 ] || fail "the upload is not the service's (root's)"
# The filter: warnings, and the requests linkrill::server logs at info.
grep -q 'INFO 下载文件: docs/sample.bin' /var/lib/VANTREL/service.log || fail "the log filter let no request through"
if grep -q 'STUN 最快' /var/lib/VANTREL/service.log; then fail "the log filter let linkrill::node's info through"; fi
sed 's/^/   manager: /' "$D/manage.out"

echo "4. uninstall"
on srv /opt/vantrel/corbel_gui --uninstall-service > "$D/uninstall.out" 2>&1 || fail "--uninstall-service"
[ ! -e "/opt/VANTREL Server" ] || fail "/opt/VANTREL Server left behind"
echo "ok"
