// Pieces every workload of the load generator shares: the thread pool, the process under test
// (started from a path or found behind a URL), measurements over a window, and the output (a
// human table and one JSON line).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loadgen/proc.h"

namespace loadgen {

using Clock = std::chrono::steady_clock;

// One io_context per thread: whatever is placed on a context runs on that one thread, so the
// two ends of a pair placed together need no locks.
class Pool {
 public:
  explicit Pool(unsigned threads);
  ~Pool();
  boost::asio::io_context& at(size_t i) { return *ctx_[i % ctx_.size()]; }
  size_t size() const { return ctx_.size(); }
  // Stops every context and joins the threads; what they held can then be freed.
  void stop();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> ctx_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

// Command-line settings: "--name value" pairs after the subcommand.
class Args {
 public:
  Args(int argc, char** argv, int first);
  std::string str(const std::string& name, const std::string& def = {}) const;
  std::vector<std::string> all(const std::string& name) const;
  double num(const std::string& name, double def) const;
  bool has(const std::string& name) const { return values_.count(name) > 0; }
  // Every name not in `known`, to refuse typing mistakes.
  std::vector<std::string> unknown(const std::vector<std::string>& known) const;

 private:
  std::multimap<std::string, std::string> values_;
};

// A hub (or forwarder) under test: started here from a path, or already running behind a URL.
struct Target {
  std::string label;  // "hub", "forwarder", "hub A", ...
  uint16_t port = 0;
  std::optional<pid_t> pid;  // known when started here or found through the port
  std::unique_ptr<Child> child;

  // Starts `path` with PORT set to a free port, HOST=127.0.0.1, MAX_CONNECTIONS raised and
  // `env` on top, on `cpus` when given; waits until it listens.
  static Target start(const std::string& label, const std::string& path,
                      std::vector<std::string> env, uint16_t port = 0,
                      const std::optional<cpu_set_t>& cpus = std::nullopt);
  // A running process at ws://127.0.0.1:PORT/...; its pid from `pid` or found by the port.
  static Target attach(const std::string& label, const std::string& url, std::optional<pid_t> pid);
  void stop() {
    if (child) child->stop();
  }
  std::optional<double> cpu() const { return pid ? processCpuSeconds(*pid) : std::nullopt; }
  std::optional<CpuTimes> cpuTimes() const { return pid ? processCpuTimes(*pid) : std::nullopt; }
  std::optional<Memory> memory() const { return pid ? processMemory(*pid) : std::nullopt; }
};

// A process a workload starts, as named on the command line: --hub PATH, --baseline PATH (an
// older build of the hub), --forwarder PATH, --floor PATH.
struct TargetBinary {
  std::string label;
  std::string path;
  std::vector<std::string> env;  // --env settings (hub and baseline only)
  bool hub = true;               // speaks the whole protocol (networks); false for the forwarders
};
// The binaries among `labels` that the command line names, in the order of `labels` (which is
// the order of the rounds).
std::vector<TargetBinary> targetBinaries(const Args& a, const std::vector<std::string>& labels);

// Where the started targets and the generator run, and how many shards the targets use.
struct Placement {
  std::optional<unsigned> shards;          // SHARDS=N for every started target
  std::optional<cpu_set_t> targetCpus;     // each target pinned there (taskset)
  std::optional<cpu_set_t> generatorCpus;  // the generator pinned there
  std::string describe() const;
};
// One placement per shard count of --shards (a list: "1,2"; none: one placement without a
// count). --taskset CPUS and --generator-cpus CPUS apply to every count; "N:CPUS" to count N.
std::vector<Placement> placementsFrom(const Args& a);
Target startBinary(const TargetBinary& binary, const Placement& where);

// The web socket path for a peer id ("/ws?peerId=..." plus "&token=..." when a token is set).
std::string peerTarget(const std::string& peerId, const std::string& token);
// A 40-hex-digit peer id: 8 digits that differ between runs, a role digit and an index.
std::string peerId(uint32_t run, unsigned role, uint64_t index);
uint32_t runTag();

// Polls `done` every 5 ms until it holds or `limit` passes; false on time-out.
template <class F>
bool waitUntil(F done, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Ordered key/value pairs written as one JSON object.
class Json {
 public:
  Json& num(const std::string& k, double v, int decimals = 3);
  Json& integer(const std::string& k, int64_t v);
  Json& str(const std::string& k, const std::string& v);
  Json& boolean(const std::string& k, bool v);
  Json& raw(const std::string& k, const std::string& json);
  Json& null(const std::string& k) { return raw(k, "null"); }
  std::string text() const { return "{" + body_ + "}"; }

 private:
  void key(const std::string& k);
  std::string body_;
};

// A table of figures: one row per figure, one column per target.
class Table {
 public:
  explicit Table(std::string title, std::vector<std::string> columns);
  void row(const std::string& label, std::vector<std::string> cells, const std::string& unit = {});
  void print() const;

 private:
  std::string title_;
  std::vector<std::string> columns_;
  std::vector<std::vector<std::string>> rows_;
};

std::string fmt(double v, int decimals = 2);

// The median and range of figures taken over rounds.
struct Spread {
  double median = 0, min = 0, max = 0;
  size_t n = 0;
};
std::optional<Spread> spreadOf(std::vector<double> v);
// "median [min-max]" (the median alone for one value); "n/a" for nothing.
std::string fmtSpread(const std::optional<Spread>& s, int decimals);
// {"median":..,"min":..,"max":..} or null.
std::string spreadJson(const std::optional<Spread>& s, int decimals = 3);
std::string fmtOpt(const std::optional<double>& v, int decimals = 2);

}  // namespace loadgen
