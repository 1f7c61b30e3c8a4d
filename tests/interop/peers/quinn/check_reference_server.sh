#!/usr/bin/env bash
# The bundled reference server against a client on quinn: three connections,
# each echoing 256 KiB byte-exact; the second and third resume the session and
# send their data in 0-RTT, which the server must take.
# usage: check_reference_server.sh PEER SERVER
set -euo pipefail
peer=$1
server=$2
dir=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

"$server" --port 0 --state-dir "$dir/certs" --ready-file "$dir/ready" >"$dir/server.log" 2>&1 &
pid=$!
for _ in $(seq 200); do
  [ -f "$dir/ready" ] && break
  sleep 0.05
done
port=$(sed -n 's/^quic=//p' "$dir/ready")

rc=0
"$peer" client --connect "127.0.0.1:$port" --ca "$dir/certs/ca.pem" --server-name localhost \
  --alpn kinect --connections 3 --early-data --bytes 262144 >"$dir/client.out" || rc=$?
cat "$dir/client.out"

expect() {
  local line=$1 pattern=$2
  if ! sed -n "${line}p" "$dir/client.out" | grep -q "$pattern"; then
    echo "connection $line: expected $pattern"
    cat "$dir/server.log"
    exit 1
  fi
}
common='"handshake":true,"alpn":"kinect"'
expect 1 "$common,\"resumed\":false,\"early_data\":false,\"echo_ok\":true"
expect 2 "$common,\"resumed\":true,\"early_data\":true,\"echo_ok\":true"
expect 3 "$common,\"resumed\":true,\"early_data\":true,\"echo_ok\":true"
[ "$rc" -eq 0 ] || { echo "client exited with $rc"; exit 1; }
