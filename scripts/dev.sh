#!/usr/bin/env bash
# Set-up for a fresh Debian 12 machine (as root): installs what is missing, builds, and then
#   serve  starts the hub (build/vostrel, port 5111 unless PORT says otherwise); installs and
#          builds only what the hub needs
#   test   runs every test, the end-to-end ones (label e2e) included; installs and builds the rest
#   quick  the daily loop: the plain build and its tests, without the end-to-end and sanitizer
#          passes (after a first `test` has installed everything)
#   ship   the shipping checks: the container image, the compose example's cluster and the
#          Debian package built and used for real (`test` runs these three as well), and the
#          whole suite on Debian 13 (podman containers on locally made Debian bases)
set -euo pipefail
cd "$(dirname "$0")/.."

# Building and running the hub (ca-certificates: the trust store of wss:// bootstrap links and
# tls:// NATS servers; libnats-dev: the NATS client of cluster mode, which the hub links).
PACKAGES=(g++ cmake ninja-build libboost1.81-dev libboost-url1.81-dev libssl-dev ca-certificates
  libnats-dev)

# The tests and benchmarks. The installed systemd unit is checked by systemd-analyze (Debian's
# systemd package, added when the command is missing); /metrics is read by the Prometheus
# client's own text-format parser (python3-prometheus-client); the cluster's tests run hubs on
# nats-server, some with a skewed wall clock (faketime's library).
TEST_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev clang-format-14 python3-prometheus-client
  nats-server faketime)

# The sanitizer builds and the fuzz targets: clang with its runtimes (libFuzzer among them).
SANITIZER_PACKAGES=(clang-14 libclang-rt-14-dev)

# The end-to-end tests: Node.js (Debian's only when there is no node at all), Chromium,
# unshare/ip for their loopback-only network namespaces, coturn (a real TURN server for the
# TURN credentials; the test starts its own turnserver, the package's service is not needed),
# and the openssl command that makes the keys of the signed-token tests (nats-server, above,
# serves their cluster case).
E2E_PACKAGES=(chromium iproute2 util-linux coturn openssl)

# The shipping checks: podman (with runc) runs containers on Debian bases that mmdebstrap makes;
# cpack's Debian package takes its dependencies from dpkg-shlibdeps (dpkg-dev); podman-compose
# runs the compose example, whose containers find each other by name through podman's dnsname
# plugin (podman 4.3's CNI networks resolve no names without it).
SHIP_PACKAGES=(podman runc mmdebstrap dpkg-dev podman-compose
  golang-github-containernetworking-plugin-dnsname)

source scripts/install.sh

node_at_least_20() {
  local extra=()
  command -v node >/dev/null || extra+=(nodejs)
  install_missing "${extra[@]}"
  if ! node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 20 ? 0 : 1)'; then
    echo "the end-to-end tests and the container check need Node.js 20 or later; found $(node --version)" >&2
    exit 1
  fi
}

install_e2e() {
  local extra=()
  command -v node >/dev/null || extra+=(nodejs)
  command -v npm >/dev/null || extra+=(npm)
  install_missing "${E2E_PACKAGES[@]}" "${extra[@]}"
  node_at_least_20
  # npm ci in every folder with a lock file, when its node_modules is missing or older than it.
  local lock dir
  while IFS= read -r lock; do
    dir=$(dirname "$lock")
    if [[ ! -e $dir/node_modules/.package-lock.json || $lock -nt $dir/node_modules/.package-lock.json ]]; then
      echo "npm ci in $dir"
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    fi
  done < <(find . -name package-lock.json -not -path '*/node_modules/*' -not -path './build*')
}

# Configures build/ (with any further cmake settings). The project's own builds treat warnings
# as errors.
configure() {
  # Line tables and function names are debug information enough for backtraces and profiles,
  # and build much faster than full debug information.
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DVOSTREL_WERROR=ON "$@" >/dev/null
}

# A packager's build: Release (-O3) with every option at its default, so warnings are not
# errors; the hub alone, installed into a staging tree, whose binary must run.
build_release() {
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null &&
    cmake --build build-release --parallel "$(nproc)" --target vostrel &&
    rm -rf build-release/stage &&
    DESTDIR="$PWD/build-release/stage" cmake --install build-release --prefix /usr >/dev/null &&
    build-release/stage/usr/bin/vostrel --version
}

# The whole suite but the end-to-end tests, built by clang with the given sanitizers in DIR
# (and any further cmake settings).
build_sanitized() {  # DIR SANITIZERS [cmake args...]
  local dir=$1 sanitizers=$2
  shift 2
  echo "=== build with $sanitizers in $dir (at ${SECONDS}s)"
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" -DVOSTREL_SANITIZE="$sanitizers" \
    -DVOSTREL_WERROR=ON -DVOSTREL_BENCH=OFF -DVOSTREL_E2E=OFF "$@" >/dev/null
  cmake --build "$dir" --parallel "$(nproc)"
}

# Runs one ctest pass; remembers a failure and goes on, so one run reports every pass.
failed=()
run_tests() {  # NAME DIR [ctest args...]
  local name=$1 dir=$2
  shift 2
  echo "=== $name (at ${SECONDS}s)"
  ctest --test-dir "$dir" --output-on-failure --parallel "$(nproc)" --timeout 300 "$@" ||
    failed+=("$name")
}

# Every C++ file the project tracks must be as clang-format leaves it.
check_format() {
  local bad=()
  while IFS= read -r f; do
    clang-format-14 --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
  done < <(git ls-files '*.cpp' '*.h' 2>/dev/null)
  if ((${#bad[@]})); then
    printf 'not formatted (clang-format-14 -i FILE): %s\n' "${bad[@]}"
    return 1
  fi
}

case "${1:-}" in
  serve)
    install_missing "${PACKAGES[@]}"
    # A first configure leaves out the tests and benchmarks, whose libraries serve does not
    # install; a build/ the test command configured keeps them (only the hub is built here).
    if [[ -f build/CMakeCache.txt ]]; then
      configure
    else
      configure -DVOSTREL_TESTS=OFF -DVOSTREL_BENCH=OFF
    fi
    cmake --build build --parallel "$(nproc)" --target vostrel
    # The hub's own "serving" line (at info, unless LOG_LEVEL says otherwise) says where it
    # listens once it serves, and a port_moved line before it when the port was busy.
    cat <<EOF
Starting the hub: its "serving" line below gives the host and port.
Browser demo: in another terminal, python3 -m http.server 8000 --bind 127.0.0.1 (in the
repository), then open http://localhost:8000/examples/browser/ in two tabs (add
?hub=ws://localhost:PORT/ws when the hub serves on another port than 5111). Ctrl-C stops the hub.
EOF
    LOG_LEVEL=${LOG_LEVEL:-info} exec build/vostrel
    ;;
  quick)
    configure -DVOSTREL_TESTS=ON
    cmake --build build --parallel "$(nproc)"
    run_tests "tests" build -LE e2e
    if ((${#failed[@]})); then
      printf 'FAILED: %s\n' "${failed[@]}"
      exit 1
    fi
    ;;
  test)
    extra=()
    command -v systemd-analyze >/dev/null || extra+=(systemd)
    install_missing "${PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${SANITIZER_PACKAGES[@]}" \
      "${SHIP_PACKAGES[@]}" "${extra[@]}"
    echo "=== formatting"
    check_format || failed+=("formatting")
    install_e2e
    configure -DVOSTREL_TESTS=ON -DVOSTREL_BENCH=ON
    cmake --build build --parallel "$(nproc)"
    run_tests "tests" build
    echo "=== release build (at ${SECONDS}s)"
    build_release || failed+=("release build")
    # The image, the compose example on it and the package, built and used in containers (the
    # Debian 13 suite, which would double the build, is left to `ship`).
    echo "=== container image (at ${SECONDS}s)"
    tests/ship/container.sh || failed+=("container image")
    echo "=== compose example (at ${SECONDS}s)"
    tests/ship/compose.sh || failed+=("compose example")
    echo "=== Debian package (at ${SECONDS}s)"
    tests/ship/deb.sh || failed+=("Debian package")
    # One clang build serves the AddressSanitizer + UndefinedBehaviorSanitizer pass and the
    # fuzz targets (a short run of each from its seed corpus).
    build_sanitized build-asan address,undefined -DVOSTREL_FUZZ=ON
    UBSAN_OPTIONS=print_stacktrace=1 \
      run_tests "tests under AddressSanitizer + UndefinedBehaviorSanitizer" build-asan
    echo "=== fuzzing (at ${SECONDS}s)"
    FUZZ_BUILD=build-asan scripts/fuzz.sh 20 || failed+=("fuzzing")
    build_sanitized build-tsan thread
    # Without the tests against real NATS (label nats): libnats's own threads are not
    # instrumented, so ThreadSanitizer cannot follow what they hand over.
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
      run_tests "tests under ThreadSanitizer" build-tsan -LE nats
    if ((${#failed[@]})); then
      printf 'FAILED: %s\n' "${failed[@]}"
      exit 1
    fi
    echo "all test passes succeeded (${SECONDS}s)"
    ;;
  ship)
    install_missing "${PACKAGES[@]}" "${SHIP_PACKAGES[@]}"
    node_at_least_20
    echo "=== container image (at ${SECONDS}s)"
    tests/ship/container.sh || failed+=("container image")
    echo "=== compose example (at ${SECONDS}s)"
    tests/ship/compose.sh || failed+=("compose example")
    echo "=== Debian package (at ${SECONDS}s)"
    tests/ship/deb.sh || failed+=("Debian package")
    echo "=== Debian 13 build and tests (at ${SECONDS}s)"
    tests/ship/trixie.sh || failed+=("Debian 13 build and tests")
    if ((${#failed[@]})); then
      printf 'FAILED: %s\n' "${failed[@]}"
      exit 1
    fi
    echo "all shipping checks succeeded (${SECONDS}s)"
    ;;
  *)
    echo "usage: $0 serve|test|quick|ship" >&2
    exit 2
    ;;
esac
