#!/usr/bin/env python3
"""Drives one `qiv mcp` session: initialize, then COUNT tools/call requests
of TOOL with ARGS (JSON), keeping at most IN_FLIGHT unanswered (0: all sent
at once, pipelined). Prints calls per second over the calls alone and the
server's peak resident memory."""
import json, os, subprocess, sys, time

qiv, tool, args, count, in_flight = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
p = subprocess.Popen([qiv, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
def send(obj):
    p.stdin.write((json.dumps(obj) + "\n").encode())
send({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {"protocolVersion": "2025-06-18"}})
p.stdout.readline()
call = lambda i: {"jsonrpc": "2.0", "id": i, "method": "tools/call", "params": {"name": tool, "arguments": args}}
t0 = time.monotonic()
errors = 0
if in_flight == 0:
    p.stdin.write(b"".join((json.dumps(call(i)) + "\n").encode() for i in range(1, count + 1)))
    for _ in range(count):
        errors += b'"isError":true' in p.stdout.readline()
else:
    sent = 0
    while sent < min(in_flight, count):
        sent += 1
        send(call(sent))
    for _ in range(count):
        errors += b'"isError":true' in p.stdout.readline()
        if sent < count:
            sent += 1
            send(call(sent))
secs = time.monotonic() - t0
p.stdin.close()
_, _, usage = os.wait4(p.pid, 0)
print(f"{count} {tool} calls in {secs:.3f} s: {count / secs:.0f} per second ({errors} errors); "
      f"server peak RSS {usage.ru_maxrss} KiB")
sys.exit(1 if errors else 0)
