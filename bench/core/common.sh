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

# nginx serving DIR/www/big, MEGABYTES MiB of zeros, with sendfile on 127.0.0.1:PORT and, when
# TLS_PORT CERT KEY are given, over TLS too; its files go in DIR, its pid onto the caller's
# `pids`.
#   start_download_server DIR MEGABYTES WORKERS PORT [TLS_PORT CERT KEY]
start_download_server() {
  local dir="$1" megabytes="$2" workers="$3" port="$4" tls_port="${5:-}" cert="${6:-}" key="${7:-}"
  local tls_listen=""
  mkdir -p "$dir/www"
  head -c "${megabytes}M" /dev/zero >"$dir/www/big"
  chmod -R a+rX "$dir/www"
  if [ -n "$tls_port" ]; then
    # nginx 1.22 leaves TLS 1.3 out unless it is named, and Vision goes direct only over it.
    tls_listen="listen 127.0.0.1:$tls_port ssl; ssl_certificate $cert; ssl_certificate_key $key;
    ssl_protocols TLSv1.2 TLSv1.3;"
  fi
  cat >"$dir/nginx.conf" <<CONF
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$port;
    $tls_listen
    root $dir/www;
  }
}
CONF
  /usr/sbin/nginx -e "$dir/nginx-error.log" -c "$dir/nginx.conf" -g 'daemon off;' &
  pids+=($!)
  wait_listening "$port" nginx "$dir/nginx-error.log"
}
