// What the load generator needs from the operating system: starting and stopping the process
// under test, reading its CPU time and memory from /proc, finding which process listens on a
// port, and raising the descriptor limit.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace loadgen {

// CPU seconds a process has used so far: utime and stime of /proc/<pid>/stat, all threads.
// Resolution is one clock tick (10 ms on most systems).
struct CpuTimes {
  double user = 0;
  double system = 0;
  double total() const { return user + system; }
};
std::optional<CpuTimes> processCpuTimes(pid_t pid);
// user + system.
std::optional<double> processCpuSeconds(pid_t pid);
// This process's own CPU seconds (user + system), from getrusage.
double selfCpuSeconds();

struct Memory {
  uint64_t rssKiB = 0;  // VmRSS
  uint64_t hwmKiB = 0;  // VmHWM: the peak resident set
};
std::optional<Memory> processMemory(pid_t pid);

// The process holding a listening TCP socket on `port` (any local address), found through
// /proc/net/tcp{,6} and the processes' descriptor tables; nothing when none is visible.
std::optional<pid_t> pidListeningOn(uint16_t port);
// The first TCP port `pid` listens on, if any.
std::optional<uint16_t> listeningPortOf(pid_t pid);

// A port that was free a moment ago on 127.0.0.1.
uint16_t freeLoopbackPort();

// CPU sets as taskset writes them ("0", "0-1", "0,2-3").
cpu_set_t parseCpuList(const std::string& text);
std::string cpuListText(const cpu_set_t& set);
// The CPUs this process may run on.
cpu_set_t currentAffinity();
// Pins the calling thread, and so every thread it starts later, to `cpus`; nothing puts it back
// on the CPUs it had at first. Processes started afterwards get those first CPUs, unless they
// are given their own.
void pinGenerator(const std::optional<cpu_set_t>& cpus);
// The first three fields of /proc/loadavg ("4.12 3.80 3.55").
std::string loadAverage();

// A process started from a path with extra environment settings; killed with SIGKILL when the
// generator dies, and stopped (SIGTERM, then SIGKILL) when this object goes. `cpus`, when
// given, pins it (and every thread it makes) to those CPUs.
class Child {
 public:
  Child(const std::string& path, const std::vector<std::string>& extraEnv,
        const std::optional<cpu_set_t>& cpus = std::nullopt);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool alive();
  // Waits (bounded) until the process listens on a TCP port and returns that port.
  uint16_t waitListening(std::chrono::milliseconds timeout);
  void stop();

 private:
  pid_t pid_ = -1;
  std::string path_;
};

// Raises RLIMIT_NOFILE to at least `want` descriptors (the hard limit too, when allowed);
// returns the soft limit now in force.
uint64_t raiseFileLimit(uint64_t want);
// Raises the limit for `connections` of the generator's own plus a margin, and throws with the
// reason and the remedy when it stays short (a hub started here inherits the same limit).
void requireFileLimit(uint64_t connections);
// The soft descriptor limit of another process ("Max open files" of /proc/PID/limits).
std::optional<uint64_t> processFileLimit(pid_t pid);

// Lines that say which system settings stand in the way of `connections` concurrent loopback
// connections spread over `sources` source addresses, and the command that lifts each.
std::vector<std::string> systemAdvice(uint64_t connections, uint64_t sources);

// One HTTP GET to 127.0.0.1:port; the body, or nothing on any failure (bounded by `timeout`).
std::optional<std::string> httpGet(uint16_t port, const std::string& target,
                                   std::chrono::milliseconds timeout);

}  // namespace loadgen
