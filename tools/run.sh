#!/usr/bin/env bash
# Installs what the build needs, builds (through ccache when it is installed), and starts
# ombrixd in console mode with its state folder and socket under .run/ in the checkout, so
# nothing on the machine is touched. The category list's source, the connectivity check, the
# identity provider, the account API and the release feed stay on loopback unless
# OMBRIX_GEOSITE_HOST, OMBRIX_CHECK_URL, OMBRIX_ISSUER, OMBRIX_API_BASE and OMBRIX_FEED_BASE
# name real ones.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/tools/install-deps.sh"
source "$root/tools/launcher.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher_args[@]}" \
  -DOMBRIX_GEOSITE_HOST="${OMBRIX_GEOSITE_HOST:-127.0.0.1:9}" \
  -DOMBRIX_CHECK_URL="${OMBRIX_CHECK_URL:-https://127.0.0.1:9/generate_204}" \
  -DOMBRIX_ISSUER="${OMBRIX_ISSUER:-https://127.0.0.1:9}" \
  -DOMBRIX_API_BASE="${OMBRIX_API_BASE:-https://127.0.0.1:9/api}" \
  -DOMBRIX_FEED_BASE="${OMBRIX_FEED_BASE:-https://127.0.0.1:9/api}"
cmake --build "$root/build" --target ombrixd connect ombrix-connect
mkdir -p "$root/.run"
export OMBRIX_CONNECT_STATE="$root/.run/state"
export OMBRIX_CONNECT_PIPE="$root/.run/ombrixd.sock"
echo "socket: $OMBRIX_CONNECT_PIPE" >&2
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$root/build/cmd/ombrixd/ombrixd" "$@"
fi
# With a display: the service in the background, the window in front; the service stops when
# the window program ends.
"$root/build/cmd/ombrixd/ombrixd" "$@" &
service=$!
trap 'kill "$service" 2>/dev/null; wait "$service" 2>/dev/null || true' EXIT
"$root/build/cmd/ombrix-connect/ombrix-connect"
