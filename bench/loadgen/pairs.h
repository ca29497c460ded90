// The pairs workload's engine: N pairs of raw WebSocket clients on one edge-triggered epoll per
// generator thread, both ends of a pair on one thread. Each sender keeps W signals in flight
// to its receiver, and every signal is its own frame in its own write system call (no
// batching on the generator side, whatever arrives together). Frames are prebuilt and masked
// once per pair; only the sequence number's digits are masked per signal, so the generator's
// own CPU per message stays small next to the target's.
//
// The caller drives the phases: open() connects every peer (and, for a hub, announces each
// end into its pair's network and waits for the answer to a ping behind it); setSending()
// starts and stops the senders; drain() waits for what is in flight. Counters can be read at
// any time; latencies once the run is stopped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "loadgen/common.h"

namespace loadgen {

struct PairsSettings {
  unsigned pairs = 100;
  unsigned window = 16;
  std::string payload = "ice";  // "ice" (~200 B candidate) or "sdp" (~1 KB offer)
  // Offered signals per second over all pairs; 0: as fast as the window allows.
  double rate = 0;
  unsigned threads = 2;
  bool announce = true;  // join a network per pair first (hubs; the forwarders have none)
  std::string token;
};

struct PairsCounts {
  uint64_t sent = 0;
  uint64_t delivered = 0;
  uint64_t disorder = 0;     // signals that arrived out of order or duplicated
  uint64_t shortWrites = 0;  // writes the socket took only part of (the rest went later)
  uint64_t failed = 0;       // connections that failed or were closed by the target
};

// One signal of `payload` ("ice" or "sdp") as sent, in bytes (the WebSocket payload).
uint64_t signalBytes(const std::string& payload);

class PairsRun {
 public:
  // Starts the generator threads (nothing is connected yet).
  PairsRun(PairsSettings s, uint16_t port);
  // Stops the threads and closes every connection (stop the target first: a hub tells every
  // departure to every other peer).
  ~PairsRun();
  PairsRun(const PairsRun&) = delete;
  PairsRun& operator=(const PairsRun&) = delete;

  // Connects and admits every peer, then announces when asked. Throws on a failed connection
  // or when a phase overruns its time limit.
  void open();
  // On: every sender fills its window and refills it as its receiver gets signals.
  // Off: no signal is started (those in flight still arrive).
  void setSending(bool on);
  // Waits until every signal sent has been delivered (or a connection failed, or `limit`
  // passed); true when all arrived.
  bool drain(std::chrono::milliseconds limit);
  // Latency samples are kept only while measuring (at most a fixed number).
  void setMeasuring(bool on);

  PairsCounts counts() const;

  // Stops the threads; then latencies can be read. Idempotent.
  void stop();
  // Latency quantile q (0..1) in microseconds over the samples kept; 0 without samples.
  double latencyUs(double q);
  double latencyMaxUs();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace loadgen
