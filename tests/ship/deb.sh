#!/usr/bin/env bash
# The Debian package for real: made by cpack in the container image's build stage (one compile
# serves both: `podman build --target build`, cached from the image's build), its control data
# checked, then installed with apt-get in a fresh debian:bookworm-slim container (made locally),
# the installed hub run as its system user with its settings file and stopped by SIGTERM, and
# the package purged, leaving nothing behind (tests/ship/deb-inside.sh does the inside).
#
#   tests/ship/deb.sh [OUT_DIR]   (where the package is left; default build-deb)
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/ship/lib.sh
out=${1:-build-deb}
mkdir -p "$out"
out=$(realpath "$out")
jobs=${VOSTREL_JOBS:-2}

base_image bookworm
echo "making the package (at ${SECONDS}s)"
nice "${PODMAN[@]}" build "${LIMITS[@]}" --network host --pull=never --format docker --target build \
  --build-arg VOSTREL_JOBS="$jobs" -t localhost/vostrel-build:check -f Containerfile . >/dev/null ||
  fail "podman build --target build"
rm -f "$out"/vostrel_*.deb
"${PODMAN[@]}" run --rm "${LIMITS[@]}" --network none -v "$out:/out" localhost/vostrel-build:check \
  sh -c 'cp /pkg/vostrel_*.deb /out/ && /build/vostrel --version' >"$out/version" ||
  fail "no package in the build stage"
version=$(cut -d' ' -f2 "$out/version")
deb=$out/vostrel_${version}_amd64.deb
[[ -f $deb ]] || fail "no $deb: $(ls "$out")"
echo "made $(basename "$deb"), $(stat -c %s "$deb") bytes (at ${SECONDS}s)"

depends=$(dpkg-deb -f "$deb" Depends)
for want in adduser 'libboost-url1.81.0 (>=' 'libc6 (>=' 'libnats' 'libssl3 (>=' 'libstdc++6 (>='; do
  [[ $depends == *"$want"* ]] || fail "Depends lacks $want: $depends"
done
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
for f in conffiles postinst prerm postrm; do
  grep -qx "./$f" <<<"$control" || fail "no $f in the control data: $control"
done
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/vostrel ./usr/lib/systemd/system/vostrel.service ./etc/default/vostrel \
    ./usr/share/doc/vostrel/copyright ./usr/share/doc/vostrel/README.md; do
  grep -q " $f\$" <<<"$contents" || fail "$f not in the package"
done
grep -q '^-rw------- root/root .* ./etc/default/vostrel$' <<<"$contents" ||
  fail "/etc/default/vostrel is not root's alone: $(grep etc/default <<<"$contents")"

base_image bookworm
name=vostrel-deb-$$
cleanup() {
  "${PODMAN[@]}" rm -f -t 0 "$name" >/dev/null 2>&1 || true
  "${PODMAN[@]}" rmi -f "localhost/$name" >/dev/null 2>&1 || true
}
trap cleanup EXIT
# apt-get fetches the dependencies from the mirror (host network), then the rest runs with none.
"${PODMAN[@]}" run --name "$name" "${LIMITS[@]}" --network host \
  -v "$deb:/tmp/$(basename "$deb"):ro" -v "$PWD/tests/ship/deb-inside.sh:/check.sh:ro" \
  docker.io/library/debian:bookworm-slim /check.sh install "/tmp/$(basename "$deb")" ||
  fail "apt-get install ./$(basename "$deb")"
"${PODMAN[@]}" commit -q "$name" "localhost/$name" >/dev/null
"${PODMAN[@]}" rm "$name" >/dev/null
"${PODMAN[@]}" run --rm --name "$name" "${LIMITS[@]}" --network none \
  -v "$PWD/tests/ship/deb-inside.sh:/check.sh:ro" "localhost/$name" /check.sh use-and-purge "$version" ||
  fail "the installed package"
echo "deb: passed (at ${SECONDS}s)"
