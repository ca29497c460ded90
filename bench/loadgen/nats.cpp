/*
 * Runs one nats-server and several hub processes as a cluster on this machine. startCluster()
 * launches the server first, since each hub is given its URL at start, then polls every hub until
 * all of them report a complete membership. NatsProcess owns both the server process and the
 * script that launches it, and removes both when it is destroyed.
 */
#include "loadgen/nats.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace loadgen {

NatsProcess::NatsProcess(const std::string& binary) {
  port_ = freeLoopbackPort();
  script_ = "/tmp/loadgen-nats-" + std::to_string(getpid()) + "-" + std::to_string(port_) + ".sh";
  std::FILE* f = std::fopen(script_.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + script_);
  std::fprintf(f, "#!/bin/sh\nexec %s -a 127.0.0.1 -p %u\n", binary.c_str(),
               static_cast<unsigned>(port_));
  std::fclose(f);
  // The file was created by fopen() without execute permission, and Child runs it directly, so
  // this must come before the Child is made.
  chmod(script_.c_str(), 0700);
  child_ = std::make_unique<Child>(script_, std::vector<std::string>{});
  child_->waitListening(std::chrono::seconds(10));
}

NatsProcess::~NatsProcess() {
  if (child_) child_->stop();
  std::remove(script_.c_str());
}

namespace {

// Every other node live and synchronised, and the node past its warm-up (admitting peers the
// others are told of at once), as the node's /cluster says.
bool formed(uint16_t port, unsigned nodes) {
  auto body = httpGet(port, "/cluster", std::chrono::seconds(2));
  if (!body) return false;
  size_t others = 0;
  for (size_t at = body->find(R"("self":false)"); at != std::string::npos;
       at = body->find(R"("self":false)", at + 1))
    ++others;
  // The answering node does not count itself: with 3 nodes, two "self":false entries are needed.
  return others + 1 == nodes && body->find(R"("synced":false)") == std::string::npos &&
         body->find(R"("settled":true)") != std::string::npos;
}

}  // namespace

Cluster startCluster(const std::string& hubPath, unsigned nodes,
                     const std::vector<std::string>& env, const std::string& natsBinary) {
  if (nodes < 2 || nodes > 16) throw std::runtime_error("--nodes is 2 to 16");
  Cluster c;
  c.nats = std::make_unique<NatsProcess>(natsBinary);
  for (unsigned i = 0; i < nodes; ++i) {
    std::vector<std::string> e = {"CLUSTER_NATS_URL=" + c.nats->url()};
    e.insert(e.end(), env.begin(), env.end());
    c.hubs.push_back(Target::start("node " + std::to_string(i), hubPath, e));
  }
  if (!waitUntil(
          [&] {
            for (auto& h : c.hubs)
              if (!formed(h.port, nodes)) return false;
            return true;
          },
          std::chrono::seconds(15))) {
    // Only the hubs need an explicit stop; nats-server ends when the exception destroys c.
    c.stop();
    throw std::runtime_error("the nodes did not form one cluster within 15 s");
  }
  return c;
}

}  // namespace loadgen
