// The relay workload: P pairs of Beast WebSocket clients; in each, a sender keeps W signals in
// flight to its receiver through the target (one hub, a forwarder, or two linked hubs with the
// pair split across them). Figures are taken over a measured window after a warm-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "loadgen/common.h"

namespace loadgen {

struct RelaySettings {
  unsigned pairs = 100;
  unsigned window = 16;
  std::string payload = "ice";  // "ice" (~200 B candidate) or "sdp" (~1 KB offer)
  double warmup = 1.0;          // seconds of traffic before the window
  double duration = 5.0;        // seconds of the measured window
  // Offered signals per second over all pairs; 0: as fast as the window allows. A fixed rate
  // compares targets at the same load, since the CPU per message falls as messages batch up.
  double rate = 0;
  unsigned threads = 2;
  bool announce = true;  // join a network per pair first (hubs; the forwarder has no networks)
  std::string token;
  // Processes whose CPU counts with the targets' (a cluster's NATS server).
  std::vector<pid_t> alsoCounted;
};

struct RelayFigures {
  uint64_t messageBytes = 0;  // size of one signal as sent
  uint64_t delivered = 0;     // in the window
  double seconds = 0;
  double rate = 0;  // delivered per second
  double p50us = 0, p99us = 0, maxus = 0;
  std::optional<double> targetCpu;  // CPU seconds of the target(s) over the window
  std::optional<double> targetCpuPerMsgUs;
  double generatorCpu = 0;
  double generatorCpuPerMsgUs = 0;
  std::vector<std::optional<uint64_t>> peakRssKiB;  // per target
  uint64_t lost = 0;      // sent but not delivered once the traffic stopped and drained
  uint64_t disorder = 0;  // signals that arrived out of order or duplicated
  std::optional<double> cpuPerMessageUs() const { return targetCpuPerMsgUs; }
};

// Each figure's median over several rounds (peak RSS: the largest; lost and out of order: sums).
RelayFigures medianOf(const std::vector<RelayFigures>& rounds);

// Runs the workload against `targets` (one, or several for a mesh or a cluster: pair i's
// sender on target i % N and its receiver on the next one). Throws when the set-up fails or a phase
// overruns its time limit. The connections stay open until `closeAll` (stop the targets first:
// every departure is announced to every other peer).
class RelayRun {
 public:
  RelayRun(RelaySettings s, std::vector<const Target*> targets);
  ~RelayRun();
  RelayFigures run();
  void closeAll();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace loadgen
