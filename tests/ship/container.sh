#!/usr/bin/env bash
# The container image for real: makes the debian:bookworm-slim base locally, builds the image
# from the Containerfile (podman, Docker format), and runs it with no network but its own
# loopback. Inside that namespace (nsenter, the host's node) two peers are admitted and an offer
# relays through the hub, the image's health check passes, and SIGTERM ends the container with
# status 0 after closing both peers with 1001. Prints the image's size.
#
#   tests/ship/container.sh [IMAGE_NAME]
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/ship/lib.sh
image=${1:-localhost/vostrel:check}

hub_image "$image"

# What the image promises: no compiler, a user of its own, the port, HOST, the health check.
"${PODMAN[@]}" run --rm "${LIMITS[@]}" --network none --entrypoint /bin/sh "$image" -c \
  'for c in g++ gcc cc c++ cmake; do command -v $c && exit 1; done; [ "$(id -un)" = vostrel ] &&
   [ "$(id -u)" != 0 ] && [ "$HOST" = 0.0.0.0 ] && [ -r /etc/ssl/certs/ca-certificates.crt ]' ||
  fail "the image holds a compiler, runs as root, misses HOST=0.0.0.0 or the CA certificates"
config=$("${PODMAN[@]}" image inspect --format \
  '{{json .Config.ExposedPorts}} {{json .Config.Healthcheck}} {{.Config.User}}' "$image")
[[ $config == *'"5111/tcp"'* && $config == *'/ready'* ]] ||
  fail "the image does not expose 5111 or check /ready: $config"

name=vostrel-check-$$
tmp=$(mktemp -d)
cleanup() {
  if [[ -n ${client:-} ]]; then kill "$client" 2>/dev/null || true; fi
  "${PODMAN[@]}" rm -f -t 0 "$name" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
# (podman's complaints that no systemd runs the health check's timer go to a file.)
"${PODMAN[@]}" run -d --name "$name" "${LIMITS[@]}" --network none -e LOG_LEVEL=info "$image" \
  >/dev/null 2>"$tmp/run" || fail "podman run: $(cat "$tmp/run")"
pid=$("${PODMAN[@]}" inspect --format '{{.State.Pid}}' "$name")
[[ $pid -gt 0 ]] || fail "the container is not running"
[[ $(cat /proc/"$pid"/comm) == vostrel ]] || fail "PID 1 in the container is $(cat /proc/"$pid"/comm)"

ok=
for _ in $(seq 100); do
  if "${PODMAN[@]}" healthcheck run "$name" >/dev/null 2>&1; then ok=1; break; fi
  sleep 0.2
done
[[ -n $ok ]] || fail "the health check never passed; log: $("${PODMAN[@]}" logs "$name" 2>&1)"

nsenter -t "$pid" -n node --experimental-websocket --no-warnings tests/ship/relay-check.mjs \
  ws://127.0.0.1:5111 >"$tmp/client" 2>&1 &
client=$!
relayed "$client" "$tmp/client" || fail "no relay through the container: $(cat "$tmp/client")"

"${PODMAN[@]}" kill --signal TERM "$name" >/dev/null 2>>"$tmp/run"
status=$(timeout 60 "${PODMAN[@]}" wait "$name" 2>>"$tmp/run") || fail "the container did not end within 60 s"
wait "$client" || fail "the peers were not closed with 1001: $(cat "$tmp/client")"
client=
[[ $status == 0 ]] || fail "exit status $status after SIGTERM; log: $("${PODMAN[@]}" logs "$name" 2>&1)"
"${PODMAN[@]}" logs "$name" 2>&1 | grep -q shutdown_complete ||
  fail "no shutdown_complete in the log: $("${PODMAN[@]}" logs "$name" 2>&1)"
echo "container: admitted, relayed, healthy, $(tail -1 "$tmp/client"), exit 0 (at ${SECONDS}s)"
