#!/usr/bin/env bash
# Relay throughput on loopback with wrk, side by side with nginx (2
# workers) serving a static file of the same size (this machine's HTTP
# ceiling): GET of a 1 KiB share and GET /v1/agents/{id} at 64 and 256
# connections, and POST of 1 KiB shares on the sqlite store. Then large
# shares, one client at a time: POST and GET of a 16 MiB share beside nginx
# accepting (and discarding) and serving the same bytes.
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

source bench/lib.sh

dur="${BENCH_DURATION:-5s}"
rounds="${BENCH_ROUNDS:-3}"
# One wrk run; appends "req/s p99" to $tmp/runs-KEY.
wrk_once() {  # key, connections, url, [lua script]
  local key=$1 conns=$2 url=$3 script=${4:-}
  local out
  out=$(wrk -t2 -c$conns -d"$dur" --latency ${script:+-s "$script"} "$url")
  local non2xx
  non2xx=$(awk '/Non-2xx/ {print $4}' <<<"$out")
  [[ -z "$non2xx" ]] || echo "  $key: $non2xx non-2xx answers" >&2
  echo "$(awk '/Requests\/sec/ {print $2}' <<<"$out") $(awk '$1=="99%" {print $2}' <<<"$out")" >>"$tmp/runs-$key"
}
# The median run (by req/s) of a key; prints it and keeps its req/s.
report() {  # key, label, connections
  local key=$1 label=$2 conns=$3
  local line
  line=$(sort -n "$tmp/runs-$key" | awk '{a[NR]=$0} END {print a[int((NR+1)/2)]}')
  printf '%-40s %10s req/s   p99 %8s   (median of %s)\n' "$label (c$conns)" "${line% *}" "${line#* }" "$(wc -l <"$tmp/runs-$key")"
  echo "${line% *}" >"$tmp/rps-$key"
}
# Runs of a relay route and its nginx twin alternate, so both see the same
# machine; the medians are compared.
pair() {  # nginx key, nginx label, relay key, relay label, connections, nginx url, relay url
  for _ in $(seq "$rounds"); do
    wrk_once "$1" "$5" "$6"
    wrk_once "$3" "$5" "$7"
  done
  report "$1" "$2" "$5"
  report "$3" "$4" "$5"
}

relay_port=$(free_port)
"$bin/qiv-relay" --listen "127.0.0.1:$relay_port" --store "sqlite:$tmp/relay.db" ${RELAY_ARGS:-} 2>/dev/null &
pids+=($!)
wait_http "http://127.0.0.1:$relay_port/healthz"
read -r agent share < <("$seed" 127.0.0.1 "$relay_port" 1024)
curl -fsS "http://127.0.0.1:$relay_port/v1/shares/$share" >"$tmp/share.json"
curl -fsS "http://127.0.0.1:$relay_port/v1/agents/$agent" >"$tmp/agent.json"

mkdir -p "$tmp/www"
cp "$tmp/share.json" "$tmp/www/share.json"
cp "$tmp/agent.json" "$tmp/www/agent.json"
start_nginx share.json

echo "wrk: 2 threads, $dur a run, $rounds runs each, alternating; share body $(wc -c <"$tmp/share.json") bytes, agent body $(wc -c <"$tmp/agent.json") bytes"
for c in 64 256; do
  pair nginx_share_$c "nginx static (share-sized)" relay_share_$c "relay GET /v1/shares/{id}" $c \
    "http://127.0.0.1:$nginx_port/share.json" "http://127.0.0.1:$relay_port/v1/shares/$share"
  pair nginx_agent_$c "nginx static (agent-sized)" relay_agent_$c "relay GET /v1/agents/{id}" $c \
    "http://127.0.0.1:$nginx_port/agent.json" "http://127.0.0.1:$relay_port/v1/agents/$agent"
done

b64=$(head -c 1000 /dev/urandom | { printf 'age-encryption.org/v1\n'; cat; } | head -c 1024 | base64 -w0)
cat >"$tmp/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"burn_after_read":false,"ciphertext":"$b64","ttl_seconds":600}'
wrk.headers["Content-Type"] = "application/json"
LUA
for _ in $(seq "$rounds"); do wrk_once relay_post 64 "http://127.0.0.1:$relay_port/v1/shares" "$tmp/post.lua"; done
report relay_post "relay POST /v1/shares (sqlite)" 64

ratio() { python3 -c "print(f'{float(open(\"$tmp/rps-$1\").read())/float(open(\"$tmp/rps-$2\").read()):.2f}')"; }
for c in 64 256; do
  echo "ratio share GET / nginx (c$c):  $(ratio relay_share_$c nginx_share_$c)"
  echo "ratio agent GET / nginx (c$c):  $(ratio relay_agent_$c nginx_agent_$c)"
done

# Large shares: one client, the median of several runs each, on the sqlite
# store (every upload synced to disk) and on the memory store.
runs="${BENCH_LARGE_RUNS:-7}"
mem_port=$(free_port)
"$bin/qiv-relay" --listen "127.0.0.1:$mem_port" --store memory: 2>/dev/null &
pids+=($!)
wait_http "http://127.0.0.1:$mem_port/healthz"
{ printf '{"burn_after_read":false,"ciphertext":"'
  { printf 'age-encryption.org/v1\n'; head -c $((16 * 1024 * 1024 - 64)) /dev/urandom; } | base64 -w0
  printf '","ttl_seconds":3600}'; } >"$tmp/big.json"
new_big() {  # port
  curl -fsS -H 'Content-Type: application/json' --data-binary @"$tmp/big.json" \
    "http://127.0.0.1:$1/v1/shares" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])'
}
big_id=$(new_big "$relay_port")
mem_big_id=$(new_big "$mem_port")
curl -fsS -o "$tmp/www/big-share.json" "http://127.0.0.1:$relay_port/v1/shares/$big_id"
chmod a+r "$tmp/www/big-share.json"
median_time() {  # curl arguments...
  for _ in $(seq "$runs"); do curl -fsS -o /dev/null -w '%{time_total}\n' "$@"; done | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}
mbps() { python3 -c "print(f'{$1/$2/1e6:.0f}')"; }
post_bytes=$(wc -c <"$tmp/big.json")
get_bytes=$(wc -c <"$tmp/www/big-share.json")
t_relay_post=$(median_time -H 'Content-Type: application/json' --data-binary @"$tmp/big.json" "http://127.0.0.1:$relay_port/v1/shares")
t_nginx_post=$(median_time -H 'Content-Type: application/json' --data-binary @"$tmp/big.json" "http://127.0.0.1:$nginx_port/discard")
t_relay_get=$(median_time "http://127.0.0.1:$relay_port/v1/shares/$big_id")
t_mem_post=$(median_time -H 'Content-Type: application/json' --data-binary @"$tmp/big.json" "http://127.0.0.1:$mem_port/v1/shares")
t_mem_get=$(median_time "http://127.0.0.1:$mem_port/v1/shares/$mem_big_id")
t_nginx_get=$(median_time "http://127.0.0.1:$nginx_port/big-share.json")
echo "16 MiB share, median of $runs, one client (request $post_bytes bytes, answer $get_bytes bytes):"
printf '  %-34s %8ss  %6s MB/s\n' "relay POST /v1/shares (sqlite)" "$t_relay_post" "$(mbps "$post_bytes" "$t_relay_post")"
printf '  %-34s %8ss  %6s MB/s\n' "nginx POST, body discarded" "$t_nginx_post" "$(mbps "$post_bytes" "$t_nginx_post")"
printf '  %-34s %8ss  %6s MB/s\n' "relay POST /v1/shares (memory)" "$t_mem_post" "$(mbps "$post_bytes" "$t_mem_post")"
printf '  %-34s %8ss  %6s MB/s\n' "relay GET /v1/shares/{id}" "$t_relay_get" "$(mbps "$get_bytes" "$t_relay_get")"
printf '  %-34s %8ss  %6s MB/s\n' "relay GET /v1/shares/{id} (memory)" "$t_mem_get" "$(mbps "$get_bytes" "$t_mem_get")"
printf '  %-34s %8ss  %6s MB/s\n' "nginx static (same bytes)" "$t_nginx_get" "$(mbps "$get_bytes" "$t_nginx_get")"
python3 -c "print(f'  time ratio relay/nginx: POST {$t_relay_post/$t_nginx_post:.2f}x (memory store {$t_mem_post/$t_nginx_post:.2f}x), GET {$t_relay_get/$t_nginx_get:.2f}x (memory store {$t_mem_get/$t_nginx_get:.2f}x)')"
