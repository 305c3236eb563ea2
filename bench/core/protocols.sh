#!/usr/bin/env bash
# The encrypted proxy protocols side by side with what they are held against, all on loopback:
# one download at a time from nginx through the core's local inbound and an independent server
# of each protocol, with the core's CPU time per GiB; then small exchanges (a new connection's
# first byte, one byte's round trip) over each path.
#
#   bench/core/protocols.sh BUILD_DIR [ROUNDS] [MEGABYTES] [OTHER_OMBRIXD]
#
# Shadowsocks (aes-256-gcm, chacha20-ietf-poly1305) goes through ss-server, with ss-local
# through the same ss-server as its reference; trojan (trojan-gfw), VLESS over TLS and VMess
# over TCP (aes-128-gcm, chacha20-poly1305) through their servers (v2ray as the VLESS/VMess
# server), held against a TLS connection straight to the same nginx; so are VMess (aes-128-gcm)
# and VLESS over WebSocket (v2ray's own WebSocket inbound). VLESS with the Vision flow over
# REALITY (fingerprint chrome) goes through the REALITY test server of this build
# (reality-test-server, whose target is the same nginx's TLS port) and downloads over TLS from
# nginx inside the tunnel, so Vision goes direct; it too is held against the straight TLS
# download. Every path runs once in every round, in turn; the ratios are per round, printed as
# min/median/max.
#
# BUILD_DIR holds a release build of ombrixd (-DCMAKE_BUILD_TYPE=Release, no sanitizers), and
# of reality-test-server for the REALITY path (left out when it is missing).
# OTHER_OMBRIXD, another build's ombrixd, runs every protocol through its core as well (the
# paths named NAME-other), so two builds are compared side by side.
# PATHS="tls vless-tls ..." runs only the paths named (a path's reference is run with it).
# Installs the servers, nginx, curl and python3 when they are missing.
set -euo pipefail

build="${1:?usage: $0 BUILD_DIR [ROUNDS] [MEGABYTES] [OTHER_OMBRIXD]}"
rounds="${2:-5}"
megabytes="${3:-512}"
other="${4:-}"
core="$build/cmd/ombrixd/ombrixd"
[ -x "$core" ] || { echo "no $core: build ombrixd first" >&2; exit 2; }
core="$(realpath "$core")"
[ -z "$other" ] || [ -x "$other" ] || { echo "no $other" >&2; exit 2; }
here="$(cd "$(dirname "$0")" && pwd)"

source "$(cd "$(dirname "$0")" && pwd)/common.sh"

install_missing() {
  local missing=()
  command -v curl >/dev/null || missing+=(curl)
  command -v ss-server >/dev/null || missing+=(shadowsocks-libev)
  command -v trojan >/dev/null || missing+=(trojan)
  command -v v2ray >/dev/null || missing+=(v2ray)
  command -v openssl >/dev/null || missing+=(openssl)
  [ -x /usr/bin/python3 ] || missing+=(python3)
  [ -x /usr/sbin/nginx ] || missing+=(nginx)
  install_packages "${missing[@]}"
}
install_missing

work="$(mktemp -d /tmp/protocols-bench.XXXXXX)"
chmod 755 "$work"
pids=()
core_fds=()
cleanup() {
  for fd in "${core_fds[@]}"; do eval "exec $fd>&-"; done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT


# A test authority and a certificate for localhost that it signed. The cores find the
# authority through SSL_CERT_FILE, as OpenSSL's default paths allow.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=Benchmark CA" -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
  >"$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -set_serial 2 -days 2 -extfile "$work/server.ext" -out "$work/server.pem" 2>/dev/null
chmod 644 "$work"/*.key
export SSL_CERT_FILE="$work/ca.pem"

# The file every path downloads, served plain and over TLS.
web_port="$(free_port)"
tls_port="$(free_port)"
start_download_server "$work" "$megabytes" 2 "$web_port" "$tls_port" "$work/server.pem" \
  "$work/server.key"

password="bench-secret"
uuid="$(cat /proc/sys/kernel/random/uuid)"

declare -A ss_port ss_pid
for method in aes-256-gcm chacha20-ietf-poly1305; do
  ss_port[$method]="$(free_port)"
  ss-server -s 127.0.0.1 -p "${ss_port[$method]}" -k "$password" -m "$method" \
    >"$work/ss-server-$method.log" 2>&1 &
  pids+=($!)
  ss_pid[$method]=$!
  wait_listening "${ss_port[$method]}" "ss-server $method"
done

trojan_port="$(free_port)"
cat >"$work/trojan.json" <<EOF
{"run_type":"server","local_addr":"127.0.0.1","local_port":$trojan_port,
 "remote_addr":"127.0.0.1","remote_port":$web_port,"password":["$password"],"log_level":3,
 "ssl":{"cert":"$work/server.pem","key":"$work/server.key","alpn":["http/1.1"]}}
EOF
trojan -c "$work/trojan.json" >"$work/trojan.log" 2>&1 &
pids+=($!)
trojan_pid=$!
wait_listening "$trojan_port" trojan

vless_port="$(free_port)"
vmess_port="$(free_port)"
vless_ws_port="$(free_port)"
vmess_ws_port="$(free_port)"
cat >"$work/v2ray.json" <<EOF
{"log":{"loglevel":"none"},
 "inbounds":[
  {"listen":"127.0.0.1","port":$vless_port,"protocol":"vless",
   "settings":{"clients":[{"id":"$uuid"}],"decryption":"none"},
   "streamSettings":{"network":"tcp","security":"tls","tlsSettings":{
     "certificates":[{"certificateFile":"$work/server.pem","keyFile":"$work/server.key"}]}}},
  {"listen":"127.0.0.1","port":$vmess_port,"protocol":"vmess",
   "settings":{"clients":[{"id":"$uuid","alterId":0}]}},
  {"listen":"127.0.0.1","port":$vless_ws_port,"protocol":"vless",
   "settings":{"clients":[{"id":"$uuid"}],"decryption":"none"},
   "streamSettings":{"network":"ws","wsSettings":{"path":"/vless"}}},
  {"listen":"127.0.0.1","port":$vmess_ws_port,"protocol":"vmess",
   "settings":{"clients":[{"id":"$uuid","alterId":0}]},
   "streamSettings":{"network":"ws","wsSettings":{"path":"/vmess"}}}],
 "outbounds":[{"protocol":"freedom"}]}
EOF
v2ray -config "$work/v2ray.json" >"$work/v2ray.log" 2>&1 &
pids+=($!)
v2ray_pid=$!
wait_listening "$vless_port" "v2ray vless"
wait_listening "$vmess_port" "v2ray vmess"
wait_listening "$vless_ws_port" "v2ray vless+ws"
wait_listening "$vmess_ws_port" "v2ray vmess+ws"

# Every path: its name, the SOCKS5 port in front of it ("tls" for the straight TLS download),
# the client process whose CPU time is counted, the path it is held against and the server
# whose CPU time is counted too.
names=()
declare -A socks_of pid_of reference_of server_of inner_tls_of
add_path() {
  names+=("$1")
  socks_of[$1]="$2"
  pid_of[$1]="${3:-}"
  reference_of[$1]="${4:-}"
  server_of[$1]="${5:-}"
}

# A core as the service runs it, its configuration on an input kept open while it runs; with
# another build, its core too.
start_core() {
  start_one_core "$core" "$@"
  if [ -n "$other" ]; then
    local name="$1"
    shift
    start_one_core "$other" "$name-other" "$@"
  fi
}

start_one_core() {
  local program="$1" name="$2" outbound="$3" reference="$4" server="$5" port fd
  port="$(free_port)"
  mkfifo "$work/$name.in"
  "$program" core <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  add_path "$name" "$port" "$!" "$reference" "$server"
  exec {fd}>"$work/$name.in"
  core_fds+=("$fd")
  printf '%s\n' '{"log":{"loglevel":"error"},"inbounds":[{"tag":"in","protocol":"socks",
    "listen":"127.0.0.1","port":'"$port"'}],"outbounds":['"$outbound"']}' | tr -d '\n' >&"$fd"
  echo >&"$fd"
  wait_listening "$port" "core $name" "$work/$name.err"
}

add_path tls tls "" ""
for method in aes-256-gcm chacha20-ietf-poly1305; do
  short="${method%%-*}"
  port="$(free_port)"
  ss-local -s 127.0.0.1 -p "${ss_port[$method]}" -b 127.0.0.1 -l "$port" -k "$password" \
    -m "$method" >"$work/ss-local-$method.log" 2>&1 &
  pids+=($!)
  add_path "ss-local-$short" "$port" "$!" "" "${ss_pid[$method]}"
  wait_listening "$port" "ss-local $method"
  start_core "ss-$short" '{"tag":"p0","protocol":"shadowsocks","settings":{"servers":[{
    "address":"127.0.0.1","port":'"${ss_port[$method]}"',"method":"'"$method"'",
    "password":"'"$password"'"}]}}' "ss-local-$short" "${ss_pid[$method]}"
done
start_core trojan '{"tag":"p0","protocol":"trojan","settings":{"servers":[{
  "address":"127.0.0.1","port":'"$trojan_port"',"password":"'"$password"'"}]},
  "streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":"localhost",
  "alpn":["http/1.1"]}}}' tls "$trojan_pid"
start_core vless-tls '{"tag":"p0","protocol":"vless","settings":{"vnext":[{
  "address":"127.0.0.1","port":'"$vless_port"',"users":[{"id":"'"$uuid"'",
  "encryption":"none"}]}]},"streamSettings":{"network":"tcp","security":"tls",
  "tlsSettings":{"serverName":"localhost"}}}' tls "$v2ray_pid"
for security in aes-128-gcm chacha20-poly1305; do
  start_core "vmess-${security%%-*}" '{"tag":"p0","protocol":"vmess","settings":{"vnext":[{
    "address":"127.0.0.1","port":'"$vmess_port"',"users":[{"id":"'"$uuid"'","alterId":0,
    "security":"'"$security"'"}]}]}}' tls "$v2ray_pid"
done
start_core vmess-ws '{"tag":"p0","protocol":"vmess","settings":{"vnext":[{
  "address":"127.0.0.1","port":'"$vmess_ws_port"',"users":[{"id":"'"$uuid"'","alterId":0,
  "security":"aes-128-gcm"}]}]},"streamSettings":{"network":"ws",
  "wsSettings":{"path":"/vmess"}}}' tls "$v2ray_pid"
start_core vless-ws '{"tag":"p0","protocol":"vless","settings":{"vnext":[{
  "address":"127.0.0.1","port":'"$vless_ws_port"',"users":[{"id":"'"$uuid"'",
  "encryption":"none"}]}]},"streamSettings":{"network":"ws",
  "wsSettings":{"path":"/vless"}}}' tls "$v2ray_pid"

# REALITY's target is the TLS site, so a connection without the proof sees nginx.
reality_server="$build/tests/core/reality-test-server"
if [ -x "$reality_server" ]; then
  reality_keys="$("$reality_server" -new-key)"
  reality_private="$(awk '$1 == "private" { print $2 }' <<<"$reality_keys")"
  reality_public="$(awk '$1 == "public" { print $2 }' <<<"$reality_keys")"
  reality_port="$(free_port)"
  "$reality_server" -port "$reality_port" -private-key "$reality_private" -short-id a1b2 \
    -server-name www.example.com -target-port "$tls_port" -uuid "$uuid" \
    -max-time-diff-ms 60000 >"$work/reality.log" 2>&1 &
  pids+=($!)
  reality_pid=$!
  wait_listening "$reality_port" reality-test-server "$work/reality.log"
  start_core vless-reality-vision '{"tag":"p0","protocol":"vless","settings":{"vnext":[{
    "address":"127.0.0.1","port":'"$reality_port"',"users":[{"id":"'"$uuid"'",
    "encryption":"none","flow":"xtls-rprx-vision"}]}]},"streamSettings":{"network":"tcp",
    "security":"reality","realitySettings":{"serverName":"www.example.com",
    "publicKey":"'"$reality_public"'","shortId":"a1b2","fingerprint":"chrome"}}}' tls \
    "$reality_pid"
  inner_tls_of[vless-reality-vision]=1
  [ -z "$other" ] || inner_tls_of[vless-reality-vision-other]=1
else
  echo "no $reality_server: the vless-reality-vision path is left out" >&2
fi

if [ -n "${PATHS:-}" ]; then
  chosen=()
  for name in "${names[@]}"; do
    for wanted in $PATHS; do
      if [ "$name" = "$wanted" ] || [ "$name" = "$wanted-other" ] ||
        [ "${reference_of[$wanted]:-}" = "$name" ]; then
        chosen+=("$name")
        break
      fi
    done
  done
  names=("${chosen[@]}")
fi

calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }

# User plus system seconds a process has used so far.
cpu_seconds() {
  local fields
  read -ra fields <"/proc/$1/stat"
  # The name (field 2) holds no spaces here; utime and stime are fields 14 and 15.
  calc "(${fields[13]} + ${fields[14]}) / $(getconf CLK_TCK)"
}

# Seconds one download of the path takes; fails when it comes up short.
download() {
  local name="$1" start end size
  start="$(date +%s.%N)"
  if [ "${socks_of[$name]}" = tls ]; then
    size="$(curl -s -o /dev/null -w '%{size_download}' --cacert "$work/ca.pem" \
      "https://localhost:$tls_port/big")"
  elif [ -n "${inner_tls_of[$name]:-}" ]; then
    size="$(curl -s -o /dev/null -w '%{size_download}' --cacert "$work/ca.pem" \
      --socks5 "127.0.0.1:${socks_of[$name]}" "https://localhost:$tls_port/big")"
  else
    size="$(curl -s -o /dev/null -w '%{size_download}' --socks5 "127.0.0.1:${socks_of[$name]}" \
      "http://127.0.0.1:$web_port/big")"
  fi
  end="$(date +%s.%N)"
  if [ "$size" != "$((megabytes << 20))" ]; then
    echo "a download through $name came up short: $size bytes" >&2
    exit 1
  fi
  calc "$end - $start"
}

summary() {
  sort -g "$2" | awk -v name="$1" '{ v[NR] = $1 }
    END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "  %-34s min %6.2f median %6.2f max %6.2f\n", name, v[1], m, v[NR] }'
}

echo "bulk: rounds=$rounds MiB_per_download=$megabytes (one download at a time)"
printf '%-6s' round
for name in "${names[@]}"; do printf ' %16s' "$name"; done
echo "   (MiB/s)"
for round in $(seq "$rounds"); do
  declare -A seconds=()
  printf '%-6s' "$round"
  for name in "${names[@]}"; do
    pid="${pid_of[$name]}" server="${server_of[$name]}"
    [ -n "$pid" ] && before="$(cpu_seconds "$pid")"
    [ -n "$server" ] && server_before="$(cpu_seconds "$server")"
    seconds[$name]="$(download "$name")"
    if [ -n "$pid" ]; then
      used="$(calc "$(cpu_seconds "$pid") - $before")"
      printf '%s\n' "$(calc "$used * 1024 / $megabytes")" >>"$work/cpu.$name"
      printf '%s\n' "$(calc "$used / ${seconds[$name]}")" >>"$work/busy.$name"
    fi
    if [ -n "$server" ]; then
      used="$(calc "$(cpu_seconds "$server") - $server_before")"
      printf '%s\n' "$(calc "$used * 1024 / $megabytes")" >>"$work/server-cpu.$name"
      printf '%s\n' "$(calc "$used / ${seconds[$name]}")" >>"$work/server-busy.$name"
    fi
    printf ' %16.0f' "$(calc "$megabytes / ${seconds[$name]}")"
  done
  echo
  for name in "${names[@]}"; do
    reference="${reference_of[$name]}"
    [ -n "$reference" ] || continue
    calc "${seconds[$reference]} / ${seconds[$name]}" >>"$work/ratio.$name"
    echo >>"$work/ratio.$name"
    if [ -n "${seconds[$name-other]:-}" ]; then
      calc "${seconds[$name-other]} / ${seconds[$name]}" >>"$work/builds.$name"
      echo >>"$work/builds.$name"
    fi
  done
done

echo "throughput against the reference (above 1: faster):"
for name in "${names[@]}"; do
  [ -n "${reference_of[$name]}" ] && summary "$name / ${reference_of[$name]}" "$work/ratio.$name"
done
if [ -n "$other" ]; then
  echo "this build against the other (above 1: faster):"
  for name in "${names[@]}"; do
    [ -f "$work/builds.$name" ] && summary "$name / $name-other" "$work/builds.$name"
  done
fi
echo "CPU seconds per GiB of the client (our core, or ss-local):"
for name in "${names[@]}"; do
  [ -f "$work/cpu.$name" ] && summary "$name" "$work/cpu.$name"
done
echo "CPU seconds per GiB of the server on the path:"
for name in "${names[@]}"; do
  [ -f "$work/server-cpu.$name" ] && summary "$name" "$work/server-cpu.$name"
done
# CPU seconds over wall seconds: near 1 for a single-threaded process, the path's speed is
# that process's.
echo "cores kept busy during the download, client / server:"
for name in "${names[@]}"; do
  [ -f "$work/busy.$name" ] && summary "$name client" "$work/busy.$name"
  [ -f "$work/server-busy.$name" ] && summary "$name server" "$work/server-busy.$name"
done

echo
echo "latency: a new connection until its first byte is back, and one byte's round trip"
latency_paths=()
for name in "${names[@]}"; do
  reference="${reference_of[$name]:+,${reference_of[$name]}}"
  if [ "${socks_of[$name]}" = tls ]; then
    latency_paths+=("$name=tls:localhost$reference")
  else
    latency_paths+=("$name=socks:${socks_of[$name]}$reference")
  fi
done
/usr/bin/python3 "$here/tunnel_latency.py" --rounds "$rounds" --cafile "$work/ca.pem" \
  --cert "$work/server.pem" --key "$work/server.key" "${latency_paths[@]}"
