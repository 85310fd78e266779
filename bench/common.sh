# shellcheck shell=bash
# shellcheck disable=SC2154  # the globals below are the sourcing script's
# Helpers of the whole-process comparisons (load.sh, https.sh,
# browser_replay.sh), sourced by them after `set -euo pipefail` with $repo
# set to the checkout: the tools they need, the proxy's build, a working
# directory and the servers started in it, stopped again however the script
# ends, bounded waits for ports and clients, test certificates, the servers'
# CPU time, and the cells of the tables. Bash only.
#
# Globals a script shares with these helpers:
#   work       the run's working directory (make_work)
#   started    the servers to stop at the end (pids)
#   client     the load client running now, if any (run_client)
#   server_of  column -> pid whose CPU time cpu_start/cpu_per count
#   result     "key,column" -> figure of the table

# shellcheck source=bench/ports.sh
. "$repo/bench/ports.sh"

export PATH="$PATH:/usr/sbin:/sbin"

# --- tools -------------------------------------------------------------------

# Installs with apt-get what is missing: each argument is command=package.
install_missing() {  # command=package...
  local pair missing=()
  for pair in "$@"; do
    command -v "${pair%%=*}" >/dev/null || missing+=("${pair#*=}")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" = 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
      "${missing[@]}" >/dev/null
  fi
}

build_proxy_if_missing() {  # path of internet-proxy
  if [ ! -x "$1" ]; then
    echo "building $1"
    cmake -S "$repo" -B "$repo/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$repo/build" --target internet-proxy -j "$(nproc)" >/dev/null
  fi
}

# --- processes and cleanup ---------------------------------------------------

descendants() {  # pid: its children, grandchildren...
  local child
  for child in $(pgrep -P "$1" 2>/dev/null || true); do
    echo "$child"
    descendants "$child"
  done
}

# Asks the processes to end, gives each 5 seconds, then kills what is left
# of them and of their descendants. Children are noted first, so that a
# worker a server leaves behind when it is killed outright is ended as well.
stop_processes() {  # pids...
  local pid all=()
  for pid in "$@"; do
    mapfile -t -O "${#all[@]}" all < <(descendants "$pid")
    all+=("$pid")
  done
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "$@"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  for pid in "${all[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "$@"; do wait "$pid" 2>/dev/null || true; done
}

cleanup() {
  stop_processes ${client:+"$client"} "${started[@]}"
  cd /
  rm -rf "$work"
}

# Makes $work (readable by all: nginx workers and squid may run as another
# user), enters it, and sets the cleanup to run however the script ends.
make_work() {  # name prefix
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  chmod 755 "$work"
  cd "$work" || exit 1
  started=()
  client=""
  trap cleanup EXIT
  trap 'exit 130' INT TERM
}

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

# --- nginx ---------------------------------------------------------------------

# $work/<name>/nginx.conf: a server in the foreground keeping everything it
# writes in its own directory, with the given http block body.
nginx_config() {  # name, worker processes, worker connections, http block body
  mkdir -p "$work/$1"
  cat >"$work/$1/nginx.conf" <<EOF
worker_processes $2;
daemon off;
pid $work/$1/nginx.pid;
error_log $work/$1/error.log error;
events { worker_connections $3; }
http {
  client_body_temp_path $work/$1/body;
  proxy_temp_path $work/$1/proxy;
  fastcgi_temp_path $work/$1/fastcgi;
  uwsgi_temp_path $work/$1/uwsgi;
  scgi_temp_path $work/$1/scgi;
  $4
}
EOF
}

# Starts the nginx of nginx_config's name in the background, noted in
# $started; $! is its pid afterwards.
start_nginx() {  # name [command the start goes through, e.g. taskset -c 2-3]
  local name=$1
  shift
  "$@" nginx -e "$work/$name/error.log" -p "$work/$name" -c "$work/$name/nginx.conf" &
  started+=($!)
}

# --- certificates --------------------------------------------------------------

make_ca() {  # directory, name
  mkdir -p "$1"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1/ca.key" \
    -out "$1/ca.pem" -subj "/CN=$2" -days 30 -addext basicConstraints=critical,CA:true \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  chmod 600 "$1/ca.key"
}

# <directory>/leaf.pem and leaf.key: a server certificate for 127.0.0.1 and
# localhost signed by the CA make_ca made there.
make_origin_leaf() {  # directory
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    >"$1/leaf.ext"
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$1/leaf.key" -subj /CN=127.0.0.1 -out "$1/leaf.csr" 2>/dev/null
  openssl x509 -req -in "$1/leaf.csr" -CA "$1/ca.pem" -CAkey "$1/ca.key" -CAcreateserial \
    -days 30 -extfile "$1/leaf.ext" -out "$1/leaf.pem" 2>/dev/null
  chmod a+r "$1/leaf.key"   # read by nginx's workers
}

# --- CPU time ------------------------------------------------------------------

clock_ticks=$(getconf CLK_TCK)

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

# --- the tables ----------------------------------------------------------------

load_average() { cut -d ' ' -f 1-3 /proc/loadavg; }

number() { [[ "$1" =~ ^[0-9]+(\.[0-9]+)?$ ]]; }

# Labels hold a multibyte "µ": padded by characters, not bytes.
pad() {  # width, text
  local text=$2
  printf '%s%*s' "$text" $(($1 - ${#text})) ""
}

ratio() {  # key, column, base column: "value" or "?"
  local a=${result[$1,$2]:-?} b=${result[$1,$3]:-?}
  if number "$a" && number "$b" && awk -v b="$b" 'BEGIN { exit !(b > 0) }'; then
    awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }'
  else
    echo "?"
  fi
}
inputs() { echo "${result[$1,$2]:-?} / ${result[$1,$3]:-?}"; }

# A goal's line: met when the value is a number that meets the condition;
# counted in goals_met and goals_total, and written to $tsv_path too when
# the script sets one.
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
  if [ -n "${tsv_path:-}" ]; then
    printf '%s\t%s\t%s %s\t%s\n' "$1" "$3" "$4" "$5" "$met" >>"$tsv_path"
  fi
}

# wrk -t2 -c50 for $keepalive_seconds on the small file: absolute-form
# targets to the column's proxy ($proxy_of), the origin itself for direct.
# Requests per second (or "timeout") under "keepalive"; failures, non-2xx
# responses and socket errors of every kind, under "keepalive-fail", of
# which read errors (mostly connections the server closed under a request)
# under "keepalive-reads"; the server's CPU time per request.
run_wrk() {  # column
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

# Up to `tries` transfers of the large body ($big_bytes) by the given curl
# command, whose -w prints "size speed": the best speed in MB/s under "big"
# ("short" as soon as one falls short), and the server's CPU time per whole
# body under "big-cpu". One short transfer on a shared machine is easily
# disturbed.
best_of_transfers() {  # column, tries, seconds per try, decimals, log, curl command...
  local column=$1 tries=$2 limit=$3 decimals=$4 log=$5 out size speed best="" done=0
  shift 5
  cpu_start "$column"
  for _ in $(seq "$tries"); do
    run_client "$limit" "$log" "$@" || true
    out=$(tail -c 200 "$log")
    size=${out% *}
    speed=${out#* }
    if [ "$size" != "$big_bytes" ]; then
      best="short"
      break
    fi
    done=$((done + 1))
    best=$(awk -v s="$speed" -v b="${best:-0}" -v format="%.${decimals}f" \
      'BEGIN { v = s / 1e6; printf format, (v > b ? v : b) }')
  done
  # shellcheck disable=SC2004  # result is the script's associative array
  result[big,$column]=$best
  cpu_per "$column" big-cpu "$done" 1000
}
