#!/bin/bash
# What a pipelining client gets from the fetch port: wrk sends batches of
# pipelined requests (bench/pipeline.lua) for one small page of an origin
# through each proxy binary given, in turns, so that a busy machine weighs
# on every one alike, and prints requests per second side by side. The
# origin answers as fast as it can, each batch of requests it finds in one
# read with one write, so that a proxy that forwards a client's batch at
# once gains from it and one that forwards one request at a time does not.
#
# Usage: bench/pipeline.sh [label=path ...]
#   Without arguments: now=build/internet-proxy.
#   Example: bench/pipeline.sh before=/work/main/build/internet-proxy after=build/internet-proxy
# Environment: ROUNDS=2 (turns per binary), SECONDS_EACH=5, CONNECTIONS=10,
#   DEPTH=8 (requests per batch), NODELAY=1: every socket the proxies accept
#   or connect gets TCP_NODELAY through a small LD_PRELOAD shim built here,
#   for builds that do not set it themselves: without it, Nagle's algorithm
#   against wrk's delayed acknowledgement costs about 40 ms per batch, which
#   hides what the proxy itself costs.
# Needs wrk and python3; all on 127.0.0.1; everything started here is
# stopped again, and the working directory removed, however it ends.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/ports.sh
source "$repo/bench/ports.sh"
rounds=${ROUNDS:-2}
seconds_each=${SECONDS_EACH:-5}
connections=${CONNECTIONS:-10}
depth=${DEPTH:-8}

subjects=("$@")
[ ${#subjects[@]} -gt 0 ] || subjects=("now=$repo/build/internet-proxy")
for tool in wrk python3; do
  command -v "$tool" >/dev/null || { echo "pipeline.sh: $tool is missing" >&2; exit 2; }
done

work=$(mktemp -d /tmp/pipeline.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

origin_port=$(free_port)
python3 - "$origin_port" >"$work/origin.log" 2>&1 <<'PY' &
import socket, sys, threading
body = b"p" * 200
response = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
            + str(len(body)).encode() + b"\r\n\r\n" + body)
def serve(connection):
    pending = b""
    with connection:
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while True:
            data = connection.recv(65536)
            if not data:
                return
            pending += data
            count = pending.count(b"\r\n\r\n")
            if count:
                pending = pending[pending.rfind(b"\r\n\r\n") + 4:]
                connection.sendall(response * count)
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", int(sys.argv[1])))
listener.listen(128)
while True:
    connection, _ = listener.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
PY
pids+=($!)

preload=
if [ "${NODELAY:-0}" = 1 ]; then
  command -v cc >/dev/null || { echo "pipeline.sh: NODELAY=1 needs cc" >&2; exit 2; }
  cat >"$work/nodelay.c" <<'C'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

static void NoDelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}
int accept4(int fd, struct sockaddr* address, socklen_t* length, int flags) {
  int (*real)(int, struct sockaddr*, socklen_t*, int) = dlsym(RTLD_NEXT, "accept4");
  int accepted = real(fd, address, length, flags);
  if (accepted >= 0) NoDelay(accepted);
  return accepted;
}
int connect(int fd, const struct sockaddr* address, socklen_t length) {
  int (*real)(int, const struct sockaddr*, socklen_t) = dlsym(RTLD_NEXT, "connect");
  NoDelay(fd);
  return real(fd, address, length);
}
C
  cc -shared -fPIC -O2 -o "$work/nodelay.so" "$work/nodelay.c" -ldl
  preload="$work/nodelay.so"
fi

url="http://127.0.0.1:$origin_port/page"
results="$work/results"
: >"$results"
for round in $(seq "$rounds"); do
  for subject in "${subjects[@]}"; do
    label=${subject%%=*}
    binary=${subject#*=}
    fetch_port=$(free_port_pair)
    mkdir -p "$work/$label"
    LD_PRELOAD=$preload TMPDIR="$work/$label" INTERNET_PROXY_SIGNING_KEY=pipelinekey \
      INTERNET_PROXY_EVENT_LOG=stderr "$binary" -n "-p$fetch_port" -b127.0.0.1 >"$work/$label.log" 2>&1 &
    proxy=$!
    pids+=($proxy)
    for _ in $(seq 100); do
      grep -q EventStarted "$work/$label.log" && break
      sleep 0.1
    done
    out="$work/wrk-$label-$round.log"
    timeout $((seconds_each + 20)) wrk -t2 "-c$connections" "-d${seconds_each}s" \
      -s "$repo/bench/pipeline.lua" "http://127.0.0.1:$fetch_port/" -- "$url" "$depth" \
      >"$out" 2>&1 || true
    rps=$(awk '/^Requests\/sec:/ {print $2}' "$out")
    errors=$(grep -E 'Socket errors|Non-2xx' "$out" | tr -s ' ' | paste -sd ';' || true)
    echo "$label round $round: ${rps:-none} req/s ${errors:+($errors)}"
    echo "$label $round ${rps:-0}" >>"$results"
    kill "$proxy" 2>/dev/null || true
    wait "$proxy" 2>/dev/null || true
  done
done

echo
echo "pipelined GETs, depth $depth, $connections connections, ${seconds_each}s per turn${preload:+, TCP_NODELAY by the shim}:"
awk '{sum[$1] += $3; n[$1]++; if (!($1 in order)) {order[$1] = ++k; name[k] = $1}}
     END {for (i = 1; i <= k; i++) printf "  %-10s %10.0f req/s (mean of %d)\n", name[i], sum[name[i]] / n[name[i]], n[name[i]]}' \
  "$results"
