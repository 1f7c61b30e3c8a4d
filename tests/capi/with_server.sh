#!/usr/bin/env bash
# with_server.sh SERVER [server options...] -- COMMAND [args...]
# Starts the reference server on free loopback ports with a fresh state
# directory, runs COMMAND with TAVO_QUIC_PORT, TAVO_CONTENT_PORT and
# TAVO_CA_FILE set, stops the server and exits with COMMAND's status.
set -uo pipefail
server=$1; shift
options=()
while (($#)) && [ "$1" != "--" ]; do options+=("$1"); shift; done
shift
dir=$(mktemp -d "${TMPDIR:-/tmp}/tavo-capi.XXXXXX")
"$server" --port 0 --content-port 0 --ready-file "$dir/ready" --state-dir "$dir/state" \
  "${options[@]}" >"$dir/server.log" 2>&1 &
pid=$!
stop() {
  kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$dir"
}
trap stop EXIT
for _ in $(seq 200); do
  [ -f "$dir/ready" ] && break
  kill -0 "$pid" 2>/dev/null || { echo "tavo_server exited:"; cat "$dir/server.log"; exit 1; }
  sleep 0.05
done
[ -f "$dir/ready" ] || { echo "tavo_server did not get ready"; cat "$dir/server.log"; exit 1; }
export TAVO_QUIC_PORT=$(sed -n 's/^quic=//p' "$dir/ready")
export TAVO_CONTENT_PORT=$(sed -n 's/^content=//p' "$dir/ready")
export TAVO_CA_FILE=$dir/state/ca.pem
export TAVO_WORK_DIR=$dir
"$@"
status=$?
[ $status -eq 0 ] || { echo "--- tavo_server log:"; tail -n 20 "$dir/server.log"; }
exit $status
