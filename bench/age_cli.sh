#!/usr/bin/env bash
# Whole-process encryption and decryption of a 256 MiB file: our streaming
# agefile against Debian's age, both writing to /dev/null, timed by
# hyperfine; then each decrypts the other's output and the result is
# compared with the input. Files live on tmpfs so the disk stays out of it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps --bench
cmake --preset bench >/dev/null
cmake --build --preset bench -j "${QIV_JOBS:-$(nproc)}" --target agefile >/dev/null
agefile="$PWD/build/bench/bench/agefile"
tmp=$(mktemp -d /dev/shm/qiv-age-cli.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

age-keygen -o "$tmp/key.txt" 2>/dev/null
recipient=$(age-keygen -y "$tmp/key.txt")
head -c $((256 << 20)) /dev/urandom >"$tmp/in"
age -e -r "$recipient" -o "$tmp/in.age" "$tmp/in"

hyperfine -N --warmup 2 --runs 20 --export-json "$tmp/enc.json" \
  -n "agefile -e" "$agefile -e -r $recipient $tmp/in /dev/null" \
  -n "age -e" "age -e -r $recipient -o /dev/null $tmp/in" >/dev/null
hyperfine -N --warmup 2 --runs 20 --export-json "$tmp/dec.json" \
  -n "agefile -d" "$agefile -d -i $tmp/key.txt $tmp/in.age /dev/null" \
  -n "age -d" "age -d -i $tmp/key.txt -o /dev/null $tmp/in.age" >/dev/null
python3 - "$tmp/enc.json" "$tmp/dec.json" <<'PY'
import json, sys
mib = 256
for path in sys.argv[1:]:
    ours, peer = json.load(open(path))["results"]
    for x in (ours, peer):
        print(f"{x['command']:<11} median {x['median']*1e3:8.1f} ms  ({mib/x['median']:6.0f} MiB/s)  "
              f"min {x['min']*1e3:8.1f} ms")
    print(f"  ratio age/agefile (median): {peer['median']/ours['median']:.2f}x (above 1: ours faster)")
PY

peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
echo "peak RSS agefile -d: $(peak "$agefile" -d -i "$tmp/key.txt" "$tmp/in.age" /dev/null) KiB"
echo "peak RSS age -d:     $(peak age -d -i "$tmp/key.txt" -o /dev/null "$tmp/in.age") KiB"

# Each side reads the other's files.
"$agefile" -e -r "$recipient" "$tmp/in" "$tmp/ours.age"
age -d -i "$tmp/key.txt" -o "$tmp/out1" "$tmp/ours.age"
cmp "$tmp/in" "$tmp/out1"
rm -f "$tmp/out1"
"$agefile" -d -i "$tmp/key.txt" "$tmp/in.age" "$tmp/out2"
cmp "$tmp/in" "$tmp/out2"
echo "interop: age decrypts agefile's output, agefile decrypts age's: both match the input"
