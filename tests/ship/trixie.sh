#!/usr/bin/env bash
# A second toolchain: the whole suite but the end-to-end tests, built (warnings as errors) and
# run in a Debian 13 container made locally (GCC 14, Boost 1.83, CMake 3.31). Packages come
# over the host's network into an image of their own; the build and the tests then run with no
# network but the container's own loopback. The build tree stays in BUILD_DIR for the next run.
#
#   tests/ship/trixie.sh [BUILD_DIR]   (default build-trixie)
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/ship/lib.sh
build=${1:-build-trixie}
mkdir -p "$build"
build=$(realpath "$build")
jobs=${VOSTREL_JOBS:-2}
toolchain=localhost/vostrel-toolchain:trixie
# What scripts/dev.sh installs for the non-end-to-end tests, under Debian 13's names.
packages=(g++ cmake ninja-build libboost-dev libboost-url-dev libssl-dev ca-certificates
  libnats-dev libgtest-dev libgmock-dev libbenchmark-dev python3-prometheus-client nats-server
  faketime systemd binutils)

base_image trixie
# The toolchain image is made once, and topped up when the list above has grown since.
from=docker.io/library/debian:trixie-slim
if "${PODMAN[@]}" image exists "$toolchain"; then
  from=$toolchain
  "${PODMAN[@]}" run --rm "${LIMITS[@]}" --network none "$toolchain" \
    dpkg-query -W "${packages[@]}" >/dev/null 2>&1 && from=
fi
if [[ -n $from ]]; then
  echo "making $toolchain from $from (at ${SECONDS}s)"
  name=vostrel-toolchain-$$
  "${PODMAN[@]}" run --name "$name" "${LIMITS[@]}" --network host \
    "$from" bash -c "export DEBIAN_FRONTEND=noninteractive &&
      apt-get update -qq && apt-get install -y -qq --no-install-recommends ${packages[*]} >/dev/null" ||
    { "${PODMAN[@]}" rm -f "$name" >/dev/null; fail "apt-get install in trixie"; }
  "${PODMAN[@]}" commit -q "$name" "$toolchain" >/dev/null
  "${PODMAN[@]}" rm "$name" >/dev/null
fi

echo "building and testing in $toolchain (at ${SECONDS}s)"
# The sources read-only; the tree is built by the container's root as the host's root.
nice "${PODMAN[@]}" run --rm "${LIMITS[@]}" --network none -v "$PWD:/src:ro" -v "$build:/build" \
  "$toolchain" bash -c "set -e
    g++ --version | head -1
    cmake -S /src -B /build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO='-O2 -g1 -DNDEBUG' -DVOSTREL_WERROR=ON \
      -DVOSTREL_TESTS=ON -DVOSTREL_BENCH=ON -DVOSTREL_E2E=OFF >/dev/null
    cmake --build /build --parallel $jobs
    ctest --test-dir /build --output-on-failure --parallel 2 --timeout 300 -LE e2e" ||
  fail "the build or the tests on Debian 13"
echo "trixie: passed (at ${SECONDS}s)"
