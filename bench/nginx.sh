# nginx as the benchmarks' reference server, one configuration for all of them. Source it, then:
#
#   blocks="$(nginx_pooled_proxy 127.0.0.1:8001 127.0.0.1:9000)$(nginx_fresh_proxy 127.0.0.1:8002 127.0.0.1:9000)"
#   nginx_start "$TMP/nginx" 4,5 2 "$blocks"     # directory, taskset CPU list, worker processes, server blocks
#   PIDS+=("$NGINX_PID")
#
# Server blocks (each function prints one, to be concatenated):
#   nginx_pooled_proxy LISTEN UPSTREAM   proxy over pooled keep-alive connections (64 idle kept)
#   nginx_fresh_proxy LISTEN UPSTREAM    proxy with a new upstream connection per request
#   nginx_return LISTEN BODY             200 with BODY as text/plain
#   nginx_static LISTEN ROOT             files under ROOT
# LISTEN and UPSTREAM are host:port. Clients keep their connections for as many requests as they like and
# nothing is logged but warnings, to DIR/error.log. nginx runs in the foreground under the caller's control;
# NGINX_PID is its master process.

nginx_pooled_proxy() {
  local name="up_${1//[.:]/_}"
  cat <<NGX
  upstream $name { server $2; keepalive 64; }
  server {
    listen $1;
    location / {
      proxy_pass http://$name;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
NGX
}

nginx_fresh_proxy() {
  cat <<NGX
  server {
    listen $1;
    location / { proxy_pass http://$2; }
  }
NGX
}

nginx_return() {
  cat <<NGX
  server {
    listen $1;
    location / { default_type text/plain; return 200 "$2"; }
  }
NGX
}

nginx_static() {
  cat <<NGX
  server { listen $1; root $2; }
NGX
}

# nginx_start DIR CPUS WORKERS BLOCKS: writes DIR/nginx.conf and starts nginx on CPUS; sets NGINX_PID.
nginx_start() {
  local dir=$1 cpus=$2 workers=$3 blocks=$4
  mkdir -p "$dir/tmp" "$dir/logs"
  cat >"$dir/nginx.conf" <<NGX
daemon off;
master_process on;
worker_processes $workers;
error_log $dir/error.log warn;
pid $dir/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  keepalive_requests 1000000;
$blocks
}
NGX
  taskset -c "$cpus" nginx -p "$dir" -c "$dir/nginx.conf" >"$dir/stderr.log" 2>&1 &
  NGINX_PID=$!
}
