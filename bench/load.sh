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

# shellcheck source=bench/common.sh
. "$repo/bench/common.sh"

install_missing nginx=nginx-light tinyproxy=tinyproxy-bin squid=squid ab=apache2-utils \
  wrk=wrk curl=curl python3=python3
build_proxy_if_missing "$proxy_binary"
proxy_binary=$(realpath "$proxy_binary")
[ -z "$tsv_path" ] || tsv_path=$(realpath -m "$tsv_path")

make_work proxy-load
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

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

# Every server block here with the same http settings.
load_nginx_config() {  # name, server block
  nginx_config "$1" auto 8192 "access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  $2"
}
load_nginx_config origin "server { listen 127.0.0.1:$origin_port backlog=4096; root $work/www; }"
load_nginx_config nginx-forward "
  server {
    listen 127.0.0.1:$nginx_forward_port backlog=4096;
    location / { proxy_pass http://127.0.0.1:$origin_port; }
  }"
load_nginx_config nginx-ka "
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
load_nginx_config nginx-cache "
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

start_nginx origin
origin_pid=$!
start_nginx nginx-forward
nginx_forward_pid=$!
start_nginx nginx-ka
nginx_ka_pid=$!
start_nginx nginx-cache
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

# The best of three transfers.
measure_big() {  # column
  if [ "$1" = replay ]; then prime /big.bin; fi
  # shellcheck disable=SC2046
  best_of_transfers "$1" 3 70 0 "$work/curl-$1.log" curl -s -o /dev/null --max-time 60 \
    -w '%{size_download} %{speed_download}' $(curl_args "$1") "$(origin_url /big.bin)"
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

measure_keepalive() {  # column
  if [ "$1" = replay ]; then prime /small.html; fi
  run_wrk "$1"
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

load_at_start=$(load_average)
echo "measuring (origin :$origin_port, tinyproxy :$tinyproxy_port," \
  "nginx-forward :$nginx_forward_port, nginx-ka :$nginx_ka_port," \
  "nginx-cache :$nginx_cache_port, squid :$squid_port, fetch :$proxy_port," \
  "replay :$replay_port; load average $load_at_start)" >&2
for column in "${columns[@]}"; do
  echo "  $column" >&2
  measure_big "$column"
  run_ab "$column" 50 "$small_requests" newconn
  measure_keepalive "$column"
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

cell() {  # key, column, ratio: "value (ratio x)"
  local value=${result[$1,$2]:-?} base=${result[$1,direct]:-?}
  if [ "$3" = ratio ] && [ "$2" != direct ] && number "$value" && number "$base" &&
     awk -v b="$base" 'BEGIN { exit !(b > 0) }'; then
    awk -v v="$value" -v b="$base" 'BEGIN { printf "%s (%.2fx)", v, v / b }'
  else
    printf '%s' "$value"
  fi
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
