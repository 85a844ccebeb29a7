#!/usr/bin/env bash
# Slow-client benchmark of the admin web server, loopback only, about 45 s:
# the program starts with a limit of 1,024 open files (the soft one by
# default; SLOW_HARD_LIMIT=1 makes it the hard one too, so the program cannot
# raise it), 1,100 connections from 127.0.0.1 each send one header byte per
# second, and meanwhile GET /api/status from the same address is timed once a
# second. Target: every status answer within one second, the slow connections
# past the address's share closed by the server.
set -euo pipefail

build=${1:-build}
bin="$build/corvane"
clients=${SLOW_CLIENTS:-1100}
seconds=${SLOW_SECONDS:-40}
if [ ! -x "$bin" ]; then echo "slow_clients: $bin is not built, skipped"; exit 0; fi

home=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
# The service raises its own soft limit; start it with the common default,
# or with a hard limit it cannot raise.
limit_flag=-Sn
if [ "${SLOW_HARD_LIMIT:-0}" = 1 ]; then limit_flag=-n; fi
(ulimit "$limit_flag" 1024; HOME="$home" exec "$bin" --web "$port" --host 127.0.0.1 >"$home/server.log" 2>&1) &
pid=$!
for _ in $(seq 1 500); do
  if curl -s -o /dev/null "http://127.0.0.1:$port/api/status"; then break; fi
  if ! kill -0 "$pid" 2>/dev/null; then echo "slow_clients: server exited"; cat "$home/server.log"; exit 1; fi
  sleep 0.02
done

python3 - "$port" "$clients" "$seconds" <<'PY'
import resource, socket, sys, threading, time, urllib.request

port, clients, seconds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, clients + 256), hard))

socks = []
for _ in range(clients):
    s = socket.socket()
    s.connect(("127.0.0.1", port))
    s.setblocking(False)
    socks.append(s)
header = b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 4096

stop = False
def drip():
    i = 0
    while not stop:
        for s in socks:
            try:
                s.send(header[i % len(header):i % len(header) + 1])
            except OSError:
                pass
        i += 1
        time.sleep(1)
threading.Thread(target=drip, daemon=True).start()

worst = 0.0
failures = 0
samples = 0
start = time.time()
while time.time() - start < seconds:
    t0 = time.time()
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/status", timeout=5) as r:
            r.read()
            ok = r.status == 200
    except Exception:
        ok = False
    dt = time.time() - t0
    samples += 1
    if not ok:
        failures += 1
    worst = max(worst, dt)
    time.sleep(max(0.0, 1 - dt))
stop = True

closed = 0
for s in socks:
    try:
        if s.recv(1) == b"":
            closed += 1
    except BlockingIOError:
        pass
    except OSError:
        closed += 1
print(f"slow_clients: {clients} slow connections, {samples} status requests, "
      f"{failures} failed, slowest {worst * 1000:.0f} ms, {closed} slow connections closed by the server")
sys.exit(0 if failures == 0 and worst < 1.0 else 1)
PY
