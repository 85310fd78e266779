#!/bin/bash
# A crowd of kept-alive clients against the fetch port: CLIENTS connections
# (10,000) stay open for DURATION seconds, and each sends a small request
# every REQUEST_EVERY seconds (3, with a random start so that they spread),
# reading each response whole before the next. The origin is nginx, which
# keeps its connections alive too. Shows what the crowd costs the proxy: its
# threads and descriptors at the peak, its peak resident memory (VmHWM), and
# how many requests failed (a refused or reset connection, a response that
# is not the origin's 200 with an X-Sign line, or one slower than 10 s).
# idle_flood.sh is the other crowd: connections that never send, which the
# first-request time limit closes.
#
# Usage: bench/keepalive_crowd.sh [path to internet-proxy ...]
#   Each binary is measured in turn, in the order given; without one,
#   build/internet-proxy. CLIENTS, DURATION (30) and REQUEST_EVERY change the
#   run. Needs nginx and python3. All on 127.0.0.1; everything started here
#   is stopped again however the script ends.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
clients=${CLIENTS:-10000}
duration=${DURATION:-30}
request_every=${REQUEST_EVERY:-3}
binaries=("$@")
[ ${#binaries[@]} -gt 0 ] || binaries=("$repo/build/internet-proxy")
export PATH="$PATH:/usr/sbin:/sbin"
for tool in nginx python3; do
  command -v "$tool" >/dev/null || { echo "keepalive_crowd.sh: $tool is missing" >&2; exit 2; }
done

. "$repo/bench/ports.sh"

# Each process holds one end of every client connection, the proxy also one
# per server connection: room for all of them and some.
descriptors=$((2 * clients + 200))
raise_descriptor_limit "$descriptors" || {
  echo "CLIENTS=$(( ($(ulimit -Hn) - 200) / 2 )) fits" >&2
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/keepalive-crowd.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

origin_port=$(free_port)
mkdir -p "$work/www"
printf 'served to the crowd\n' >"$work/www/crowd"
# nginx's workers drop root's rights: they must be able to read the file.
chmod 755 "$work" "$work/www"
chmod 644 "$work/www/crowd"
cat >"$work/nginx.conf" <<EOF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections $((clients + 1024)); }
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  client_body_temp_path $work/body;
  server { listen 127.0.0.1:$origin_port; root $work/www; }
}
EOF
nginx -c "$work/nginx.conf"

for binary in "${binaries[@]}"; do
  binary=$(realpath "$binary")
  fetch_port=$(free_port_pair)
  mkdir -p "$work/tmp"
  TMPDIR=$work/tmp INTERNET_PROXY_EVENT_LOG=stderr INTERNET_PROXY_SIGNING_KEY=Bench-Key.1 \
    "$binary" -n "-p$fetch_port" "-c$((clients + 1000))" 2>"$work/proxy.log" &
  proxy_pid=$!
  pids+=("$proxy_pid")
  for _ in $(seq 100); do
    grep -q "105 EventStarted" "$work/proxy.log" 2>/dev/null && break
    sleep 0.1
  done
  grep -q "105 EventStarted" "$work/proxy.log" || { cat "$work/proxy.log"; exit 1; }

  echo "== $binary"
  python3 - "$fetch_port" "$origin_port" "$clients" "$duration" "$request_every" "$proxy_pid" <<'PY'
import asyncio, os, random, sys, time

fetch_port, origin_port, clients, duration, every, proxy_pid = (int(a) for a in sys.argv[1:7])
request = ("GET http://127.0.0.1:%d/crowd HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
           % (origin_port, origin_port)).encode()
body = b"served to the crowd\n"
counts = {"ok": 0, "failed": 0, "connect_failed": 0}
peak = {"threads": 0, "fds": 0}

def sample():
    try:
        peak["threads"] = max(peak["threads"], len(os.listdir("/proc/%d/task" % proxy_pid)))
        peak["fds"] = max(peak["fds"], len(os.listdir("/proc/%d/fd" % proxy_pid)))
    except OSError:
        pass

async def client(end):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", fetch_port)
    except OSError:
        counts["connect_failed"] += 1
        return
    await asyncio.sleep(random.uniform(0, every))
    try:
        while time.monotonic() < end:
            writer.write(request)
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            got = await asyncio.wait_for(reader.readexactly(length), 10)
            if head.startswith(b"HTTP/1.1 200") and b"\r\nX-Sign: " in head and got == body:
                counts["ok"] += 1
            else:
                counts["failed"] += 1
                if counts["failed"] == 1:
                    print("first failed response:", head[:200], got[:40])
            await asyncio.sleep(every)
    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError):
        counts["failed"] += 1
    writer.close()

async def main():
    start = time.monotonic()
    end = start + duration
    tasks = []
    for _ in range(clients):
        tasks.append(asyncio.create_task(client(end)))
        if len(tasks) % 500 == 0:
            await asyncio.sleep(0.05)
    while not all(t.done() for t in tasks):
        sample()
        await asyncio.sleep(0.5)
    sample()

asyncio.run(main())
with open("/proc/%d/status" % proxy_pid) as f:
    hwm = next(int(l.split()[1]) for l in f if l.startswith("VmHWM"))
print("clients %d, requests ok %d, failed %d, connects failed %d" % (
    clients, counts["ok"], counts["failed"], counts["connect_failed"]))
print("proxy at the peak: %d threads, %d descriptors; peak resident memory %.1f MiB" % (
    peak["threads"], peak["fds"], hwm / 1024.0))
PY
  kill "$proxy_pid" 2>/dev/null || true
  wait "$proxy_pid" 2>/dev/null || true
  rm -rf "$work/tmp"
done
