#!/usr/bin/env bash
# scripts/run --headless from end to end in a scratch home, with its demo
# share and then with a folder of ours: its success lines, and afterwards
# none of its processes, no service registered, no run folder and no
# network namespace left, our folder unchanged, and the rendezvous server's
# fingerprint the same in both runs. Needs root (exit 77: skipped).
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
    '^manager: read back [0-9]+ [0-9a-f]{64}$' '^manager: closed$' '^service uninstalled$' '^ended$'; do
    grep -Eq "$want" "$out" || fail "no line matching $want"
  done

  local run
  run="$(sed -n 's/^run folder //p' "$out")"
  [ -n "$run" ] || fail "no run folder named"
  [ ! -e "$run" ] || fail "the run folder $run is still there"
  # Every process it started has ended (a reused id runs something else).
  while read -r _ what pid; do
    if [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' 2>/dev/null < "/proc/$pid/cmdline" | grep -Eq "$build|turnserver"; then
      fail "$what ($pid) still runs"
    fi
  done < <(grep '^started ' "$out")
  # Nor does anything else of the run, the service included.
  local c line
  for c in /proc/[0-9]*/cmdline; do
    line="$(tr '\0' ' ' 2>/dev/null < "$c")" || continue
    [[ "$line" != *"$run"* ]] || fail "still running: $line"
  done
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
echo "ok"
