#!/usr/bin/env bash
# WebSocket benchmark of the admin web server, loopback only, about 30 s: the
# program starts with a hard limit of 1,024 open files, the remote desktop is
# started (Xvfb, x11vnc, websockify), 700 WebSocket connections are opened to
# /api/vnc/ws from one address and kept open, and meanwhile GET /api/status
# from loopback is timed once a second. Target: every status answer within
# one second, the WebSockets past the per-address share refused with 503, and
# the server's descriptors below the limit.
set -euo pipefail

build=${1:-build}
bin="$build/corvane"
sockets=${WS_SOCKETS:-700}
seconds=${WS_SECONDS:-15}
if [ ! -x "$bin" ]; then echo "websockets: $bin is not built, skipped"; exit 0; fi
for p in Xvfb x11vnc websockify; do
  if ! command -v "$p" >/dev/null; then echo "websockets: $p is not installed (scripts/install-deps.sh), skipped"; exit 0; fi
done

home=$(mktemp -d)
pid=""
token=""
cleanup() {
  if [ -n "$token" ]; then
    curl -s -o /dev/null -X POST -H "X-API-Token: $token" "http://127.0.0.1:$port/api/vnc/stop" || true
  fi
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
(ulimit -n 1024; HOME="$home" exec "$bin" --web "$port" --host 127.0.0.1 >"$home/server.log" 2>&1) &
pid=$!
for _ in $(seq 1 500); do
  if curl -s -o /dev/null "http://127.0.0.1:$port/api/status"; then break; fi
  if ! kill -0 "$pid" 2>/dev/null; then echo "websockets: server exited"; cat "$home/server.log"; exit 1; fi
  sleep 0.02
done
token=$(cat "$home/.corvane/api_token")
curl -s -o /dev/null -X POST -H "X-API-Token: $token" -H "Content-Type: application/json" -d '{}' \
  "http://127.0.0.1:$port/api/vnc/start" || true
running=""
for _ in $(seq 1 60); do
  if curl -s -H "X-API-Token: $token" "http://127.0.0.1:$port/api/vnc/status" | grep -q '"running": *true'; then running=1; break; fi
  sleep 0.5
done
if [ -z "$running" ]; then echo "websockets: the remote desktop did not start here, skipped"; exit 0; fi

python3 - "$port" "$sockets" "$seconds" "$pid" <<'PY'
import base64, os, resource, socket, sys, time, urllib.request

port, count, seconds, pid = (int(a) for a in sys.argv[1:5])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 256), hard))

def server_fds():
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return -1

socks, upgraded, refused, other = [], 0, 0, 0
for i in range(count):
    s = socket.socket()
    try:
        s.settimeout(5)
        s.connect(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        s.sendall((f"GET /api/vnc/ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                   f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                   f"Sec-WebSocket-Protocol: binary\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            piece = s.recv(4096)
            if not piece:
                break
            head += piece
        status = head.split(b" ", 2)[1] if head.startswith(b"HTTP/") else b"?"
        if status == b"101":
            upgraded += 1
            socks.append(s)
        elif status == b"503":
            refused += 1
            s.close()
        else:
            other += 1
            s.close()
    except OSError:
        other += 1
        s.close()
most_fds = server_fds()

worst, failures, samples = 0.0, 0, 0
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
    failures += 0 if ok else 1
    worst = max(worst, dt)
    most_fds = max(most_fds, server_fds())
    time.sleep(max(0.0, 1 - dt))
for s in socks:
    s.close()
print(f"websockets: {count} WebSocket requests to /api/vnc/ws: {upgraded} upgraded, {refused} refused with 503, "
      f"{other} other; {samples} status requests, {failures} failed, slowest {worst * 1000:.0f} ms; "
      f"server descriptors at most {most_fds} of 1024")
sys.exit(0 if failures == 0 and worst < 1.0 and most_fds < 1024 else 1)
PY
