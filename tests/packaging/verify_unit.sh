#!/usr/bin/env bash
# systemd's own check of the service's unit, with ExecStart pointing at the built program.
#   verify_unit.sh OMBRIXD UNIT
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s|^ExecStart=.*|ExecStart=$1|" "$2" > "$work/ombrix-connect.service"
out=$(systemd-analyze verify "$work/ombrix-connect.service" 2>&1) || { echo "$out"; exit 1; }
if [ -n "$out" ]; then
  echo "$out"
  exit 1
fi
echo "1 passed, 0 failed"
