// NATS servers for the cluster's tests: nats-server processes on free loopback ports (one, or
// several joined by routes into one NATS cluster), and a bare NATS client that publishes what a
// stranger on a shared NATS could.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vostrel::test {

struct Process;

// One nats-server. Killed (SIGKILL) when it goes out of scope.
class NatsServer {
 public:
  // Starts nats-server on a free port of 127.0.0.1 (`port` when not 0); with `routes`, as a
  // member of a NATS cluster listening for routes on `clusterPort` and routing to those URLs.
  // `config` is a configuration file's text (e.g. "max_payload: 4096"). Throws when it does not
  // serve within a few seconds.
  explicit NatsServer(uint16_t port = 0, uint16_t clusterPort = 0,
                      std::vector<std::string> routes = {}, const std::string& config = "");
  ~NatsServer();
  uint16_t port() const { return port_; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  pid_t pid() const;
  void kill();

 private:
  std::unique_ptr<Process> proc_;
  uint16_t port_;
  std::string configPath_;
};

// Three nats-servers joined by routes.
std::vector<std::unique_ptr<NatsServer>> natsCluster(int n);

// Publishes each of `messages` on `subject` as a plain NATS client (no credentials) and waits
// until the server has taken them. False when the server could not be reached.
bool natsPublish(uint16_t port, const std::string& subject,
                 const std::vector<std::string>& messages);

class Client;
// A plain NATS client subscribed to `subject` (wildcards allowed), recording what is published
// there, as a stranger allowed to subscribe could.
class NatsRecorder {
 public:
  // Throws when the server cannot be reached.
  NatsRecorder(uint16_t port, const std::string& subject);
  ~NatsRecorder();
  // What has arrived, and arrives within `wait`: (subject, payload) each.
  std::vector<std::pair<std::string, std::string>> take(std::chrono::milliseconds wait);

 private:
  std::unique_ptr<Client> c_;
  std::string buf_;
};

}  // namespace vostrel::test
