#!/bin/bash
# What one fetched small response costs the proxy, counted by the kernel:
# system calls, context switches and CPU time per request, for each proxy
# binary given (side by side, in turns, so that a busy machine weighs on
# every one alike) and for nginx set up as a forward proxy as the yardstick.
# Three loads: keep-alive (wrk -t2 -c50, absolute-form requests), a new
# connection per request (ab -c50, HTTP/1.0 without keep-alive, so the
# server connection closes with each), and a new connection per persistent
# HTTP/1.1 request (bench/one_request_each.py, 50 at once: the load where
# server connections are reused across client connections). Counts come from perf stat over the
# proxy's process (every thread), so a busy machine changes them little,
# unlike throughput.
#
# Usage: bench/per_request.sh [label=path ...]
#   Without arguments: now=build-release/internet-proxy.
#   Example, before and after a change, each binary built apart:
#     bench/per_request.sh before=/tmp/old/internet-proxy after=build-release/internet-proxy
# Environment: ROUNDS=2 (turns per binary and load), SECONDS_EACH=5 (wrk),
#   REQUESTS=20000 (ab), ONE_EACH_REQUESTS=5000 (one_request_each.py),
#   PROXY_OPTIONS (more options for every proxy run,
#   e.g. PROXY_OPTIONS=-w2 for as many workers as nginx has here; a build
#   that does not know an option ignores it).
# Needs perf (linux-perf), nginx, wrk, ab, python3; everything started here
# is stopped again, and the working directory removed, however it ends.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/ports.sh
source "$repo/bench/ports.sh"
export PATH="$PATH:/usr/sbin:/sbin"
rounds=${ROUNDS:-2}
seconds_each=${SECONDS_EACH:-5}
requests=${REQUESTS:-20000}
one_each_requests=${ONE_EACH_REQUESTS:-5000}

subjects=("$@")
[ ${#subjects[@]} -gt 0 ] || subjects=("now=$repo/build-release/internet-proxy")
for tool in perf nginx wrk ab python3; do
  command -v "$tool" >/dev/null || { echo "per_request.sh: $tool is missing" >&2; exit 2; }
done

work=$(mktemp -d /tmp/per-request.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

origin_port=$(free_port)
forward_port=$(free_port)
mkdir -p "$work/www" "$work/origin" "$work/forward" "$work/recordings"
head -c 612 /dev/urandom | base64 >"$work/www/small.html"
nginx_config() {  # directory, http block body, workers
  cat >"$work/$1/nginx.conf" <<EOF
worker_processes $3;
daemon off;
error_log $work/$1/error.log;
pid $work/$1/nginx.pid;
events { worker_connections 4096; }
http { access_log off; keepalive_requests 1000000; $2 }
EOF
}
nginx_config origin "server { listen 127.0.0.1:$origin_port backlog=4096; root $work/www; }" 1
nginx_config forward "
  upstream origin { server 127.0.0.1:$origin_port; keepalive 64; }
  server { listen 127.0.0.1:$forward_port backlog=4096;
    location / { proxy_pass http://origin; proxy_http_version 1.1;
                 proxy_set_header Connection \"\"; } }" 2
nginx -p "$work/origin" -c "$work/origin/nginx.conf" &
pids+=($!)
nginx -p "$work/forward" -c "$work/forward/nginx.conf" &
forward_master=$!
pids+=("$forward_master")
url="http://127.0.0.1:$origin_port/small.html"
echo "wrk.path = \"$url\"" >"$work/absolute.lua"

wait_port() {
  for _ in $(seq 100); do
    curl -s -o /dev/null -x "127.0.0.1:$1" "$url" && return 0
    sleep 0.1
  done
  echo "per_request.sh: nothing answers on port $1" >&2
  return 1
}

# Runs one load against a proxy port while perf counts over the given
# processes; prints: requests, then the counts per request.
measure() {  # port, load (wrk|ab), pid list (comma separated)
  perf stat -e task-clock,context-switches,raw_syscalls:sys_enter -p "$3" -x, \
    -o "$work/stat.csv" &
  local perf_pid=$!
  sleep 0.2
  local done_requests
  if [ "$2" = wrk ]; then
    done_requests=$(wrk -t2 -c50 -d"${seconds_each}s" -s "$work/absolute.lua" \
      "http://127.0.0.1:$1/" | awk '/requests in/{print $1}')
  elif [ "$2" = one-each ]; then
    done_requests=$(timeout 300 python3 "$repo/bench/one_request_each.py" "$1" "$url" 50 \
      "$one_each_requests" || true)
  else
    ab -q -n "$requests" -c 50 -X "127.0.0.1:$1" "$url" >"$work/ab.txt" 2>&1 || true
    done_requests=$(awk '/Complete requests/{print $3}' "$work/ab.txt")
  fi
  kill -INT "$perf_pid"
  wait "$perf_pid" || true
  awk -F, -v n="${done_requests:-0}" '
    /task-clock/ {t = $1} /context-switches/ {c = $1} /sys_enter/ {s = $1}
    END { if (n > 0) printf "%8d %14.1f %14.2f %14.2f\n", n, t * 1000 / n, c / n, s / n;
          else print "no requests completed" }' "$work/stat.csv"
}

wait_port "$forward_port"
forward_pids=$(pgrep -P "$forward_master" | paste -sd,)
printf "%-28s %8s %14s %14s %14s\n" "proxy, load" requests "CPU us/req" "switches/req" "syscalls/req"
for round in $(seq "$rounds"); do
  for load in wrk ab one-each; do
    printf "%-28s " "nginx-forward, $load"
    measure "$forward_port" "$load" "$forward_pids"
    for subject in "${subjects[@]}"; do
      label=${subject%%=*}
      binary=${subject#*=}
      port=$(free_port_pair)
      TMPDIR="$work/recordings" INTERNET_PROXY_EVENT_LOG=stderr \
        INTERNET_PROXY_SIGNING_KEY='k3y-F0r-b3n' "$binary" -n -p"$port" ${PROXY_OPTIONS:-} 2>"$work/proxy.log" &
      proxy_pid=$!
      pids+=("$proxy_pid")
      wait_port "$port" || { cat "$work/proxy.log" >&2; exit 1; }
      printf "%-28s " "$label, $load"
      measure "$port" "$load" "$proxy_pid"
      kill -TERM "$proxy_pid"
      wait "$proxy_pid" 2>/dev/null || true
    done
  done
  echo "(round $round of $rounds)"
done
