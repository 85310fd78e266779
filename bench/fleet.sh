#!/bin/bash
# What sharing recordings through Redis costs a fetch, and how soon another
# member replays what one fetches. In one run, side by side:
#   keep-alive   wrk -c50 -t2 for a few seconds of small (1 KB) fetches
#                through a proxy without -R and through one with -R
#   large body   a 256 MiB body fetched with curl, best of three, the same two
#   follow       the delay from a byte reaching the fetch client on member A
#                to the same byte reaching a replay client on member B that
#                follows A's running fetch (five rounds: median and worst)
#   Redis        the memory a small recording takes there (a sample, right
#                after the keep-alive rounds), and its keys and memory in all
# Goals: publishing costs at most 10% of keep-alive throughput and at most
# 20% on the 256 MiB body; each is printed as met or not met.
#
# An nginx origin, one redis-server (no persistence, a password) and three
# proxies (plain, A and B), all on 127.0.0.1; everything started here is
# stopped again however the script ends.
#
# Usage: [FLEET_SHARE_BYTES=n] [FLEET_BENCH_SECONDS=5] bench/fleet.sh [path to internet-proxy]
#   Without a path, build/internet-proxy is used. Missing nginx, wrk, curl
#   and redis-server are installed with apt-get.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
proxy_binary=$(realpath "${1:-$repo/build/internet-proxy}")
seconds=${FLEET_BENCH_SECONDS:-5}
# The longest response the members share (-s); empty: their default (64 MiB),
# under which the 256 MiB body stays local. FLEET_SHARE_BYTES=300000000
# publishes it too, to measure what sharing a large body costs.
share_bytes=${FLEET_SHARE_BYTES:-}

missing=()
command -v nginx >/dev/null || missing+=(nginx-light)
command -v wrk >/dev/null || missing+=(wrk)
command -v curl >/dev/null || missing+=(curl)
command -v redis-server >/dev/null || missing+=(redis-server)
command -v redis-cli >/dev/null || missing+=(redis-tools)
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/proxy-fleet.XXXXXX")
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

. "$repo/bench/ports.sh"

wait_port() {  # port
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on $1" >&2
  exit 1
}

# --- the origin, Redis and the proxies ---------------------------------------

mkdir -p "$work/www" "$work/nginx" "$work/redis"
head -c 1000 /dev/zero | tr '\0' k >"$work/www/small.html"
head -c $((256 * 1024 * 1024)) /dev/zero >"$work/www/big.bin"
origin_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$origin_port backlog=4096; root $work/www; }
}
CONF
nginx -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)

redis_port=$(free_port)
password=fleet-bench-$$
redis-server --save "" --appendonly no --port "$redis_port" --bind 127.0.0.1 \
  --dir "$work/redis" --logfile "$work/redis/redis.log" --requirepass "$password" &
pids+=($!)

export INTERNET_PROXY_SIGNING_KEY=Bench-Key.1 INTERNET_PROXY_REDIS_PASSWORD=$password
declare -A fetch_port
for name in plain a b; do
  fetch_port[$name]=$(free_port_pair)
  mkdir -p "$work/$name"
  option=""
  [ "$name" = plain ] || option="-R127.0.0.1:$redis_port"
  [ "$name" = plain ] || [ -z "$share_bytes" ] || option="$option -s$share_bytes"
  # shellcheck disable=SC2086
  TMPDIR="$work/$name" INTERNET_PROXY_EVENT_LOG=stderr \
    "$proxy_binary" -n "-p${fetch_port[$name]}" -c4000 $option 2>"$work/$name/events.log" &
  pids+=($!)
done
wait_port "$origin_port"
wait_port "$redis_port"
for name in plain a b; do wait_port "${fetch_port[$name]}"; wait_port $((fetch_port[$name] + 1)); done

# --- the large body ----------------------------------------------------------
# First, before the keep-alive rounds leave tens of thousands of recordings
# for the janitors and Redis to expire; in turns, best of three each.

large_once() {  # proxy name: seconds
  curl -s -o /dev/null -w '%{time_total}' -x "127.0.0.1:${fetch_port[$1]}" \
    "http://127.0.0.1:$origin_port/big.bin"
}
best() {  # current best (or empty), new time: the smaller
  if [ -z "$1" ] || awk "BEGIN{exit !($2 < $1)}"; then echo "$2"; else echo "$1"; fi
}
plain_large="" shared_large=""
for _ in 1 2 3; do
  plain_large=$(best "$plain_large" "$(large_once plain)")
  shared_large=$(best "$shared_large" "$(large_once a)")
done

# --- keep-alive --------------------------------------------------------------

echo "wrk.path = \"http://127.0.0.1:$origin_port/small.html\"" >"$work/absolute.lua"
keepalive() {  # proxy name: requests per second
  wrk -c50 -t2 -d"${seconds}s" -s "$work/absolute.lua" "http://127.0.0.1:${fetch_port[$1]}/" \
    >"$work/wrk-$1.log" 2>&1
  if grep -q "Socket errors\|Non-2xx" "$work/wrk-$1.log"; then
    echo "wrk through $1 reported errors:" >&2
    cat "$work/wrk-$1.log" >&2
  fi
  awk '/Requests\/sec/ {print $2}' "$work/wrk-$1.log"
}
# One warm-up round each, then the measured ones in turns.
keepalive plain >/dev/null
keepalive a >/dev/null
plain_rps=$(keepalive plain)
shared_rps=$(keepalive a)

# --- what Redis holds --------------------------------------------------------
# Right after the keep-alive rounds, while their recordings still live: the
# memory of a sample of small recordings (state and bytes, as MEMORY USAGE
# counts them), against the bytes of one response; and Redis as a whole.

redis() { redis-cli -p "$redis_port" -a "$password" --no-auth-warning "$@"; }
# head ends the scan early, which pipefail would take for a failure.
sample=$(redis --scan --pattern 'internet-proxy:{r*}:state' | head -200 || true)
small_bytes=$(curl -s -x "127.0.0.1:${fetch_port[plain]}" \
  "http://127.0.0.1:$origin_port/small.html" | wc -c)
small_response=$(curl -s -i -x "127.0.0.1:${fetch_port[plain]}" \
  "http://127.0.0.1:$origin_port/small.html" | wc -c)
total=0 count=0
for state in $sample; do
  bytes=${state%:state}:bytes
  used=$(redis MEMORY USAGE "$state")
  streamed=$(redis MEMORY USAGE "$bytes")
  total=$((total + ${used:-0} + ${streamed:-0}))
  count=$((count + 1))
done
per_recording=$((count > 0 ? total / count : 0))
redis_keys=$(redis DBSIZE)
redis_memory=$(redis INFO memory | awk -F: '/^used_memory:/ {printf "%.1f", $2 / 1048576}')

# --- following a fetch on another member -------------------------------------

follow=$(python3 - "${fetch_port[a]}" $((fetch_port[b] + 1)) <<'PY'
import socket, statistics, sys, threading, time
fetch, replay = int(sys.argv[1]), int(sys.argv[2])
listener = socket.socket(); listener.bind(("127.0.0.1", 0)); listener.listen(8)
origin = listener.getsockname()[1]
release = threading.Event()
def serve():
    while True:
        c, _ = listener.accept()
        c.recv(65536)
        c.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nA")
        release.wait(); release.clear()
        c.sendall(b"B"); c.close()
threading.Thread(target=serve, daemon=True).start()
def until(sock, byte):
    got = b""
    while byte not in got:
        more = sock.recv(65536)
        if not more: raise SystemExit("connection ended early")
        got += more
    return time.monotonic()
delays = []
for round in range(5):
    url = "http://127.0.0.1:%d/follow-%d" % (origin, round)
    request = ("GET %s HTTP/1.0\r\n\r\n" % url).encode()
    a = socket.create_connection(("127.0.0.1", fetch)); a.settimeout(10)
    a.sendall(request); until(a, b"A")
    time.sleep(0.3)            # the recording is published meanwhile
    b = socket.create_connection(("127.0.0.1", replay)); b.settimeout(10)
    b.sendall(request); until(b, b"A")
    time.sleep(0.3)            # B has caught up and follows
    # Both clients wait for the next byte at once, each noting its arrival.
    arrivals = {}
    readers = [threading.Thread(target=lambda n, s: arrivals.__setitem__(n, until(s, b"B")),
                                args=(n, s)) for n, s in (("a", a), ("b", b))]
    for r in readers: r.start()
    time.sleep(0.05)
    release.set()
    for r in readers: r.join()
    delays.append((arrivals["b"] - arrivals["a"]) * 1000)
    a.close(); b.close()
print("%.1f %.1f" % (statistics.median(delays), max(delays)))
PY
)
follow_median=${follow% *}
follow_worst=${follow#* }

# --- report ------------------------------------------------------------------

verdict() {  # cost percent, limit percent
  awk "BEGIN{print ($1 <= $2) ? \"met\" : \"not met\"}"
}
keepalive_cost=$(awk "BEGIN{printf \"%.1f\", (1 - $shared_rps / $plain_rps) * 100}")
large_cost=$(awk "BEGIN{printf \"%.1f\", ($shared_large / $plain_large - 1) * 100}")
printf '%-40s %12s %12s %10s\n' "" "without -R" "with -R" "cost"
printf '%-40s %12s %12s %9s%%  goal <= 10%%: %s\n' "keep-alive 1 KB fetches, requests/s" \
  "$plain_rps" "$shared_rps" "$keepalive_cost" "$(verdict "$keepalive_cost" 10)"
printf '%-40s %12s %12s %9s%%  goal <= 20%%: %s\n' "256 MiB body, seconds (best of 3)" \
  "$plain_large" "$shared_large" "$large_cost" "$(verdict "$large_cost" 20)"
printf 'first byte fetched on A to the same byte replayed on B: median %s ms, worst %s ms\n' \
  "$follow_median" "$follow_worst"
printf 'Redis per small recording (%s-byte body, %s-byte response): %s bytes (%s sampled)\n' \
  "$small_bytes" "$small_response" "$per_recording" "$count"
printf 'Redis after the keep-alive rounds: %s keys, %s MiB\n' "$redis_keys" "$redis_memory"
if grep -q "Redis" "$work/a/events.log"; then
  echo "events of member A:"
  cat "$work/a/events.log"
fi
