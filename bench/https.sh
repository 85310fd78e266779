#!/bin/bash
# HTTPS load benchmark, all on 127.0.0.1 with free ports, in one run and side
# by side. The origin is nginx serving static files over TLS with a
# certificate of a CA this script makes (a 1 KB file and a large one).
# Columns:
#   direct            clients talk to the TLS origin themselves: the clients'
#                     own limit on this machine
#   nginx-https       nginx as a plain-HTTP forward proxy that fetches over
#                     TLS (proxy_pass https://, upstream keepalive 64, session
#                     reuse, the origin verified against the test CA)
#   mitmproxy         mitmdump in regular proxy mode, recording every flow
#                     (-w), its CA trusted by the clients, the origin verified
#   mitmproxy-stream  the same with bodies over 1 MiB streamed (and so not
#                     recorded): its best case for the large body only, as a
#                     recording mitmproxy holds a whole body in memory first
#   fetch             this proxy's fetch port, absolute-form https:// targets,
#                     the origin trusted through -T
#   intercept         this proxy's fetch port, CONNECT to the origin's port
#                     intercepted (-M) with a CA of this script's
#                     (INTERNET_PROXY_CA_FILE/_KEY_FILE), the clients
#                     trusting it
#   tunnel            a second proxy tunnelling the same CONNECT (-C):
#                     one TLS session end to end, nothing recorded
# Rows:
#   small responses, keep-alive, wrk -t2 -c50 with absolute-form https://
#     targets (req/s): direct, nginx-https, fetch
#   small responses, keep-alive through CONNECT (req/s): 50 curl processes,
#     each one connection (one tunnel, one TLS session) carrying many
#     requests in turn (curl reuses a tunnel for the URLs of one command)
#   the large body with curl (MB/s, best of three; one try for the
#     mitmproxy columns): through CONNECT, or for nginx-https and fetch as
#     an absolute-form https:// target (curl --request-target)
#   a new connection per request through CONNECT (conn/s): 50 curl processes
#     with "Connection: close" and no TLS session reuse, so that every
#     request pays a CONNECT and a full handshake
# with each server's CPU time (user + system over its processes) per
# request or per connection, and failures. The handshake cost per new client
# connection is intercept's CPU per connection less tunnel's. Then the goals,
# each from this run's figures. Last, the TLS layer's benchmarks (a leaf
# certificate's generation among them), tls_bench and leaf_cache_bench,
# when they are built in build/bench.
#
# Usage: bench/https.sh [path to internet-proxy | none]
#   Without a path, build/internet-proxy (built first when missing); "none"
#   measures the peers alone (direct, nginx-https, mitmproxy).
#   Missing tools (nginx-light, mitmproxy, wrk, curl, openssl) are installed
#   with apt-get. Everything started here is stopped again, and the working
#   directory removed, however the script ends. Every client runs under a
#   time limit.
# Environment:
#   KEEPALIVE_SECONDS=10   duration of the wrk row
#   CLIENTS=50             curl processes of the CONNECT rows
#   CONNECT_REQUESTS=400   requests per curl process, keep-alive row
#   NEWCONN_REQUESTS=100   requests per curl process, new-connection row
#   MITM_REQUESTS=40       the same two for the mitmproxy column (it is
#   MITM_NEWCONN=20        about a hundred times slower)
#   BIG_MIB=256            size of the large body
#   MITM_BIG_SECONDS=900   the recording mitmproxy's limit for it: it buffers
#                          the body and slows down with its size (16 MiB took
#                          0.3 s, 64 MiB 22 s, 256 MiB 440 s)
#   BENCH_DIR=build/bench  where the TLS layer's benchmarks are looked for
#   SECTIONS="keepalive connect big newconn"
#                          the rows to measure (the servers a row does not
#                          need are not started: SECTIONS=keepalive starts
#                          neither mitmproxy nor the tunnel)
#   ROUNDS=1               how many times the keep-alive row is measured, the
#                          columns in turn each round; the table shows the
#                          median round, and each round's ratio is printed
#   PIN_CPUS=              a cpu list (taskset -c) that nginx-https and the
#                          proxies are started on, so that both sides of the
#                          keep-alive ratio get the same cores; the origin
#                          and the clients run where the system puts them
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
proxy_binary=${1:-$repo/build/internet-proxy}

keepalive_seconds=${KEEPALIVE_SECONDS:-10}
clients=${CLIENTS:-50}
connect_requests=${CONNECT_REQUESTS:-400}
newconn_requests=${NEWCONN_REQUESTS:-100}
mitm_requests=${MITM_REQUESTS:-40}
mitm_newconn=${MITM_NEWCONN:-20}
big_mib=${BIG_MIB:-256}
mitm_big_seconds=${MITM_BIG_SECONDS:-900}
bench_dir=${BENCH_DIR:-$repo/build/bench}
sections=" ${SECTIONS:-keepalive connect big newconn} "
rounds=${ROUNDS:-1}
pin_cpus=${PIN_CPUS:-}
section() { [[ "$sections" == *" $1 "* ]]; }
pinned=()
[ -z "$pin_cpus" ] || pinned=(taskset -c "$pin_cpus")
need_mitm=0
if section connect || section big || section newconn; then need_mitm=1; fi

# No proxy of the environment may send a client elsewhere.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

# shellcheck source=bench/common.sh
. "$repo/bench/common.sh"

install_missing nginx=nginx-light mitmdump=mitmproxy wrk=wrk curl=curl openssl=openssl \
  python3=python3

with_proxy=1
if [ "$proxy_binary" = none ]; then
  with_proxy=0
else
  build_proxy_if_missing "$proxy_binary"
  proxy_binary=$(realpath "$proxy_binary")
fi

make_work proxy-https
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

# --- certificates --------------------------------------------------------------

make_ca "$work/origin-ca" "https bench origin CA"
make_ca "$work/proxy-ca" "https bench proxy CA"
make_origin_leaf "$work/origin-ca"

# --- the servers ---------------------------------------------------------------

big_bytes=$((big_mib * 1024 * 1024))
mkdir -p "$work/www" "$work/recordings" "$work/recordings-tunnel" "$work/mitm" "$work/mitm-stream"
head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 >"$work/www/small.html"
if section big; then head -c "$big_bytes" /dev/urandom >"$work/www/big.bin"; fi
chmod -R a+rX "$work/www"

origin_port=$(free_port)
nginx_port=$(free_port)
mitm_port=$(free_port)
mitm_stream_port=$(free_port)
proxy_port=$(free_port_pair)
tunnel_port=$(free_port_pair)

# Every server block here with the same http settings.
https_nginx_config() {  # name, server block
  nginx_config "$1" auto 8192 "access_log off;
  keepalive_requests 1000000;
  $2"
}
https_nginx_config origin "
  server {
    listen 127.0.0.1:$origin_port ssl backlog=4096;
    ssl_certificate $work/origin-ca/leaf.pem;
    ssl_certificate_key $work/origin-ca/leaf.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache shared:origin:10m;
    root $work/www;
  }"
# nginx checks a peer's name against DNS names only: localhost, which the
# origin's certificate holds beside its IP address.
https_nginx_config nginx-https "
  upstream origin { server 127.0.0.1:$origin_port; keepalive 64; }
  server {
    listen 127.0.0.1:$nginx_port backlog=4096;
    location / {
      proxy_pass https://origin;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_ssl_protocols TLSv1.2 TLSv1.3;
      proxy_ssl_session_reuse on;
      proxy_ssl_verify on;
      proxy_ssl_trusted_certificate $work/origin-ca/ca.pem;
      proxy_ssl_name localhost;
      proxy_ssl_server_name on;
    }
  }"

start_nginx origin
origin_pid=$!
start_nginx nginx-https ${pinned[@]+"${pinned[@]}"}
nginx_pid=$!

# Each mitmdump keeps its own CA in its own configuration directory, made at
# its first start; -q leaves out the line per flow.
mitm_pid=""
mitm_stream_pid=""
if [ "$need_mitm" = 1 ]; then
mitmdump --mode regular --listen-host 127.0.0.1 --listen-port "$mitm_port" \
  --set confdir="$work/mitm" --set ssl_verify_upstream_trusted_ca="$work/origin-ca/ca.pem" \
  -w "$work/mitm/flows" -q >"$work/mitm/log" 2>&1 &
started+=($!)
mitm_pid=$!
mitmdump --mode regular --listen-host 127.0.0.1 --listen-port "$mitm_stream_port" \
  --set confdir="$work/mitm-stream" --set ssl_verify_upstream_trusted_ca="$work/origin-ca/ca.pem" \
  --set stream_large_bodies=1m -w "$work/mitm-stream/flows" -q >"$work/mitm-stream/log" 2>&1 &
started+=($!)
mitm_stream_pid=$!
fi

start_proxy() {  # fetch port, recordings directory, log, options...
  local port=$1 recordings=$2 log=$3
  shift 3
  TMPDIR="$recordings" INTERNET_PROXY_EVENT_LOG=stderr \
    INTERNET_PROXY_SIGNING_KEY=Bench-Key.1 NOTIFY_SOCKET='' \
    INTERNET_PROXY_CA_FILE="$work/proxy-ca/ca.pem" INTERNET_PROXY_CA_KEY_FILE="$work/proxy-ca/ca.key" \
    ${pinned[@]+"${pinned[@]}"} "$proxy_binary" -n "-p$port" "$@" 2>"$log" &
  started+=($!)
}
proxy_pid=""
tunnel_pid=""
if [ "$with_proxy" = 1 ]; then
  start_proxy "$proxy_port" "$work/recordings" "$work/proxy.log" \
    "-T$work/origin-ca/ca.pem" "-M$origin_port"
  proxy_pid=$!
  if [ "$need_mitm" = 1 ]; then
    start_proxy "$tunnel_port" "$work/recordings-tunnel" "$work/tunnel.log" "-C$origin_port"
    tunnel_pid=$!
  fi
fi

wait_port "$origin_port" origin "$work/origin/error.log"
wait_port "$nginx_port" nginx-https "$work/nginx-https/error.log"
if [ "$need_mitm" = 1 ]; then
  wait_port "$mitm_port" mitmproxy "$work/mitm/log"
  wait_port "$mitm_stream_port" mitmproxy-stream "$work/mitm-stream/log"
  for _ in $(seq 100); do
    [ -s "$work/mitm/mitmproxy-ca-cert.pem" ] && [ -s "$work/mitm-stream/mitmproxy-ca-cert.pem" ] && break
    sleep 0.1
  done
fi
if [ "$with_proxy" = 1 ]; then
  wait_port "$proxy_port" internet-proxy "$work/proxy.log"
  if [ "$need_mitm" = 1 ]; then wait_port "$tunnel_port" internet-proxy "$work/tunnel.log"; fi
fi

# --- measurements --------------------------------------------------------------

columns=(direct nginx-https)
[ "$need_mitm" = 0 ] || columns+=(mitmproxy mitmproxy-stream)
[ "$with_proxy" = 0 ] || columns+=(fetch)
[ "$with_proxy" = 0 ] || [ "$need_mitm" = 0 ] || columns+=(intercept tunnel)
declare -A proxy_of=([direct]="" [nginx-https]=$nginx_port [mitmproxy]=$mitm_port
                     [mitmproxy-stream]=$mitm_stream_port [fetch]=$proxy_port
                     [intercept]=$proxy_port [tunnel]=$tunnel_port)
# The CA a client of the column trusts: the origin's for a client that sees
# the origin's own certificate, the proxy's where it intercepts.
declare -A ca_of=([direct]=$work/origin-ca/ca.pem [nginx-https]=$work/origin-ca/ca.pem
                  [mitmproxy]=$work/mitm/mitmproxy-ca-cert.pem
                  [mitmproxy-stream]=$work/mitm-stream/mitmproxy-ca-cert.pem
                  [fetch]=$work/origin-ca/ca.pem [intercept]=$work/proxy-ca/ca.pem
                  [tunnel]=$work/origin-ca/ca.pem)
declare -A server_of=([direct]=$origin_pid [nginx-https]=$nginx_pid [mitmproxy]=$mitm_pid
                      [mitmproxy-stream]=$mitm_stream_pid [fetch]=$proxy_pid
                      [intercept]=$proxy_pid [tunnel]=$tunnel_pid)
declare -A result

origin_url() { echo "https://127.0.0.1:$origin_port$1"; }

# curl's options for a column: HTTP/1.1 (what this proxy offers inside an
# interception), the column's proxy and CA.
curl_args() {  # column
  echo "-s --http1.1"
  if [ -n "${proxy_of[$1]}" ]; then echo "-x 127.0.0.1:${proxy_of[$1]}"; fi
  echo "--cacert ${ca_of[$1]}"
}

# $clients curl processes at once, each fetching the small file `count`
# times in turn (a query string of its own per request, so that each is a
# request of its own for a recording proxy too). Every transfer writes its
# status and the connections it opened to the process's error output.
# Rate: 200s per second of the whole run; failures: what did not end in a
# 200 on the expected number of new connections.
run_curls() {  # column, key, requests per client, connections per request, extra curl args...
  local column=$1 key=$2 count=$3 connects=$4 pids=() i start end ok
  shift 4
  rm -f "$work"/curl-"$key"-"$column".*
  cpu_start "$column"
  start=$(date +%s.%N)
  for i in $(seq "$clients"); do
    # shellcheck disable=SC2046
    timeout -k 5 300 curl $(curl_args "$column") "$@" -o /dev/null \
      -w '%{stderr}%{http_code} %{num_connects}\n' "$(origin_url "/small.html?[1-$count]")" \
      >/dev/null 2>"$work/curl-$key-$column.$i" &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i" || true; done
  end=$(date +%s.%N)
  ok=$(cat "$work"/curl-"$key"-"$column".* | grep -c "^200 $connects\$" || true)
  cpu_per "$column" "$key-cpu" "$ok" 1000000
  result[$key,$column]=$(awk -v n="$ok" -v s="$start" -v e="$end" 'BEGIN { printf "%.0f", n / (e - s) }')
  result[$key-fail,$column]=$((clients * count - ok))
}

run_connect_keepalive() {  # column
  local count=$connect_requests
  case $1 in mitmproxy*) count=$mitm_requests ;; esac
  # The first request of each opens the connection; the others reuse it.
  run_curls "$1" connect "$count" "[01]"
}

run_connect_newconn() {  # column
  local count=$newconn_requests
  case $1 in mitmproxy*) count=$mitm_newconn ;; esac
  run_curls "$1" newconn "$count" 1 -H "Connection: close" --no-sessionid
}

# The best of three transfers (one for the mitmproxy columns, as slow as
# they are).
measure_big() {  # column
  local log="$work/big-$1.log" tries=3 limit=120
  case $1 in
    mitmproxy) tries=1 limit=$mitm_big_seconds ;;
    mitmproxy-stream) tries=1 ;;
  esac
  if [ "$1" = nginx-https ] || [ "$1" = fetch ]; then
    best_of_transfers "$1" "$tries" $((limit + 10)) 1 "$log" curl -s -o /dev/null \
      --max-time "$limit" -w '%{size_download} %{speed_download}' \
      --request-target "$(origin_url /big.bin)" "http://127.0.0.1:${proxy_of[$1]}/"
  else
    # shellcheck disable=SC2046
    best_of_transfers "$1" "$tries" $((limit + 10)) 1 "$log" curl $(curl_args "$1") \
      -o /dev/null --max-time "$limit" -w '%{size_download} %{speed_download}' \
      "$(origin_url /big.bin)"
  fi
}

load_at_start=$(load_average)
echo "measuring (origin :$origin_port, nginx-https :$nginx_port, mitmproxy :$mitm_port," \
  "mitmproxy-stream :$mitm_stream_port, fetch and intercept :$proxy_port," \
  "tunnel :$tunnel_port; load average $load_at_start)" >&2

applies() {  # key, column
  case $1,$2 in
    keepalive,direct | keepalive,nginx-https | keepalive,fetch) return 0 ;;
    keepalive,*) return 1 ;;
    big,*) return 0 ;;
    *,nginx-https | *,fetch | *,mitmproxy-stream) return 1 ;;
  esac
  return 0
}
# The keep-alive row, ROUNDS times with the columns in turn; the median
# round's figures stand in the table.
if section keepalive; then
  declare -A keepalive_rounds
  for round in $(seq "$rounds"); do
    for column in "${columns[@]}"; do
      if applies keepalive "$column"; then
        echo "  $column keep-alive (round $round)" >&2
        run_wrk "$column"
        keepalive_rounds[$column]+="${result[keepalive,$column]}:${result[keepalive-fail,$column]}:${result[keepalive-cpu,$column]} "
      fi
    done
    if [ "$with_proxy" = 1 ]; then
      echo "    round $round: fetch / nginx-https" \
        "$(awk -v a="${result[keepalive,fetch]}" -v b="${result[keepalive,nginx-https]}" \
             'BEGIN { if (b > 0) printf "%.2f", a / b; else print "?" }')" \
        "(${result[keepalive,fetch]} / ${result[keepalive,nginx-https]})" >&2
    fi
  done
  if [ "$rounds" -gt 1 ]; then
    for column in "${!keepalive_rounds[@]}"; do
      median=$(tr ' ' '\n' <<<"${keepalive_rounds[$column]}" | grep . | sort -t: -k1,1n |
        awk '{ line[NR] = $0 } END { print line[int((NR + 1) / 2)] }')
      IFS=: read -r result[keepalive,$column] result[keepalive-fail,$column] \
        result[keepalive-cpu,$column] <<<"$median"
    done
  fi
fi
for column in "${columns[@]}"; do
  echo "  $column" >&2
  if section connect && applies connect "$column"; then run_connect_keepalive "$column"; fi
  if section big && applies big "$column"; then measure_big "$column"; fi
  if section newconn && applies newconn "$column"; then run_connect_newconn "$column"; fi
done
load_at_end=$(load_average)

# --- the table -----------------------------------------------------------------

rows=(keepalive "small, keep-alive, wrk -t2 -c50, https:// targets (req/s)"
      keepalive-fail "  failures (non-2xx + socket errors)"
      keepalive-cpu "  CPU µs per request"
      connect "small, keep-alive through CONNECT, ${clients} curls (req/s)"
      connect-fail "  failures"
      connect-cpu "  CPU µs per request"
      big "$big_mib MiB body, curl, CONNECT or absolute-form (MB/s)"
      big-cpu "  CPU ms per body"
      newconn "new connection per request through CONNECT (conn/s)"
      newconn-fail "  failures"
      newconn-cpu "  CPU µs per connection")

printf '\n%s' "$(pad 58 "")"
for column in "${columns[@]}"; do printf '%-18s' "$column"; done
printf '\n'
for ((i = 0; i < ${#rows[@]}; i += 2)); do
  pad 58 "${rows[i + 1]}"
  for column in "${columns[@]}"; do printf '%-18s' "${result[${rows[i]},$column]:--}"; done
  printf '\n'
done
printf '\nCPU under direct is the origin'"'"'s; fetch and intercept are one process.\n'
printf 'mitmproxy recorded %s bytes of flows (-w)\n' "$(stat -c %s "$work/mitm/flows" 2>/dev/null || echo 0)"
printf 'load average (1, 5, 15 min): %s at the start, %s at the end\n' "$load_at_start" "$load_at_end"

# --- the goals -----------------------------------------------------------------

printf '\nfrom this run'"'"'s figures:\n'
goal "connect_direct_vs_mitmproxy" "client limit: direct / mitmproxy, CONNECT keep-alive" \
  "$(ratio connect direct mitmproxy)" ">=" 10 "$(inputs connect direct mitmproxy)"
if [ "$with_proxy" = 1 ]; then
  goal "keepalive_fetch_vs_nginx_https" "keep-alive small: fetch / nginx-https" \
    "$(ratio keepalive fetch nginx-https)" ">=" 1.0 "$(inputs keepalive fetch nginx-https)"
  goal "connect_intercept_vs_mitmproxy" "CONNECT keep-alive small: intercept / mitmproxy" \
    "$(ratio connect intercept mitmproxy)" ">=" 10 "$(inputs connect intercept mitmproxy)"
  goal "big_intercept_vs_mitmproxy" "$big_mib MiB through CONNECT: intercept / mitmproxy" \
    "$(ratio big intercept mitmproxy)" ">=" 5 "$(inputs big intercept mitmproxy)"
  goal "big_intercept_vs_mitmproxy_stream" "$big_mib MiB through CONNECT: intercept / mitmproxy-stream" \
    "$(ratio big intercept mitmproxy-stream)" ">=" 5 "$(inputs big intercept mitmproxy-stream)"
  for key in keepalive connect newconn; do
    column=fetch
    [ "$key" = keepalive ] || column=intercept
    goal "${key}_${column}_failures" "$key: $column failures" "${result[$key-fail,$column]:-?}" "=" 0
  done
  printf '  %s%s\n' "$(pad 58 "$big_mib MiB as https:// target: fetch / nginx-https")" \
    "$(ratio big fetch nginx-https) [$(inputs big fetch nginx-https)]"
  printf '  %s%s\n' "$(pad 58 "handshake cost per new client connection")" \
    "$(a=${result[newconn-cpu,intercept]:-?} b=${result[newconn-cpu,tunnel]:-?}
       if number "$a" && number "$b"; then
         awk -v a="$a" -v b="$b" 'BEGIN { printf "%.1f µs CPU (intercept %s less tunnel %s)", a - b, a, b }'
       else
         echo "? (intercept $a, tunnel $b)"
       fi)"
fi

for program in tls_bench leaf_cache_bench; do
  if [ -x "$bench_dir/$program" ]; then
    printf '\n%s:\n' "$bench_dir/$program"
    timeout -k 5 300 "$bench_dir/$program" 2>&1 | grep -v '^\*\*\*' || true
  fi
done
