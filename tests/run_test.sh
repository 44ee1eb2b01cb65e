#!/usr/bin/env bash
# scripts/run --headless from end to end in a scratch home, with its demo
# share and then with a folder of ours: its success lines, and afterwards
# none of its processes, no service registered, no run folder and no
# network namespace left, our folder unchanged, and the rendezvous server's
# fingerprint the same in both runs. Then runs ended early, which must end
# all the same: one whose output is closed once the service is online, and
# one with the windows on a virtual display ended by Ctrl-C while its
# output goes through tee. Needs root (exit 77: skipped).
#   tests/run_test.sh SCRIPTS_RUN BUILD_DIR
set -euo pipefail
run_script=$1 build=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }

scratch="$(mktemp -d /tmp/linkrill-run-test.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" XDG_STATE_HOME="$scratch/state" XDG_CONFIG_HOME="$scratch/config"
export XDG_CACHE_HOME="$scratch/cache" XDG_DATA_HOME="$scratch/data"
mkdir -p "$HOME"
out=""
fail() { echo "FAIL: $*"; echo "--- scripts/run said:"; cat "$out"; exit 1; }

# run_once NAME LISTED DOWNLOADED [SHARE]: one run, checked; LISTED entries
# at the top of the share, a download of DOWNLOADED bytes.
run_once() {
  local name=$1 listed=$2 downloaded=$3
  shift 3
  out="$scratch/$name.out"
  # The namespace list of a private mount of /run/netns holds exactly those
  # added during the run; other tests add their own to the machine's list.
  mkdir -p /run/netns
  unshare --mount --propagation private bash -c '
    out=$1
    shift
    mount -t tmpfs none /run/netns
    before="$(ip netns list)"
    "$@" > "$out" 2>&1
    rc=$?
    after="$(ip netns list)"
    [ "$before" = "$after" ] || echo "network namespaces added: $after" >> "$out"
    exit $rc' bash "$out" "$run_script" --headless --build-dir "$build" "$@" || fail "exit status $?"
  ! grep -q "^network namespaces added" "$out" || fail "a network namespace was added"

  # Connected straight to this machine: through loopback or any address of
  # its own (a host candidate can win the race on a loaded machine).
  local own
  own="$(ip -o addr show | awk '{sub(/\/.*/, "", $4); print $4}' | sed 's/\./\\./g; s/.*:.*/\\[&\\]/' | paste -sd '|')"
  for want in '^online, server number [0-9a-f]{64}$' "^manager: connected [0-9]+ ($own):[0-9]+\$" \
    "^manager: listed $listed\$" "^manager: downloaded $downloaded [0-9]+\$" '^manager: uploaded [0-9]+ [0-9]+$' \
    '^manager: read back [0-9]+ [0-9a-f]{64} [0-9]+$' '^manager: closed$' '^service uninstalled$' '^ended$'; do
    grep -Eq "$want" "$out" || fail "no line matching $want"
  done

  check_all_ended
}

# Nothing of the run in $out is left: no run folder, none of the processes
# it started, nothing with the run folder in its command line or its
# environment (the service, a bus the windows autolaunched), no session bus
# file in our home.
check_all_ended() {
  local run
  run="$(sed -n 's/^run folder //p' "$out")"
  [ -n "$run" ] || fail "no run folder named"
  [ ! -e "$run" ] || fail "the run folder $run is still there"
  # Every process it started has ended (a reused id runs something else).
  while read -r _ what pid; do
    if [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' 2>/dev/null < "/proc/$pid/cmdline" | grep -Eq "$build|turnserver|dbus"; then
      fail "$what ($pid) still runs"
    fi
  done < <(grep '^started ' "$out")
  local p line
  for p in /proc/[0-9]*; do
    line="$(tr '\0' ' ' 2>/dev/null < "$p/cmdline")" || continue
    [[ "$line" != *"$run"* ]] || fail "still running: $line"
    ! grep -qaF -- "$run" "$p/environ" 2>/dev/null || fail "still running with the run folder in its environment: $line"
  done
  [ ! -e "$HOME/.dbus" ] || fail "a session bus file was left in $HOME/.dbus: $(find "$HOME/.dbus")"
}
fingerprint() { sed -n 's/^rendezvous server .* fingerprint //p' "$1"; }
snapshot() { (cd "$1" && find . -printf '%p %s %m\n' | sort && find . -type f -exec b3sum {} + | sort); }

# The demo share: hello.txt, notes, sample.bin (4 MiB).
run_once demo 3 4194304
first="$(fingerprint "$out")"

# A folder of ours: read, never written.
mine="$scratch/mine"
mkdir -p "$mine/sub"
echo "a file of ours" > "$mine/ours.txt"
before="$(snapshot "$mine")"
run_once mine 2 15 "$mine"
[ "$(snapshot "$mine")" = "$before" ] || fail "the shared folder changed"
grep -q '^manager: uploaded ' "$out" || fail "no upload"
[ "$(fingerprint "$out")" = "$first" ] || fail "the rendezvous server's fingerprint changed between runs"
echo "ok: headless runs"

# Its output closed once the service is online (scripts/run | sed .../q):
# every later write of the run, its clean-up's included, meets a closed
# pipe, with SIGPIPE as a terminal's shell would leave it, whatever ours does.
out="$scratch/closed.out"
{ env --default-signal=PIPE "$run_script" --headless --build-dir "$build" 2> "$out.err" || true; } |
  sed '/^online, server number/q' > "$out"
grep -q '^online, server number' "$out" || { cat "$out.err" >> "$out"; fail "the run never went online"; }
check_all_ended
echo "ok: a closed output ends the run and all it started"

# With a display, ended by Ctrl-C: the interrupt reaches the whole
# foreground group, tee included, so the clean-up writes to a closed pipe.
if ! command -v xvfb-run > /dev/null; then
  echo "ok (no xvfb-run: the run with windows is skipped)"
  exit 0
fi
out="$scratch/windows.out"
xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
  run_script=$1 build=$2 out=$3
  # A group of its own, as a terminal gives a pipeline, and SIGINT not
  # ignored, as it is for a command started in the background.
  setsid env --default-signal=INT,PIPE bash -c "\"\$1\" --build-dir \"\$2\" 2>&1 | tee \"\$3\" > /dev/null" bash "$run_script" "$build" "$out" &
  group=$!
  for _ in $(seq 900); do grep -q "^both windows open" "$out" 2>/dev/null && break; sleep 0.2; done
  grep -q "^both windows open" "$out" || { kill -TERM -- "-$group"; wait "$group"; exit 3; }
  kill -INT -- "-$group"
  wait "$group"
  exit 0' bash "$run_script" "$build" "$out" || fail "the windows did not open (status $?)"
check_all_ended
echo "ok: Ctrl-C with the windows open ends the run and all it started"
