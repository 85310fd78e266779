#!/bin/bash
# A browser fetches an HTTPS page through the proxy and replays it: headless
# Chromium, trusting the proxy's CA through an NSS database made here (and
# nothing else: no certificate error is ignored), loads a page with a
# stylesheet and an image from a TLS origin on 127.0.0.1 through the fetch
# port, whose CONNECT to the origin's port is intercepted (-M); the origin is
# then stopped, and a second Chromium with a fresh profile (no cache of the
# first) loads the same page through the replay port. The two screenshots
# must show the page (its stylesheet's background, its image) and be the
# same pixel for pixel (bench/screenshot_compare.py). Exit status 0 when
# they are, 1 otherwise.
#
# Usage: bench/browser_replay.sh [path to internet-proxy | mitmproxy | direct]
#   Without an argument, build/internet-proxy (built first when missing).
#   mitmproxy: the same check with mitmdump recording (-w) and then
#   replaying (--server-replay) in place of the proxy's two ports, its CA in
#   the database; direct: Chromium talks to the origin itself, twice, the
#   origin's CA in the database. Both check the mechanics without the proxy.
#   Missing tools (chromium, certutil, nginx-light, mitmproxy, openssl) are
#   installed with apt-get. Everything started here is stopped, and the
#   working directory removed, however the script ends; every Chromium run
#   has a time limit.
# Environment:
#   KEEP_SCREENSHOTS=dir   copy the two screenshots there
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-$repo/build/internet-proxy}

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

# shellcheck source=bench/common.sh
. "$repo/bench/common.sh"

tools=(chromium=chromium certutil=libnss3-tools nginx=nginx-light openssl=openssl python3=python3)
[ "$mode" != mitmproxy ] || tools+=(mitmdump=mitmproxy)
install_missing "${tools[@]}"

case $mode in
  mitmproxy | direct) ;;
  *)
    build_proxy_if_missing "$mode"
    mode=$(realpath "$mode")
    ;;
esac

make_work proxy-browser

# Stops servers before the end, so that the cleanup leaves their numbers alone.
stop_early() {  # pids...
  local pid kept=()
  stop_processes "$@"
  for pid in "${started[@]}"; do
    [[ " $* " == *" $pid "* ]] || kept+=("$pid")
  done
  started=("${kept[@]}")
}

# --- certificates and the page -------------------------------------------------

make_ca "$work/origin-ca" "browser check origin CA"
make_ca "$work/proxy-ca" "browser check proxy CA"
make_origin_leaf "$work/origin-ca"

# The colours and places bench/screenshot_compare.py looks for.
mkdir -p "$work/www"
cat >"$work/www/page.html" <<'EOF'
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>browser check</title>
<link rel="stylesheet" href="/style.css"></head>
<body><img src="/picture.png" width="100" height="100" alt="">
<p>Fetched over HTTPS, then replayed from its recording.</p></body></html>
EOF
cat >"$work/www/style.css" <<'EOF'
html, body { margin: 0; background: #22aa66; }
img { position: absolute; left: 40px; top: 40px; }
p { position: absolute; left: 160px; top: 40px; margin: 0; font: 16px sans-serif; color: #ffffff; }
EOF
python3 - "$work/www/picture.png" <<'EOF'
import struct, sys, zlib
width = height = 100
rows = b"".join(b"\x00" + bytes((0xCC, 0x33, 0x33)) * width for _ in range(height))
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
with open(sys.argv[1], "wb") as file:
    file.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
               + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
EOF
chmod -R a+rX "$work/www"

# --- the servers ---------------------------------------------------------------

origin_port=$(free_port)
nginx_config origin 1 1024 "access_log $work/origin/access.log;
  types { text/html html; text/css css; image/png png; }
  server {
    listen 127.0.0.1:$origin_port ssl;
    ssl_certificate $work/origin-ca/leaf.pem;
    ssl_certificate_key $work/origin-ca/leaf.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/www;
  }"
start_nginx origin
origin_pid=$!
wait_port "$origin_port" origin "$work/origin/error.log"

fetch_proxy=""
replay_proxy=""
trusted=""
replay_pid=""
case $mode in
  direct)
    trusted=$work/origin-ca/ca.pem
    ;;
  mitmproxy)
    fetch_port=$(free_port)
    mkdir -p "$work/mitm"
    mitmdump --mode regular --listen-host 127.0.0.1 --listen-port "$fetch_port" \
      --set confdir="$work/mitm" --set ssl_verify_upstream_trusted_ca="$work/origin-ca/ca.pem" \
      -w "$work/mitm/flows" >"$work/mitm/fetch.log" 2>&1 &
    fetch_pid=$!
    started+=("$fetch_pid")
    wait_port "$fetch_port" mitmproxy "$work/mitm/fetch.log"
    for _ in $(seq 100); do [ -s "$work/mitm/mitmproxy-ca-cert.pem" ] && break; sleep 0.1; done
    fetch_proxy=127.0.0.1:$fetch_port
    trusted=$work/mitm/mitmproxy-ca-cert.pem
    ;;
  *)
    fetch_port=$(free_port_pair)
    mkdir -p "$work/recordings"
    TMPDIR="$work/recordings" INTERNET_PROXY_EVENT_LOG=stderr \
      INTERNET_PROXY_SIGNING_KEY=Bench-Key.1 NOTIFY_SOCKET='' \
      INTERNET_PROXY_CA_FILE="$work/proxy-ca/ca.pem" \
      INTERNET_PROXY_CA_KEY_FILE="$work/proxy-ca/ca.key" \
      "$mode" -n "-p$fetch_port" "-T$work/origin-ca/ca.pem" "-M$origin_port" \
      2>"$work/proxy.log" &
    started+=($!)
    wait_port "$fetch_port" internet-proxy "$work/proxy.log"
    wait_port $((fetch_port + 1)) internet-proxy "$work/proxy.log"
    fetch_proxy=127.0.0.1:$fetch_port
    replay_proxy=127.0.0.1:$((fetch_port + 1))
    trusted=$work/proxy-ca/ca.pem
    ;;
esac

# Chromium reads its trust from $HOME/.pki/nssdb: a database of its own here,
# with the one CA the check trusts for servers.
export HOME=$work/home
mkdir -p "$HOME/.pki/nssdb"
certutil -d "sql:$HOME/.pki/nssdb" -N --empty-password
certutil -d "sql:$HOME/.pki/nssdb" -A -t "C,," -n internet-proxy -i "$trusted"

page_url="https://127.0.0.1:$origin_port/page.html"

# One headless Chromium with a profile of its own, so that the second load
# finds nothing of the first in a cache. Chromium goes around a proxy for
# loopback addresses unless told otherwise ("<-loopback>").
screenshot() {  # name, proxy or ""
  local name=$1 options=() status=0
  [ "$(id -u)" != 0 ] || options+=(--no-sandbox)
  if [ -n "$2" ]; then options+=("--proxy-server=http://$2" "--proxy-bypass-list=<-loopback>"); fi
  run_client 90 "$work/chromium-$name.log" \
    chromium --headless --disable-gpu --hide-scrollbars --window-size=640,360 \
    --user-data-dir="$work/profile-$name" --no-first-run --no-default-browser-check \
    --disable-background-networking --disable-component-update --disable-sync \
    --disable-extensions --disable-default-apps --run-all-compositor-stages-before-draw \
    --virtual-time-budget=5000 "${options[@]}" --screenshot="$work/$name.png" "$page_url" ||
    status=$?
  if [ ! -s "$work/$name.png" ]; then
    echo "chromium made no screenshot for $name (status $status); its log:" >&2
    tail -n 20 "$work/chromium-$name.log" >&2
    return 1
  fi
}

status=0
echo "fetch: $page_url${fetch_proxy:+ through $fetch_proxy}" >&2
screenshot fetch "$fetch_proxy" || status=1
# What the second load gets can only come from a recording.
stop_early "$origin_pid"
case $mode in
  mitmproxy)
    stop_early "$fetch_pid"
    replay_port=$(free_port)
    # Lazy: a CONNECT is answered without a connection to the origin, which
    # is gone.
    mitmdump --mode regular --listen-host 127.0.0.1 --listen-port "$replay_port" \
      --set confdir="$work/mitm" --set ssl_verify_upstream_trusted_ca="$work/origin-ca/ca.pem" \
      --server-replay "$work/mitm/flows" --set server_replay_nopop=true --set connection_strategy=lazy \
      --set server_replay_kill_extra=true >"$work/mitm/replay.log" 2>&1 &
    replay_pid=$!
    started+=("$replay_pid")
    wait_port "$replay_port" mitmproxy "$work/mitm/replay.log"
    replay_proxy=127.0.0.1:$replay_port
    ;;
  direct)
    # Nothing records: the second load needs the origin again.
    start_nginx origin
    origin_pid=$!
    wait_port "$origin_port" origin "$work/origin/error.log"
    ;;
esac
echo "replay: $page_url${replay_proxy:+ through $replay_proxy}" >&2
screenshot replay "$replay_proxy" || status=1

if [ -n "${KEEP_SCREENSHOTS:-}" ]; then
  mkdir -p "$KEEP_SCREENSHOTS"
  cp "$work"/*.png "$KEEP_SCREENSHOTS"/ 2>/dev/null || true
fi
if [ "$status" = 0 ]; then
  python3 "$repo/bench/screenshot_compare.py" "$work/fetch.png" "$work/replay.png" || status=1
fi
if [ "$status" != 0 ]; then
  echo "origin's log of requests:" >&2
  cat "$work/origin/access.log" >&2 || true
  [ ! -f "$work/proxy.log" ] || { echo "proxy's events:" >&2; tail -n 30 "$work/proxy.log" >&2; }
fi
echo "browser check: $([ "$status" = 0 ] && echo identical || echo FAILED)"
exit "$status"
