#!/bin/bash
# Whole-process load benchmark, all on 127.0.0.1 with free ports, in one run
# and side by side:
#   direct         clients talk to an nginx origin serving static files
#   tinyproxy      through tinyproxy
#   nginx-forward  through nginx set up as a generic forward proxy to that
#                  origin (a new origin connection per request, HTTP/1.0)
#   nginx-ka       the same with 64 origin connections kept alive (upstream
#                  keepalive 64, HTTP/1.1): nginx at its fastest
#   nginx-cache    nginx-ka writing every response to a disk cache in the
#                  run's working directory (a key of its own per request, so
#                  that each response is written and none served from it):
#                  the peer that records, as this proxy does
#   squid          through squid, caching nothing
#   fetch          through this proxy's fetch port (every byte recorded)
#   replay         through this proxy's replay port (played from recordings)
# Rows: a 256 MiB body with curl (MB/s, best of three); small responses on a
# new connection per request (ab -c 50); small responses on HTTP/1.1
# keep-alive connections (wrk -t2 -c50, absolute-form requests); 1000
# concurrent clients (ab -c 1000); failures of each; the CPU time the proxy
# spent (user + system, summed over its processes and threads) per request
# of each row, or per body for the 256 MiB row; the peak resident memory of
# each server over the whole run (VmHWM summed over its processes). In the
# direct column the CPU and memory figures are the origin's. Throughputs are
# also given as a ratio to direct. At the end come the goals, each computed
# from this run's own figures and marked met or not met.
#
# Usage: bench/load.sh [path to internet-proxy]
#   Without a path, build/internet-proxy is used, built first when missing.
#   Missing tools (nginx-light, tinyproxy, squid, ab, wrk, curl) are
#   installed with apt-get. Everything started here is stopped again, and
#   the working directory removed, however the script ends.
#   A full run takes about 3 to 4 minutes on an idle 2-core machine. Every
#   client runs under a time limit, so a peer that stalls throughout costs
#   at most about 10 minutes per column instead of hanging the run.
# Environment:
#   LOAD_TSV=path        also write the table and the goals there, tab
#                        separated: a header line and a line per measurement
#                        (raw figures, no ratios), an empty line, then a
#                        header line and a line per goal
#   SMALL_REQUESTS=20000 requests of the ab -c 50 row
#   CROWD_REQUESTS=20000 requests of the ab -c 1000 row
#   KEEPALIVE_SECONDS=10 duration of the wrk row
#   BIG_MIB=256          size of the large body (smaller for a quick try)
# CPU times come from /proc/<pid>/stat in clock ticks (usually 10 ms): over
# the default counts that is well under a microsecond per request.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
proxy_binary=${1:-$repo/build/internet-proxy}

small_requests=${SMALL_REQUESTS:-20000}
crowd_requests=${CROWD_REQUESTS:-20000}
keepalive_seconds=${KEEPALIVE_SECONDS:-10}
big_mib=${BIG_MIB:-256}
tsv_path=${LOAD_TSV:-}

export PATH="$PATH:/usr/sbin:/sbin"

# --- tools -------------------------------------------------------------------

install_missing() {
  local missing=()
  command -v nginx >/dev/null || missing+=(nginx-light)
  command -v tinyproxy >/dev/null || missing+=(tinyproxy-bin)
  command -v squid >/dev/null || missing+=(squid)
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

if [ ! -x "$proxy_binary" ]; then
  echo "building $proxy_binary"
  cmake -S "$repo" -B "$repo/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$repo/build" --target internet-proxy -j "$(nproc)" >/dev/null
fi

proxy_binary=$(realpath "$proxy_binary")
[ -z "$tsv_path" ] || tsv_path=$(realpath -m "$tsv_path")

# --- processes and cleanup ---------------------------------------------------

work=$(mktemp -d "${TMPDIR:-/tmp}/proxy-load.XXXXXX")
chmod 755 "$work"   # nginx workers and squid may run as another user
cd "$work"
started=()   # the servers
client=""    # the load client running now, if any

descendants() {  # pid: its children, grandchildren...
  local child
  for child in $(pgrep -P "$1" 2>/dev/null || true); do
    echo "$child"
    descendants "$child"
  done
}

cleanup() {
  local pid all=()
  if [ -n "$client" ]; then kill -TERM "$client" 2>/dev/null || true; fi
  # Children first noted, so that a worker a server leaves behind when it
  # is killed outright is ended as well.
  for pid in "${started[@]}"; do
    mapfile -t -O "${#all[@]}" all < <(descendants "$pid")
    all+=("$pid")
  done
  for pid in "${started[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  for pid in "${all[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}" $client; do wait "$pid" 2>/dev/null || true; done
  cd /
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

# shellcheck source=bench/ports.sh
. "$repo/bench/ports.sh"

wait_port() {  # port, name, log
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$2: nothing listens on port $1; its log:" >&2
  tail -n 20 "$3" >&2 || true
  exit 1
}

# A load client in the background, so that a signal reaches the trap at
# once; killed after the given number of seconds. Returns its status (124
# when the limit ended it).
run_client() {  # seconds, log, command...
  local limit=$1 log=$2 status=0
  shift 2
  timeout -k 5 "$limit" "$@" >"$log" 2>&1 &
  client=$!
  wait "$client" || status=$?
  client=""
  return $status
}

# --- the servers ---------------------------------------------------------------

big_bytes=$((big_mib * 1024 * 1024))
mkdir -p "$work/www" "$work/recordings"
head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 >"$work/www/small.html"
head -c "$big_bytes" /dev/urandom >"$work/www/big.bin"
chmod -R a+rX "$work/www"

origin_port=$(free_port)
nginx_forward_port=$(free_port)
nginx_ka_port=$(free_port)
nginx_cache_port=$(free_port)
tinyproxy_port=$(free_port)
squid_port=$(free_port)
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
nginx_config nginx-forward "
  server {
    listen 127.0.0.1:$nginx_forward_port backlog=4096;
    location / { proxy_pass http://127.0.0.1:$origin_port; }
  }"
nginx_config nginx-ka "
  upstream origin { server 127.0.0.1:$origin_port; keepalive 64; }
  server {
    listen 127.0.0.1:$nginx_ka_port backlog=4096;
    location / {
      proxy_pass http://origin;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
    }
  }"
# Every response is written to the cache under a key no other request has,
# whatever its status, and no request is ever answered from it.
nginx_config nginx-cache "
  upstream origin { server 127.0.0.1:$origin_port; keepalive 64; }
  proxy_cache_path $work/nginx-cache/cache levels=1:2 keys_zone=recorded:64m inactive=10m
                   use_temp_path=off;
  server {
    listen 127.0.0.1:$nginx_cache_port backlog=4096;
    location / {
      proxy_pass http://origin;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_cache recorded;
      proxy_cache_key \$request_id;
      proxy_cache_valid any 1m;
      proxy_cache_lock off;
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

# squid as a plain forwarding proxy: no cache in memory or on disk, no
# access log, no ICMP helper, everything it writes in its own directory.
# Started by root it drops to an unprivileged user, which must be able to
# write there; started by anyone else it stays that user.
mkdir -p "$work/squid"
squid_user=""
if [ "$(id -u)" = 0 ]; then
  squid_user=proxy
  id proxy >/dev/null 2>&1 || squid_user=nobody
  chown "$squid_user" "$work/squid"
fi
cat >"$work/squid/squid.conf" <<EOF
http_port 127.0.0.1:$squid_port
http_access allow localhost
http_access deny all
cache deny all
cache_mem 0 MB
access_log none
cache_store_log none
cache_log $work/squid/cache.log
pid_filename $work/squid/squid.pid
coredump_dir $work/squid
netdb_filename none
pinger_enable off
visible_hostname localhost
shutdown_lifetime 0 seconds
max_filedescriptors $(ulimit -n)
${squid_user:+cache_effective_user $squid_user}
EOF

nginx -e "$work/origin/error.log" -p "$work/origin" -c "$work/origin/nginx.conf" &
started+=($!)
origin_pid=$!
nginx -e "$work/nginx-forward/error.log" -p "$work/nginx-forward" \
  -c "$work/nginx-forward/nginx.conf" &
started+=($!)
nginx_forward_pid=$!
nginx -e "$work/nginx-ka/error.log" -p "$work/nginx-ka" -c "$work/nginx-ka/nginx.conf" &
started+=($!)
nginx_ka_pid=$!
nginx -e "$work/nginx-cache/error.log" -p "$work/nginx-cache" \
  -c "$work/nginx-cache/nginx.conf" &
started+=($!)
nginx_cache_pid=$!
tinyproxy -d -c "$work/tinyproxy.conf" 2>"$work/tinyproxy.log" &
started+=($!)
tinyproxy_pid=$!
squid -N -f "$work/squid/squid.conf" 2>"$work/squid/stderr.log" &
started+=($!)
squid_pid=$!
TMPDIR="$work/recordings" INTERNET_PROXY_EVENT_LOG=stderr \
  INTERNET_PROXY_SIGNING_KEY=Bench-Key.1 NOTIFY_SOCKET='' \
  "$proxy_binary" -n "-p$proxy_port" 2>"$work/proxy.log" &
started+=($!)
proxy_pid=$!

wait_port "$origin_port" origin "$work/origin/error.log"
wait_port "$nginx_forward_port" nginx-forward "$work/nginx-forward/error.log"
wait_port "$nginx_ka_port" nginx-ka "$work/nginx-ka/error.log"
wait_port "$nginx_cache_port" nginx-cache "$work/nginx-cache/error.log"
wait_port "$tinyproxy_port" tinyproxy "$work/tinyproxy.log"
wait_port "$squid_port" squid "$work/squid/cache.log"
wait_port "$proxy_port" internet-proxy "$work/proxy.log"
wait_port "$replay_port" internet-proxy "$work/proxy.log"

# --- measurements --------------------------------------------------------------

columns=(direct tinyproxy nginx-forward nginx-ka nginx-cache squid fetch replay)
declare -A proxy_of=([direct]="" [tinyproxy]=$tinyproxy_port [nginx-forward]=$nginx_forward_port
                     [nginx-ka]=$nginx_ka_port [nginx-cache]=$nginx_cache_port
                     [squid]=$squid_port [fetch]=$proxy_port [replay]=$replay_port)
# Whose CPU time and memory a column shows: the proxy's, the origin's for
# direct. fetch and replay are the same process.
declare -A server_of=([direct]=$origin_pid [tinyproxy]=$tinyproxy_pid
                      [nginx-forward]=$nginx_forward_pid [nginx-ka]=$nginx_ka_pid
                      [nginx-cache]=$nginx_cache_pid [squid]=$squid_pid
                      [fetch]=$proxy_pid [replay]=$proxy_pid)
declare -A result
clock_ticks=$(getconf CLK_TCK)

origin_url() { echo "http://127.0.0.1:$origin_port$1"; }

# Replays find what the fetch port recorded in the last minute: record the
# target right before each replay measurement.
prime() {
  curl -s -o /dev/null --max-time 30 -x "127.0.0.1:$proxy_port" "$(origin_url "$1")"
}

curl_args() {  # column
  if [ -n "${proxy_of[$1]}" ]; then echo "-x 127.0.0.1:${proxy_of[$1]}"; fi
}
ab_args() {
  if [ -n "${proxy_of[$1]}" ]; then echo "-X 127.0.0.1:${proxy_of[$1]}"; fi
}

# User and system time of a server so far, in clock ticks: the process and
# every descendant (nginx's and squid's workers), each with its threads and
# with the children it has already reaped.
cpu_ticks() {  # pid
  local total=0 pid ticks
  for pid in "$1" $(descendants "$1"); do
    # The command name in parentheses may hold blanks: fields are counted
    # after it (utime is the 14th field of the line, cstime the 17th).
    ticks=$(awk '{ sub(/.*\) /, ""); print $12 + $13 + $14 + $15 }' "/proc/$pid/stat" 2>/dev/null) || ticks=0
    total=$((total + ${ticks:-0}))
  done
  echo "$total"
}

cpu_before=0
cpu_start() {  # column
  cpu_before=$(cpu_ticks "${server_of[$1]}")
}
# The CPU time since cpu_start, per unit of work, in the given time unit.
cpu_per() {  # column, result key, units of work done, time units per second
  local after
  after=$(cpu_ticks "${server_of[$1]}")
  result[$2,$1]=$(awk -v a="$after" -v b="$cpu_before" -v n="$3" -v hz="$clock_ticks" -v scale="$4" \
    'BEGIN { if (n > 0) printf "%.1f", (a - b) * scale / hz / n; else print "?" }')
}

# The best of three transfers: one short transfer on a shared machine is
# easily disturbed.
measure_big() {  # column
  if [ "$1" = replay ]; then prime /big.bin; fi
  local log="$work/curl-$1.log" out size speed best="" done=0
  cpu_start "$1"
  for _ in 1 2 3; do
    # shellcheck disable=SC2046
    run_client 70 "$log" curl -s -o /dev/null --max-time 60 \
      -w '%{size_download} %{speed_download}' $(curl_args "$1") "$(origin_url /big.bin)" || true
    out=$(cat "$log")
    size=${out% *}
    speed=${out#* }
    if [ "$size" != "$big_bytes" ]; then
      best="short"
      break
    fi
    done=$((done + 1))
    best=$(awk -v s="$speed" -v b="${best:-0}" 'BEGIN { v = s / 1e6; printf "%.0f", (v > b ? v : b) }')
  done
  result[big,$1]=$best
  cpu_per "$1" big-cpu "$done" 1000
}

# ab: requests per second, failures (failed, non-2xx, never completed) and
# the proxy's CPU time per completed request.
run_ab() {  # column, concurrency, requests, key
  if [ "$1" = replay ]; then prime /small.html; fi
  local log="$work/ab-$4-$1.log" status=0
  cpu_start "$1"
  # shellcheck disable=SC2046
  run_client 120 "$log" ab -q -r -s 30 -c "$2" -n "$3" $(ab_args "$1") \
    "$(origin_url /small.html)" || status=$?
  local rate failed non2xx complete
  rate=$(awk '/^Requests per second/ { printf "%.0f", $4 }' "$log")
  complete=$(awk '/^Complete requests/ { print $3 }' "$log")
  failed=$(awk '/^Failed requests/ { print $3 }' "$log")
  non2xx=$(awk '/^Non-2xx responses/ { print $3 }' "$log")
  cpu_per "$1" "$4-cpu" "${complete:-0}" 1000000
  if [ "$status" = 124 ] || [ -z "$rate" ]; then
    result[$4,$1]="timeout"
  else
    result[$4,$1]=$rate
  fi
  result[$4-fail,$1]=$(( ${failed:-0} + ${non2xx:-0} + $3 - ${complete:-0} ))
}

# wrk: requests per second; failures are non-2xx responses and socket
# errors of every kind (connect, read, write, timeout), of which read errors
# (mostly connections the server closed under a request) are shown apart.
run_wrk() {  # column
  if [ "$1" = replay ]; then prime /small.html; fi
  local log="$work/wrk-$1.log" script="$work/absolute.lua" status=0
  echo "wrk.path = \"$(origin_url /small.html)\"" >"$script"
  cpu_start "$1"
  if [ "$1" = direct ]; then
    run_client $((keepalive_seconds + 30)) "$log" \
      wrk -t 2 -c 50 -d "${keepalive_seconds}s" "$(origin_url /small.html)" || status=$?
  else
    run_client $((keepalive_seconds + 30)) "$log" \
      wrk -t 2 -c 50 -d "${keepalive_seconds}s" -s "$script" \
      "http://127.0.0.1:${proxy_of[$1]}/" || status=$?
  fi
  local rate requests errors reads non2xx
  rate=$(awk '/^Requests\/sec/ { printf "%.0f", $2 }' "$log")
  requests=$(awk '/ requests in / { print $1 }' "$log")
  errors=$(awk '/Socket errors/ { gsub(",", ""); print $4 + $6 + $8 + $10 }' "$log")
  reads=$(awk '/Socket errors/ { gsub(",", ""); print $6 }' "$log")
  non2xx=$(awk '/Non-2xx/ { print $5 }' "$log")
  cpu_per "$1" keepalive-cpu "${requests:-0}" 1000000
  if [ "$status" = 124 ] || [ -z "$rate" ]; then
    result[keepalive,$1]="timeout"
  else
    result[keepalive,$1]=$rate
  fi
  result[keepalive-fail,$1]=$(( ${errors:-0} + ${non2xx:-0} ))
  result[keepalive-reads,$1]=${reads:-0}
}

# Each process's own peak (VmHWM) summed over the server's processes: an
# upper bound of the server's peak, exact for a single process (ours,
# tinyproxy, squid) and counting shared pages once per process for nginx.
peak_rss_mib() {  # pid
  kill -0 "$1" 2>/dev/null || { echo "exited"; return; }
  local total=0 pid kib
  for pid in "$1" $(descendants "$1"); do
    kib=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
    total=$((total + ${kib:-0}))
  done
  awk -v k="$total" 'BEGIN { printf "%.1f", k / 1024 }'
}

load_average() { cut -d ' ' -f 1-3 /proc/loadavg; }

load_at_start=$(load_average)
echo "measuring (origin :$origin_port, tinyproxy :$tinyproxy_port," \
  "nginx-forward :$nginx_forward_port, nginx-ka :$nginx_ka_port," \
  "nginx-cache :$nginx_cache_port, squid :$squid_port, fetch :$proxy_port," \
  "replay :$replay_port; load average $load_at_start)" >&2
for column in "${columns[@]}"; do
  echo "  $column" >&2
  measure_big "$column"
  run_ab "$column" 50 "$small_requests" newconn
  run_wrk "$column"
  run_ab "$column" 1000 "$crowd_requests" crowd
done
for column in "${columns[@]}"; do
  result[rss,$column]=$(peak_rss_mib "${server_of[$column]}")
done
load_at_end=$(load_average)

# --- the table -----------------------------------------------------------------

# key, TSV name, whether a ratio to direct is shown, label.
rows=(big big_mb_s ratio "$big_mib MiB body, curl (MB/s)"
      big-cpu big_cpu_ms_per_body - "  CPU ms per body"
      newconn newconn_req_s ratio "small, new connection each, ab -c 50 (req/s)"
      newconn-fail newconn_failures - "  failures"
      newconn-cpu newconn_cpu_us_per_request - "  CPU µs per request"
      keepalive keepalive_req_s ratio "small, keep-alive, wrk -t2 -c50 (req/s)"
      keepalive-fail keepalive_failures - "  failures (non-2xx + socket errors)"
      keepalive-reads keepalive_read_errors - "    of which socket read errors"
      keepalive-cpu keepalive_cpu_us_per_request - "  CPU µs per request"
      crowd crowd_req_s ratio "1000 concurrent clients, ab -c 1000 (req/s)"
      crowd-fail crowd_failures - "  failures"
      crowd-cpu crowd_cpu_us_per_request - "  CPU µs per request"
      rss peak_rss_mib - "peak RSS over the run (MiB)")

number() { [[ "$1" =~ ^[0-9]+(\.[0-9]+)?$ ]]; }

cell() {  # key, column, ratio: "value (ratio x)"
  local value=${result[$1,$2]:-?} base=${result[$1,direct]:-?}
  if [ "$3" = ratio ] && [ "$2" != direct ] && number "$value" && number "$base" &&
     awk -v b="$base" 'BEGIN { exit !(b > 0) }'; then
    awk -v v="$value" -v b="$base" 'BEGIN { printf "%s (%.2fx)", v, v / b }'
  else
    printf '%s' "$value"
  fi
}

# Labels hold a multibyte "µ": padded by characters, not bytes.
pad() {  # width, text
  local text=$2
  printf '%s%*s' "$text" $(($1 - ${#text})) ""
}

printf '\n%s' "$(pad 46 "")"
for column in "${columns[@]}"; do printf '%-17s' "$column"; done
printf '\n'
for ((i = 0; i < ${#rows[@]}; i += 4)); do
  pad 46 "${rows[i + 3]}"
  for column in "${columns[@]}"; do printf '%-17s' "$(cell "${rows[i]}" "$column" "${rows[i + 2]}")"; done
  printf '\n'
done
printf '\nCPU and RSS under direct are the origin'"'"'s; fetch and replay are one process,\n'
printf 'its RSS shown under both. nginx'"'"'s RSS sums its master and workers.\n'
printf 'load average (1, 5, 15 min): %s at the start, %s at the end\n' "$load_at_start" "$load_at_end"
# That nginx-cache recorded: one cache file per response it relayed.
printf 'nginx-cache wrote %s responses to its disk cache\n' \
  "$(find "$work/nginx-cache/cache" -type f 2>/dev/null | wc -l)"

if [ -n "$tsv_path" ]; then
  {
    printf 'measurement'
    for column in "${columns[@]}"; do printf '\t%s' "$column"; done
    printf '\n'
    for ((i = 0; i < ${#rows[@]}; i += 4)); do
      printf '%s' "${rows[i + 1]}"
      for column in "${columns[@]}"; do printf '\t%s' "${result[${rows[i]},$column]:-?}"; done
      printf '\n'
    done
    printf '\ngoal\tvalue\tcondition\tmet\n'
  } >"$tsv_path"
fi

# --- the goals -----------------------------------------------------------------

ratio() {  # key, column, base column: "value" or "?"
  local a=${result[$1,$2]:-?} b=${result[$1,$3]:-?}
  if number "$a" && number "$b" && awk -v b="$b" 'BEGIN { exit !(b > 0) }'; then
    awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }'
  else
    echo "?"
  fi
}

goals_met=0
goals_total=0
goal() {  # TSV name, label, value, operator (>= = <), target, how the value came
  local met="not met"
  if number "$3" && awk -v v="$3" -v t="$5" -v op="$4" \
       'BEGIN { exit !((op == ">=" && v >= t) || (op == "=" && v == t) || (op == "<" && v < t)) }'; then
    met="met"
    goals_met=$((goals_met + 1))
  fi
  goals_total=$((goals_total + 1))
  printf '  %s%s  %s\n' "$(pad 58 "$2")" "$(pad 24 "$3 (goal $4 $5)")" "$met${6:+  [$6]}"
  if [ -n "$tsv_path" ]; then
    printf '%s\t%s\t%s %s\t%s\n' "$1" "$3" "$4" "$5" "$met" >>"$tsv_path"
  fi
}
inputs() { echo "${result[$1,$2]:-?} / ${result[$1,$3]:-?}"; }

printf '\ngoals, from this run'"'"'s figures:\n'
for row in big newconn keepalive; do
  case $row in
    big) label="$big_mib MiB body" ;;
    newconn) label="new connection each, ab -c50" ;;
    keepalive) label="keep-alive small, wrk -c50" ;;
  esac
  goal "${row}_fetch_vs_nginx_ka" "$label: fetch / nginx-ka" \
    "$(ratio "$row" fetch nginx-ka)" ">=" 1.0 "$(inputs "$row" fetch nginx-ka)"
  goal "${row}_fetch_vs_nginx_cache" "$label: fetch / nginx-cache" \
    "$(ratio "$row" fetch nginx-cache)" ">=" 1.5 "$(inputs "$row" fetch nginx-cache)"
done
goal big_replay_vs_direct "$big_mib MiB body: replay / direct" \
  "$(ratio big replay direct)" ">=" 0.9 "$(inputs big replay direct)"
goal keepalive_replay_vs_direct "keep-alive small, wrk -c50: replay / direct" \
  "$(ratio keepalive replay direct)" ">=" 1.0 "$(inputs keepalive replay direct)"
goal keepalive_replay_failures "keep-alive small, wrk -c50: replay failures" \
  "${result[keepalive-fail,replay]:-?}" "=" 0 "non-2xx + socket errors"
goal crowd_fetch_failures "1000 concurrent clients: fetch failures" \
  "${result[crowd-fail,fetch]:-?}" "=" 0
goal crowd_replay_failures "1000 concurrent clients: replay failures" \
  "${result[crowd-fail,replay]:-?}" "=" 0
goal proxy_peak_rss_mib "peak RSS of internet-proxy over the run (MiB)" \
  "${result[rss,fetch]:-?}" "<" 64
printf '%d of %d goals met\n' "$goals_met" "$goals_total"
[ -z "$tsv_path" ] || echo "table and goals written to $tsv_path"
