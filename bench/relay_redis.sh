#!/usr/bin/env bash
# The Redis store under wrk on loopback: GET of a 1 KiB share at 64
# connections spread over two relay processes on one Redis (two wrk at 32
# each, req/s summed, the larger p99), beside one relay on sqlite and nginx
# (2 workers) serving the same bytes; then POST of 1 KiB shares on Redis
# (append-only file, synced per REDIS_FSYNC: always by default) and on
# sqlite. BENCH_BIN=build/release reuses a build instead of the bench preset.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -z "${BENCH_BIN:-}" ]]; then
  bash scripts/install-deps --bench
  cmake --preset bench >/dev/null
  cmake --build --preset bench --target qiv-relay >/dev/null
  BENCH_BIN=build/bench
fi
relay="$PWD/$BENCH_BIN/qiv-relay"
dur="${BENCH_DURATION:-5s}"
fsync="${REDIS_FSYNC:-always}"
tmp=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT

source bench/lib.sh
# "req/s p99" of one wrk run.
wrk_run() {  # connections, url, [lua script]
  local out
  out=$(wrk -t1 -c"$1" -d"$dur" --latency ${3:+-s "$3"} "$2")
  local non2xx
  non2xx=$(awk '/Non-2xx/ {print $4}' <<<"$out")
  [[ -z "$non2xx" ]] || echo "  $non2xx non-2xx answers from $2" >&2
  echo "$(awk '/Requests\/sec/ {print $2}' <<<"$out") $(awk '$1=="99%" {print $2}' <<<"$out")"
}
row() { printf '%-52s %10s req/s   p99 %8s\n' "$1" "$2" "$3"; }

redis_port=$(free_port)
mkdir -p "$tmp/redis"
redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --dir "$tmp/redis" --appendonly yes \
  --appendfsync "$fsync" --logfile "$tmp/redis/log" &
pids+=($!)
for _ in $(seq 100); do [[ "$(redis-cli -p "$redis_port" ping 2>/dev/null)" == PONG ]] && break; sleep 0.1; done

ports=()
for _ in 1 2; do
  p=$(free_port)
  "$relay" --listen "127.0.0.1:$p" --store "redis://127.0.0.1:$redis_port/0" 2>/dev/null &
  pids+=($!)
  ports+=("$p")
  wait_http "http://127.0.0.1:$p/healthz"
done
sqlite_port=$(free_port)
"$relay" --listen "127.0.0.1:$sqlite_port" --store "sqlite:$tmp/relay.db" 2>/dev/null &
pids+=($!)
wait_http "http://127.0.0.1:$sqlite_port/healthz"

b64=$(head -c 1000 /dev/urandom | { printf 'age-encryption.org/v1\n'; cat; } | head -c 1024 | base64 -w0)
body='{"burn_after_read":false,"ciphertext":"'$b64'","ttl_seconds":600}'
new_share() { curl -fsS -H 'Content-Type: application/json' --data "$body" "http://127.0.0.1:$1/v1/shares" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])'; }
redis_share=$(new_share "${ports[0]}")
sqlite_share=$(new_share "$sqlite_port")

mkdir -p "$tmp/www"
curl -fsS -o "$tmp/www/share.json" "http://127.0.0.1:${ports[1]}/v1/shares/$redis_share"
start_nginx share.json

# Two wrk at once, one per relay: req/s summed, the larger p99.
both() {  # path, [lua script]
  wrk_run 32 "http://127.0.0.1:${ports[0]}$1" "${2:-}" >"$tmp/w0" &
  local w=$!
  wrk_run 32 "http://127.0.0.1:${ports[1]}$1" "${2:-}" >"$tmp/w1"
  wait "$w"
  python3 - "$tmp/w0" "$tmp/w1" <<'PY'
import sys
runs = [open(p).read().split() for p in sys.argv[1:]]
def ms(s):
    for unit, f in (("us", 1e-3), ("ms", 1), ("s", 1e3)):
        if s.endswith(unit):
            return float(s[: -len(unit)]) * f
print(f"{sum(float(r[0]) for r in runs):.0f} {max(ms(r[1]) for r in runs):.2f}ms")
PY
}

echo "wrk: $dur a run; share body $(wc -c <"$tmp/www/share.json") bytes; redis appendfsync $fsync"
read -r rps p99 <<<"$(wrk_run 64 "http://127.0.0.1:$nginx_port/share.json")"
row "nginx static (share-sized) (c64)" "$rps" "$p99"
read -r rps p99 <<<"$(wrk_run 64 "http://127.0.0.1:$sqlite_port/v1/shares/$sqlite_share")"
row "one relay, sqlite: GET /v1/shares/{id} (c64)" "$rps" "$p99"
read -r rps p99 <<<"$(both "/v1/shares/$redis_share")"
row "two relays, one Redis: GET /v1/shares/{id} (c64)" "$rps" "$p99"

cat >"$tmp/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
LUA
read -r rps p99 <<<"$(wrk_run 64 "http://127.0.0.1:$sqlite_port/v1/shares" "$tmp/post.lua")"
row "one relay, sqlite: POST /v1/shares (c64)" "$rps" "$p99"
read -r rps p99 <<<"$(both /v1/shares "$tmp/post.lua")"
row "two relays, one Redis: POST /v1/shares (c64)" "$rps" "$p99"
