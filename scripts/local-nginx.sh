# Sourced by kandrelo's scripts: a private nginx on a free loopback port.
#
#   start_local_nginx WORKDIR DOCROOT [HTTP_DIRECTIVES]
#     serves DOCROOT, keeps its config, pid, logs and temp files in WORKDIR, and sets
#     nginx_pid and nginx_port; HTTP_DIRECTIVES go into the http block as they are.
#   stop_local_nginx
#     stops it again (safe to call when it is not running).

start_local_nginx() {
  local work=$1 root=$2 extra=${3:-}
  local nginx_bin
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  mkdir -p "$work"
  nginx_pid=""
  for _ in 1 2 3 4 5; do
    nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 256; }
http {
  access_log off;
  default_type application/octet-stream;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  $extra
  server {
    listen 127.0.0.1:$nginx_port;
    root $root;
  }
}
CONF
    "$nginx_bin" -p "$work" -e "$work/error.log" -c "$work/nginx.conf" &
    nginx_pid=$!
    for _ in $(seq 50); do
      kill -0 "$nginx_pid" 2>/dev/null || break  # the port was taken after all: next one
      if (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null && kill -0 "$nginx_pid" 2>/dev/null; then
        return 0
      fi
      sleep 0.1
    done
    stop_local_nginx
  done
  echo "nginx did not start; see $work/error.log" >&2
  return 1
}

stop_local_nginx() {
  if [ -n "${nginx_pid:-}" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  nginx_pid=""
}
