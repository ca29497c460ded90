// pairs: the command side of the pairs workload. Rounds alternate between every target named
// on the command line (each a fresh process per round), for each payload and each shard count,
// so a change in the machine's other load touches them alike; the figures are medians over the
// rounds with their spread, and ratios to the floor. Optionally, each target then runs once
// more under a syscall tracer for the counts per delivered message.
#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "loadgen/churn.h"
#include "loadgen/commands.h"
#include "loadgen/pairs.h"
#include "loadgen/signal.h"
#include "loadgen/syscalls.h"

namespace loadgen {

namespace {

// The figures of one run. delivered, seconds, the CPU times and the latencies belong to the
// measured window, while lost, disorder, failed and shortWrites cover the whole run with its
// warm-up. An empty optional means the figure could not be read, which is not the same as zero.
struct Round {
  uint64_t delivered = 0;
  double seconds = 0;
  double rate = 0;
  std::optional<CpuTimes> cpu;  // the target's, over the window
  double generatorCpu = 0;
  double p50us = 0, p99us = 0;
  std::optional<uint64_t> peakRssKiB;
  uint64_t lost = 0, disorder = 0, failed = 0, shortWrites = 0;
  bool drained = false;
  // With churn beside the relay: cycles completed over the window, and over the whole run
  // those completed, failed or not started; the time from connect to the pong behind the
  // announce. A run is clean when no cycle failed, one at least completed and none was left
  // under way (a target starved of CPU may complete none within a short window).
  bool churned = false;
  uint64_t churnCycles = 0, churnFailed = 0, churnBehind = 0, churnTotal = 0;
  bool churnSettled = true;
  double admitP50us = 0, admitP99us = 0;

  // Spreads a time over the messages of the window: 0.6 s of CPU for 300,000 messages is 2 us
  // each. Without a delivery there is no figure, and the callers pass that on as unknown.
  std::optional<double> perMsgUs(double seconds) const {
    if (!delivered) return std::nullopt;
    return seconds * 1e6 / static_cast<double>(delivered);
  }
  std::optional<double> cpuUs() const { return cpu ? perMsgUs(cpu->total()) : std::nullopt; }
  std::optional<double> userUs() const { return cpu ? perMsgUs(cpu->user) : std::nullopt; }
  std::optional<double> systemUs() const { return cpu ? perMsgUs(cpu->system) : std::nullopt; }
  // Decides whether the run counts as valid, and through caseJson() the exit code of the command.
  // A run that delivered nothing in its window is not clean, even if nothing was lost.
  bool clean() const {
    return drained && lost == 0 && disorder == 0 && failed == 0 && delivered &&
           (!churned || (churnFailed == 0 && churnTotal > 0 && churnSettled));
  }
};

// Every round's value of `get`, or nothing when one of them is unknown.
template <class Get>
std::optional<Spread> spreadOver(const std::vector<Round>& rounds, Get get) {
  std::vector<double> v;
  for (const auto& r : rounds) {
    auto x = get(r);
    // One unknown round makes the whole row unknown, so that a median never silently rests on
    // fewer rounds than the table's title says.
    if (!x) return std::nullopt;
    v.push_back(*x);
  }
  return spreadOf(v);
}

// Per-round ratios a/b of `get` (rounds paired by index) with their spread.
template <class Get>
std::optional<Spread> ratioOver(const std::vector<Round>& a, const std::vector<Round>& b, Get get) {
  std::vector<double> v;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    auto x = get(a[i]), y = get(b[i]);
    // Gives up on the whole ratio when either side is unknown or the divisor is not positive.
    // Skipping just that round would leave a spread over fewer pairs than the reader expects.
    if (!x || !y || *y <= 0) return std::nullopt;
    v.push_back(*x / *y);
  }
  return spreadOf(v);
}

// Splits at commas and keeps empty parts: "ice,sdp" gives two, "ice," gives "ice" and an empty
// one, and an empty text gives one empty part. Refusing empty parts is left to the callers, as
// ratesFrom() does.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= text.size()) {
    auto comma = text.find(',', at);
    out.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

// All in seconds. The warm-up carries traffic but is left out of the window's figures, duration is
// the measured window, and traceSeconds is the time traffic flows under a tracer.
struct Timing {
  double warmup = 1.0;
  double duration = 3.0;
  double traceSeconds = 2.0;
};

void sleepFor(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// One run of the relay; with `churn` (cycles a second) peers also come and go beside it on the
// churn thread, from the start of the warm-up to the end of the window.
Round runOnce(const TargetBinary& binary, const Placement& where, PairsSettings s,
              const Timing& timing, double churn = 0) {
  Target target = startBinary(binary, where);
  // s is this run's own copy, so the change does not reach the next target. Only a hub has
  // networks to announce into; with announce left on, open() would wait for pongs behind those
  // announces.
  s.announce = binary.hub;
  Round r;
  PairsRun run(s, target.port);
  std::optional<ChurnRun> churnRun;
  try {
    run.open();
    if (churn > 0) {
      ChurnSettings cs;
      cs.rate = churn;
      cs.announce = binary.hub;
      cs.token = s.token;
      // Churn begins once open() has admitted every relay peer, so the connection phase is the
      // same with and without it.
      churnRun.emplace(cs, target.port);
      churnRun->start();
      r.churned = true;
    }
    run.setSending(true);
    sleepFor(timing.warmup);
    // Both ends of the window read their figures in the same order: relay counts, churn counts,
    // target CPU, generator CPU, clock. The small delays between the readings then fall on both
    // ends alike and largely cancel out in the differences. Keep the two sequences matched when
    // adding a figure.
    PairsCounts c0 = run.counts();
    ChurnCounts k0 = churnRun ? churnRun->counts() : ChurnCounts{};
    auto cpu0 = target.cpuTimes();
    double g0 = selfCpuSeconds();
    auto t0 = Clock::now();
    run.setMeasuring(true);
    if (churnRun) churnRun->setMeasuring(true);
    sleepFor(timing.duration);
    run.setMeasuring(false);
    if (churnRun) churnRun->setMeasuring(false);
    PairsCounts c1 = run.counts();
    ChurnCounts k1 = churnRun ? churnRun->counts() : ChurnCounts{};
    auto cpu1 = target.cpuTimes();
    double g1 = selfCpuSeconds();
    auto t1 = Clock::now();
    // Sending stops only after the closing readings, so the window holds nothing but full traffic.
    run.setSending(false);
    if (churnRun) {
      churnRun->pause();
      r.churnSettled = churnRun->settle(std::chrono::seconds(15));
      // Taken after settle(), so that cycles still under way when churn was paused are included in
      // the totals. The cycles per second use k1 instead, because they must match the window.
      ChurnCounts end = churnRun->counts();
      churnRun->stop();
      // Only this count is limited to the window. Failures, skipped starts and the total cover the
      // whole churn run, so a failure during the warm-up also makes the round unclean.
      r.churnCycles = k1.completed - k0.completed;
      r.churnFailed = end.failed;
      r.churnBehind = end.behind;
      r.churnTotal = end.completed;
      r.admitP50us = churnRun->admitUs(0.5);
      r.admitP99us = churnRun->admitUs(0.99);
    }
    r.drained = run.drain(std::chrono::seconds(10));
    // Must be read while the target is still running: once it stops, every connection closes and
    // the peers would count as failed.
    PairsCounts end = run.counts();
    if (auto m = target.memory()) r.peakRssKiB = m->hwmKiB;

    r.delivered = c1.delivered - c0.delivered;
    r.seconds = std::chrono::duration<double>(t1 - t0).count();
    r.rate = static_cast<double>(r.delivered) / r.seconds;
    // CPU times are running totals of the target process, so the window's share is a difference.
    // If either reading is missing, the round's CPU figure stays unknown.
    if (cpu0 && cpu1) r.cpu = CpuTimes{cpu1->user - cpu0->user, cpu1->system - cpu0->system};
    r.generatorCpu = g1 - g0;
    r.lost = end.sent - end.delivered;
    r.disorder = end.disorder;
    r.failed = end.failed;
    r.shortWrites = end.shortWrites;
  } catch (...) {
    // The target goes first here as well; run and churnRun are destroyed afterwards, as the
    // exception leaves the function.
    target.stop();
    throw;
  }
  target.stop();  // before the peers leave: each departure is told to every other peer
  run.stop();
  // Latencies may be read only now, since the samples are plain vectors that the workers fill
  // until stop() has joined them.
  r.p50us = run.latencyUs(0.5);
  r.p99us = run.latencyUs(0.99);
  return r;
}

// The outcome of one traced run: raw counts by call name, or by probe name for the lock tool, and
// the number of messages to divide them by.
struct Traced {
  SyscallCounts calls;
  uint64_t delivered = 0;
  bool clean = false;
};

// One run with the tracer attached to the target only while signals flow: the traffic is
// paused and drained, the tracer attaches and settles while the target sleeps, then a window
// of traffic runs and drains again before the tracer stops. So nearly every call counted
// belongs to a delivered message.
Traced traceOnce(const TargetBinary& binary, const Placement& where, PairsSettings s,
                 const Timing& timing, TraceTool tool) {
  Target target = startBinary(binary, where);
  s.announce = binary.hub;
  Traced out;
  PairsRun run(s, target.port);
  try {
    run.open();
    run.setSending(true);
    sleepFor(timing.warmup);
    run.setSending(false);
    run.drain(std::chrono::seconds(10));
    SyscallTrace trace(tool, *target.pid);
    sleepFor(tool == TraceTool::Strace ? 1.0 : 2.0);  // attached to every thread by then
    // Read while the traffic is drained and the tracer already attached, so the difference to c1
    // counts just the messages relayed under the tracer. Reading it earlier would add warm-up
    // messages whose calls were never traced.
    PairsCounts c0 = run.counts();
    run.setSending(true);
    sleepFor(timing.traceSeconds);
    run.setSending(false);
    bool drained = run.drain(std::chrono::seconds(60));  // slow under strace
    PairsCounts c1 = run.counts();
    sleepFor(0.2);
    out.calls = trace.stop();
    out.delivered = c1.delivered - c0.delivered;
    // Every message delivered was read and written by the target: a summary without either is
    // a trace that missed the target's threads, not a figure.
    // (Lock counts may all be zero: that is the figure.)
    SyscallGroups g = groupSyscalls(out.calls);
    // The disorder and failed counts come from the whole run, so trouble in the warm-up also marks
    // the trace as unclean.
    out.clean = drained && c1.disorder == 0 && c1.failed == 0 && out.delivered > 0 &&
                (tool == TraceTool::Locks || (g.reads > 0 && g.writes > 0));
  } catch (...) {
    target.stop();
    throw;
  }
  target.stop();
  run.stop();
  return out;
}

// One combination of shard count (and pinning), offered rate and payload, with every target's
// rounds and traced runs.
struct Case {
  Placement where;
  double rate = 0;
  std::string payload;
  uint64_t signalBytes = 0;
  std::vector<std::vector<Round>> rounds;                  // by target
  std::vector<std::vector<Round>> churned;                 // by target: with churn beside
  // An empty optional stands for a traced run that has not been made; the tables show it as "n/a"
  // and the JSON leaves it out.
  std::vector<std::vector<std::optional<Traced>>> traced;  // by tool, by target
};

std::optional<double> cpuOf(const Round& r) { return r.cpuUs(); }
std::optional<double> userOf(const Round& r) { return r.userUs(); }
std::optional<double> systemOf(const Round& r) { return r.systemUs(); }
std::optional<double> rateOf(const Round& r) { return r.rate; }
std::optional<double> generatorOf(const Round& r) { return r.perMsgUs(r.generatorCpu); }

// Ratio of the medians of `get`, a over b.
template <class Get>
std::optional<double> medianRatio(const std::vector<Round>& a, const std::vector<Round>& b,
                                  Get get) {
  // Compares the two medians, which may come from different rounds, whereas ratioOver() divides
  // round by round. For a = 2, 4, 9 and b = 1, 4, 3 this gives 4 / 3 = 1.33, while the ratios by
  // round are 2, 1 and 3 with a median of 2. The tables show both, because a wide gap between them
  // points to unsteady rounds.
  auto x = spreadOver(a, get), y = spreadOver(b, get);
  if (!x || !y || y->median <= 0) return std::nullopt;
  return x->median / y->median;
}

std::optional<size_t> indexOf(const std::vector<TargetBinary>& binaries, const std::string& label) {
  for (size_t t = 0; t < binaries.size(); ++t)
    if (binaries[t].label == label) return t;
  return std::nullopt;
}

std::optional<double> p50Of(const Round& r) { return r.p50us; }
std::optional<double> p99Of(const Round& r) { return r.p99us; }
std::optional<double> churnRateOf(const Round& r) {
  if (r.seconds <= 0) return std::nullopt;
  return static_cast<double>(r.churnCycles) / r.seconds;
}

// The target's CPU each churn cycle cost in round i: its CPU a second with churn less without,
// over the cycles a second (the relay's own share taken out at the rate it ran without churn).
std::optional<Spread> cpuPerCycle(const std::vector<Round>& with,
                                  const std::vector<Round>& without) {
  std::vector<double> v;
  for (size_t i = 0; i < with.size() && i < without.size(); ++i) {
    const Round &c = with[i], &p = without[i];
    auto cycles = churnRateOf(c);
    if (!c.cpu || !p.cpu || !cycles || *cycles <= 0 || p.seconds <= 0) return std::nullopt;
    // With 3 s windows, 1.5 s of CPU with churn and 1.2 s without, the target spends 0.5 - 0.4 =
    // 0.1 s more each second. At 1000 cycles a second that is 100 us per cycle. The result can be
    // negative when the difference is smaller than the noise.
    double extra = c.cpu->total() / c.seconds - p.cpu->total() / p.seconds;
    v.push_back(extra * 1e6 / *cycles);
  }
  return spreadOf(v);
}

// The same target with churn beside the relay: its figures and their ratios to the runs without
// (of the medians, and of each round's pair of runs, which ran one after the other).
template <class Cells, class SpreadRow>
void churnRows(Table& table, const Case& k, Cells cells, SpreadRow) {
  // cells() always passes the rounds without churn, so this wrapper ignores that argument and
  // hands over the target's churn rounds instead. The rows below go through it, which leaves
  // k.rounds in use only as the divisor of the ratios.
  auto churnCells = [&](auto f) {
    return cells([&](size_t t, const std::vector<Round>&) { return f(t, k.churned[t]); });
  };
  auto spread = [&](auto get, int decimals) {
    return churnCells([&](size_t, const std::vector<Round>& v) {
      return fmtSpread(spreadOver(v, get), decimals);
    });
  };
  // The churn figure is on top: 1.25 for latency p99 means it rose by a quarter with churn beside
  // the relay. The second row gives the spread of the same ratio taken round by round.
  auto ratios = [&](const std::string& what, auto get) {
    table.row(what + " with churn / without (of medians)",
              churnCells([&](size_t t, const std::vector<Round>& v) {
                return fmtOpt(medianRatio(v, k.rounds[t], get), 2);
              }));
    table.row("  each round", churnCells([&](size_t t, const std::vector<Round>& v) {
                return fmtSpread(ratioOver(v, k.rounds[t], get), 2);
              }));
  };
  table.row("with churn: delivered per second", spread(rateOf, 0), "msg/s");
  table.row("with churn: CPU per message", spread(cpuOf, 2), "us");
  table.row("with churn: latency p50", spread(p50Of, 0), "us");
  table.row("with churn: latency p99", spread(p99Of, 0), "us");
  ratios("latency p99", p99Of);
  ratios("latency p50", p50Of);
  ratios("CPU per message", cpuOf);
  table.row("churn cycles completed per second (window)", spread(churnRateOf, 0), "/s");
  table.row("target CPU per churn cycle (CPU a second with churn less without, per cycle)",
            churnCells([&](size_t t, const std::vector<Round>& v) {
              return fmtSpread(cpuPerCycle(v, k.rounds[t]), 1);
            }),
            "us");
  auto total = [&](auto field) {
    return churnCells([field](size_t, const std::vector<Round>& v) {
      uint64_t n = 0;
      for (const auto& r : v) n += field(r);
      return std::to_string(n);
    });
  };
  table.row("churn cycles completed in the windows (all rounds)",
            total([](const Round& r) { return r.churnCycles; }));
  table.row("churn cycles failed (all rounds)",
            total([](const Round& r) { return r.churnFailed; }));
  table.row("churn starts skipped, too many under way (all rounds)",
            total([](const Round& r) { return r.churnBehind; }));
  // Adds 1 for each round that did not settle, so this row counts rounds, not cycles.
  table.row("churn cycles left unfinished (rounds)",
            total([](const Round& r) { return r.churnSettled ? 0 : 1; }));
  // Each round supplies its own percentile and the row shows the spread of those. The samples of
  // different rounds are never pooled.
  table.row("churn admission p50 (connect to pong)",
            spread([](const Round& r) { return std::optional(r.admitP50us); }, 0), "us");
  table.row("churn admission p99",
            spread([](const Round& r) { return std::optional(r.admitP99us); }, 0), "us");
  table.row("with churn: lost, out of order, failed (all rounds)",
            churnCells([](size_t, const std::vector<Round>& v) {
              uint64_t lost = 0, disorder = 0, failed = 0;
              for (const auto& r : v) {
                lost += r.lost;
                disorder += r.disorder;
                failed += r.failed;
              }
              return std::to_string(lost) + ", " + std::to_string(disorder) + ", " +
                     std::to_string(failed);
            }));
}

void printCase(const Case& k, const std::vector<TargetBinary>& binaries, const PairsSettings& s,
               const Timing& timing, unsigned rounds, const std::vector<TraceTool>& tools) {
  std::vector<std::string> columns;
  for (const auto& b : binaries) columns.push_back(b.label);
  // Calls f once for each target, in the order of the column titles, and collects one text per
  // column. Rows are built through this helper, which keeps every figure under its own target.
  auto cells = [&](auto f) {
    std::vector<std::string> out;
    for (size_t t = 0; t < binaries.size(); ++t) out.push_back(f(t, k.rounds[t]));
    return out;
  };
  auto spreadRow = [&](auto get, int decimals) {
    return cells([&](size_t, const std::vector<Round>& v) {
      return fmtSpread(spreadOver(v, get), decimals);
    });
  };
  Table table("pairs: " + std::to_string(s.pairs) + " pairs, " + std::to_string(s.window) +
                  " in flight each, one signal per write, payload " + k.payload + " (" +
                  std::to_string(k.signalBytes) + " B), " +
                  (k.rate > 0 ? "offered " + fmt(k.rate, 0) + " msg/s evenly spaced"
                              : std::string("unpaced")) +
                  "; " + fmt(timing.warmup, 1) + " s warm-up, " + fmt(timing.duration, 1) +
                  " s window, " + std::to_string(s.threads) + " generator threads; " +
                  k.where.describe() + "; " + std::to_string(rounds) +
                  " alternating rounds: median [min-max]",
              columns);
  table.row("delivered per second", spreadRow(rateOf, 0), "msg/s");
  table.row("CPU per message", spreadRow(cpuOf, 2), "us");
  table.row("  user", spreadRow(userOf, 2), "us");
  table.row("  system", spreadRow(systemOf, 2), "us");
  // Adds the rows that compare each target with one chosen as the base. The base's own column
  // shows a dash, as its ratio to itself says nothing.
  auto ratioRows = [&](size_t base, const std::string& name) {
    auto rows = [&](const std::string& what, auto get) {
      table.row(what + " / " + name + " (of medians)",
                cells([&](size_t t, const std::vector<Round>& v) -> std::string {
                  return t == base ? "-" : fmtOpt(medianRatio(v, k.rounds[base], get), 2);
                }));
      table.row("  each round", cells([&](size_t t, const std::vector<Round>& v) -> std::string {
                  return t == base ? "-" : fmtSpread(ratioOver(v, k.rounds[base], get), 2);
                }));
    };
    rows("CPU per message", cpuOf);
    rows("user CPU per message", userOf);
  };
  // These rows appear only if a target with that label took part in the run.
  if (auto f = indexOf(binaries, "floor")) ratioRows(*f, "floor");
  if (auto b = indexOf(binaries, "baseline")) ratioRows(*b, "baseline");
  table.row("generator CPU per message", spreadRow(generatorOf, 2), "us");
  table.row("latency p50", spreadRow([](const Round& r) { return std::optional(r.p50us); }, 0),
            "us");
  table.row("latency p99", spreadRow([](const Round& r) { return std::optional(r.p99us); }, 0),
            "us");
  table.row("peak RSS (largest)", cells([](size_t, const std::vector<Round>& v) {
              // The largest value of any round is shown here, not a median. A round whose memory
              // could not be read counts as 0, so a 0 in the table means it was never known.
              uint64_t most = 0;
              for (const auto& r : v) most = std::max<uint64_t>(most, r.peakRssKiB.value_or(0));
              return std::to_string(most);
            }),
            "KiB");
  auto total = [&](auto field) {
    return cells([field](size_t, const std::vector<Round>& v) {
      uint64_t n = 0;
      for (const auto& r : v) n += field(r);
      return std::to_string(n);
    });
  };
  table.row("lost after drain (all rounds)", total([](const Round& r) { return r.lost; }));
  table.row("out of order (all rounds)", total([](const Round& r) { return r.disorder; }));
  table.row("connections failed (all rounds)", total([](const Round& r) { return r.failed; }));
  table.row("generator writes the socket took in part",
            total([](const Round& r) { return r.shortWrites; }));
  // churned has no entries at all unless churn was asked for, so the first test must come before
  // the access to the first target.
  if (!k.churned.empty() && !k.churned[0].empty()) churnRows(table, k, cells, spreadRow);

  for (size_t i = 0; i < tools.size(); ++i) {
    const auto& traced = k.traced[i];
    if (tools[i] == TraceTool::Locks) {
      // An empty name matches every probe and gives the sum, which is how the "all" row is made
      // from the same helper as the rows for single probes.
      auto perLock = [&](const std::string& name) {
        return cells([&](size_t t, const std::vector<Round>&) -> std::string {
          const auto& tr = traced[t];
          if (!tr || !tr->delivered) return "n/a";
          uint64_t n = 0;
          for (const auto& [probe, count] : tr->calls)
            if (name.empty() || probe == name) n += count;
          return fmt(static_cast<double>(n) / static_cast<double>(tr->delivered), 3);
        });
      };
      table.row("lock acquisitions per message (libc uprobes): all", perLock(""));
      for (const auto& name : lockProbeNames()) table.row("  " + name, perLock(name));
      table.row("  messages traced", cells([&](size_t t, const std::vector<Round>&) {
                  return traced[t] ? std::to_string(traced[t]->delivered) : std::string("n/a");
                }));
      // The lock tool counts probes, not system calls, so the grouped rows below would mean
      // nothing for it.
      continue;
    }
    auto per = [&](auto field) {
      return cells([&, field](size_t t, const std::vector<Round>&) -> std::string {
        const auto& tr = traced[t];
        if (!tr || !tr->delivered) return "n/a";
        // Calls in the group over messages delivered under the tracer: 3000 futex calls for 10,000
        // messages print as 0.300. The test above keeps a trace without messages from dividing by
        // zero.
        return fmt(static_cast<double>(field(groupSyscalls(tr->calls))) /
                       static_cast<double>(tr->delivered),
                   3);
      });
    };
    table.row(std::string("syscalls per message (") + toolName(tools[i]) + "): epoll_ctl",
              per([](const SyscallGroups& g) { return g.epollCtl; }));
    table.row("  futex", per([](const SyscallGroups& g) { return g.futex; }));
    table.row("  epoll_wait", per([](const SyscallGroups& g) { return g.epollWait; }));
    table.row("  read, recv*", per([](const SyscallGroups& g) { return g.reads; }));
    table.row("  write, send*", per([](const SyscallGroups& g) { return g.writes; }));
    table.row("  other", per([](const SyscallGroups& g) { return g.other; }));
    table.row("  all", per([](const SyscallGroups& g) { return g.total; }));
    table.row("  messages traced", cells([&](size_t t, const std::vector<Round>&) {
                return traced[t] ? std::to_string(traced[t]->delivered) : std::string("n/a");
              }));
  }
  table.print();
}

// The case as JSON; clears `ok` when a round or a traced run failed its checks.
std::string caseJson(const Case& k, const std::vector<TargetBinary>& binaries,
                     const std::vector<TraceTool>& tools, bool& ok) {
  Json block;
  // The conditional expressions here are used for their effect. An unset placement is written as
  // null instead of being left out, so that every case has the same keys.
  k.where.shards ? block.integer("shards", *k.where.shards) : block.null("shards");
  k.where.targetCpus ? block.str("target_cpus", cpuListText(*k.where.targetCpus))
                     : block.null("target_cpus");
  k.where.generatorCpus ? block.str("generator_cpus", cpuListText(*k.where.generatorCpus))
                        : block.null("generator_cpus");
  block.num("offered_rate", k.rate, 0)
      .str("payload", k.payload)
      .integer("signal_bytes", static_cast<int64_t>(k.signalBytes));
  auto floorAt = indexOf(binaries, "floor");
  auto baselineAt = indexOf(binaries, "baseline");
  Json targets;
  for (size_t t = 0; t < binaries.size(); ++t) {
    const auto& v = k.rounds[t];
    Json tj;
    // A JSON array built by hand, one CPU figure per round in the order they ran, with null where
    // it is unknown. A length above 1 means something already follows the bracket, so a comma is
    // due.
    std::string each = "[";
    uint64_t lost = 0, disorder = 0, failed = 0;
    for (const auto& r : v) {
      if (each.size() > 1) each += ",";
      each += r.cpuUs() ? fmt(*r.cpuUs(), 3) : "null";
      lost += r.lost;
      disorder += r.disorder;
      failed += r.failed;
      // ok is only ever lowered here, never set back to true, so one unclean round in any case
      // decides the result of the whole command.
      ok = ok && r.clean();
    }
    tj.raw("cpu_us_per_msg", spreadJson(spreadOver(v, cpuOf)))
        .raw("user_us_per_msg", spreadJson(spreadOver(v, userOf)))
        .raw("system_us_per_msg", spreadJson(spreadOver(v, systemOf)))
        .raw("cpu_us_per_msg_rounds", each + "]")
        .raw("msgs_per_s", spreadJson(spreadOver(v, rateOf), 0))
        .raw("generator_us_per_msg", spreadJson(spreadOver(v, generatorOf)))
        .integer("lost", static_cast<int64_t>(lost))
        .integer("disorder", static_cast<int64_t>(disorder))
        .integer("failed", static_cast<int64_t>(failed));
    auto ratios = [&](size_t base, const std::string& name) {
      // The base gets no ratio keys to itself, so a reader of the JSON has to expect them to be
      // absent for that target.
      if (t == base) return;
      auto r = medianRatio(v, k.rounds[base], cpuOf);
      auto u = medianRatio(v, k.rounds[base], userOf);
      r ? tj.num("ratio_to_" + name, *r) : tj.null("ratio_to_" + name);
      tj.raw("ratio_to_" + name + "_rounds", spreadJson(ratioOver(v, k.rounds[base], cpuOf)));
      u ? tj.num("user_ratio_to_" + name, *u) : tj.null("user_ratio_to_" + name);
      tj.raw("user_ratio_to_" + name + "_rounds", spreadJson(ratioOver(v, k.rounds[base], userOf)));
    };
    if (floorAt) ratios(*floorAt, "floor");
    if (baselineAt) ratios(*baselineAt, "baseline");
    tj.raw("p50_us", spreadJson(spreadOver(v, p50Of), 0))
        .raw("p99_us", spreadJson(spreadOver(v, p99Of), 0));
    if (!k.churned.empty() && !k.churned[t].empty()) {
      const auto& c = k.churned[t];
      uint64_t cycles = 0, cfailed = 0, behind = 0, lostC = 0;
      for (const auto& r : c) {
        cycles += r.churnCycles;
        cfailed += r.churnFailed;
        behind += r.churnBehind;
        // For the churn runs the three kinds of relay trouble are added into one number, unlike
        // the separate fields above. Zero means none of them happened.
        lostC += r.lost + r.disorder + r.failed;
        ok = ok && r.clean();
      }
      // c holds the rounds with churn and v those without, so a ratio above 1 means churn made the
      // figure larger. The printed table uses the same order.
      auto p99 = medianRatio(c, v, p99Of);
      auto cpu = medianRatio(c, v, cpuOf);
      Json cj;
      cj.raw("p50_us", spreadJson(spreadOver(c, p50Of), 0))
          .raw("p99_us", spreadJson(spreadOver(c, p99Of), 0))
          .raw("cpu_us_per_msg", spreadJson(spreadOver(c, cpuOf)));
      p99 ? cj.num("p99_ratio", *p99) : cj.null("p99_ratio");
      cj.raw("p99_ratio_rounds", spreadJson(ratioOver(c, v, p99Of)));
      cpu ? cj.num("cpu_ratio", *cpu) : cj.null("cpu_ratio");
      cj.raw("cpu_us_per_cycle", spreadJson(cpuPerCycle(c, v), 1))
          .raw("cycles_per_s", spreadJson(spreadOver(c, churnRateOf), 0))
          .integer("cycles", static_cast<int64_t>(cycles))
          .integer("cycles_failed", static_cast<int64_t>(cfailed))
          .integer("starts_behind", static_cast<int64_t>(behind))
          .integer("relay_lost_disorder_failed", static_cast<int64_t>(lostC));
      tj.raw("churn", cj.text());
    }
    std::string sys = "{";
    for (size_t i = 0; i < tools.size(); ++i) {
      const auto& tr = k.traced[i][t];
      if (!tr) continue;
      SyscallGroups g = groupSyscalls(tr->calls);
      // Without a delivered message the raw counts are written undivided. traceOnce() marks such a
      // trace as unclean, so ok turns false in the same pass.
      double d = tr->delivered ? static_cast<double>(tr->delivered) : 1.0;
      Json sj;
      if (tools[i] == TraceTool::Locks) {
        sj.integer("messages", static_cast<int64_t>(tr->delivered))
            .num("all", static_cast<double>(g.total) / d);
        for (const auto& name : lockProbeNames()) {
          auto it = tr->calls.find(name);
          // A probe that never fired has no entry in the map and is written as 0, so that all
          // probe names are present in each result.
          sj.num(name, it == tr->calls.end() ? 0.0 : static_cast<double>(it->second) / d);
        }
        if (sys.size() > 1) sys += ",";
        sys += "\"locks\":" + sj.text();
        ok = ok && tr->clean;
        continue;
      }
      sj.integer("messages", static_cast<int64_t>(tr->delivered))
          .num("epoll_ctl", static_cast<double>(g.epollCtl) / d)
          .num("futex", static_cast<double>(g.futex) / d)
          .num("epoll_wait", static_cast<double>(g.epollWait) / d)
          .num("read", static_cast<double>(g.reads) / d)
          .num("write", static_cast<double>(g.writes) / d)
          .num("other", static_cast<double>(g.other) / d)
          .num("all", static_cast<double>(g.total) / d);
      if (sys.size() > 1) sys += ",";
      // The lock tool has already left the loop body through continue, so whatever is not perf
      // here is strace.
      sys +=
          std::string("\"") + (tools[i] == TraceTool::Perf ? "perf" : "strace") + "\":" + sj.text();
      ok = ok && tr->clean;
    }
    // The key is left out when no tool was requested; an empty object would look like a trace that
    // found nothing.
    if (!tools.empty()) tj.raw("syscalls_per_msg", sys + "}");
    targets.raw(binaries[t].label, tj.text());
  }
  block.raw("targets", targets.text());
  return block.text();
}

std::vector<double> ratesFrom(const Args& a) {
  std::vector<double> out;
  for (const auto& part : splitList(a.str("rate", "0"))) {
    char* end = nullptr;
    double r = std::strtod(part.c_str(), &end);
    // strtod() must have used up the whole part: "0,20000" gives two rates, while "5x", an empty
    // part or a negative number is refused. The default of "0" gives a single unpaced rate.
    if (part.empty() || *end != '\0' || r < 0)
      throw std::runtime_error("--rate is a list of signals per second (0: unpaced), like 0,20000");
    out.push_back(r);
  }
  return out;
}

}  // namespace

// Runs the whole comparison: checks the options, builds the list of cases, measures every target
// in alternating rounds, adds the traced runs, then prints tables and JSON. Bad options throw
// before any target is started, so a typing error does not cost a long run.
int cmdPairs(const Args& a) {
  PairsSettings s;
  s.pairs = static_cast<unsigned>(a.num("pairs", 100));
  s.window = static_cast<unsigned>(a.num("window", 16));
  s.threads = static_cast<unsigned>(a.num("threads", 2));
  s.token = a.str("token");
  Timing timing;
  timing.warmup = a.num("warmup", 1.0);
  timing.duration = a.num("duration", 3.0);
  timing.traceSeconds = a.num("trace-duration", 2.0);
  auto rounds = static_cast<unsigned>(a.num("rounds", 5));
  double churn = a.num("churn", 0);
  if (churn < 0 || churn > 20000) throw std::runtime_error("--churn is 0 to 20000 cycles a second");
  if (s.pairs == 0 || s.window == 0 || s.threads == 0)
    throw std::runtime_error("--pairs, --window and --threads must be positive");
  if (rounds == 0 || rounds > 50) throw std::runtime_error("--rounds is 1 to 50");
  if (timing.duration <= 0 || timing.duration > 600 || timing.warmup < 0 || timing.warmup > 600 ||
      timing.traceSeconds <= 0 || timing.traceSeconds > 600)
    throw std::runtime_error("--duration, --warmup and --trace-duration are seconds up to 600");
  std::vector<std::string> payloads = splitList(a.str("payload", "ice,sdp"));
  std::vector<double> rates = ratesFrom(a);

  auto binaries = targetBinaries(a, {"hub", "baseline", "forwarder", "floor"});
  if (binaries.empty())
    throw std::runtime_error("give at least one of --hub, --baseline, --forwarder, --floor PATH");
  std::vector<TraceTool> tools;
  if (a.has("syscalls")) {
    // The option may stand without a value, which then means "auto". An empty list of tools is an
    // error with its reason in `why`, since the user asked for counts explicitly.
    std::string why;
    tools = pickTraceTools(a.str("syscalls").empty() ? "auto" : a.str("syscalls"), why);
    if (tools.empty()) throw std::runtime_error(why);
  }
  if (a.has("locks")) {
    std::string why;
    if (!ensureLockProbes(why)) throw std::runtime_error(why);
    // Added behind the syscall tools, so both options can be combined. Each tool gets a traced run
    // of its own, because traceOnce() attaches just one.
    tools.push_back(TraceTool::Locks);
  }
  // Each pair needs two sockets in this process, so 100 pairs ask for 200. Checking first avoids
  // failing halfway through the connections.
  requireFileLimit(2ull * s.pairs);

  std::vector<Case> cases;
  // One case for each combination: 3 placements, 2 rates and 2 payloads make 12 cases, and every
  // round runs all of them on every target.
  for (const auto& where : placementsFrom(a)) {
    for (double rate : rates) {
      for (const auto& payload : payloads) {
        Case k;
        k.where = where;
        k.rate = rate;
        k.payload = payload;
        // Done while the cases are built, so an unknown payload ends the command before the first
        // target starts.
        k.signalBytes = signalBytes(payload);  // refuses anything but ice and sdp
        k.rounds.resize(binaries.size());
        if (churn > 0) k.churned.resize(binaries.size());
        // Sized in advance for every tool and target, because the tracing loop below assigns by
        // index instead of appending.
        k.traced.assign(tools.size(), std::vector<std::optional<Traced>>(binaries.size()));
        cases.push_back(std::move(k));
      }
    }
  }
  // Gives each run a copy of the common settings with the payload and rate of its case. The shared
  // s is never changed, and printCase() takes only the common values from it.
  auto settingsOf = [&](const Case& k) {
    PairsSettings ps = s;
    ps.payload = k.payload;
    ps.rate = k.rate;
    return ps;
  };

  std::string loadBefore = loadAverage();
  // Rounds outermost and targets innermost: the targets of one case run back to back, so each
  // round's ratios compare runs under the same load of the machine.
  for (unsigned r = 0; r < rounds; ++r) {
    for (auto& k : cases) {
      // Repeated for each case, because neighbouring cases may have different placements.
      pinGenerator(k.where.generatorCpus);
      for (size_t t = 0; t < binaries.size(); ++t) {
        // With churn, each target runs with and without it back to back, the order swapped
        // every round so that neither always runs first.
        for (int half = 0; half < (churn > 0 ? 2 : 1); ++half) {
          // In the first round (r = 0) the first half runs without churn and the second with it;
          // at r = 1 the order is reversed, and so on in turn. Without churn there is a single
          // half, and this is false.
          bool withChurn = churn > 0 && (half == 0) == (r % 2 == 1);
          auto& into = withChurn ? k.churned[t] : k.rounds[t];
          // Each target gains one entry per round in each list, in step with the others. The
          // ratios by round depend on it, since they pair entries by index; skipping a run would
          // shift all later pairs.
          into.push_back(
              runOnce(binaries[t], k.where, settingsOf(k), timing, withChurn ? churn : 0));
          const Round& done = into.back();
          // Progress goes to stderr, which keeps stdout for the results. The temporary strings
          // behind the c_str() calls live until the whole call has ended, the one inside the
          // conditional included.
          std::fprintf(stderr, "round %u/%u, %s, %s%s: %s us per message, p99 %s us%s\n", r + 1,
                       rounds, k.payload.c_str(), binaries[t].label.c_str(),
                       withChurn ? " with churn" : "", fmtOpt(done.cpuUs(), 3).c_str(),
                       fmt(done.p99us, 0).c_str(),
                       withChurn ? (", churn " + std::to_string(done.churnCycles) + " cycles, " +
                                    std::to_string(done.churnFailed) + " failed")
                                       .c_str()
                                 : "");
        }
      }
    }
  }
  // Tracing waits until every round is done, so no tracer slows down a measured window. These runs
  // supply counts per message only, and their speed is not reported.
  for (size_t i = 0; i < tools.size(); ++i) {
    for (auto& k : cases) {
      pinGenerator(k.where.generatorCpus);
      for (size_t t = 0; t < binaries.size(); ++t)
        k.traced[i][t] = traceOnce(binaries[t], k.where, settingsOf(k), timing, tools[i]);
    }
  }
  pinGenerator(std::nullopt);
  std::string loadAfter = loadAverage();

  bool ok = true;
  std::string runs = "[";
  for (const auto& k : cases) {
    // Every case is printed, clean or not, so the figures of a failed run can still be looked at.
    // ok gathers the verdict along the way.
    printCase(k, binaries, s, timing, rounds, tools);
    if (runs.size() > 1) runs += ",";
    runs += caseJson(k, binaries, tools, ok);
  }
  std::printf("load average: %s before, %s after\n", loadBefore.c_str(), loadAfter.c_str());
  Json j;
  j.str("bench", "pairs")
      .integer("pairs", s.pairs)
      .integer("window", s.window)
      .num("warmup_s", timing.warmup, 1)
      .num("duration_s", timing.duration, 1)
      .integer("rounds", rounds)
      .num("churn_per_s", churn, 0)
      .str("load_before", loadBefore)
      .str("load_after", loadAfter)
      .raw("runs", runs + "]")
      .boolean("ok", ok);
  std::printf("%s\n", j.text().c_str());
  // The exit code tells a script whether every round and traced run passed its checks. A slow
  // target does not fail by being slow; lost, disordered or undrained messages, failed connections
  // and the like do.
  return ok ? 0 : 1;
}

}  // namespace loadgen
