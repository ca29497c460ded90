#include "support/hub_process.h"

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
}

void Process::kill() {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

int Process::wait(std::chrono::milliseconds timeout, std::string& err) {
  auto end = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(errFd, buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::unique_ptr<Process> spawn(const std::vector<std::string>& env) {
  int fds[2];
  if (pipe(fds) != 0) return nullptr;
  auto p = std::make_unique<Process>();
  p->pid = fork();
  if (p->pid == 0) {
    dup2(fds[1], 2);
    ::close(fds[0]);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(VOSTREL_BINARY), const_cast<char*>("ignored-arg"), nullptr};
    execve(VOSTREL_BINARY, argv, envp.data());
    _exit(127);
  }
  ::close(fds[1]);
  p->errFd = fds[0];
  return p;
}

std::unique_ptr<Process> startHub(uint16_t port, std::vector<std::string> env) {
  env.push_back("PORT=" + std::to_string(port));
  env.push_back("HOST=127.0.0.1");
  auto p = spawn(env);
  bool up = eventually([&] { return httpGet(port, "/health").has_value(); }, 10s);
  return up ? std::move(p) : nullptr;
}

std::string announced(uint16_t port, const std::string& id, const std::string& network,
                      std::unique_ptr<Client>& c) {
  c = Client::peer(port, id);
  if (!c) return "not admitted";
  c->nextText();  // "connected"
  c->sendText("{\"type\":\"announce\",\"networkName\":\"" + network + "\"}");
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
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace vostrel::test
