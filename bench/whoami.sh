#!/usr/bin/env bash
# Start-up cost of a local command, side by side with Debian's age-keygen
# reading a key file: median wall time (hyperfine) and peak resident memory.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps --bench
bash scripts/build release >/dev/null
qiv="$PWD/build/release/qiv"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
QIV_HOME="$tmp/home" "$qiv" init >/dev/null
age-keygen -o "$tmp/key.txt" 2>/dev/null

QIV_HOME="$tmp/home" hyperfine -N --warmup 50 --runs 500 --export-json "$tmp/h.json" \
  -n "qiv whoami" "$qiv whoami" \
  -n "age-keygen -y" "age-keygen -y $tmp/key.txt" >/dev/null
python3 - "$tmp/h.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
for x in r:
    print(f"{x['command']:<16} median {x['median']*1e3:7.3f} ms  mean {x['mean']*1e3:7.3f} ms")
print(f"ratio qiv/age-keygen (median): {r[0]['median']/r[1]['median']:.2f}")
PY
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
echo "peak RSS qiv whoami:    $(QIV_HOME=$tmp/home peak "$qiv" whoami) KiB"
echo "peak RSS age-keygen -y: $(peak age-keygen -y "$tmp/key.txt") KiB"
