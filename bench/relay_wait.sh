#!/usr/bin/env bash
# Waiting inbox listings (GET /v1/inbox?wait=) on loopback. One relay on the
# memory store holds WAITERS (5000) listings open: its threads and resident
# memory before and after (memory per waiter), /healthz and a 1 KiB share
# GET latency (4 keep-alive connections) without and with the waiters, and
# WAKEUPS (1000) wake-ups, each timed from its message's post to its
# waiter's answer. Then two relays on one Redis: waiters on one, posts
# through the other, the cross-relay wake-up. BENCH_BIN=build/bench (the
# default, built here) or another build with QIV_BENCH on.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -z "${BENCH_BIN:-}" ]]; then
  cmake --preset bench >/dev/null
  cmake --build --preset bench --target qiv-relay relay_seed relay_wait >/dev/null
  BENCH_BIN=build/bench
fi
bin="$PWD/$BENCH_BIN"
waiters="${WAITERS:-5000}"
wakeups="${WAKEUPS:-1000}"
tmp=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
source bench/lib.sh

# A descriptor for every waiter on both sides, and room to spare.
ulimit -n "$(ulimit -Hn)"
need=$((waiters + 1000))
(( $(ulimit -n) >= need )) || { echo "ulimit -n $(ulimit -n) is below $need" >&2; exit 1; }
relay_args=(--max-connections $((waiters + 500)) --max-waiters $((waiters + 100)) --max-wait 600s)

echo "== one relay, memory store: $waiters waiters, $wakeups wake-ups"
port=$(free_port)
"$bin/qiv-relay" --listen "127.0.0.1:$port" --store memory: "${relay_args[@]}" 2>/dev/null &
relay_pid=$!
pids+=($relay_pid)
wait_http "http://127.0.0.1:$port/healthz"
read -r _ share < <("$bin/bench/relay_seed" 127.0.0.1 "$port" 1024)
"$bin/bench/relay_wait" 127.0.0.1 "$port" "$port" "$relay_pid" "$share" "$waiters" "$wakeups"
kill "$relay_pid"

echo
echo "== two relays on one Redis: waiters on one, posts through the other, $wakeups wake-ups"
redis_port=$(free_port)
mkdir -p "$tmp/redis"
redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --dir "$tmp/redis" --appendonly yes \
  --appendfsync "${REDIS_FSYNC:-everysec}" --logfile "$tmp/redis/log" &
pids+=($!)
for _ in $(seq 100); do redis-cli -p "$redis_port" ping >/dev/null 2>&1 && break; sleep 0.1; done
a_port=$(free_port)
"$bin/qiv-relay" --listen "127.0.0.1:$a_port" --store "redis://127.0.0.1:$redis_port/0" "${relay_args[@]}" 2>/dev/null &
pids+=($!)
b_port=$(free_port)
"$bin/qiv-relay" --listen "127.0.0.1:$b_port" --store "redis://127.0.0.1:$redis_port/0" "${relay_args[@]}" 2>/dev/null &
b_pid=$!
pids+=($b_pid)
wait_http "http://127.0.0.1:$a_port/healthz"
wait_http "http://127.0.0.1:$b_port/healthz"
read -r _ share < <("$bin/bench/relay_seed" 127.0.0.1 "$a_port" 1024)
"$bin/bench/relay_wait" 127.0.0.1 "$b_port" "$a_port" "$b_pid" "$share" "$wakeups" "$wakeups"
