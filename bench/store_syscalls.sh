#!/bin/bash
# System calls the recording store makes per fetched small response: the
# proxy runs under strace while curl fetches a small file from a local
# origin through it, over one kept-alive client connection; every traced
# call that names a recording's file (a segment file of the segment store in
# builds that have one) or the recordings' directory is counted (creating,
# stat of the directory, positioning, writing, gathered writes, holes,
# reading back, closing), and the deletions of the stop apart. A call that strace shows in
# two parts (another thread ran between) counts once.
#
# Usage: bench/store_syscalls.sh [path to internet-proxy] [requests]
#   Needs strace, curl and python3 (the origin). Everything started here is
#   stopped again, and the working directory removed, however the script
#   ends.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
proxy_binary=${1:-$repo/build/internet-proxy}
requests=${2:-200}
# shellcheck source=bench/ports.sh
source "$repo/bench/ports.sh"

work=$(mktemp -d /tmp/store-syscalls-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/site" "$work/recordings"
printf 'a small response body\n' >"$work/site/small"
origin_port=$(free_port)
python3 -m http.server "$origin_port" --bind 127.0.0.1 --directory "$work/site" \
  >/dev/null 2>&1 &
pids+=($!)
proxy_port=$(free_port_pair)
TMPDIR="$work/recordings" INTERNET_PROXY_EVENT_LOG=stderr \
  INTERNET_PROXY_SIGNING_KEY='k3y-F0r-b3n' \
  strace -f -y -qq -o "$work/trace" \
  -e trace=openat,open,creat,stat,newfstatat,statx,lstat,access,lseek,read,pread64,preadv,write,pwrite64,pwritev,pwritev2,writev,close,fcntl,fstat,fallocate,ftruncate,unlink,unlinkat \
  "$proxy_binary" -n -p"$proxy_port" 2>"$work/proxy.log" &
strace_pid=$!
pids+=("$strace_pid")
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$origin_port/small" 2>/dev/null && \
    curl -s -o /dev/null -x "127.0.0.1:$proxy_port" "http://127.0.0.1:$origin_port/small" \
    2>/dev/null && break
  sleep 0.1
done

urls=()
for i in $(seq "$requests"); do urls+=("http://127.0.0.1:$origin_port/small?$i"); done
curl -s -x "127.0.0.1:$proxy_port" "${urls[@]}" >/dev/null

# The stop: every recording file is deleted.
pkill -TERM -P "$strace_pid" || true
wait "$strace_pid" 2>/dev/null || true

# One more fetch was made while waiting for the proxy to come up.
fetched=$((requests + 1))
names_recordings() { grep -E "$work/recordings" "$work/trace" | grep -v "resumed>" || true; }
total=$(names_recordings | grep -cvE '^[0-9]+ +unlink' || true)
deletions=$(names_recordings | grep -cE '^[0-9]+ +unlink' || true)
echo "responses fetched: $fetched"
echo "store calls per response (without the deletion): $(echo "scale=2; $total / $fetched" | bc)"
echo "deletions per response: $(echo "scale=2; $deletions / $fetched" | bc)"
echo "by call:"
names_recordings | grep -vE '^[0-9]+ +unlink' | sed -E 's/^[0-9]+ +([a-z0-9_]+)\(.*/\1/' |
  sort | uniq -c | sort -rn
