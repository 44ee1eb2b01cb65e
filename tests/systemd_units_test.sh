#!/usr/bin/env bash
# systemd-analyze verify on the shipped units: no error and no warning.
# The programs they start under /opt/vantrel are replaced by stand-ins in a
# scratch folder, so the check needs no installation. Exit 77: skipped.
#   tests/systemd_units_test.sh UNITS_DIR
set -euo pipefail
units=$1
command -v systemd-analyze > /dev/null || { echo "skipped: systemd-analyze is not installed (package systemd)"; exit 77; }
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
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
