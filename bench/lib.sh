# Shared by the relay benchmarks; sourced after they set $tmp (a scratch
# directory) and the array pids (processes to stop on exit).

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_http() { for _ in $(seq 100); do curl -fsS -o /dev/null "$1" 2>/dev/null && return 0; sleep 0.1; done; echo "no answer from $1" >&2; return 1; }

# nginx with 2 workers on a free port (in nginx_port), serving $tmp/www and
# discarding what is POSTed to /discard; returns once FILE is served.
start_nginx() {  # FILE under $tmp/www
  mkdir -p "$tmp/nginx"
  chmod -R a+rX "$tmp"
  nginx_port=$(free_port)
  cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx;
  proxy_temp_path $tmp/nginx;
  fastcgi_temp_path $tmp/nginx;
  uwsgi_temp_path $tmp/nginx;
  scgi_temp_path $tmp/nginx;
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/www;
    location = /discard { client_max_body_size 64m; return 204; }
  }
}
CONF
  nginx -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx" &
  pids+=($!)
  wait_http "http://127.0.0.1:$nginx_port/$1"
}
