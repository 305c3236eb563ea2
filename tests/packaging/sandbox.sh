#!/usr/bin/env bash
# Runs a command under the service unit's sandbox as far as it can be had without systemd: the
# unit's capability bounding set and no new privileges (setpriv), /usr, /boot, /etc read-only
# (ProtectSystem=full), /home and /root read-only (ProtectHome=read-only), a private /tmp
# (PrivateTmp), in a mount namespace and a network namespace of its own.
#   sandbox.sh UNIT COMMAND...
set -euo pipefail
unit=$1
shift
if [ -z "${OMBRIX_IN_SANDBOX_NS:-}" ]; then
  export OMBRIX_IN_SANDBOX_NS=1
  exec unshare --mount --net --propagation private "$0" "$unit" "$@"
fi
grep -qx 'ProtectSystem=full' "$unit"
grep -qx 'ProtectHome=read-only' "$unit"
grep -qx 'PrivateTmp=yes' "$unit"
grep -qx 'NoNewPrivileges=yes' "$unit"
caps=$(sed -n 's/^CapabilityBoundingSet=//p' "$unit" | tr '[:upper:]' '[:lower:]' | sed 's/cap_/+/g; s/ /,/g')
for dir in /usr /boot /etc /home /root; do
  [ -d "$dir" ] && mount --bind -o ro "$dir" "$dir" && mount -o remount,bind,ro "$dir"
done
mount -t tmpfs tmpfs /tmp
ip link set lo up
# A connection from another user's program for the probe to look up (the port is free: the
# network namespace is this script's own).
export OMBRIX_PROBE_PORT=8765
setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/curl -s -m 30 --retry 30 \
  --retry-connrefused --retry-delay 1 -o /dev/null "http://127.0.0.1:$OMBRIX_PROBE_PORT/" &
exec setpriv --bounding-set=-all,"$caps" --inh-caps=-all --no-new-privs "$@"
