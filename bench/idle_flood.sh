#!/bin/bash
# Idle-connection flood against the fetch port: 10,000 clients connect and
# never send a byte, while normal requests keep going through the same port
# to a local origin. The proxy runs with a short client time limit (-t5) and
# a descriptor limit raised so that every idle connection fits. Shows that
#   - every idle connection is closed by the first-request time limit, about
#     -t seconds after it was made (never much sooner, never much later);
#   - the normal requests are served all along, with their latency before,
#     during and after the flood.
# Fails when a normal request fails, when an idle connection is still open
# -t + 10 seconds after the last one was made, or when one is closed before
# its limit. All on 127.0.0.1, bounded in count and time; everything
# started here is stopped again however the script ends.
#
# Usage: bench/idle_flood.sh [path to internet-proxy]
#   Without a path, build/internet-proxy is used, built first when missing.
#   IDLE_CONNECTIONS (10000) and CLIENT_TIMEOUT (5, seconds) change the run.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
proxy_binary=${1:-$repo/build/internet-proxy}
idle_connections=${IDLE_CONNECTIONS:-10000}
client_timeout=${CLIENT_TIMEOUT:-5}

command -v python3 >/dev/null || {
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3
}
if [ ! -x "$proxy_binary" ]; then
  echo "building $proxy_binary"
  cmake -S "$repo" -B "$repo/build" >/dev/null
  cmake --build "$repo/build" --target internet-proxy -j "$(nproc)" >/dev/null
fi
proxy_binary=$(realpath "$proxy_binary")

. "$repo/bench/ports.sh"

# Room for the idle connections and the normal traffic in each process (the
# proxy holds one end of every connection, the client below the other):
# this shell's soft limit is inherited by both. Raising it needs a hard limit
# at least as high.
descriptors=$((idle_connections + 4096))
raise_descriptor_limit "$descriptors" || exit 1

work=$(mktemp -d "${TMPDIR:-/tmp}/idle-flood.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The origin: one small fixed response to every request.
origin_port=$(free_port)
python3 - "$origin_port" >"$work/origin.log" 2>&1 <<'PY' &
import http.server, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"served through the flood\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
PY
pids+=($!)

fetch_port=$(free_port_pair)
TMPDIR=$work INTERNET_PROXY_EVENT_LOG=stderr INTERNET_PROXY_SIGNING_KEY=Bench-Key.1 \
  "$proxy_binary" -n "-p$fetch_port" "-t$client_timeout" 2>"$work/proxy.log" &
proxy_pid=$!
pids+=("$proxy_pid")

for _ in $(seq 100); do
  if grep -q "105 EventStarted" "$work/proxy.log" 2>/dev/null &&
     python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$origin_port),1)" 2>/dev/null; then
    break
  fi
  sleep 0.1
done
grep -q "105 EventStarted" "$work/proxy.log" || { cat "$work/proxy.log"; exit 1; }

echo "proxy: -t$client_timeout, descriptor limit $(prlimit --pid "$proxy_pid" --nofile --output SOFT --noheadings 2>/dev/null || ulimit -n)"
echo "idle connections: $idle_connections to the fetch port; normal requests to 127.0.0.1:$origin_port"
echo

python3 - "$fetch_port" "$origin_port" "$idle_connections" "$client_timeout" "$proxy_pid" <<'PY'
import os, select, socket, statistics, sys, threading, time

fetch_port, origin_port, count, limit, proxy_pid = (int(a) for a in sys.argv[1:6])
url = "http://127.0.0.1:%d/flood" % origin_port
request = ("GET %s HTTP/1.0\r\n\r\n" % url).encode()

def proxy_load():
    try:
        fds = len(os.listdir("/proc/%d/fd" % proxy_pid))
        threads = len(os.listdir("/proc/%d/task" % proxy_pid))
        with open("/proc/%d/status" % proxy_pid) as f:
            rss = next(l.split()[1] for l in f if l.startswith("VmRSS"))
        return "%d descriptors, %d threads, %s KiB resident" % (fds, threads, rss)
    except OSError:
        return "proxy gone"

# Normal requests, one after another, until told to stop.
samples = []  # (start time, latency ms, ok)
stop = threading.Event()
def normal_traffic():
    while not stop.is_set():
        start = time.monotonic()
        ok = False
        try:
            s = socket.create_connection(("127.0.0.1", fetch_port), timeout=10)
            s.sendall(request)
            data = b""
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                data += piece
            s.close()
            ok = data.startswith(b"HTTP/1.0 200") and b"X-Sign: " in data and \
                data.endswith(b"served through the flood\n")
        except OSError:
            pass
        samples.append((start, (time.monotonic() - start) * 1000, ok))
        time.sleep(0.02)

def latency_row(name, rows):
    if not rows:
        return "%-28s no requests" % name
    ms = sorted(r[1] for r in rows)
    failed = sum(1 for r in rows if not r[2])
    p = lambda q: ms[min(len(ms) - 1, int(q * len(ms)))]
    return "%-28s %5d requests, %d failed; latency ms p50 %.1f  p99 %.1f  max %.1f" % (
        name, len(rows), failed, p(0.5), p(0.99), ms[-1])

traffic = threading.Thread(target=normal_traffic)
traffic.start()
time.sleep(1.0)
flood_start = time.monotonic()

# The flood: connections that never send.
epoll = select.epoll()
opened = {}   # fd -> (socket, connect time)
closed_after = []
open_failures = 0
for _ in range(count):
    s = socket.socket()
    try:
        s.connect(("127.0.0.1", fetch_port))
    except OSError:
        open_failures += 1
        s.close()
        continue
    opened[s.fileno()] = (s, time.monotonic())
    epoll.register(s.fileno(), select.EPOLLIN | select.EPOLLRDHUP)
flood_opened = time.monotonic()
print("opened %d idle connections in %.2f s (%d failed to connect)" % (
    len(opened), flood_opened - flood_start, open_failures))
print("proxy with the flood in place: %s" % proxy_load())

# Each idle connection's end, as the proxy closes it.
deadline = flood_opened + limit + 10
peak_reported = False
while opened and time.monotonic() < deadline:
    for fd, _ in epoll.poll(0.2):
        s, connected = opened.pop(fd)
        closed_after.append(time.monotonic() - connected)
        epoll.unregister(fd)
        s.close()
    if not peak_reported and time.monotonic() - flood_opened > limit / 2:
        print("proxy half-way through the limit: %s (%d idle still open)" % (proxy_load(), len(opened)))
        peak_reported = True
all_closed = time.monotonic()
left_open = len(opened)
for s, _ in opened.values():
    s.close()
time.sleep(1.0)
stop.set()
traffic.join()
print("proxy after the flood: %s" % proxy_load())
print()

if closed_after:
    closed_after.sort()
    print("idle connections closed by the proxy: %d of %d; still open at the end: %d" % (
        len(closed_after), len(closed_after) + left_open, left_open))
    print("closed after (from the client's connect), s: min %.2f  median %.2f  max %.2f" % (
        closed_after[0], statistics.median(closed_after), closed_after[-1]))
print()
before = [r for r in samples if r[0] < flood_start]
during = [r for r in samples if flood_start <= r[0] < all_closed]
after = [r for r in samples if r[0] >= all_closed]
print(latency_row("before the flood", before))
print(latency_row("while the flood was open", during))
print(latency_row("after it was closed", after))

failed = sum(1 for r in samples if not r[2])
early = sum(1 for t in closed_after if t < limit - 0.05)
problems = []
if failed:
    problems.append("%d normal requests failed" % failed)
if left_open:
    problems.append("%d idle connections were never closed" % left_open)
if early:
    problems.append("%d idle connections were closed before the limit" % early)
if open_failures:
    problems.append("%d idle connections could not be made" % open_failures)
print()
print("FAIL: " + "; ".join(problems) if problems else "PASS")
sys.exit(1 if problems else 0)
PY
