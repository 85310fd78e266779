#!/bin/bash
# Whole-process load benchmark, all on 127.0.0.1 with free ports, in one run
# and side by side:
#   direct        clients talk to an nginx origin serving static files
#   tinyproxy     through tinyproxy
#   nginx-proxy   through nginx set up as a forward proxy to that origin
#   fetch         through this proxy's fetch port (every byte recorded)
#   replay        through this proxy's replay port (played from recordings)
# Rows: a 256 MiB body with curl (MB/s); small responses on a new connection
# per request (ab -c 50); small responses on HTTP/1.1 keep-alive connections
# (wrk, absolute-form requests); 1000 concurrent clients (req/s and
# failures); the peak resident memory of each server. Every figure is also
# given as a ratio to direct.
#
# Usage: bench/load.sh [path to internet-proxy]
#   Without a path, build/internet-proxy is used, built first when missing.
#   Missing tools (nginx-light, tinyproxy, ab, wrk, curl) are installed with
#   apt-get. Everything started here is stopped again, and the working
#   directory removed, however the script ends.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
proxy_binary=${1:-$repo/build/internet-proxy}

small_requests=${SMALL_REQUESTS:-20000}
crowd_requests=${CROWD_REQUESTS:-20000}
keepalive_seconds=${KEEPALIVE_SECONDS:-10}

# --- tools -------------------------------------------------------------------

install_missing() {
  local missing=()
  command -v nginx >/dev/null || missing+=(nginx-light)
  command -v tinyproxy >/dev/null || missing+=(tinyproxy-bin)
  command -v ab >/dev/null || missing+=(apache2-utils)
  command -v wrk >/dev/null || missing+=(wrk)
  command -v curl >/dev/null || missing+=(curl)
  command -v python3 >/dev/null || missing+=(python3)
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" = 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
      "${missing[@]}" >/dev/null
  fi
}
install_missing
export PATH="$PATH:/usr/sbin:/sbin"

if [ ! -x "$proxy_binary" ]; then
  echo "building $proxy_binary"
  cmake -S "$repo" -B "$repo/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$repo/build" --target internet-proxy -j "$(nproc)" >/dev/null
fi

proxy_binary=$(realpath "$proxy_binary")

# --- processes and cleanup ---------------------------------------------------

work=$(mktemp -d "${TMPDIR:-/tmp}/proxy-load.XXXXXX")
chmod 755 "$work"   # nginx workers may run as another user
cd "$work"
started=()

cleanup() {
  local pid
  for pid in "${started[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

. "$repo/bench/ports.sh"

wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

# --- the servers ---------------------------------------------------------------

mkdir -p "$work/www" "$work/recordings"
head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 >"$work/www/small.html"
head -c $((256 * 1024 * 1024)) /dev/urandom >"$work/www/big.bin"
chmod -R a+rX "$work/www"

origin_port=$(free_port)
nginx_proxy_port=$(free_port)
tinyproxy_port=$(free_port)
proxy_port=$(free_port_pair)
replay_port=$((proxy_port + 1))

nginx_config() {  # name, server block
  mkdir -p "$work/$1"
  cat >"$work/$1/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $work/$1/nginx.pid;
error_log $work/$1/error.log error;
events { worker_connections 8192; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $work/$1/body;
  proxy_temp_path $work/$1/proxy;
  fastcgi_temp_path $work/$1/fastcgi;
  uwsgi_temp_path $work/$1/uwsgi;
  scgi_temp_path $work/$1/scgi;
  $2
}
EOF
}
nginx_config origin "server { listen 127.0.0.1:$origin_port backlog=4096; root $work/www; }"
nginx_config nginx-proxy "
  upstream origin { server 127.0.0.1:$origin_port; keepalive 64; }
  server {
    listen 127.0.0.1:$nginx_proxy_port backlog=4096;
    location / {
      proxy_pass http://origin;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
    }
  }"

cat >"$work/tinyproxy.conf" <<EOF
Port $tinyproxy_port
Listen 127.0.0.1
Allow 127.0.0.1
Timeout 60
MaxClients 4096
LogLevel Critical
EOF

nginx -e "$work/origin/error.log" -p "$work/origin" -c "$work/origin/nginx.conf" &
started+=($!)
origin_pid=$!
nginx -e "$work/nginx-proxy/error.log" -p "$work/nginx-proxy" -c "$work/nginx-proxy/nginx.conf" &
started+=($!)
nginx_proxy_pid=$!
tinyproxy -d -c "$work/tinyproxy.conf" 2>"$work/tinyproxy.log" &
started+=($!)
tinyproxy_pid=$!
TMPDIR="$work/recordings" INTERNET_PROXY_EVENT_LOG=stderr \
  INTERNET_PROXY_SIGNING_KEY=Bench-Key.1 NOTIFY_SOCKET= \
  "$proxy_binary" -n "-p$proxy_port" 2>"$work/proxy.log" &
started+=($!)
proxy_pid=$!

for port in $origin_port $nginx_proxy_port $tinyproxy_port $proxy_port $replay_port; do
  wait_port "$port"
done

# --- measurements --------------------------------------------------------------

columns=(direct tinyproxy nginx-proxy fetch replay)
declare -A proxy_of=([direct]="" [tinyproxy]=$tinyproxy_port [nginx-proxy]=$nginx_proxy_port
                     [fetch]=$proxy_port [replay]=$replay_port)
declare -A result

origin_url() { echo "http://127.0.0.1:$origin_port$1"; }

# Replays find what the fetch port recorded in the last minute: record the
# target right before each replay measurement.
prime() {
  curl -s -o /dev/null --max-time 120 -x "127.0.0.1:$proxy_port" "$(origin_url "$1")"
}

curl_args() {  # column
  if [ -n "${proxy_of[$1]}" ]; then echo "-x 127.0.0.1:${proxy_of[$1]}"; fi
}
ab_args() {
  if [ -n "${proxy_of[$1]}" ]; then echo "-X 127.0.0.1:${proxy_of[$1]}"; fi
}

# The best of three transfers: one short transfer on a shared machine is
# easily disturbed.
measure_big() {  # column
  [ "$1" = replay ] && prime /big.bin
  local out size speed best=""
  for _ in 1 2 3; do
    # shellcheck disable=SC2046
    out=$(curl -s -o /dev/null --max-time 300 -w '%{size_download} %{speed_download}' \
      $(curl_args "$1") "$(origin_url /big.bin)") || true
    size=${out% *}
    speed=${out#* }
    if [ "$size" != $((256 * 1024 * 1024)) ]; then
      best="short"
      break
    fi
    best=$(awk -v s="$speed" -v b="${best:-0}" 'BEGIN { v = s / 1e6; printf "%.0f", (v > b ? v : b) }')
  done
  result[big,$1]=$best
}

# ab: requests per second and failures (failed, non-2xx, errors).
run_ab() {  # column, concurrency, requests, key
  [ "$1" = replay ] && prime /small.html
  local log="$work/ab-$4-$1.log"
  # shellcheck disable=SC2046
  ab -q -r -s 30 -c "$2" -n "$3" $(ab_args "$1") "$(origin_url /small.html)" >"$log" 2>&1 || true
  local rate failed non2xx complete
  rate=$(awk '/^Requests per second/ { printf "%.0f", $4 }' "$log")
  complete=$(awk '/^Complete requests/ { print $3 }' "$log")
  failed=$(awk '/^Failed requests/ { print $3 }' "$log")
  non2xx=$(awk '/^Non-2xx responses/ { print $3 }' "$log")
  result[$4,$1]=${rate:-0}
  result[$4-fail,$1]=$(( ${failed:-0} + ${non2xx:-0} + $3 - ${complete:-0} ))
}

run_wrk() {  # column
  [ "$1" = replay ] && prime /small.html
  local log="$work/wrk-$1.log" script="$work/absolute.lua" target
  echo "wrk.path = \"$(origin_url /small.html)\"" >"$script"
  if [ "$1" = direct ]; then
    target=$(origin_url /small.html)
    wrk -t 2 -c 50 -d "${keepalive_seconds}s" "$target" >"$log" 2>&1 || true
  else
    wrk -t 2 -c 50 -d "${keepalive_seconds}s" -s "$script" \
      "http://127.0.0.1:${proxy_of[$1]}/" >"$log" 2>&1 || true
  fi
  result[keepalive,$1]=$(awk '/^Requests\/sec/ { printf "%.0f", $2 }' "$log")
  # wrk's "read" errors are connections the server closed after a complete
  # response (a replay always does): counted apart from real failures.
  local errors non2xx closes
  errors=$(awk '/Socket errors/ { gsub(",", ""); print $4 + $8 + $10 }' "$log")
  closes=$(awk '/Socket errors/ { gsub(",", ""); print $6 }' "$log")
  non2xx=$(awk '/Non-2xx/ { print $5 }' "$log")
  result[keepalive-fail,$1]=$(( ${errors:-0} + ${non2xx:-0} ))
  result[keepalive-closes,$1]=${closes:-0}
}

peak_rss_mib() {  # pid: the process and its children, VmHWM summed
  local total=0 pid kib
  for pid in $1 $(pgrep -P "$1" || true); do
    kib=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
    total=$((total + ${kib:-0}))
  done
  awk -v k="$total" 'BEGIN { printf "%.1f", k / 1024 }'
}

echo "measuring (origin :$origin_port, tinyproxy :$tinyproxy_port, nginx proxy :$nginx_proxy_port," \
  "fetch :$proxy_port, replay :$replay_port)" >&2
for column in "${columns[@]}"; do
  echo "  $column" >&2
  measure_big "$column"
  run_ab "$column" 50 "$small_requests" newconn
  run_wrk "$column"
  run_ab "$column" 1000 "$crowd_requests" crowd
done
result[rss,direct]=$(peak_rss_mib "$origin_pid")
result[rss,tinyproxy]=$(peak_rss_mib "$tinyproxy_pid")
result[rss,nginx-proxy]=$(peak_rss_mib "$nginx_proxy_pid")
result[rss,fetch]=$(peak_rss_mib "$proxy_pid")
result[rss,replay]=${result[rss,fetch]}

# --- the table -----------------------------------------------------------------

cell() {  # key, column: "value (ratio x)"
  local value=${result[$1,$2]:-?} base=${result[$1,direct]:-?}
  if [[ "$1" != *-fail && "$1" != *-closes && "$value" =~ ^[0-9.]+$ && "$base" =~ ^[0-9.]+$ ]] && awk -v b="$base" 'BEGIN { exit !(b > 0) }'; then
    awk -v v="$value" -v b="$base" 'BEGIN { printf "%s (%.2fx)", v, v / b }'
  else
    printf '%s' "$value"
  fi
}

rows=(big "256 MiB body, curl (MB/s)"
      newconn "small, new connection each, ab -c 50 (req/s)"
      newconn-fail "  failures"
      keepalive "small, keep-alive, wrk -c 50 (req/s)"
      keepalive-fail "  failures"
      keepalive-closes "  connections closed by the server"
      crowd "1000 concurrent clients, ab -c 1000 (req/s)"
      crowd-fail "  failures"
      rss "peak RSS (MiB; direct = the origin)")
printf '\n%-48s' ""
for column in "${columns[@]}"; do printf '%-20s' "$column"; done
printf '\n'
for ((i = 0; i < ${#rows[@]}; i += 2)); do
  printf '%-48s' "${rows[i + 1]}"
  for column in "${columns[@]}"; do printf '%-20s' "$(cell "${rows[i]}" "$column")"; done
  printf '\n'
done
printf '\nfetch and replay are one process; its RSS is shown under both.\n'
