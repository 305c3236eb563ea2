# Sourced by the benchmark scripts here: the Debian packages they need, and ports on 127.0.0.1
# for the servers they start.

# Installs the packages named (those the caller found missing); nothing when none is named.
install_packages() {
  [ $# -eq 0 ] && return
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y --no-install-recommends "$@"
  # Where an init system runs, the nginx package starts its default site; the benchmarks run
  # their own.
  if [[ " $* " == *" nginx "* && -s /run/nginx.pid ]]; then
    $sudo /usr/sbin/nginx -s quit || true
  fi
}

# A port on 127.0.0.1 that no socket uses, below the range the system hands out to clients.
free_port() {
  local port
  while :; do
    port=$((10000 + RANDOM % 20000))
    [ -z "$(ss -Htan "sport = :$port")" ] && { echo "$port"; return; }
  done
}

# Waits up to 10 s for a listener on port $1; otherwise names it ($2, optional), shows the end
# of its log ($3, optional) and ends the script.
wait_listening() {
  for _ in $(seq 200); do
    [ -n "$(ss -Hltn "sport = :$1")" ] && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1${2:+ ($2)}" >&2
  [ -n "${3:-}" ] && tail -5 "$3" >&2
  exit 1
}
