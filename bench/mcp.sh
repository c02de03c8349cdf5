#!/usr/bin/env bash
# The MCP server under load, in one run: 10,000 whoami calls pipelined
# through one session, with the handshake and with the stateless revision
# side by side (medians of seven runs each); 1,000 share_link calls of 1 KiB
# with 16 in flight against a local qiv-relay, beside the same shares made
# by calling Share directly (share_loop). Calls per second and peak
# resident memory.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps --bench
bash scripts/build release >/dev/null
cmake --preset bench >/dev/null
cmake --build --preset bench --target share_loop mcp_drive >/dev/null
bin="$PWD/build/release"
tmp=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export QIV_SERVER="http://127.0.0.1:$port" QIV_HOME="$tmp/home"
"$bin/qiv-relay" --listen "127.0.0.1:$port" --store memory: 2>/dev/null &
relay=$!
trap 'kill $relay 2>/dev/null; wait $relay 2>/dev/null; rm -rf "$tmp"' EXIT
for _ in $(seq 100); do curl -fsS "$QIV_SERVER/healthz" >/dev/null 2>&1 && break; sleep 0.05; done
"$bin/qiv" init >/dev/null

content=$(head -c 768 /dev/urandom | base64 -w0)
# The handshake and the stateless revision (2026-07-28: no initialize, the
# revision, client and capabilities in every call's _meta), alternating in
# one run, each going first every other round, so that both see the same
# machine.
echo "whoami, 10000 calls pipelined, handshake and stateless alternating, 7 runs each:"
handshake=() stateless=()
for round in 1 2 3 4 5 6 7; do
  eras="handshake stateless"
  [ $((round % 2)) = 0 ] && eras="stateless handshake"
  for era in $eras; do
    line=$(build/bench/bench/mcp_drive "$bin/qiv" whoami '{}' 10000 0 "$era")
    echo "  $line"
    rate=$(sed -E 's/.*: ([0-9]+) per second.*/\1/' <<<"$line")
    if [ "$era" = handshake ]; then handshake+=("$rate"); else stateless+=("$rate"); fi
  done
done
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }
h=$(median "${handshake[@]}") s=$(median "${stateless[@]}")
echo "  medians: handshake $h, stateless $s calls per second; stateless $(python3 -c "print(f'{$s / $h:.2f}')")x the handshake"
echo "share_link 1 KiB, 1000 calls, 16 in flight:"
build/bench/bench/mcp_drive "$bin/qiv" share_link "{\"content\":\"$content\"}" 1000 16 | sed 's/^/  /'
echo "Share called directly, 1000 shares, 16 in flight:"
build/bench/bench/share_loop "$QIV_SERVER" 1000 16 | sed 's/^/  /'
