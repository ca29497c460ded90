// Peers coming and going beside a relay load: on its own thread, R connections a second are
// opened, each admitted ("connected"), announced into a network of its own kind (hubs only),
// answered by a pong behind the announce, then closed with a close frame; the cycle ends when
// the target has ended the TCP connection. Every cycle that does not get that far is counted as
// an error, so a churn that silently fails shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace loadgen {

struct ChurnSettings {
  double rate = 0;        // cycles started per second
  bool announce = true;   // hubs: announce into one of a few churn networks (not the pairs')
  unsigned networks = 8;  // churn networks the cycles are spread over
  std::string token;
};

struct ChurnCounts {
  uint64_t started = 0;
  uint64_t completed = 0;  // admitted, announced (hubs), answered, closed by the target
  uint64_t failed = 0;     // refused, closed early, timed out, or a socket error
  uint64_t behind = 0;     // starts skipped because too many cycles were still under way
};

class ChurnRun {
 public:
  // Starts the churn thread; no connection is opened before start().
  ChurnRun(ChurnSettings s, uint16_t port);
  // Stops the thread and closes what is still open.
  ~ChurnRun();
  ChurnRun(const ChurnRun&) = delete;
  ChurnRun& operator=(const ChurnRun&) = delete;

  void start();
  // No new cycle starts; those under way go on to their end.
  void pause();
  // Waits until no cycle is under way (or `limit` passed); true when none is.
  bool settle(std::chrono::milliseconds limit);
  ChurnCounts counts() const;
  // Time from connect to the pong behind the announce, microseconds, over completed cycles
  // while measuring; 0 without samples.
  void setMeasuring(bool on);
  double admitUs(double q);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace loadgen
