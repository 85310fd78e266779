#!/bin/bash
# Keep-alive on the replay port under real clients: one response is fetched
# through the fetch port (recorded), then `ab -k -c 10 -n 2000` and
# `wrk -c 10 -d 3s` replay it over persistent connections. Passes when ab
# reports no failed request and no non-2xx response, and wrk no socket
# error; prints both reports. All on 127.0.0.1, bounded in count and time;
# everything started here is stopped again however the script ends.
#
# Usage: bench/replay_keepalive.sh [path to internet-proxy]
#   Without a path, build/internet-proxy is used. Missing ab, wrk or curl
#   are installed with apt-get.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
proxy_binary=${1:-$repo/build/internet-proxy}

missing=()
command -v ab >/dev/null || missing+=(apache2-utils)
command -v wrk >/dev/null || missing+=(wrk)
command -v curl >/dev/null || missing+=(curl)
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

. "$repo/bench/ports.sh"

# An origin that answers every request with one persistent HTTP/1.1 response
# that says "Connection: keep-alive", as the servers real clients meet do.
origin_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 - "$origin_port" >"$work/origin.log" 2>&1 <<'PY' &
import socketserver, sys
body = b"<html>" + b"k" * 1000 + b"</html>\n"
response = (b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: keep-alive\r\n"
            b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        while True:
            line = self.rfile.readline()
            if not line:
                return
            while line not in (b"\r\n", b"\n", b""):
                line = self.rfile.readline()
            self.wfile.write(response)
socketserver.ThreadingTCPServer.allow_reuse_address = True
with socketserver.ThreadingTCPServer(("127.0.0.1", int(sys.argv[1])), Handler) as server:
    server.serve_forever()
PY
pids+=($!)

fetch_port=$(free_port_pair)
replay_port=$((fetch_port + 1))
TMPDIR=$work INTERNET_PROXY_EVENT_LOG=stderr "$proxy_binary" -n "-p$fetch_port" \
  >"$work/proxy.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -q EventStarted "$work/proxy.log" && break
  sleep 0.1
done

url="http://127.0.0.1:$origin_port/page.html"
# ab sends absolute-form requests to a proxy (-X); wrk sends what its script
# says. Both keys are recorded first: one fetch of each form.
curl -s -o /dev/null --max-time 10 -x "127.0.0.1:$fetch_port" "$url"
curl -s -o /dev/null --max-time 10 -x "127.0.0.1:$fetch_port" -0 "$url"

ab_log="$work/ab.log"
ab -k -c 10 -n 2000 -s 10 -X "127.0.0.1:$replay_port" "$url" >"$ab_log" 2>&1 || true
cat "$ab_log"
script="$work/absolute.lua"
echo "wrk.path = \"$url\"" >"$script"
wrk_log="$work/wrk.log"
timeout 20 wrk -c 10 -t 2 -d 3s -s "$script" "http://127.0.0.1:$replay_port/" >"$wrk_log" 2>&1 || true
cat "$wrk_log"

status=0
grep -q '^Failed requests: *0$' "$ab_log" || { echo "FAIL: ab reports failed requests"; status=1; }
grep -q '^Complete requests: *2000$' "$ab_log" || { echo "FAIL: ab did not complete"; status=1; }
grep -q '^Keep-Alive requests: *2000$' "$ab_log" || { echo "FAIL: ab: not every request kept alive"; status=1; }
if grep -q 'Non-2xx' "$ab_log"; then echo "FAIL: ab got non-2xx responses"; status=1; fi
if grep -q 'Socket errors' "$wrk_log"; then echo "FAIL: wrk reports socket errors"; status=1; fi
grep -q 'requests in' "$wrk_log" || { echo "FAIL: wrk did not run"; status=1; }
if grep -q 'Non-2xx' "$wrk_log"; then echo "FAIL: wrk got non-2xx responses"; status=1; fi
[ $status -eq 0 ] && echo "replay keep-alive: ab and wrk without a failure"
exit $status
