#!/usr/bin/env bash
# Relay throughput on loopback with wrk, side by side with nginx serving a
# static file of the same size (this machine's HTTP ceiling): GET of a
# 1 KiB share and GET /v1/agents/{id} at 64 connections, and POST of 1 KiB
# shares on the sqlite store.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps --bench
cmake --preset bench >/dev/null
cmake --build --preset bench --target qiv-relay relay_seed >/dev/null
bin="$PWD/build/bench"
seed="$bin/bench/relay_seed"
tmp=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_http() { for _ in $(seq 100); do curl -fsS -o /dev/null "$1" 2>/dev/null && return 0; sleep 0.1; done; echo "no answer from $1" >&2; return 1; }

dur="${BENCH_DURATION:-10s}"
conns=64
run_wrk() {  # key, label, url, [lua script]
  local key=$1 label=$2 url=$3 script=${4:-}
  local out
  out=$(wrk -t2 -c$conns -d"$dur" --latency ${script:+-s "$script"} "$url")
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  local non2xx
  non2xx=$(awk '/Non-2xx/ {print $4}' <<<"$out")
  printf '%-34s %10s req/s   p99 %8s%s\n' "$label" "$rps" "$p99" "${non2xx:+   non-2xx: $non2xx}"
  echo "$rps" >"$tmp/rps-$key"
}

relay_port=$(free_port)
"$bin/qiv-relay" --listen "127.0.0.1:$relay_port" --store "sqlite:$tmp/relay.db" ${RELAY_ARGS:-} 2>/dev/null &
pids+=($!)
wait_http "http://127.0.0.1:$relay_port/healthz"
read -r agent share < <("$seed" 127.0.0.1 "$relay_port" 1024)
curl -fsS "http://127.0.0.1:$relay_port/v1/shares/$share" >"$tmp/share.json"
curl -fsS "http://127.0.0.1:$relay_port/v1/agents/$agent" >"$tmp/agent.json"

mkdir -p "$tmp/www" "$tmp/nginx"
cp "$tmp/share.json" "$tmp/www/share.json"
cp "$tmp/agent.json" "$tmp/www/agent.json"
chmod -R a+rX "$tmp"
nginx_port=$(free_port)
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes auto;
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
  server { listen 127.0.0.1:$nginx_port; root $tmp/www; }
}
CONF
nginx -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx" &
pids+=($!)
wait_http "http://127.0.0.1:$nginx_port/share.json"

echo "wrk: 2 threads, $conns connections, $dur each; share body $(wc -c <"$tmp/share.json") bytes, agent body $(wc -c <"$tmp/agent.json") bytes"
run_wrk nginx_share "nginx static (share-sized)" "http://127.0.0.1:$nginx_port/share.json"
run_wrk relay_share "relay GET /v1/shares/{id}" "http://127.0.0.1:$relay_port/v1/shares/$share"
run_wrk nginx_agent "nginx static (agent-sized)" "http://127.0.0.1:$nginx_port/agent.json"
run_wrk relay_agent "relay GET /v1/agents/{id}" "http://127.0.0.1:$relay_port/v1/agents/$agent"

b64=$(head -c 1000 /dev/urandom | { printf 'age-encryption.org/v1\n'; cat; } | head -c 1024 | base64 -w0)
cat >"$tmp/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"burn_after_read":false,"ciphertext":"$b64","ttl_seconds":600}'
wrk.headers["Content-Type"] = "application/json"
LUA
run_wrk relay_post "relay POST /v1/shares (sqlite)" "http://127.0.0.1:$relay_port/v1/shares" "$tmp/post.lua"

ratio() { python3 -c "print(f'{float(open(\"$tmp/rps-$1\").read())/float(open(\"$tmp/rps-$2\").read()):.2f}')"; }
echo "ratio share GET / nginx:  $(ratio relay_share nginx_share)"
echo "ratio agent GET / nginx:  $(ratio relay_agent nginx_agent)"
