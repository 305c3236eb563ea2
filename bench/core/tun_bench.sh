#!/usr/bin/env bash
# The tunnel inbound side by side with the same veth path without it, inside namespaces the
# script makes: iperf3 TCP throughput (1 and 8 streams) direct, through the tunnel with
# offloads and without, in turn within every round; the round trip of a small TCP exchange;
# the core's memory holding 1,000 TCP and 1,000 UDP flows; and the core's CPU time per GiB.
# Prints every round, then ratios against direct as min/median/max.
#
#   bench/core/tun_bench.sh BUILD_DIR [ROUNDS] [SECONDS]
#
# BUILD_DIR holds a build of ombrixd (a release build gives the real figures; a sanitizer
# build runs, several times slower). Needs root, iperf3 and python3.
set -euo pipefail

build="${1:?usage: $0 BUILD_DIR [ROUNDS] [SECONDS]}"
rounds="${2:-3}"
seconds="${3:-3}"
core="$(realpath "$build/cmd/ombrixd/ombrixd")"
[ -x "$core" ] || { echo "no $core: build ombrixd first" >&2; exit 2; }
command -v iperf3 >/dev/null || { echo "needs iperf3" >&2; exit 2; }

c="ombrix-bench-c-$$"
s="ombrix-bench-s-$$"
work="$(mktemp -d /tmp/tun-bench.XXXXXX)"
cleanup() {
  exec 3>&- 4>&- 2>/dev/null || true
  ip netns pids "$c" 2>/dev/null | xargs -r kill 2>/dev/null || true
  ip netns pids "$s" 2>/dev/null | xargs -r kill 2>/dev/null || true
  sleep 0.3
  ip netns del "$c" 2>/dev/null || true
  ip netns del "$s" 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$c"
ip netns add "$s"
ip -n "$c" link add veth-c type veth peer name veth-s netns "$s"
ip -n "$c" link set lo up
ip -n "$s" link set lo up
ip -n "$c" addr add 192.0.2.1/24 dev veth-c
ip -n "$s" addr add 192.0.2.2/24 dev veth-s
ip -n "$c" link set veth-c up
ip -n "$s" link set veth-s up
ip netns exec "$s" iperf3 -s -D -p 5201 --logfile "$work/iperf.log"

# A TCP and UDP echo server on port 7000 of the server namespace.
cat >"$work/echo.py" <<'EOF'
import asyncio
class Udp(asyncio.DatagramProtocol):
    def connection_made(self, t): self.t = t
    def datagram_received(self, d, a): self.t.sendto(d, a)
async def tcp(r, w):
    try:
        while (d := await r.read(65536)):
            w.write(d); await w.drain()
    except Exception: pass
    w.close()
async def main():
    loop = asyncio.get_running_loop()
    await loop.create_datagram_endpoint(Udp, local_addr=("0.0.0.0", 7000))
    srv = await asyncio.start_server(tcp, "0.0.0.0", 7000, backlog=2048)
    await srv.serve_forever()
asyncio.run(main())
EOF
ip netns exec "$s" python3 "$work/echo.py" &
sleep 0.5

doc='{"log":{"loglevel":"error"},"inbounds":[{"tag":"tun","protocol":"tun","port":0,"settings":{"name":"ombrix-bench","mtu":1500},"sniffing":{"enabled":true,"destOverride":["http","tls","quic"],"routeOnly":true}}],"outbounds":[{"tag":"direct","protocol":"freedom","streamSettings":{"sockopt":{"interface":"veth-c"}}}]}'

core_pid=""
# Starts the core with offloads on (1) or off (0) and routes the server through its tunnel.
start_core() {
  mkfifo "$work/core.in.$1"
  if [ "$1" = 1 ]; then
    ip netns exec "$c" "$core" core <"$work/core.in.$1" >"$work/core.out" 2>"$work/core.err" &
  else
    OMBRIX_TUN_NO_OFFLOAD=1 ip netns exec "$c" "$core" core <"$work/core.in.$1" \
      >"$work/core.out" 2>"$work/core.err" &
  fi
  core_pid=$!
  exec 3>"$work/core.in.$1"
  printf '%s\n' "$doc" >&3
  for _ in $(seq 100); do ip -n "$c" link show ombrix-bench >/dev/null 2>&1 && break; sleep 0.05; done
  ip -n "$c" addr add 172.19.0.1/30 dev ombrix-bench
  ip -n "$c" link set ombrix-bench up
  ip -n "$c" route add 192.0.2.2/32 dev ombrix-bench
}
# The end of its input stops the core. Flows still open keep it waiting for them, so a core that
# has not gone after 5 s is killed; either way the script waits until it has gone and its
# interface with it, so the next round starts clean.
stop_core() {
  exec 3>&-
  for _ in $(seq 50); do kill -0 "$core_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$core_pid" 2>/dev/null || true
  wait "$core_pid" 2>/dev/null || true
  for _ in $(seq 100); do ip -n "$c" link show ombrix-bench >/dev/null 2>&1 || break; sleep 0.05; done
  rm -f "$work"/core.in.*
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$core_pid/stat"; }

# Gbit/s received by iperf3 with $1 streams and the bytes, or "failed" and iperf3's reason: a
# path that stalls is given up after the run's length and ten seconds more, never waited for.
iperf() {
  if ! timeout $((seconds + 10)) ip netns exec "$c" iperf3 -c 192.0.2.2 -p 5201 -t "$seconds" \
    -P "$1" -J --connect-timeout 3000 >"$work/iperf.json" 2>&1; then
    echo "failed $(python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("error", "no answer"))' "$work/iperf.json" 2>/dev/null || echo stalled)"
    return 0
  fi
  python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print("%.3f %d" % (d["end"]["sum_received"]["bits_per_second"]/1e9, d["end"]["sum_received"]["bytes"]))' "$work/iperf.json"
}

# Median microseconds of a 64-byte TCP request and its echo, over 2,000 exchanges.
cat >"$work/rtt.py" <<'EOF'
import socket, time, statistics
s = socket.create_connection(("192.0.2.2", 7000)); s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
m = b"x" * 64; t = []
for _ in range(2000):
    a = time.perf_counter(); s.sendall(m); got = 0
    while got < 64: got += len(s.recv(64 - got))
    t.append(time.perf_counter() - a)
print("%.1f" % (statistics.median(t) * 1e6))
EOF

# Holds 1,000 TCP connections and 1,000 UDP flows open through the tunnel; prints when ready.
cat >"$work/flows.py" <<'EOF'
import socket, sys, time, resource
resource.setrlimit(resource.RLIMIT_NOFILE, (8192, 8192))
keep = []
for i in range(1000):
    t = socket.create_connection(("192.0.2.2", 7000)); t.sendall(b"hi"); t.recv(2); keep.append(t)
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.connect(("192.0.2.2", 7000))
    u.send(b"hi"); u.settimeout(5); u.recv(2); keep.append(u)
print("ready", flush=True); sys.stdin.read()
EOF

rss_kib() { awk '/VmRSS/ { print $2 }' "/proc/$core_pid/status"; }

for r in $(seq "$rounds"); do
  for streams in 1 8; do
    direct=$(iperf "$streams" | cut -d' ' -f1)
    echo "round $r streams $streams direct $direct Gbit/s"
    echo "$direct" >>"$work/direct.$streams"
    for offload in ${OFFLOADS:-1 0}; do
      start_core "$offload"
      before=$(cpu_ticks)
      read -r rate bytes < <(iperf "$streams")
      after=$(cpu_ticks)
      stop_core
      if [ "$rate" = failed ]; then
        echo "round $r streams $streams tunnel offload=$offload failed: $bytes"
        continue
      fi
      cpu=$(awk -v t=$((after - before)) -v b="$bytes" -v hz="$(getconf CLK_TCK)" \
        'BEGIN { printf "%.2f", (t / hz) / (b / 1073741824) }')
      echo "round $r streams $streams tunnel offload=$offload $rate Gbit/s, core CPU $cpu s/GiB"
      awk -v a="$rate" -v d="$direct" 'BEGIN { printf "%.3f\n", a / d }' >>"$work/ratio.$streams.$offload"
      echo "$cpu" >>"$work/cpu.$streams.$offload"
    done
  done
  rtt_direct=$(timeout 60 ip netns exec "$c" python3 "$work/rtt.py" || echo failed)
  start_core 1
  rtt_tun=$(timeout 60 ip netns exec "$c" python3 "$work/rtt.py" || echo failed)
  stop_core
  echo "round $r round trip direct $rtt_direct us, tunnel $rtt_tun us"
  if [ "$rtt_direct" != failed ] && [ "$rtt_tun" != failed ]; then
    awk -v a="$rtt_tun" -v d="$rtt_direct" 'BEGIN { printf "%.1f\n", a - d }' >>"$work/rtt.added"
  fi
done

start_core 1
idle=$(rss_kib)
# The flow holder is the background job itself (`ip netns exec` becomes python), so ending it
# closes every flow before the core is stopped.
mkfifo "$work/flows.in"
ip netns exec "$c" python3 "$work/flows.py" <"$work/flows.in" >"$work/flows.out" &
flows_pid=$!
exec 4>"$work/flows.in"
for _ in $(seq 600); do grep -q ready "$work/flows.out" 2>/dev/null && break; sleep 0.1; done
held=$(rss_kib)
echo "core memory: idle $((idle / 1024)) MiB, holding 1000 TCP + 1000 UDP flows $((held / 1024)) MiB"
exec 4>&-
kill "$flows_pid" 2>/dev/null || true
wait "$flows_pid" 2>/dev/null || true
stop_core

summary() {  # name file
  [ -s "$2" ] || { echo "$1: no figures (every run failed)"; return; }
  sort -g "$2" | awk -v name="$1" '{ v[NR] = $1 }
    END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
          printf "%s: min %s median %s max %s\n", name, v[1], m, v[NR] }'
}
for streams in 1 8; do
  for offload in ${OFFLOADS:-1 0}; do
    summary "throughput against direct, $streams stream(s), offload=$offload" "$work/ratio.$streams.$offload"
    summary "core CPU s/GiB, $streams stream(s), offload=$offload" "$work/cpu.$streams.$offload"
  done
done
summary "added round trip (us)" "$work/rtt.added"
