/*
 * Starts the hub binary as a child with fork and execve, collects its output through pipes and
 * makes sure it is killed and reaped. spawn hands the read ends to a Process, whose wait empties
 * them while it polls for the exit; startHub builds on spawn and returns once /health answers. A
 * pid of -1 marks a child already reaped, so kill, wait and the destructor can follow one another.
 */
#include "support/hub_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <thread>

#include "support/test_client.h"

namespace vostrel::test {

Process::~Process() {
  kill();
  if (errFd >= 0) ::close(errFd);
  if (outFd >= 0) ::close(outFd);
}

void Process::kill() {
  // The guard matters beyond tidiness: kill(-1) would signal every process the user may signal,
  // and kill(0) the test's own process group.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

namespace {

// Appends what can be read from `fd` now (it is non-blocking) to `to`.
void drain(int fd, std::string* to) {
  if (fd < 0) return;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0)
    if (to) to->append(buf, static_cast<size_t>(n));
}

}  // namespace

int Process::wait(std::chrono::milliseconds timeout, std::string& err, std::string* out) {
  auto end = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    // Drained while waiting too, so a child that writes more than a pipe holds still ends.
    drain(errFd, &err);
    drain(outFd, out);
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      // The child may have written between the last drain and its exit, so the pipes are read once
      // more.
      drain(errFd, &err);
      drain(outFd, out);
      // A child ended by a signal gives 128 plus its number, as shells do: SIGKILL (9) becomes
      // 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::unique_ptr<Process> spawn(const std::vector<std::string>& env,
                               const std::vector<std::string>& args, const char* stdoutPath) {
  int errPipe[2], outPipe[2];
  // Close-on-exec drops the pipe's own descriptors at execve, while the dup2 copies on 1 and 2
  // lack the flag and stay open.
  if (pipe2(errPipe, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return nullptr;
  }
  std::vector<char*> argv{const_cast<char*>(VOSTREL_BINARY)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  auto p = std::make_unique<Process>();
  p->pid = fork();
  if (p->pid == 0) {
    dup2(errPipe[1], 2);
    // Opened without O_CREAT, so the path must already exist; otherwise the child exits with 127.
    int out = stdoutPath ? ::open(stdoutPath, O_WRONLY) : outPipe[1];
    if (out < 0) _exit(127);
    dup2(out, 1);
    execve(VOSTREL_BINARY, argv.data(), envp.data());
    _exit(127);
  }
  ::close(errPipe[1]);
  ::close(outPipe[1]);
  p->errFd = errPipe[0];
  p->outFd = outPipe[0];
  fcntl(p->errFd, F_SETFL, O_NONBLOCK);
  fcntl(p->outFd, F_SETFL, O_NONBLOCK);
  return p;
}

std::unique_ptr<Process> startHub(uint16_t port, std::vector<std::string> env) {
  env.push_back("PORT=" + std::to_string(port));
  env.push_back("HOST=127.0.0.1");
  auto p = spawn(env);
  bool up = eventually([&] { return httpGet(port, "/health").has_value(); }, 10s);
  // When the hub did not come up, p is destroyed here, which kills and reaps the child.
  return up ? std::move(p) : nullptr;
}

std::string announced(uint16_t port, const std::string& id, const std::string& network,
                      std::unique_ptr<Client>& c) {
  c = Client::peer(port, id);
  if (!c) return "not admitted";
  c->nextText();  // "connected"
  c->sendText("{\"type\":\"announce\",\"networkName\":\"" + network + "\"}");
  // The ping goes out after the announce, and whatever arrives before its pong is dropped.
  settle(*c);
  return "";
}

uint16_t freePort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The line looks like "VmRSS:   5124 kB"; stol skips the blanks and stops at the unit, giving
  // 5124.
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace vostrel::test
