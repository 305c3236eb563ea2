#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time (FUZZ_SECONDS,
# 10 by default). A crash fails the script and leaves the input that caused it in the build
# folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
seconds="${FUZZ_SECONDS:-10}"
cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build"
for target in packet dns sniff trojan replies ws h2 ss2022 chunked tls13 vision reality gun; do
  corpus="$build/corpus-$target"
  mkdir -p "$corpus"
  (cd "$build" && "./fuzz_$target" -max_total_time="$seconds" -print_final_stats=0 "$corpus" 2>&1 |
    tail -n 1)
done
