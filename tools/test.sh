#!/usr/bin/env bash
# Installs what the build needs, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer (warnings are errors; through ccache when it is installed), and runs
# every test. The category list's source and the connectivity check point at a closed loopback
# port, so nothing a test starts reaches outside the machine.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/tools/install-deps.sh"
source "$root/tools/launcher.sh"
build="$root/build-test"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRIX_SANITIZE=ON \
  -DOMBRIX_WERROR=ON "${launcher_args[@]}" \
  -DOMBRIX_GEOSITE_HOST=127.0.0.1:9 -DOMBRIX_CHECK_URL=https://127.0.0.1:9/generate_204 \
  -DOMBRIX_ISSUER=https://127.0.0.1:9 -DOMBRIX_API_BASE=https://127.0.0.1:9/api \
  -DOMBRIX_FEED_BASE=https://127.0.0.1:9/api -DOMBRIX_RELEASE_KEY=AQSgiWcuUsIIhOGWOdQg10LylEc4UYzThJ9DQFn37yM=
cmake --build "$build"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300
"$root/tools/fuzz.sh"
