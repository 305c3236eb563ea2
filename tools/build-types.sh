#!/usr/bin/env bash
# Compiles the programs and their libraries (no tests, no benchmarks) in the named build types,
# Debug and Release when none are named, each in a folder of its own; the test command covers
# RelWithDebInfo. JOBS limits the parallel jobs; OMBRIX_WERROR=ON makes warnings errors (CI).
# Compiles through ccache when it is installed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/tools/install-deps.sh"
source "$root/tools/launcher.sh"
types=("$@")
[ ${#types[@]} -gt 0 ] || types=(Debug Release)
for type in "${types[@]}"; do
  build="$root/build-$(echo "$type" | tr '[:upper:]' '[:lower:]')"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DOMBRIX_TESTS=OFF \
    -DOMBRIX_BENCH=OFF -DOMBRIX_WERROR="${OMBRIX_WERROR:-OFF}" "${launcher_args[@]}"
  cmake --build "$build" ${JOBS:+-j "$JOBS"}
done
