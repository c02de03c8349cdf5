#!/usr/bin/env bash
# Two agents in conversation through one qiv-relay on loopback: 1,000
# request/reply rounds between two `qiv mcp` sessions (send, wake, read,
# reply, wake, read), on the memory store and on SQLite, one after the
# other in one run. Median, p90 and p99 round trip.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps --bench
bash scripts/build release >/dev/null
cmake --preset bench >/dev/null
cmake --build --preset bench --target conversation >/dev/null
bin="$PWD/build/release"
rounds=${QIV_ROUNDS:-1000}
tmp=$(mktemp -d)
relay=
trap '[ -z "$relay" ] || kill $relay 2>/dev/null; wait 2>/dev/null; rm -rf "$tmp"' EXIT
for store in memory: "sqlite:$tmp/relay.db"; do
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  export QIV_SERVER="http://127.0.0.1:$port"
  "$bin/qiv-relay" --listen "127.0.0.1:$port" --store "$store" 2>/dev/null &
  relay=$!
  for _ in $(seq 100); do curl -fsS "$QIV_SERVER/healthz" >/dev/null 2>&1 && break; sleep 0.05; done
  rm -rf "$tmp/a" "$tmp/b"
  echo "store ${store%%:*}:"
  build/bench/bench/conversation "$bin/qiv" "$tmp/a" "$tmp/b" "$rounds" | sed 's/^/  /'
  kill $relay; wait $relay 2>/dev/null || true
  relay=
done
