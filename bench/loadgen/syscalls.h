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

// Locks: not system calls but lock acquisitions, each libc entry point of a pthread lock
// counted by a uprobe (`perf stat -e vostrel_locks:*`; see ensureLockProbes).
enum class TraceTool { Perf, Strace, Locks };
const char* toolName(TraceTool t);

// The tools to use for `want`: "perf", "strace", "both", or "auto" (perf when `perf trace`
// works here, else strace). Empty when one asked for does not work, with the reason in `why`.
std::vector<TraceTool> pickTraceTools(const std::string& want, std::string& why);

// Makes the uprobes `vostrel_locks:*` on the C library's lock entry points (pthread_mutex_lock
// and _trylock, pthread_rwlock_rdlock, _wrlock, _tryrdlock and _trywrlock)
// unless they exist; they stay defined for later runs (`perf probe -d 'vostrel_locks:*'`
// removes them). False with the reason in `why` when perf cannot make or count them. Every
// std::mutex and std::shared_mutex of a target built against this C library goes through them;
// the C library's own internal locks (the allocator's arenas) do not.
bool ensureLockProbes(std::string& why);
// The lock entry points ensureLockProbes makes, by the names the counts carry.
const std::vector<std::string>& lockProbeNames();

// Calls by system call name (lock acquisitions by probe name), summed over the threads.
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
