#!/usr/bin/env bash
# Our server against nginx serving the same folder on loopback, measured side by side with wrk:
# requests/s for small answers at 1, 8 and 64 connections, MB/s for a 50 MB file, and our
# peak memory while 8 clients download a 300 MB file. Prints medians and ratios to nginx.
#   bench/http/run.sh [runs]      (TW_BENCH_SECONDS: seconds per wrk run, default 3;
#                                  TW_BENCH_SERVER: a prebuilt http_bench_server)
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/wait.sh
runs=${1:-3}
secs=${TW_BENCH_SECONDS:-3}

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (Debian: wrk, nginx-light, curl)" >&2; exit 1; }
done
nginx_bin=$(command -v nginx)

server=${TW_BENCH_SERVER:-}
if [ -z "$server" ]; then
  dir=build/release
  TAMBLE_TARGETS=http_bench_server scripts/build.sh release >/dev/null
  server=$dir/bench/http/http_bench_server
fi

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# The served folder: an index page, a 10 KB script, a 1 MB sound, a 50 MB and a 300 MB file.
www=$tmp/www
mkdir -p "$www/sfx"
{
  echo '<!DOCTYPE html><html><head><meta charset="utf-8"><title>bench</title></head><body>'
  for i in $(seq 1 40); do echo "<p>line $i of the game page, with some text to make it a page</p>"; done
  echo '<script src="small.js"></script></body></html>'
} > "$www/index.html"
head -c 10240 /dev/urandom | base64 -w 100 | head -c 10240 > "$www/small.js"
head -c 1048576 /dev/urandom > "$www/sfx/theme.mp3"
head -c 52428800 /dev/urandom > "$www/large.bin"
head -c 314572800 /dev/urandom > "$www/huge.bin"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  wait_until 60 "server on port $1 did not answer" curl -s --max-time 5 -o /dev/null "http://127.0.0.1:$1/index.html" || exit 1
}

start_ours() {
  "$server" "$www" > "$tmp/port" 2>/dev/null &
  ours_pid=$!
  pids+=("$ours_pid")
  wait_until 60 "our server printed no port" test -s "$tmp/port" || exit 1
  ours_port=$(head -n1 "$tmp/port")
  wait_port "$ours_port"
}
stop_ours() {
  kill "$ours_pid" 2>/dev/null || true
  wait "$ours_pid" 2>/dev/null || true
  : > "$tmp/port"
}

ngx_port=$(free_port)
mkdir -p "$tmp/nginx/logs"
cat > "$tmp/nginx/nginx.conf" <<CONF
user root root;
worker_processes auto;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_timeout 300;
  keepalive_requests 100000000;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  types { text/html html; text/javascript js; audio/mpeg mp3; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$ngx_port;
    root $www;
    index index.html;
    add_header Cache-Control no-cache;
    add_header X-Content-Type-Options nosniff;
  }
}
CONF
"$nginx_bin" -p "$tmp/nginx" -e "$tmp/nginx/logs/error.log" -c "$tmp/nginx/nginx.conf" &
pids+=($!)
wait_port "$ngx_port"
start_ours

etag_of() { curl -sI "http://127.0.0.1:$1$2" | tr -d '\r' | awk -F': ' 'tolower($1)=="etag"{print $2}'; }

# wrk's Requests/sec, or Transfer/sec in MB/s with "mb".
wrk_run() {  # port conns what path [header]
  local port=$1 conns=$2 what=$3 path=$4 header=${5:-}
  local threads=$(( conns < 4 ? conns : 4 ))
  local args=(-t"$threads" -c"$conns" -d"${secs}s")
  [ -n "$header" ] && args+=(-H "$header")
  local out
  out=$(wrk "${args[@]}" "http://127.0.0.1:$port$path")
  if echo "$out" | grep -q "Non-2xx or 3xx"; then echo "unexpected status from port $port $path" >&2; fi
  if [ "$what" = mb ]; then
    echo "$out" | awk '/Transfer\/sec/ {v=$2; u=v; gsub(/[0-9.]/,"",u); gsub(/[A-Za-z]/,"",v);
      m = (u=="GB") ? 1024 : (u=="MB") ? 1 : (u=="KB") ? 1/1024 : 1/1048576; printf "%.1f\n", v*m}'
  else
    echo "$out" | awk '/Requests\/sec/ {printf "%.0f\n", $2}'
  fi
}

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

ours_tag=$(etag_of "$ours_port" /small.js)
ngx_tag=$(etag_of "$ngx_port" /small.js)

printf '%-34s %5s %12s %12s %7s\n' "answer" "conns" "ours" "nginx" "ratio"
measure() {  # label conns what path ours-header nginx-header
  local label=$1 conns=$2 what=$3 path=$4 oh=$5 nh=$6 o=() n=()
  local opath=$path npath=$path
  if [ "$what" = rps2 ]; then
    what=rps
    opath=${path%%|*}
    npath=${path##*|}
  fi
  for _ in $(seq 1 "$runs"); do
    o+=("$(wrk_run "$ours_port" "$conns" "$what" "$opath" "$oh")")
    n+=("$(wrk_run "$ngx_port" "$conns" "$what" "$npath" "$nh")")
  done
  local om nm
  om=$(median "${o[@]}")
  nm=$(median "${n[@]}")
  printf '%-34s %5s %12s %12s %7.2f\n' "$label" "$conns" "$om" "$nm" "$(awk -v a="$om" -v b="$nm" 'BEGIN {print a/b}')"
}

for c in 1 8 64; do
  measure "10 KB file, req/s" "$c" rps /small.js "" ""
  measure "index page, req/s" "$c" rps / "" ""
  measure "100-byte range (206), req/s" "$c" rps /sfx/theme.mp3 "Range: bytes=1000-1099" "Range: bytes=1000-1099"
  measure "revalidation (304), req/s" "$c" rps /small.js "If-None-Match: $ours_tag" "If-None-Match: $ngx_tag"
done
measure "50 MB file, MB/s" 8 mb /large.bin "" ""
# Where the small answers go: our liveness answer (204, no file opened) against nginx's 304.
measure "ours /__alive 204 vs nginx 304" 64 rps2 "/__alive|/small.js" "" "If-None-Match: $ngx_tag"

# Peak memory of a fresh server while 8 clients download one file at once (sets peak).
peak_of() {  # path
  stop_ours
  start_ours
  local cpids=()
  for _ in $(seq 1 8); do
    curl -s -o /dev/null "http://127.0.0.1:$ours_port$1" &
    cpids+=($!)
  done
  wait "${cpids[@]}"
  peak=$(awk '/VmHWM/ {print $2}' "/proc/$ours_pid/status")
}
loaded_kb=$(awk '/VmHWM/ {print $2}' "/proc/$ours_pid/status")
peak_of /large.bin
large_kb=$peak
peak_of /huge.bin
huge_kb=$peak
printf 'our peak memory (VmHWM): %s KB with 8 clients on 300 MB, %s KB on 50 MB; %s KB after all the runs above\n' \
  "$huge_kb" "$large_kb" "$loaded_kb"
