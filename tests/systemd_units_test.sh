#!/usr/bin/env bash
# The shipped systemd units: systemd-analyze verify says nothing about them,
# systemd-analyze security rates the service manager's unit no worse than
# kMaxExposure, and, with a build and as root, the file server installed,
# updated and removed while the service manager runs under its unit's
# NoNewPrivileges and CapabilityBoundingSet (setpriv does to the process what
# those settings do; there is no running systemd here) still works and still
# reaches a share in a folder only its owner may enter. The programs the
# units start under /opt/vantrel are replaced by stand-ins in a scratch
# folder, so the check needs no installation. Exit 77: skipped.
#   tests/systemd_units_test.sh UNITS_DIR [BUILD_DIR]
set -euo pipefail
units=$1 build=${2:-}
# 9.6 ("UNSAFE") without any hardening; what the unit reaches now, with a
# little room for systemd's scoring to move between versions.
max_exposure=5.5
command -v systemd-analyze > /dev/null || { echo "skipped: systemd-analyze is not installed (package systemd)"; exit 77; }
scratch="$(mktemp -d)"
daemon_pid=""
cleanup() {
  [ -z "$daemon_pid" ] || { kill "$daemon_pid" 2>/dev/null; wait "$daemon_pid" 2>/dev/null; } || true
  rm -rf "$scratch"
}
trap cleanup EXIT
mkdir "$scratch/bin"
n=0
for f in "$units"/*.service; do
  sed "s#/opt/vantrel/#$scratch/bin/#g" "$f" > "$scratch/$(basename "$f")"
  for p in $(grep -o "$scratch/bin/[A-Za-z0-9_.-]*" "$scratch/$(basename "$f")"); do
    printf '#!/bin/sh\n' > "$p"
    chmod 755 "$p"
  done
  n=$((n + 1))
done
[ "$n" -ge 3 ] || { echo "FAIL: $n units in $units"; exit 1; }
if ! out=$(systemd-analyze verify "$scratch"/*.service 2>&1) || [ -n "$out" ]; then
  echo "FAIL: systemd-analyze verify said:"
  echo "$out"
  exit 1
fi
echo "ok: $n units verified"

unit="$units/linkrill-service-manager.service"
out=$(cd "$scratch" && systemd-analyze security --offline=true "$scratch/$(basename "$unit")" 2>&1) || true
score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<< "$out")
[ -n "$score" ] || { echo "FAIL: no exposure level from systemd-analyze security:"; echo "$out"; exit 1; }
if ! awk -v s="$score" -v m="$max_exposure" 'BEGIN { exit !(s <= m) }'; then
  echo "FAIL: the service manager's unit is rated $score, above $max_exposure:"
  grep '✗' <<< "$out"
  exit 1
fi
echo "ok: the service manager's unit is rated $score"

# What the unit takes from the process, as setpriv takes it.
[ -n "$build" ] || { echo "ok (no build given: the sandboxed run is skipped)"; exit 0; }
[ "$(id -u)" -eq 0 ] || { echo "ok (not root: the sandboxed run is skipped)"; exit 0; }
corbel="$build/server/corbel_gui" sm="$build/platform/service_manager/linkrill-service-manager"
[ -x "$corbel" ] && [ -x "$sm" ] || { echo "FAIL: $corbel or $sm is not built"; exit 1; }
setting() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
sandbox=(setpriv)
[ "$(setting NoNewPrivileges)" = yes ] && sandbox+=(--no-new-privs)
caps="$(setting CapabilityBoundingSet)"
if [ -n "$caps" ]; then
  bounding=-all
  for c in $caps; do c=${c#CAP_}; bounding+=",+${c,,}"; done
  sandbox+=(--bounding-set "$bounding")
fi
echo "the service manager runs under: ${sandbox[*]}"

chmod 755 "$scratch"
data="$scratch/VANTREL"
mkdir -p -m 755 "$data" "$scratch/programs"
# A share that only its owner, not root without its powers, can enter.
owner_home="$scratch/home"
mkdir -p "$owner_home/share"
chown -R nobody:nogroup "$owner_home"
chmod 700 "$owner_home"
echo "{\"shared_dirs\": [{\"path\": \"$owner_home/share\", \"readonly\": false}]}" > "$data/server-config.json"
export ProgramData="$scratch" ProgramFiles="$scratch/programs" LINKRILL_SERVICE_MANAGER_SOCKET="$scratch/sm.sock"
unset VANTREL_ELEVATOR
sm_args=(--socket "$scratch/sm.sock" --state "$scratch/sm/services.json" --env "ProgramData=$scratch")
[ -z "${ASAN_OPTIONS:-}" ] || sm_args+=(--env "ASAN_OPTIONS=$ASAN_OPTIONS")
"${sandbox[@]}" "$sm" "${sm_args[@]}" > "$scratch/sm.log" 2>&1 &
daemon_pid=$!
for _ in $(seq 300); do [ -S "$scratch/sm.sock" ] && break; sleep 0.1; done
[ -S "$scratch/sm.sock" ] || { echo "FAIL: the service manager did not come up:"; cat "$scratch/sm.log"; exit 1; }
grep -q '^NoNewPrivs:[[:space:]]*1' "/proc/$daemon_pid/status" || [ "$(setting NoNewPrivileges)" != yes ] ||
  { echo "FAIL: the service manager runs without no_new_privs"; exit 1; }

fail() { echo "FAIL: $*"; echo "--- service manager:"; cat "$scratch/sm.log"; cat "$data/service.log" 2>/dev/null; exit 1; }
# The share was reached: the service goes on to the deployment
# configuration, which has no rendezvous server here, and ends on that
# (unreached, it would end on "共享目录全部无效").
wait_for_error() {
  for _ in $(seq 600); do
    grep -q "\"error\":\"[^\"]*$1" "$data/service-status.json" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "the status file does not say \"$1\": $(cat "$data/service-status.json" 2>/dev/null)"
}
"$corbel" --install-service > "$scratch/install.log" 2>&1 || fail "install: $(cat "$scratch/install.log")"
wait_for_error "信令地址未配置"
echo "ok: installed; the service reached the share"
rm "$data/service-status.json"
"$corbel" --sync-service-binary > "$scratch/sync.log" 2>&1 || fail "update: $(cat "$scratch/sync.log")"
"$corbel" --install-service > "$scratch/install.log" 2>&1 || fail "install again: $(cat "$scratch/install.log")"
wait_for_error "信令地址未配置"
echo "ok: updated and started again"
"$corbel" --uninstall-service > "$scratch/uninstall.log" 2>&1 || fail "uninstall: $(cat "$scratch/uninstall.log")"
! grep -q VANTRELFileServer "$scratch/sm/services.json" || fail "the service is still registered"
[ ! -e "$scratch/programs/VANTREL Server" ] || fail "the program folder is still there"
echo "ok: uninstalled"
