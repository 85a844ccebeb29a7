#!/usr/bin/env bash
# Load benchmark of the admin web server, loopback only, about 20 s in all:
# time from launch to the first accepted connection, idle RSS after start-up,
# and requests per second with p99 latency of GET /api/status over 64
# connections (server on one core, wrk on another when taskset is there).
# Targets on the reference machine: listening within 300 ms, idle RSS under
# 30 MB, at least 20,000 requests/s.
set -euo pipefail

build=${1:-build}
bin="$build/corvane"
duration=${HTTP_BENCH_SECONDS:-10}
if [ ! -x "$bin" ]; then echo "http_status: $bin is not built, skipped"; exit 0; fi
if ! command -v wrk >/dev/null; then echo "http_status: wrk is not installed (scripts/install-deps.sh), skipped"; exit 0; fi

home=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
server_cpu=()
client_cpu=()
if command -v taskset >/dev/null && [ "$(nproc)" -ge 2 ]; then server_cpu=(taskset -c 0); client_cpu=(taskset -c 1); fi

# Starts the server and waits until it accepts a connection; sets pid and listen_ms.
launch() {
  local start_ns
  start_ns=$(date +%s%N)
  HOME="$home" "${server_cpu[@]}" "$bin" --web "$port" --host 127.0.0.1 >"$home/server.log" 2>&1 &
  pid=$!
  until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
    if ! kill -0 "$pid" 2>/dev/null; then echo "http_status: server exited"; cat "$home/server.log"; exit 1; fi
    sleep 0.002
  done
  listen_ms=$(( ($(date +%s%N) - start_ns) / 1000000 ))
}

shutdown_server() {
  local token waited=0
  # The server writes its token file just after it starts listening.
  while [ ! -s "$home/.corvane/api_token" ] && [ "$waited" -lt 5000 ]; do sleep 0.01; waited=$((waited + 10)); done
  token=$(cat "$home/.corvane/api_token")
  curl -s -o /dev/null -X POST -H "X-API-Token: $token" "http://127.0.0.1:$port/api/shutdown"
  wait "$pid" 2>/dev/null || true
  pid=""
}

# The first start creates the configuration and the stores; the second is a normal start.
launch
first_ms=$listen_ms
shutdown_server
launch

sleep 1
rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")

url="http://127.0.0.1:$port/api/status"
curl -s -o /dev/null "$url"  # the first call fills the probe caches
out=$("${client_cpu[@]}" wrk -t1 -c64 -d"${duration}s" --latency "$url")
rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
errors=$(awk '/Non-2xx|Socket errors/' <<<"$out")
shutdown_server

echo "launch to first accepted connection: ${listen_ms} ms (target < 300 ms; first start with a new configuration: ${first_ms} ms)"
echo "idle RSS after start-up: $((rss_kb / 1024)) MB (${rss_kb} kB, target < 30 MB)"
echo "GET /api/status, 64 connections, ${duration}s: ${rps} requests/s (target >= 20000), p99 ${p99}"
if [ -n "$errors" ]; then echo "$errors"; fi
