// A cluster for the workloads that cross nodes: one nats-server on a free loopback port and
// N hubs started with CLUSTER_NATS_URL pointing at it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "loadgen/common.h"
#include "loadgen/proc.h"

namespace loadgen {

// nats-server on a free loopback port, stopped when this object goes. Started through a small
// script (the generator's Child passes no arguments); the script execs, so its pid is the
// server's.
class NatsProcess {
 public:
  explicit NatsProcess(const std::string& binary);
  ~NatsProcess();
  NatsProcess(const NatsProcess&) = delete;
  NatsProcess& operator=(const NatsProcess&) = delete;
  pid_t pid() const { return child_->pid(); }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string script_;
  std::unique_ptr<Child> child_;
  uint16_t port_ = 0;
};

struct Cluster {
  std::unique_ptr<NatsProcess> nats;
  std::vector<Target> hubs;  // "node 0", "node 1", ...
  void stop() {
    for (auto& h : hubs) h.stop();
  }
};

// Starts nats-server (`natsBinary`) and `nodes` hubs from `hubPath` with `env` on top, and
// waits until every node lists every other one as live and synchronised. Throws when they do
// not within 15 s (the hubs are stopped first).
Cluster startCluster(const std::string& hubPath, unsigned nodes,
                     const std::vector<std::string>& env, const std::string& natsBinary);

}  // namespace loadgen
