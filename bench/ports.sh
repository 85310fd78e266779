# Helpers of the bench scripts, sourced by them: ports, and room for many
# connections.
#
# A port nobody listens on now (the kernel's pick), and one whose next port
# is free too (the proxy's fetch and replay ports).
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
free_port_pair() {
  python3 - <<'EOF'
import socket
while True:
    a = socket.socket(); a.bind(("127.0.0.1", 0)); port = a.getsockname()[1]
    b = socket.socket()
    try:
        b.bind(("127.0.0.1", port + 1)); print(port); break
    except OSError:
        pass
    finally:
        a.close(); b.close()
EOF
}

# Raises this shell's descriptor limit, which everything it starts inherits,
# to $1; root raises the hard limit too when it is lower. Says why and
# returns 1 when the hard limit stays below it.
raise_descriptor_limit() {
  local wanted=$1
  [ "$(ulimit -Hn)" = unlimited ] || [ "$(ulimit -Hn)" -ge "$wanted" ] ||
    ulimit -Hn "$wanted" 2>/dev/null || true
  ulimit -Sn "$wanted" 2>/dev/null || {
    echo "cannot raise the descriptor limit to $wanted (hard limit $(ulimit -Hn))" >&2
    return 1
  }
}
