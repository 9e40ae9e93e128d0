# nginx as a loopback file server for the scripts: one process in the foreground (no daemon, no
# master), with a prefix folder of its own for its configuration, pid file, log and temporary
# files. Sourced with `.`; needs python3 (for a free port) and bash's /dev/tcp.
#
#   nginx_serve PREFIX ROOT   serves ROOT on a free 127.0.0.1 port; sets nginx_port and nginx_pid;
#                             returns 1 if nginx did not start (see PREFIX/error.log)
#   nginx_stop                stops it (nothing to do when it is not running); call it on exit
#   nginx_http_extra          directives put first in the http block as they are (a rate limit,
#                             a log format)
#   nginx_access_log          the access_log directive's value (default: off)

nginx_pid=""
nginx_port=""

# Writes PREFIX/nginx.conf serving ROOT on 127.0.0.1:PORT.
nginx_config() {
  local ngx=$1 root=$2 port=$3
  cat >"$ngx/nginx.conf" <<NGX
daemon off;
master_process off;
worker_processes 1;
pid $ngx/nginx.pid;
error_log $ngx/error.log;
events { worker_connections 256; }
http {
  ${nginx_http_extra:-}
  access_log ${nginx_access_log:-off};
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  client_body_temp_path $ngx/body;
  proxy_temp_path $ngx/proxy;
  fastcgi_temp_path $ngx/fastcgi;
  uwsgi_temp_path $ngx/uwsgi;
  scgi_temp_path $ngx/scgi;
  server {
    listen 127.0.0.1:$port;
    root $root;
  }
}
NGX
}

nginx_stop() {
  [ -n "$nginx_pid" ] || return 0
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
}

# A port that was free a moment ago may be taken by the time nginx binds it: a few tries.
nginx_serve() {
  local ngx=$1 root=$2 try
  mkdir -p "$ngx"
  nginx_port=""
  for _ in 1 2 3 4 5; do
    try=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    nginx_config "$ngx" "$root" "$try"
    nginx -p "$ngx" -c "$ngx/nginx.conf" -e "$ngx/error.log" </dev/null >/dev/null 2>&1 &
    nginx_pid=$!
    for _ in $(seq 50); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$try") 2>/dev/null; then nginx_port=$try; return 0; fi
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.1
    done
    nginx_stop
  done
  return 1
}
