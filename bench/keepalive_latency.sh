#!/bin/bash
# The time of one small kept-alive exchange: 50 requests in turn on one
# connection, to an origin that writes each response's head and body in two
# sends (as many servers do), directly and through the fetch port, and the
# same 50 replayed through the replay port. Prints the median, the mean, the
# 90th percentile and the worst of each, in milliseconds. Without
# TCP_NODELAY on the proxy's sockets Nagle's algorithm meets the peer's
# delayed acknowledgement here: the body waits some 40 ms behind the head
# whenever the client delays its acknowledgement of the head.
#
# Usage: bench/keepalive_latency.sh [label=path ...]
#   Without arguments: now=build/internet-proxy. Example, before and after:
#     bench/keepalive_latency.sh before=/tmp/old/internet-proxy after=build/internet-proxy
# Environment: REQUESTS=50.
# All on 127.0.0.1, bounded in count and time; everything started here is
# stopped again however the script ends.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/ports.sh
source "$repo/bench/ports.sh"
requests=${REQUESTS:-50}
subjects=("$@")
[ ${#subjects[@]} -gt 0 ] || subjects=("now=$repo/build/internet-proxy")

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The origin: HTTP/1.1, kept alive, head and body in two sends, with
# TCP_NODELAY as nginx sets it (tcp_nodelay on): the direct path is then
# what the network costs, and any wait through the proxy is the proxy's.
origin_port=$(free_port)
python3 - "$origin_port" >"$work/origin.log" 2>&1 <<'PY' &
import socket, socketserver, sys
body = b"<html>" + b"k" * 200 + b"</html>\n"
head = (b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
        b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n")
class Handler(socketserver.StreamRequestHandler):
    wbufsize = 0  # every write is a send of its own
    def handle(self):
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while True:
            line = self.rfile.readline()
            if not line:
                return
            while line not in (b"\r\n", b"\n", b""):
                line = self.rfile.readline()
            self.wfile.write(head)
            self.wfile.write(body)
socketserver.ThreadingTCPServer.allow_reuse_address = True
socketserver.ThreadingTCPServer.daemon_threads = True
with socketserver.ThreadingTCPServer(("127.0.0.1", int(sys.argv[1])), Handler) as server:
    server.serve_forever()
PY
pids+=($!)

# One connection, $requests requests in turn; prints "median mean p90 worst".
cat >"$work/client.py" <<'PY'
import socket, statistics, sys, time
host, port, url, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % url).encode()
connection = socket.create_connection((host, port), timeout=10)
buffered = b""
def response():
    global buffered
    while b"\r\n\r\n" not in buffered:
        piece = connection.recv(65536)
        if not piece:
            raise SystemExit("connection closed")
        buffered += piece
    head, _, rest = buffered.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        piece = connection.recv(65536)
        if not piece:
            raise SystemExit("connection closed")
        rest += piece
    buffered = rest[length:]
times = []
for _ in range(count):
    start = time.perf_counter()
    connection.sendall(request)
    response()
    times.append((time.perf_counter() - start) * 1000)
times.sort()
print("%.2f %.2f %.2f %.2f" % (statistics.median(times), statistics.mean(times),
                              times[int(len(times) * 0.9) - 1], times[-1]))
PY

url="http://127.0.0.1:$origin_port/small.html"
for _ in $(seq 50); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $origin_port), 1)" 2>/dev/null && break
  sleep 0.1
done
printf '%-24s %10s %10s %10s %10s\n' "path ($requests requests)" median mean p90 worst
printf '%-24s %10s %10s %10s %10s\n' direct $(python3 "$work/client.py" 127.0.0.1 "$origin_port" /small.html "$requests")

for subject in "${subjects[@]}"; do
  label=${subject%%=*}
  binary=${subject#*=}
  fetch_port=$(free_port_pair)
  mkdir -p "$work/$label"
  TMPDIR=$work/$label INTERNET_PROXY_EVENT_LOG=stderr INTERNET_PROXY_SIGNING_KEY=Bench-Key.1 \
    "$binary" -n "-p$fetch_port" >"$work/$label/proxy.log" 2>&1 &
  proxy_pid=$!
  pids+=("$proxy_pid")
  for _ in $(seq 100); do
    grep -q EventStarted "$work/$label/proxy.log" && break
    sleep 0.1
  done
  printf '%-24s %10s %10s %10s %10s\n' "$label fetch" \
    $(python3 "$work/client.py" 127.0.0.1 "$fetch_port" "$url" "$requests")
  printf '%-24s %10s %10s %10s %10s\n' "$label replay" \
    $(python3 "$work/client.py" 127.0.0.1 $((fetch_port + 1)) "$url" "$requests")
  kill "$proxy_pid" 2>/dev/null || true
  wait "$proxy_pid" 2>/dev/null || true
done
