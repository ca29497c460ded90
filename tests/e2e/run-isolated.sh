#!/bin/sh
# Runs one end-to-end test script with node inside a new network namespace that has only
# loopback: the WebRTC stacks then gather 127.0.0.1 alone and no packet leaves the machine.
# Needs root (or CAP_SYS_ADMIN) for unshare. Usage: run-isolated.sh SCRIPT [ARGS...]
set -eu
flags=""
# Node 20 and 21 have the WebSocket client behind a flag.
if ! node -e 'process.exit(typeof WebSocket === "function" ? 0 : 1)' 2>/dev/null; then
  flags="--experimental-websocket"
fi
if ! unshare -n true 2>/dev/null; then
  echo "run-isolated.sh: cannot create a network namespace (unshare -n); run as root" >&2
  exit 1
fi
exec unshare -n sh -c 'ip link set lo up && exec node "$@"' node $flags "$@"
