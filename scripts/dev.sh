#!/usr/bin/env bash
# Set-up for a fresh Debian 12 machine (as root): installs what is missing, builds, and then
#   serve  starts the hub (build/vostrel, port 5111 unless PORT says otherwise)
#   test   runs every test
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(g++ cmake ninja-build pkg-config libboost1.81-dev libboost-url1.81-dev libssl-dev
          libgtest-dev libgmock-dev libbenchmark-dev ca-certificates)

install_missing() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

build() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build --parallel "$(nproc)"
}

case "${1:-}" in
  serve)
    install_missing
    build
    exec build/vostrel
    ;;
  test)
    install_missing
    build
    ctest --test-dir build --output-on-failure --parallel "$(nproc)" --timeout 300
    ;;
  *)
    echo "usage: $0 serve|test" >&2
    exit 2
    ;;
esac
