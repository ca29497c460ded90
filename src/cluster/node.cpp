// The node as a whole: its construction, and the start and stop of its thread. The rest is
// split by concept: node_local.cpp (the node's own peers, as the shards report them),
// node_outbox.cpp (the outbox, publishing and the node's thread), node_intake.cpp (what the
// other nodes send, applied), node_liveness.cpp (the other nodes' liveness and snapshots, paced
// departures), node_owners.cpp (owned ids), node_status.cpp ("/cluster" and "/metrics").
#include "cluster/node.h"

#include <chrono>

namespace vostrel::cluster {

bool supported() { return true; }

std::unique_ptr<ClusterNode> makeClusterNode(const server::Options& opts,
                                             server::MeshListener& hub) {
  if (!opts.Cluster.configured()) return nullptr;
  return std::make_unique<Node>(opts, hub);
}

Node::Node(const server::Options& opts, server::MeshListener& hub)
    : hub_(hub),
      settings_(opts.Cluster),
      scoped_(opts.ScopedDepartures),
      self_(randomNodeId()),
      allSubject_(settings_.Name + ".all"),
      mySubject_(settings_.Name + ".n." + hexOf(self_)) {
  if (!settings_.Secret.empty()) mac_ = std::make_unique<Mac>(settings_.Secret);
}

Node::~Node() { stop(); }

int64_t Node::steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Node::subjectOf(const NodeId& node) const {
  return settings_.Name + ".n." + hexOf(node);
}

void Node::start() {
  {
    util::Lock lk(localMu_);
    warming_ = true;
  }
  // From the control thread, as stop().
  if (thread_.joinable() || stopping_.load()) return;
  threaded_ = true;
  thread_ = std::thread([this] { run(); });
}

void Node::stop() {
  stopping_ = true;
  outbox_.wakeup().notify();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace vostrel::cluster
