// Owned ids across the cluster: who holds an id admitted elsewhere, and admissions passed over
// for another holder's earlier one.
#include "cluster/node.h"

namespace vostrel::cluster {

using server::Rank;

bool Node::mayHold(const PeerId& id, const std::string& holder) {
  util::Lock lk(ownersMu_);
  auto it = owners_.find(id);
  if (it == owners_.end() || it->second.holder == holder) return true;
  return it->second.heldUntil != 0 && it->second.heldUntil <= steadyMs();
}

bool Node::passedOver(const PeerId& id, const Order& o, const std::string& holder) {
  if (holder.empty()) return false;
  Rank taken = 0;
  bool passed = false;
  {
    util::Lock lk(localMu_);
    auto it = local_.find(id);
    LocalPeer* p = it != local_.end() ? &it->second : nullptr;
    if (p && !p->replaced && !p->holder.empty() && p->holder != holder) {
      if (!p->provisional && Order{p->stamp, self_} < o) {
        passed = true;
      } else {
        // The later of the two (a provisional one has no place yet): another holder's
        // connection elsewhere keeps the id, so this one's end is no departure.
        p->replaced = true;
        taken = p->rank;
      }
    }
  }
  if (taken != 0) hub_.closeTaken(id, taken);
  util::Lock lk(ownersMu_);
  if (!passed) {
    auto it = owners_.find(id);
    passed = it != owners_.end() && it->second.heldUntil == 0 && it->second.holder != holder &&
             it->second.order < o;
  }
  if (passed) passedOver_[id] = o;
  return passed;
}

bool Node::wasPassedOver(const PeerId& id, const Order& o, bool forget) {
  util::Lock lk(ownersMu_);
  auto it = passedOver_.find(id);
  if (it == passedOver_.end() || it->second != o) return false;
  if (forget) passedOver_.erase(it);
  return true;
}

void Node::owned(const PeerId& id, const Order& o, const std::string& holder) {
  util::Lock lk(ownersMu_);
  auto it = owners_.find(id);
  // A newer admission than the one recorded replaces it; one without a holder frees the id.
  if (it != owners_.end() && it->second.heldUntil == 0 && it->second.order > o) return;
  if (holder.empty()) {
    if (it != owners_.end()) owners_.erase(it);
    return;
  }
  owners_[id] = Owner{holder, o, 0};
}

void Node::released(const PeerId& id, const Order& o) {
  util::Lock lk(ownersMu_);
  auto it = owners_.find(id);
  if (it != owners_.end() && it->second.order == o && it->second.heldUntil == 0)
    it->second.heldUntil = steadyMs() + server::kOwnerHoldMs;
}

}  // namespace vostrel::cluster
