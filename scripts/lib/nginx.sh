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

. "$(dirname "${BASH_SOURCE[0]}")/wait.sh"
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

# Whether nginx answers on PORT; "never" (status 125, see wait_until) once nginx has ended.
nginx_answers() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
  kill -0 "$nginx_pid" 2>/dev/null || return 125
  return 1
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
    if wait_until 30 "nginx on 127.0.0.1:$try" nginx_answers "$try"; then nginx_port=$try; return 0; fi
    show_file "$ngx/error.log" >&2
    nginx_stop
  done
  return 1
}
