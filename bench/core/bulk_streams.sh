#!/usr/bin/env bash
# Bulk downloads from nginx with curl, several streams at once: made directly, through the
# core's local inbound (the kernel-copy path), and through microsocks, in turn within every
# round. Prints each round's rates, then each path's rate against direct as min/median/max
# over the rounds.
#
#   bench/core/bulk_streams.sh BUILD_DIR [ROUNDS] [STREAMS] [MEGABYTES_PER_STREAM] [OTHER_OMBRIXD]
#
# BUILD_DIR holds a build of ombrixd (a release build: RelWithDebInfo without sanitizers).
# OTHER_OMBRIXD, another build's ombrixd, adds its core as one more path ("other"), so two
# builds are compared side by side.
# Installs nginx, curl and microsocks when they are missing.
set -euo pipefail

build="${1:?usage: $0 BUILD_DIR [ROUNDS] [STREAMS] [MEGABYTES_PER_STREAM] [OTHER_OMBRIXD]}"
rounds="${2:-5}"
streams="${3:-8}"
megabytes="${4:-256}"
other="${5:-}"
core="$build/cmd/ombrixd/ombrixd"
[ -x "$core" ] || { echo "no $core: build ombrixd first" >&2; exit 2; }
[ -z "$other" ] || [ -x "$other" ] || { echo "no $other" >&2; exit 2; }

source "$(cd "$(dirname "$0")" && pwd)/common.sh"

install_missing() {
  local missing=()
  command -v curl >/dev/null || missing+=(curl)
  command -v microsocks >/dev/null || missing+=(microsocks)
  [ -x /usr/sbin/nginx ] || missing+=(nginx)
  install_packages "${missing[@]}"
}
install_missing

work="$(mktemp -d /tmp/bulk-streams.XXXXXX)"
chmod 755 "$work"
pids=()
core_in=""
cleanup() {
  [ -n "$core_in" ] && exec 3>&- 4>&-
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT


# The file every stream downloads, and nginx serving it with sendfile.
web_port="$(free_port)"
start_download_server "$work" "$megabytes" 4 "$web_port"

# A core as the service runs it: the configuration on its input, kept open while it runs
# (descriptor 3 for this build's, 4 for the other).
start_core() {
  local program="$1" port="$2" name="$3"
  mkfifo "$work/$name.in"
  "$program" core <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  printf '%s\n' '{"log":{"loglevel":"error"},"inbounds":[{"tag":"in","protocol":"socks","listen":"127.0.0.1","port":'"$port"'}],"outbounds":[{"tag":"direct","protocol":"freedom"}]}' \
    >"$work/$name.config"
}
core_port="$(free_port)"
start_core "$core" "$core_port" core
exec 3>"$work/core.in"
core_in=1
cat "$work/core.config" >&3
wait_listening "$core_port"
if [ -n "$other" ]; then
  other_port="$(free_port)"
  start_core "$other" "$other_port" other
  exec 4>"$work/other.in"
  cat "$work/other.config" >&4
  wait_listening "$other_port"
fi

socks_port="$(free_port)"
microsocks -i 127.0.0.1 -p "$socks_port" >/dev/null 2>&1 &
pids+=($!)
wait_listening "$socks_port"

calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }

# Seconds for every stream of one path to finish; fails when a download came up short.
download() {
  local start end curls=() i
  start="$(date +%s.%N)"
  for i in $(seq "$streams"); do
    curl -s -o /dev/null -w '%{size_download}\n' "$@" "http://127.0.0.1:$web_port/big" \
      >"$work/size.$i" &
    curls+=($!)
  done
  wait "${curls[@]}"
  end="$(date +%s.%N)"
  for i in $(seq "$streams"); do
    if [ "$(cat "$work/size.$i")" != "$((megabytes << 20))" ]; then
      echo "a download came up short: $* ($(cat "$work/size.$i") bytes)" >&2
      exit 1
    fi
  done
  calc "$end - $start"
}

total_mb=$((streams * megabytes))
echo "rounds=$rounds streams=$streams MiB_per_stream=$megabytes"
header="$(printf '%-6s %12s %12s %12s' round direct_MiBps ours_MiBps microsocks)"
[ -n "$other" ] && header+="$(printf ' %12s' other_MiBps)"
header+="$(printf ' %10s %10s' ours/dir micro/dir)"
[ -n "$other" ] && header+="$(printf ' %10s' other/dir)"
echo "$header"
: >"$work/ours"
: >"$work/micro"
: >"$work/other"
for round in $(seq "$rounds"); do
  direct="$(download)"
  ours="$(download --socks5 "127.0.0.1:$core_port")"
  micro="$(download --socks5 "127.0.0.1:$socks_port")"
  ours_ratio="$(calc "$direct / $ours")"
  micro_ratio="$(calc "$direct / $micro")"
  echo "$ours_ratio" >>"$work/ours"
  echo "$micro_ratio" >>"$work/micro"
  line="$(printf '%-6s %12.0f %12.0f %12.0f' "$round" "$(calc "$total_mb / $direct")" \
    "$(calc "$total_mb / $ours")" "$(calc "$total_mb / $micro")")"
  if [ -n "$other" ]; then
    theirs="$(download --socks5 "127.0.0.1:$other_port")"
    other_ratio="$(calc "$direct / $theirs")"
    echo "$other_ratio" >>"$work/other"
    line+="$(printf ' %12.0f' "$(calc "$total_mb / $theirs")")"
  fi
  line+="$(printf ' %10.2f %10.2f' "$ours_ratio" "$micro_ratio")"
  [ -n "$other" ] && line+="$(printf ' %10.2f' "$other_ratio")"
  echo "$line"
done

summary() {
  sort -g "$2" | awk -v name="$1" '{ v[NR] = $1 }
    END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "%s rate against direct: min %.2f median %.2f max %.2f\n", name, v[1], m, v[NR] }'
}
summary ours "$work/ours"
summary microsocks "$work/micro"
if [ -n "$other" ]; then summary other "$work/other"; fi
