/*
 * Runs nats-server processes for tests and speaks just enough of the NATS text protocol to publish
 * and record messages over a raw Client. A NatsServer builds its command line, starts the process
 * and polls until a client connection is greeted with INFO. The publishing and recording sides
 * both begin by reading INFO, then send CONNECT and finish their setup with a PING, whose PONG
 * shows that the server has processed what was sent before it.
 */
#include "support/nats_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/hub_process.h"
#include "support/test_client.h"

namespace vostrel::test {

namespace {

// Starts `argv` with its output thrown away, as a Process of its own.
std::unique_ptr<Process> start(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // These pointers borrow from argv's strings, which stay alive in the child's copy of memory
  // until the exec.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto p = std::make_unique<Process>();
  p->pid = fork();
  if (p->pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    // execvp looks the program up in PATH. If that fails, the child exits with 127 and the caller
    // notices only because no server ever greets it.
    execvp(args[0], args.data());
    _exit(127);
  }
  return p;
}

// True once the server at `port` greets a client with its INFO line.
bool greets(uint16_t port) {
  try {
    auto c = Client::tcp(port);
    // Four bytes are enough to recognise INFO. While the server is still starting, Client::tcp
    // throws instead, which counts as not greeting yet.
    return c->readRaw(std::chrono::milliseconds(500), 4).rfind("INFO", 0) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

NatsServer::NatsServer(uint16_t port, uint16_t clusterPort, std::vector<std::string> routes,
                       const std::string& config)
    : port_(port ? port : freePort()) {
  std::vector<std::string> argv = {"nats-server", "-a", "127.0.0.1", "-p", std::to_string(port_)};
  // Without a cluster port, routes is ignored.
  if (clusterPort) {
    argv.insert(argv.end(), {"--cluster_name", "vostrel-test", "--cluster",
                             "nats://127.0.0.1:" + std::to_string(clusterPort)});
    std::string list;
    // Joins the URLs with commas and no leading one: a and b become "a,b".
    for (const auto& r : routes) list += (list.empty() ? "" : ",") + r;
    if (!list.empty()) argv.insert(argv.end(), {"--routes", list});
  }
  if (!config.empty()) {
    configPath_ =
        "/tmp/vostrel-nats-" + std::to_string(getpid()) + "-" + std::to_string(port_) + ".conf";
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the server starts and reads it.
    std::ofstream(configPath_) << config << "\n";
    argv.insert(argv.end(), {"-c", configPath_});
  }
  proc_ = start(argv);
  if (!eventually([&] { return greets(port_); }, std::chrono::seconds(10)))
    throw std::runtime_error("nats-server did not serve on port " + std::to_string(port_) +
                             " (is the Debian package nats-server installed?)");
}

NatsServer::~NatsServer() {
  kill();
  if (!configPath_.empty()) std::remove(configPath_.c_str());
}

// Also -1 after kill(), since Process::kill resets its pid.
pid_t NatsServer::pid() const { return proc_ ? proc_->pid : -1; }

void NatsServer::kill() {
  if (proc_) proc_->kill();
}

std::vector<std::unique_ptr<NatsServer>> natsCluster(int n) {
  std::vector<uint16_t> clusterPorts;
  // All route ports are chosen before the first server starts, because each server is told the
  // addresses of the others. With n = 3, server 1 gets the routes of 0 and 2.
  for (int i = 0; i < n; ++i) clusterPorts.push_back(freePort());
  std::vector<std::string> routes;
  for (uint16_t p : clusterPorts) routes.push_back("nats://127.0.0.1:" + std::to_string(p));
  std::vector<std::unique_ptr<NatsServer>> out;
  for (int i = 0; i < n; ++i) {
    std::vector<std::string> others;
    for (int k = 0; k < n; ++k)
      if (k != i) others.push_back(routes[static_cast<size_t>(k)]);
    out.push_back(std::make_unique<NatsServer>(0, clusterPorts[static_cast<size_t>(i)], others));
  }
  return out;
}

bool natsPublish(uint16_t port, const std::string& subject,
                 const std::vector<std::string>& messages) {
  try {
    auto c = Client::tcp(port);
    if (c->readRaw(std::chrono::seconds(2), 4).rfind("INFO", 0) != 0) return false;
    std::string out = "CONNECT {\"verbose\":false,\"pedantic\":false}\r\n";
    // The size counts payload bytes, so "hi" on a.b becomes "PUB a.b 2", CRLF, "hi", CRLF, and a
    // payload may itself contain line breaks.
    for (const auto& m : messages)
      out += "PUB " + subject + " " + std::to_string(m.size()) + "\r\n" + m + "\r\n";
    out += "PING\r\n";
    c->sendRaw(out);
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // PONG can arrive split over two reads, so the search runs over everything received so far.
    while (got.find("PONG") == std::string::npos && std::chrono::steady_clock::now() < end)
      got += c->readRaw(std::chrono::milliseconds(200));
    return got.find("PONG") != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

NatsRecorder::NatsRecorder(uint16_t port, const std::string& subject) : c_(Client::tcp(port)) {
  if (c_->readRaw(std::chrono::seconds(2), 4).rfind("INFO", 0) != 0)
    throw std::runtime_error("no NATS server");
  c_->sendRaw("CONNECT {\"verbose\":false,\"pedantic\":false}\r\nSUB " + subject +
              " 1\r\nPING\r\n");
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.find("PONG") == std::string::npos && std::chrono::steady_clock::now() < end)
    got += c_->readRaw(std::chrono::milliseconds(200));
  if (got.find("PONG") == std::string::npos) throw std::runtime_error("no subscription");
  buf_ = got.substr(got.find("PONG") + 6);
}

// Defined here, where Client is a complete type; the header only declares it, and unique_ptr needs
// the full type to delete it.
NatsRecorder::~NatsRecorder() = default;

// Parses what is buffered, reads once for at most `wait`, parses again and returns. A message that
// is still incomplete stays in buf_ for the next call.
std::vector<std::pair<std::string, std::string>> NatsRecorder::take(
    std::chrono::milliseconds wait) {
  std::vector<std::pair<std::string, std::string>> out;
  bool readOnce = false;
  while (true) {
    // Whole messages first: "MSG <subject> <sid> <size>\r\n<payload>\r\n".
    bool progress = true;
    while (progress) {
      progress = false;
      // The server drops clients that leave its PINGs unanswered, so they are answered between
      // messages.
      if (buf_.rfind("PING\r\n", 0) == 0) {
        c_->sendRaw("PONG\r\n");
        buf_.erase(0, 6);
        progress = true;
        continue;
      }
      auto eol = buf_.find("\r\n");
      if (eol == std::string::npos || buf_.rfind("MSG ", 0) != 0) break;
      std::istringstream head(buf_.substr(4, eol - 4));
      std::string subject, sid;
      size_t size = 0;
      head >> subject >> sid >> size;
      // For "MSG a.b 1 5" with payload "hello", eol is 11 and the whole message takes 11 + 2 + 5 +
      // 2 = 20 bytes; with fewer, nothing is consumed.
      if (buf_.size() < eol + 2 + size + 2) break;
      out.emplace_back(subject, buf_.substr(eol + 2, size));
      buf_.erase(0, eol + 2 + size + 2);
      progress = true;
    }
    if (readOnce) return out;
    buf_ += c_->readRaw(wait);
    readOnce = true;
  }
}

}  // namespace vostrel::test
