// System calls of a running process over a window, counted by `perf trace -s` (kernel
// tracepoints: cheap for the target) or `strace -c -f` (ptrace: slows the target a lot, so only
// counts are worth reading). Both attach to every thread of the process by its pid.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace loadgen {

enum class TraceTool { Perf, Strace };
const char* toolName(TraceTool t);

// The tools to use for `want`: "perf", "strace", "both", or "auto" (perf when `perf trace`
// works here, else strace). Empty when one asked for does not work, with the reason in `why`.
std::vector<TraceTool> pickTraceTools(const std::string& want, std::string& why);

// Calls by system call name, summed over the threads.
using SyscallCounts = std::map<std::string, uint64_t>;

// The calls the relay figures are judged by, grouped: epoll_wait also counts epoll_pwait and
// epoll_pwait2; read counts read, readv, recvfrom and recvmsg; write counts write, writev,
// sendto and sendmsg.
struct SyscallGroups {
  uint64_t epollCtl = 0, futex = 0, epollWait = 0, reads = 0, writes = 0, other = 0, total = 0;
};
SyscallGroups groupSyscalls(const SyscallCounts& counts);

// Parses the summary either tool writes (exposed for its unit check).
SyscallCounts parseTraceSummary(TraceTool tool, const std::string& text);

// Attaches `tool` to `pid` when made; stop() detaches (SIGINT) and returns the counts.
class SyscallTrace {
 public:
  SyscallTrace(TraceTool tool, pid_t pid);
  ~SyscallTrace();
  SyscallTrace(const SyscallTrace&) = delete;
  SyscallTrace& operator=(const SyscallTrace&) = delete;
  // Throws when the tool failed or wrote no summary.
  SyscallCounts stop();

 private:
  TraceTool tool_;
  pid_t pid_ = -1;
  std::string output_;
};

}  // namespace loadgen
