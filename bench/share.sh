#!/usr/bin/env bash
# Whole-process cost of qiv share and qiv fetch against a local qiv-relay
# (memory store), side by side in one run:
#  - 1 KiB: qiv against curl making the same single request;
#  - 64 MiB: qiv against the same job done by hand with Debian's tools
#    (age -e | base64 | curl POST; curl GET | jq | base64 -d | age -d),
#    and qiv's peak resident memory against the content size.
# Medians from hyperfine; peak RSS from /usr/bin/time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps --bench
bash scripts/build release >/dev/null
bin="$PWD/build/release"
tmp=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export QIV_SERVER="http://127.0.0.1:$port"
"$bin/qiv-relay" --listen "127.0.0.1:$port" --store memory: --max-blob 128MiB 2>/dev/null &
relay=$!
trap 'kill $relay 2>/dev/null; wait $relay 2>/dev/null; rm -rf "$tmp"' EXIT
for _ in $(seq 100); do curl -fsS "$QIV_SERVER/healthz" >/dev/null 2>&1 && break; sleep 0.05; done

head -c 768 /dev/urandom | base64 -w0 > "$tmp/1k"             # 1024 bytes of text
head -c $((64 << 20)) /dev/urandom > "$tmp/64m"
age-keygen -o "$tmp/key" 2>/dev/null
recipient=$(age-keygen -y "$tmp/key")

# The bodies curl sends: the same shapes qiv sends.
blob_body() { printf '{"burn_after_read":false,"ciphertext":"'; age -e -r "$recipient" "$1" | base64 -w0; printf '","ttl_seconds":0}'; }
blob_body "$tmp/1k" > "$tmp/1k.json"
link1=$("$bin/qiv" share -f "$tmp/1k" 2>/dev/null)
id1=$(sed -E 's|.*/s/([^#]+)#.*|\1|' <<<"$link1")
link64=$("$bin/qiv" share -f "$tmp/64m" 2>/dev/null)
"$bin/qiv" fetch "$link64" | cmp - "$tmp/64m"
created=$(blob_body "$tmp/64m" | curl -fsS -X POST -H 'Content-Type: application/json' --data-binary @- "$QIV_SERVER/v1/shares")
id64=$(sed -E 's/.*"id":"([^"]+)".*/\1/' <<<"$created")

cat > "$tmp/by-hand-share" <<SH
{ printf '{"burn_after_read":false,"ciphertext":"'; age -e -r $recipient $tmp/64m | base64 -w0; printf '","ttl_seconds":0}'; } |
  curl -fsS -X POST -H 'Content-Type: application/json' --data-binary @- $QIV_SERVER/v1/shares >/dev/null
SH
cat > "$tmp/by-hand-fetch" <<SH
curl -fsS $QIV_SERVER/v1/shares/$id64 | jq -r .ciphertext | base64 -d | age -d -i $tmp/key >/dev/null
SH

report() {
  python3 - "$1" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
for x in r:
    print(f"  {x['command']:<34} median {x['median']*1e3:9.2f} ms")
print(f"  ratio {r[0]['command']} / {r[1]['command']} (medians): {r[0]['median']/r[1]['median']:.2f}")
PY
}

echo "1 KiB, one request each (200 runs)"
hyperfine -N --warmup 30 --runs 200 --export-json "$tmp/a.json" \
  -n "qiv share" "$bin/qiv share -f $tmp/1k" \
  -n "curl POST" "curl -fsS -o /dev/null -X POST -H Content-Type:application/json --data-binary @$tmp/1k.json $QIV_SERVER/v1/shares" \
  >/dev/null 2>&1
report "$tmp/a.json"
hyperfine -N --warmup 30 --runs 200 --export-json "$tmp/b.json" \
  -n "qiv fetch" "$bin/qiv fetch $link1" \
  -n "curl GET" "curl -fsS -o /dev/null $QIV_SERVER/v1/shares/$id1" \
  >/dev/null
report "$tmp/b.json"

echo "64 MiB (10 runs)"
hyperfine --warmup 1 --runs 10 --export-json "$tmp/c.json" \
  -n "qiv share" "$bin/qiv share -f $tmp/64m 2>/dev/null" \
  -n "age, base64, curl POST" "bash $tmp/by-hand-share" >/dev/null
report "$tmp/c.json"
hyperfine --warmup 1 --runs 10 --export-json "$tmp/d.json" \
  -n "qiv fetch" "$bin/qiv fetch '$link64' >/dev/null" \
  -n "curl GET, jq, base64 -d, age -d" "bash $tmp/by-hand-fetch" >/dev/null
report "$tmp/d.json"

peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
share_kib=$(peak "$bin/qiv" share -f "$tmp/64m")
fetch_kib=$(peak "$bin/qiv" fetch "$link64")
echo "peak RSS, 64 MiB content (65536 KiB):"
echo "  qiv share ${share_kib} KiB ($(python3 -c "print(f'{$share_kib/65536:.2f}')")x content)"
echo "  qiv fetch ${fetch_kib} KiB ($(python3 -c "print(f'{$fetch_kib/65536:.2f}')")x content)"
