#!/usr/bin/env bash
# scripts/fetch-novnc.sh against a registry on 127.0.0.1 that cannot serve
# (every request answers 503, as a registry behind a broken network): the
# script fails, says why, installs nothing, and asks for each file once,
# never again after a wait; npm, when installed, and curl both use the
# registry npm is set to, so nothing leaves this machine.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

python3 - "$work" <<'PY' &
import http.server, socketserver, sys, os
work = sys.argv[1]
class Refusing(http.server.BaseHTTPRequestHandler):
    def answer(self):
        with open(os.path.join(work, "requests"), "a") as f:
            f.write(self.command + " " + self.path + "\n")
        self.send_response(503)
        self.send_header("Content-Length", "0")
        self.end_headers()
    do_GET = do_HEAD = do_POST = answer
    def log_message(self, *args):
        pass
with socketserver.TCPServer(("127.0.0.1", 0), Refusing) as server:
    with open(os.path.join(work, "port.new"), "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(os.path.join(work, "port.new"), os.path.join(work, "port"))
    server.serve_forever()
PY
server_pid=$!
for _ in $(seq 1 600); do [ -f "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")

mkdir -p "$work/home"
status=0
HOME="$work/home" npm_config_registry="http://127.0.0.1:$port/" npm_config_cache="$work/home/.npm" \
  bash "$here/fetch-novnc.sh" "$work/novnc" >"$work/out" 2>&1 || status=$?

failures=0
fail() { echo "test-fetch-novnc: $*"; failures=$((failures + 1)); }
[ "$status" -ne 0 ] || fail "the script succeeded without a registry"
[ ! -e "$work/novnc/lib" ] || fail "something was installed"
grep -q "fetch-novnc: " "$work/out" || fail "the script did not say why: $(cat "$work/out")"
touch "$work/requests"
[ -s "$work/requests" ] || fail "the registry on 127.0.0.1 was not asked"
repeated=$(sort "$work/requests" | uniq -d)
[ -z "$repeated" ] || fail "asked again after a failure: $repeated"

if [ "$failures" -ne 0 ]; then
  echo "requests:"; cat "$work/requests"; echo "output:"; cat "$work/out"
  exit 1
fi
echo "requests:"; cat "$work/requests"; echo "test-fetch-novnc: 1 passed, 0 failed"
