// Node ids and the cluster-wide order of admissions.
//
// Every admission on every node gets an Order: a stamp from the node's hybrid clock and the
// node's id. Of two admissions under one peer id the one with the larger Order is the newer:
// its node keeps the connection, the other node closes its own. The clock is the wall clock in
// units of 1/1024 ms, never below one past the largest stamp the node has made or seen in a
// message from another node; so an admission that follows another one it could know of (after
// the other node's admission reached it) always orders after it, whatever the machines' clocks
// say, and two admissions that could not know of each other are ordered by their stamps and,
// at a tie, by node id. Every node applies the same rule, so all end up agreeing.
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <string>

namespace vostrel::cluster {

// A node's id: random at every start, so a restarted hub is a new node.
using NodeId = std::array<uint8_t, 16>;

std::string hexOf(const NodeId& id);
NodeId randomNodeId();

struct NodeIdHash {
  size_t operator()(const NodeId& n) const {
    uint64_t h = 0;
    for (int i = 0; i < 8; ++i) h = (h << 8) | n[static_cast<size_t>(i)];
    return static_cast<size_t>(h);
  }
};

struct Order {
  int64_t stamp = 0;
  NodeId node{};
  friend auto operator<=>(const Order&, const Order&) = default;
};

class HybridClock {
 public:
  // A stamp larger than every one made or observed before.
  int64_t next(int64_t nowMs) {
    int64_t wall = nowMs * 1024;
    int64_t last = last_.load(std::memory_order_relaxed);
    int64_t mine;
    do {
      mine = wall > last ? wall : last + 1;
    } while (!last_.compare_exchange_weak(last, mine, std::memory_order_relaxed));
    return mine;
  }
  // A stamp from another node: later stamps made here exceed it.
  void observe(int64_t stamp) {
    int64_t last = last_.load(std::memory_order_relaxed);
    while (stamp > last && !last_.compare_exchange_weak(last, stamp, std::memory_order_relaxed)) {
    }
  }

 private:
  std::atomic<int64_t> last_{0};
};

}  // namespace vostrel::cluster
