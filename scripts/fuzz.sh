#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) in build-fuzz/ and runs each one in turn
# for a bounded time, starting from its seed corpus in fuzz/corpus/<target>/.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#     SECONDS  time per target (default 25)
#     TARGET   wire, token, http, intake (default: all four)
#   FUZZ_RUNS=N    also stop a target after N executions
#   FUZZ_FORK=N    fuzz in N child processes at once (libFuzzer's fork mode: one run whose
#                  executions are counted over all of them, so FUZZ_RUNS is the total)
#   FUZZ_MAX_LEN=N inputs of up to N bytes from the start (-max_len=N -len_control=0); without
#                  it the length limit starts at the largest input of the corpus and grows only
#                  in a long single-process run, never in fork mode's short jobs
#   FUZZ_JOBS=N    build parallelism (default: the number of cores)
#   FUZZ_BUILD=DIR run the targets already built in DIR (a build configured with
#                  -DVOSTREL_FUZZ=ON, as the test command's sanitizer build is) instead
#
# New inputs go to $BUILD/corpus/<target>/ (kept between runs, never committed); a crash
# leaves its input in $BUILD/artifacts/ and makes the script fail. Replay one with
#   $BUILD/fuzz/fuzz_<target> $BUILD/artifacts/<file>  (BUILD: build-fuzz or FUZZ_BUILD)
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET="${1:-25}"
shift || true
TARGETS=("$@")
((${#TARGETS[@]})) || TARGETS=(wire token http intake)

BUILD="${FUZZ_BUILD:-build-fuzz}"
if [[ -z "${FUZZ_BUILD:-}" ]]; then
  PACKAGES=(clang libclang-rt-14-dev cmake ninja-build pkg-config libboost1.81-dev
            libboost-url1.81-dev libssl-dev)
  source scripts/install.sh
  install_missing "${PACKAGES[@]}"

  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Only the fuzz targets and what they link: no tests, benchmarks or hub binary.
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVOSTREL_FUZZ=ON -DVOSTREL_WERROR=ON -DVOSTREL_TESTS=OFF -DVOSTREL_BENCH=OFF "${launcher[@]}" \
    >/dev/null
  cmake --build build-fuzz --parallel "${FUZZ_JOBS:-$(nproc)}" \
    --target "${TARGETS[@]/#/fuzz_}"
fi

mkdir -p "$BUILD/artifacts"
status=0
for t in "${TARGETS[@]}"; do
  mkdir -p "$BUILD/corpus/$t"
  args=(-max_total_time="$SECONDS_PER_TARGET" -rss_limit_mb=4096 -print_final_stats=1
        -artifact_prefix="$BUILD/artifacts/$t-")
  [[ -n "${FUZZ_RUNS:-}" ]] && args+=(-runs="$FUZZ_RUNS")
  [[ -n "${FUZZ_FORK:-}" ]] && args+=(-fork="$FUZZ_FORK")
  [[ -n "${FUZZ_MAX_LEN:-}" ]] && args+=(-max_len="$FUZZ_MAX_LEN" -len_control=0)
  # The hub targets keep one hub across inputs, so an input's mallocs and frees rarely match
  # and libFuzzer's per-input leak search (a full LSan pass each time) would cost most of the
  # run; leaks are still searched for once when the run ends.
  [[ "$t" != wire ]] && args+=(-detect_leaks=0)
  # An input expands to up to 2 MiB: for http that can be a hundred thousand pipelined
  # requests, for wire a 2 MiB string of bytes to replace; under the sanitizers on a busy
  # machine either takes seconds of honest work, not a hang.
  args+=(-timeout=60)
  echo "== fuzz_$t: up to ${SECONDS_PER_TARGET}s"
  if ! "$BUILD/fuzz/fuzz_$t" "${args[@]}" "$BUILD/corpus/$t" "fuzz/corpus/$t" \
       > "$BUILD/fuzz_$t.log" 2>&1; then
    status=1
    echo "fuzz_$t FAILED; its log:"
    tail -n 60 "$BUILD/fuzz_$t.log"
  fi
  grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::average_exec_per_sec|INFO: fuzzed for|largest expanded input)' \
    "$BUILD/fuzz_$t.log" || true
  # Fork mode's last progress line: the executions of all its children together.
  [[ -n "${FUZZ_FORK:-}" ]] && { grep -E '^#[0-9]+: ' "$BUILD/fuzz_$t.log" | tail -n 1 || true; }
done
exit "$status"
