/*
 * Counts the system calls or lock calls of a running process by attaching perf or strace to it as
 * a child process. pickTraceTools and ensureLockProbes first find out what works on this machine;
 * a SyscallTrace then runs the tool until stop() interrupts it, and the summary it wrote to a
 * temporary file goes through parseTraceSummary. groupSyscalls can condense those counts by
 * purpose. The tools' own stdout and stderr are discarded, so results are passed only through the
 * exit status and that file.
 */
#include "loadgen/syscalls.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace loadgen {

namespace {

// Runs argv with stdout and stderr to /dev/null; returns its pid.
pid_t spawn(std::vector<std::string> args) {
  // Built before the fork, so the child need not allocate memory for it. The pointers refer into
  // `args`, this function's own copy, and execvp needs the closing null.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // The kernel kills the tool when the thread that forked it ends, so a trace has to be started
    // from a thread that outlives it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before the prctl took effect, no signal would ever come; a changed parent
    // pid reveals that case.
    if (getppid() != parent) _exit(127);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execvp(argv[0], argv.data());
    // Reached only when the program could not be run. The parent sees this as exit status 127, and
    // _exit keeps the child from flushing the parent's buffered output a second time.
    _exit(127);
  }
  return pid;
}

// Follows the shell's convention for a process ended by a signal: SIGKILL, number 9, gives 137. An
// interrupted wait is repeated.
int waitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Creates the file to reserve a unique name and closes it, because the tool opens it by path. The
// caller has to unlink it.
std::string tempPath() {
  char path[] = "/tmp/loadgen-trace-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error(std::string("mkstemp: ") + std::strerror(errno));
  close(fd);
  return path;
}

// Pairs of the event name, as it appears in the counts, and the C library function it is placed
// on.
constexpr const char* kLockProbes[][2] = {
    {"mutex_lock", "pthread_mutex_lock"},
    {"mutex_trylock", "pthread_mutex_trylock"},
    {"rwlock_rdlock", "pthread_rwlock_rdlock"},
    {"rwlock_wrlock", "pthread_rwlock_wrlock"},
    {"rwlock_tryrdlock", "pthread_rwlock_tryrdlock"},
    {"rwlock_trywrlock", "pthread_rwlock_trywrlock"},
};

// The C library this process runs with (the targets run with the same one), from its maps.
std::string libcPath() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    auto at = line.find('/');
    if (at != std::string::npos && line.find("/libc.so", at) != std::string::npos)
      return line.substr(at);
  }
  return {};
}

std::vector<std::string> commandFor(TraceTool tool, pid_t pid, const std::string& out) {
  if (tool == TraceTool::Perf) return {"perf", "trace", "-s", "-p", std::to_string(pid), "-o", out};
  if (tool == TraceTool::Locks)
    return {"perf", "stat", "-x", ",", "-e", "vostrel_locks:*", "-p", std::to_string(pid),
            "-o",   out};
  return {"strace", "-c", "-f", "-q", "-p", std::to_string(pid), "-o", out};
}

// An empty string is refused too, so std::stoull is never called on text without digits.
bool allDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

const char* toolName(TraceTool t) {
  if (t == TraceTool::Locks) return "perf stat, lock uprobes";
  return t == TraceTool::Perf ? "perf trace -s" : "strace -c -f";
}

const std::vector<std::string>& lockProbeNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& p : kLockProbes) v.emplace_back(p[0]);
    return v;
  }();
  return names;
}

// Adds the probes only when perf cannot already count them. The exit status of each single `perf
// probe` is ignored, as the second count decides; on failure `why` holds the reason.
bool ensureLockProbes(std::string& why) {
  auto counts = [] {
    return waitExit(spawn({"perf", "stat", "-x", ",", "-e", "vostrel_locks:*", "true"})) == 0;
  };
  if (counts()) return true;
  std::string libc = libcPath();
  if (libc.empty()) {
    why = "the C library was not found in /proc/self/maps";
    return false;
  }
  for (const auto& p : kLockProbes)
    waitExit(spawn({"perf", "probe", "-q", "-x", libc, "-a",
                    std::string("vostrel_locks:") + p[0] + "=" + p[1]}));
  if (counts()) return true;
  why = "`perf probe -x " + libc +
        "` could not make the lock uprobes (it needs root, perf and uprobes in the kernel)";
  return false;
}

// "auto" returns one tool, with perf preferred, while "both" needs the two of them to work. An
// empty result means failure, with the reason in `why`.
std::vector<TraceTool> pickTraceTools(const std::string& want, std::string& why) {
  if (want != "auto" && want != "perf" && want != "strace" && want != "both") {
    why = "--syscalls is perf, strace, both or auto";
    return {};
  }
  // Each tried on a short command of its own: perf trace needs the raw syscall tracepoints
  // (root, or perf_event_paranoid at -1), strace needs ptrace.
  auto works = [](TraceTool t) {
    std::string out = tempPath();
    std::vector<std::string> cmd =
        t == TraceTool::Perf
            ? std::vector<std::string>{"perf", "trace", "-s", "-o", out, "--", "true"}
            : std::vector<std::string>{"strace", "-c", "-f", "-q", "-o", out, "true"};
    bool ok = waitExit(spawn(cmd)) == 0;
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    unlink(out.c_str());
    // A zero exit status is not enough: the output must also hold at least one count this parser
    // understands.
    return ok && !parseTraceSummary(t, ss.str()).empty();
  };
  const char* perfMissing =
      "`perf trace -s` does not work here (Debian: apt-get install linux-perf; it needs root or "
      "perf_event_paranoid -1)";
  const char* straceMissing = "`strace -c -f` does not work here (Debian: apt-get install strace)";
  std::vector<TraceTool> out;
  if (want == "auto") {
    if (works(TraceTool::Perf)) return {TraceTool::Perf};
    if (works(TraceTool::Strace)) return {TraceTool::Strace};
    why = std::string(perfMissing) + ", nor does " + straceMissing;
    return {};
  }
  if (want == "perf" || want == "both") {
    if (!works(TraceTool::Perf)) {
      why = perfMissing;
      return {};
    }
    out.push_back(TraceTool::Perf);
  }
  if (want == "strace" || want == "both") {
    if (!works(TraceTool::Strace)) {
      why = straceMissing;
      return {};
    }
    out.push_back(TraceTool::Strace);
  }
  return out;
}

// Each call is added to the total and to exactly one group, so the groups sum to the total; a name
// not listed here, such as accept4, goes to `other`.
SyscallGroups groupSyscalls(const SyscallCounts& counts) {
  SyscallGroups g;
  for (const auto& [name, n] : counts) {
    g.total += n;
    if (name == "epoll_ctl") {
      g.epollCtl += n;
    } else if (name == "futex") {
      g.futex += n;
    } else if (name == "epoll_wait" || name == "epoll_pwait" || name == "epoll_pwait2") {
      g.epollWait += n;
    } else if (name == "read" || name == "readv" || name == "recvfrom" || name == "recvmsg") {
      g.reads += n;
    } else if (name == "write" || name == "writev" || name == "sendto" || name == "sendmsg") {
      g.writes += n;
    } else {
      g.other += n;
    }
  }
  return g;
}

// Lines that do not look like a count are skipped. Counts are added up because a name can appear
// once per thread.
SyscallCounts parseTraceSummary(TraceTool tool, const std::string& text) {
  SyscallCounts out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::vector<std::string> t;
    for (std::string w; ls >> w;) t.push_back(w);
    if (tool == TraceTool::Locks) {
      // "1000,,vostrel_locks:rwlock_rdlock,22468251,100.00,,"
      auto c1 = line.find(',');
      auto c2 = c1 == std::string::npos ? c1 : line.find(',', c1 + 1);
      // A missing comma carries npos through to c3, so one test below rejects lines with too few
      // fields.
      auto c3 = c2 == std::string::npos ? c2 : line.find(',', c2 + 1);
      std::string count = line.substr(0, c1);
      if (count == "<not counted>") count = "0";  // the target's threads never ran meanwhile
      if (c3 == std::string::npos || !allDigits(count)) continue;
      std::string event = line.substr(c2 + 1, c3 - c2 - 1);
      auto colon = event.find(':');
      // Drops the group before the colon, so the example line adds 1000 to rwlock_rdlock.
      out[colon == std::string::npos ? event : event.substr(colon + 1)] += std::stoull(count);
    } else if (tool == TraceTool::Perf) {
      // "   epoll_wait   1783   0   396.971   0.000 ..." in one table per thread.
      if (t.size() >= 3 && allDigits(t[1]) && allDigits(t[2]) && t[0] != "syscall")
        out[t[0]] += std::stoull(t[1]);
    } else {
      // "% time  seconds  usecs/call  calls  errors syscall", errors left blank when none.
      if (t.size() < 5 || t.back() == "total" || t.back() == "syscall") continue;
      // The call count is the fourth field whether or not the errors column is filled, and the
      // name is the last one, hence t[3] and t.back().
      if (!allDigits(t[3])) continue;
      out[t.back()] += std::stoull(t[3]);
    }
  }
  return out;
}

// Returns as soon as the tool is forked; counting begins only once it has attached.
SyscallTrace::SyscallTrace(TraceTool tool, pid_t pid) : tool_(tool), output_(tempPath()) {
  pid_ = spawn(commandFor(tool, pid, output_));
}

SyscallTrace::~SyscallTrace() {
  // Still positive only if stop() was not called or threw early; the summary is not wanted then,
  // so the tool is killed outright and reaped.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitExit(pid_);
  }
  unlink(output_.c_str());
}

SyscallCounts SyscallTrace::stop() {
  if (pid_ <= 0) throw std::runtime_error("the trace was stopped already");
  kill(pid_, SIGINT);
  // Both tools write their summary when interrupted; give them a few seconds.
  int status = -1;
  // Polls for up to 1000 × 10 ms, about 10 seconds. A status of -1 stands for "still running", so
  // it is set again after each unsuccessful wait.
  for (int i = 0; i < 1000; ++i) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    status = -1;
  }
  if (status == -1) {
    kill(pid_, SIGKILL);
    waitExit(pid_);
  }
  // The child has been reaped, so its pid may be reused; clearing it before anything below can
  // throw keeps the destructor from signalling it.
  pid_ = -1;
  std::ifstream in(output_);
  std::stringstream ss;
  ss << in.rdbuf();
  SyscallCounts counts = parseTraceSummary(tool_, ss.str());
  if (ss.str().find("LOST") != std::string::npos)
    std::fprintf(stderr, "note: %s lost events; its counts are low\n", toolName(tool_));
  // An empty summary is an error rather than a count of zero, and the start of the output is
  // quoted to show what the tool said.
  if (counts.empty())
    throw std::runtime_error(std::string(toolName(tool_)) + " wrote no summary (output: \"" +
                             ss.str().substr(0, 300) + "\")");
  return counts;
}

}  // namespace loadgen
