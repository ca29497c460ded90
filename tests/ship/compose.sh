#!/usr/bin/env bash
# The compose example for real: deploy/compose.yaml's NATS and three hubs, started by
# podman-compose exactly as the file says (ports, environment, aliases, restart policy), with two
# things put over it by an override file, since no registry is reachable here: the hubs run the
# image tests/ship/container.sh builds (built here when missing), and NATS runs a local image of
# Debian's nats-server (tests/ship/nats.Containerfile) in place of the upstream one.
#
# Everything runs in a network namespace of its own that has only loopback: podman's bridge for
# the containers is made inside it, and the published ports are its loopback. Once every node
# sees the other two, a peer on hub1 and a peer on hub2 discover each other and an offer relays
# between them; `podman-compose stop` then ends every container (the peers are closed with
# 1001, each hub exits 0 after shutdown_complete), and `podman-compose down` leaves none behind.
#
#   tests/ship/compose.sh [HUB_IMAGE]   (default localhost/vostrel:check)
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/ship/lib.sh
hub=${1:-localhost/vostrel:check}
nats=localhost/vostrel-nats:check
# A project of this run's own (its containers and network are named after it), so that runs
# side by side do not meet.
project=vostrel-compose-$$

if [[ ${VOSTREL_COMPOSE_INSIDE:-} != 1 ]]; then
  command -v podman-compose >/dev/null || fail "podman-compose is not installed"
  # Service names resolve to containers only through the dnsname plugin, with podman's CNI
  # networks (Debian 12's podman 4.3).
  [[ -x /usr/lib/cni/dnsname ]] ||
    fail "no /usr/lib/cni/dnsname (Debian: golang-github-containernetworking-plugin-dnsname)"
  if ! "${PODMAN[@]}" image exists "$hub"; then hub_image "$hub"; fi
  base_image bookworm
  echo "building $nats (at ${SECONDS}s)"
  tmp=$(mktemp -d)
  nice "${PODMAN[@]}" build "${LIMITS[@]}" --network host --pull=never --format docker -t "$nats" \
    -f tests/ship/nats.Containerfile "$tmp" >/dev/null || { rmdir "$tmp"; fail "podman build $nats"; }
  rmdir "$tmp"
  unshare -n true 2>/dev/null || fail "cannot make a network namespace (unshare -n); run as root"
  VOSTREL_COMPOSE_INSIDE=1 VOSTREL_COMPOSE_PROJECT=$project SECONDS=$SECONDS exec unshare -n "$0" "$hub"
fi

ip link set lo up
project=$VOSTREL_COMPOSE_PROJECT
tmp=$(mktemp -d)
cat >"$tmp/override.yaml" <<EOF
services:
  nats: {image: $nats}
  hub1: {image: $hub}
  hub2: {image: $hub}
  hub3: {image: $hub}
EOF
# podman-compose passes --podman-args to every podman command and --podman-run-args to `run`.
compose=(podman-compose -p "$project" --podman-args="${PODMAN[*]:1}"
  --podman-run-args="${LIMITS[*]}" -f deploy/compose.yaml -f "$tmp/override.yaml")
names=("${project}_nats_1" "${project}_hub1_1" "${project}_hub2_1" "${project}_hub3_1")
cleanup() {
  if [[ -n ${client:-} ]]; then kill "$client" 2>/dev/null || true; fi
  "${compose[@]}" down -t 1 >/dev/null 2>&1 || true
  "${PODMAN[@]}" rm -f -t 0 "${names[@]}" >/dev/null 2>&1 || true
  "${PODMAN[@]}" network rm -f "${project}_default" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
logs() {
  local n
  for n in "${names[@]}"; do echo "--- $n"; "${PODMAN[@]}" logs "$n" 2>&1 | tail -20; done
}

# podman-compose's own status says little: the containers' states are checked.
echo "podman-compose up (at ${SECONDS}s)"
"${compose[@]}" up -d >"$tmp/up" 2>&1 || fail "podman-compose up: $(tail -20 "$tmp/up")"
for n in "${names[@]}"; do
  [[ $("${PODMAN[@]}" inspect --format '{{.State.Running}}' "$n" 2>/dev/null) == true ]] ||
    fail "$n is not running; podman-compose up said: $(grep -v '^ ' "$tmp/up" | tail -20)"
done

# Every node connected to NATS, seeing the other two in sync, past its warm-up (within 120 s;
# the nodes print what each saw last otherwise).
node -e '
  const ports = process.argv.slice(1), seen = {};
  const view = (port) =>
    fetch(`http://127.0.0.1:${port}/cluster`, { signal: AbortSignal.timeout(2000) })
      .then((r) => r.json())
      .then((c) => `${c.nats?.state} ${c.nodes?.filter((n) => n.self || n.synced).length} ${c.settled}`,
        (e) => e.message);
  const until = Date.now() + 120000;
  (async () => {
    while (Date.now() < until) {
      for (const p of ports) seen[p] = await view(p);
      if (ports.every((p) => seen[p] === "connected 3 true")) process.exit(0);
      await new Promise((r) => setTimeout(r, 200));
    }
    console.log(JSON.stringify(seen));
    process.exit(1);
  })();' 5111 5112 5113 >"$tmp/views" 2>&1 ||
  fail "the nodes never saw the cluster whole (state, nodes in sync, settled): $(cat "$tmp/views"); $(logs)"
echo "cluster of three formed (at ${SECONDS}s)"

TOKEN=change-me node --experimental-websocket --no-warnings tests/ship/relay-check.mjs \
  ws://127.0.0.1:5111 ws://127.0.0.1:5112 >"$tmp/client" 2>&1 &
client=$!
relayed "$client" "$tmp/client" || fail "no relay from hub2 to hub1: $(cat "$tmp/client"); $(logs)"

# podman-compose stops in reverse order: the hubs (SIGTERM, the image's stop signal), then NATS.
echo "podman-compose stop (at ${SECONDS}s)"
timeout 120 "${compose[@]}" stop >"$tmp/stop" 2>&1 || fail "podman-compose stop: $(tail -20 "$tmp/stop")"
wait "$client" || fail "the peers were not closed with 1001: $(cat "$tmp/client")"
client=
for n in "${names[@]:1}"; do
  status=$("${PODMAN[@]}" inspect --format '{{.State.Status}} {{.State.ExitCode}}' "$n")
  [[ $status == 'exited 0' ]] || fail "$n: $status after SIGTERM; $(logs)"
  "${PODMAN[@]}" logs "$n" 2>&1 | grep -q shutdown_complete || fail "$n logged no shutdown_complete; $(logs)"
done
# nats-server shuts down on SIGTERM too; Debian's 2.9 then exits with status 1. Either way it
# ended itself, not killed when the grace period ran out (137).
status=$("${PODMAN[@]}" inspect --format '{{.State.Status}} {{.State.ExitCode}}' "${names[0]}")
[[ $status == 'exited '[01] ]] || fail "${names[0]}: $status; $(logs)"
"${PODMAN[@]}" logs "${names[0]}" 2>&1 | grep -q 'Server Exiting' ||
  fail "nats-server did not shut down: $(logs)"

"${compose[@]}" down >"$tmp/down" 2>&1 || fail "podman-compose down: $(tail -20 "$tmp/down")"
left=$("${PODMAN[@]}" ps -a -q --filter "label=io.podman.compose.project=$project")
[[ -z $left ]] || fail "podman-compose down left containers: $left"
echo "compose: cluster of three, relayed across nodes, $(tail -1 "$tmp/client"), hubs exit 0," \
  "nats ${status#exited }, down (at ${SECONDS}s)"
