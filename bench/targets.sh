#!/bin/sh
# The core's targets, each measured in one invocation against the floor (or a baseline build of
# the hub), alternating rounds: every figure printed is a ratio taken within one command, with
# the load average that command saw. Run from the source tree after the README's build with
# -DVOSTREL_BENCH=ON:
#
#   bench/targets.sh [--long] [--baseline PATH] [--build DIR]
#
# Short settings by default (15 minutes on the project's 2-core machine under a load average of
# 12-16); --long takes more rounds, longer windows and more peers (about two and a half times as
# long). Every command runs under `timeout`, and the whole script stops itself after
# TARGETS_LIMIT seconds (default 2700, with --long 5400), so it ends by itself whatever a target
# does. Each command's full output goes to $OUT (default /tmp/vostrel-targets) as NAME.txt; the
# summary lines go to stdout. It needs jq, strace, and perf with uprobes (root) for the lock
# counts.
#
# The baseline (--baseline, default: the hub itself) is an older build of the hub for the
# fan-out and idle comparisons: see bench/README.md for building one from any commit.
set -eu

LONG=0
BUILD=build
BASELINE=
while [ $# -gt 0 ]; do
  case "$1" in
    --long) LONG=1 ;;
    --baseline) BASELINE=$2; shift ;;
    --build) BUILD=$2; shift ;;
    *) echo "usage: $0 [--long] [--baseline PATH] [--build DIR]" >&2; exit 2 ;;
  esac
  shift
done
HUB=$BUILD/vostrel
FLOOR=$BUILD/floor
LOADGEN=$BUILD/loadgen
[ -n "$BASELINE" ] || BASELINE=$HUB
for b in "$HUB" "$FLOOR" "$LOADGEN" "$BASELINE"; do
  [ -x "$b" ] || { echo "$b is missing: build with -DVOSTREL_BENCH=ON first" >&2; exit 2; }
done
command -v jq >/dev/null || { echo "jq is needed for the summary (apt-get install jq)" >&2; exit 2; }
OUT=${OUT:-/tmp/vostrel-targets}
mkdir -p "$OUT"

if [ "$LONG" = 1 ]; then
  ROUNDS=5 DURATION=5 PEERS=1000 CONNS=19500 TLS_CONNS=10000 TLS_ROUNDS=3
  LIMIT=${TARGETS_LIMIT:-5400}
else
  ROUNDS=3 DURATION=3 PEERS=500 CONNS=5000 TLS_CONNS=3000 TLS_ROUNDS=1
  LIMIT=${TARGETS_LIMIT:-2700}
fi
START=$(date +%s)

# Runs one command under the time left (at most $2 seconds), its output to $OUT/$1.txt.
run() {
  name=$1 cap=$2
  shift 2
  left=$((LIMIT - ($(date +%s) - START)))
  if [ "$left" -le 10 ]; then
    echo "== $name: skipped, the script's time limit ($LIMIT s) is spent"
    return 1
  fi
  [ "$cap" -lt "$left" ] || cap=$left
  echo "== $name (load $(cut -d' ' -f1-3 /proc/loadavg)): $*"
  if timeout -k 10 "$cap" "$@" >"$OUT/$name.txt" 2>&1; then
    echo "   ok ($OUT/$name.txt)"
  else
    echo "   FAILED or stopped, status $? ($OUT/$name.txt)"
  fi
  return 0
}
# The command's JSON line (the last line starting with {"bench").
json() { grep '^{"bench"' "$OUT/$1.txt" | tail -1; }

echo "vostrel targets: hub $HUB, floor $FLOOR, baseline $BASELINE; $(nproc) CPUs;" \
  "$([ "$LONG" = 1 ] && echo long || echo short) settings; stops by itself within $LIMIT s"

# 1. Admissions and departures at 1,000 a second beside a paced relay (20,000 signals a second):
#    the relay's p99 with churn / without, the hub's against the floor's (the floor's own ratio
#    is what the churn generator's share of the machine costs any target). Twice: with the
#    hub's default departures (each "peer-disconnected" to every connected peer, the relay's
#    200 included: 200,000 notices a second beside 20,000 signals) and with SCOPED_DEPARTURES
#    (to the departing peer's network only).
churn_summary() {
  json "$1" | jq -r --arg what "$2" '.runs[] | . as $r | .targets | to_entries[] |
    "churn 1000/s\($what), shards \($r.shards // "default"), \($r.payload), \(.key): relay p99 \(.value.p99_us.median) us -> \(.value.churn.p99_us.median) us with churn, ratio \(.value.churn.p99_ratio) (rounds \(.value.churn.p99_ratio_rounds.min)-\(.value.churn.p99_ratio_rounds.max)); CPU/msg ratio \(.value.churn.cpu_ratio), CPU per churn cycle \(.value.churn.cpu_us_per_cycle.median) us; churn \(.value.churn.cycles_per_s.median)/s completed, \(.value.churn.cycles_failed) failed, \(.value.churn.starts_behind) skipped [target: hub p99 ratio <= 1.20]"' || true
}
for mode in all scoped; do
  env=
  [ "$mode" = scoped ] && env="--env SCOPED_DEPARTURES=true"
  # shellcheck disable=SC2086
  if run "churn-$mode" 1500 "$LOADGEN" pairs --hub "$HUB" --floor "$FLOOR" $env --rate 20000 \
    --payload ice,sdp --churn 1000 --shards 1,default --taskset 1:1 --generator-cpus 1:0 \
    --rounds "$ROUNDS" --duration "$DURATION"; then
    churn_summary "churn-$mode" "$([ "$mode" = scoped ] && echo ", scoped departures" || echo ", departures to all")"
  fi
done

# 2. The relay at one shard, two and the default (one per core), paced and unpaced, both
#    payloads: hub CPU per message / floor's, and p99 / floor's p99.
if run relay 2400 "$LOADGEN" pairs --hub "$HUB" --floor "$FLOOR" --shards 1,2,default \
  --taskset 1:1 --generator-cpus 1:0 --rate 0,20000 --payload ice,sdp --rounds "$ROUNDS" \
  --duration "$DURATION"; then
  json relay | jq -r '.runs[] | . as $r | .targets.hub as $h | .targets.floor as $f |
    "relay, shards \($r.shards // "default"), \(if $r.offered_rate > 0 then "paced \($r.offered_rate)/s" else "unpaced" end), \($r.payload): hub CPU/msg \($h.cpu_us_per_msg.median) us / floor \($f.cpu_us_per_msg.median) us = \($h.ratio_to_floor) (rounds \($h.ratio_to_floor_rounds.min)-\($h.ratio_to_floor_rounds.max)) [target <= 1.10]; p99 \($h.p99_us.median) / \($f.p99_us.median) us = \(if $f.p99_us.median > 0 then ($h.p99_us.median / $f.p99_us.median * 100 | round / 100) else "n/a" end) [paced target <= 2]"' || true
fi

# 3. Lock acquisitions and futex calls per relayed message, paced, one shard and the default:
#    uprobes on the C library's lock entry points, and strace's futex count (perf's too where
#    `perf trace` works).
TRACER=strace
if perf trace -s -o /dev/null -- true >/dev/null 2>&1; then TRACER=both; fi
if run locks 900 "$LOADGEN" pairs --hub "$HUB" --shards 1,default --rate 20000 --payload ice,sdp \
  --rounds 1 --duration 1 --syscalls "$TRACER" --locks --trace-duration 2; then
  json locks | jq -r '.runs[] | . as $r | .targets.hub.syscalls_per_msg as $s |
    "locks, shards \($r.shards // "default"), paced, \($r.payload): lock acquisitions per message \($s.locks.all) (of \($s.locks.messages)); futex per message: strace \($s.strace.futex)\(if $s.perf then ", perf \($s.perf.futex)" else "" end) [target: 0]"' || true
fi
# Where futex calls remain: every futex call of the hub with its stack, 3 s of the paced ICE
# relay at the default shard count; the stacks are sorted by what they pass through.
if command -v strace >/dev/null && [ $((LIMIT - ($(date +%s) - START))) -gt 60 ]; then
  timeout -k 10 60 "$LOADGEN" pairs --hub "$HUB" --rate 20000 --payload ice --rounds 1 --warmup 1 --duration 8 \
    >"$OUT/futex-load.txt" 2>&1 &
  lg=$!
  sleep 4
  # timeout, then the load generator, then the hub it started
  hub=$(pgrep -P "$(pgrep -P "$lg" | head -1)" | head -1 || true)
  if [ -n "$hub" ]; then
    timeout -s INT 3 strace -f -q -k -e trace=futex -p "$hub" -o "$OUT/futex-stacks.txt" || true
    calls=$(grep -c ' futex(' "$OUT/futex-stacks.txt" || true)
    # A call's stack follows its line (or its "resumed" line); each stack is one call.
    alloc=$(awk '
      function flush() {
        if (stack == "") return
        if (stack ~ /pthread_rwlock|shared_mutex/) k = "rwlock"
        else if (stack ~ /pthread_mutex_(lock|unlock|trylock)|mutex::lock/) k = "mutex"
        else if (stack ~ /pthread_cond_(wait|signal|broadcast|timedwait|clockwait)|condition_variable/) k = "condvar"
        else if (stack ~ /malloc|free|_int_|morecore|operator new|tcache/) k = "allocator"
        else k = "other"
        n[k]++
        stack = ""
      }
      /^ > / { stack = stack "\n" $0; next }
      { flush() }
      END { flush(); for (k in n) printf "%s %d, ", k, n[k] }' "$OUT/futex-stacks.txt")
    echo "futex stacks, shards default, paced ICE, 3 s under strace -k: $calls calls; by what the stack passes through: $alloc(stacks in $OUT/futex-stacks.txt)"
  fi
  wait "$lg" || true
fi

# 4. Nothing else regresses: fan-out against the baseline, idle RSS per connection against the
#    floor and the baseline, TLS idle against the baseline.
if run fanout 1200 "$LOADGEN" fanout --hub "$HUB" --baseline "$BASELINE" --peers "$PEERS" \
  --rounds 3; then
  tail -n 40 "$OUT/fanout.txt" | grep -E 'per delivery|stalled|surplus|incomplete|closed by' | grep -v '^{' | sed 's/^/   /' || true
fi
if run idle 900 "$LOADGEN" idle --hub "$HUB" --baseline "$BASELINE" --floor "$FLOOR" \
  --conns "$CONNS"; then
  tail -n 40 "$OUT/idle.txt" | grep -E 'RSS per connection|CPU per admission|answered by pong|refused' | grep -v '^{' | sed 's/^/   /' || true
fi
if run idle-tls 900 "$LOADGEN" idle --hub "$HUB" --baseline "$BASELINE" --tls \
  --conns "$TLS_CONNS" --rounds "$TLS_ROUNDS"; then
  tail -n 40 "$OUT/idle-tls.txt" | grep -E 'RSS per connection|CPU per admission|answered by pong|refused' | grep -v '^{' | sed 's/^/   /' || true
fi
echo "done in $(($(date +%s) - START)) s; outputs in $OUT"
