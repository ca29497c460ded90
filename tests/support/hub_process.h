// The real vostrel binary as a child process, and what /proc tells about it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vostrel::test {

// A child process; killed (SIGKILL) and reaped when it goes out of scope.
struct Process {
  pid_t pid = -1;
  int errFd = -1;
  int outFd = -1;
  ~Process();
  // Waits for the exit status (-1 on timeout) and collects standard error, and standard
  // output when `out` is given.
  int wait(std::chrono::milliseconds timeout, std::string& err, std::string* out = nullptr);
  // SIGKILL, then reaps it.
  void kill();
};

// Starts the vostrel binary with exactly `env` as its environment and `args` as its arguments;
// its standard error and standard output go to pipes (Process::errFd, Process::outFd), or
// standard output to the file `stdoutPath` when one is given.
std::unique_ptr<Process> spawn(const std::vector<std::string>& env,
                               const std::vector<std::string>& args = {},
                               const char* stdoutPath = nullptr);

// A hub process started on `port` of 127.0.0.1 with `env` added; null when it does not serve.
std::unique_ptr<Process> startHub(uint16_t port, std::vector<std::string> env = {});

class Client;
// Admits `id` on the hub at `port` into `c`, announces it into `network` and waits until that
// is handled. Empty when all went well, else what failed.
std::string announced(uint16_t port, const std::string& id, const std::string& network,
                      std::unique_ptr<Client>& c);

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t freePort();

// The resident set size of a process in KiB (VmRSS), -1 when it cannot be read.
long rssKiB(pid_t pid);

}  // namespace vostrel::test
