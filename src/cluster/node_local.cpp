// The node's own peers, as the shards report them (the Mesh calls): the table the other nodes
// are told of, which local peer joined which network, newcomers' lists, and the end of the
// warm-up.
#include <algorithm>

#include "cluster/node.h"
#include "util/clock.h"
#include "wire/json.h"

namespace vostrel::cluster {

using server::Rank;

namespace {

// The remote members of one network, as a newcomer is told of them: the ids as they stood at
// the announce, each with its record as it stands when its turn comes (gone ones skipped).
class ViewMembers final : public server::RemoteMembers {
 public:
  ViewMembers(const RemoteView& view, std::vector<PeerId> ids)
      : view_(view), ids_(std::move(ids)) {}
  bool next(std::string& id, JsonText& data) override {
    while (next_ < ids_.size()) {
      const PeerId& pid = ids_[next_++];
      auto l = view_.listing(pid);
      if (!l) continue;
      id = pid.str();
      data = std::make_shared<const std::string>(listingOf(l->data, l->isHub, id));
      return true;
    }
    return false;
  }

 private:
  const RemoteView& view_;
  std::vector<PeerId> ids_;
  size_t next_ = 0;
};

}  // namespace

void Node::admitted(const PeerId& id, Rank rank, const std::string& holder) {
  int64_t stamp = clock_.next(util::nowMs());
  util::Lock lk(localMu_);
  auto [it, added] = local_.try_emplace(id);
  // Two admissions under one id on two shards: the older one was replaced here already.
  if (!added && it->second.rank > rank) return;
  if (!added) {
    {
      util::Lock lists(listMu_);
      forgetLocal(id, it->second.networks);
      forgetLocal(id, it->second.unshared);
    }
    if (!it->second.provisional) {
      // The connection it replaces ends here, silently: every admission the others were told
      // of has its end, so that none outlives its connection in a view that missed the newer.
      Message gone;
      gone.kind = Kind::Left;
      gone.peer = id;
      gone.stamp = it->second.stamp;
      publishEvent(gone);
    }
  }
  it->second = LocalPeer{rank, stamp, true, false, warming_, false, nullptr, {}, {}, holder};
  if (warming_) return;
  // An admission elsewhere older than this one is over (its node closes it on hearing of this).
  view_.supersede(id, Order{stamp, self_});
  Message m;
  m.kind = Kind::Admit;
  m.peer = id;
  m.stamp = stamp;
  m.holder = holder;
  publishEvent(m);
}

void Node::announced(const PeerId& id, Rank rank, const std::string& network, const JsonText& data,
                     bool isHub, bool hubFlag) {
  util::Lock lk(localMu_);
  auto it = local_.find(id);
  if (it == local_.end() || it->second.rank != rank || !it->second.registered) return;
  LocalPeer& p = it->second;
  {
    // A member here from now on, whether or not the others can be told: from now on remote
    // announces into `network` are told to it, and those already in the view are in its list.
    util::Lock lists(listMu_);
    localMembers_[network].insert(id);
    auto ids = view_.members(network);
    if (ids.empty()) {
      pendingLists_.erase(id);
    } else {
      pendingLists_[id] = std::move(ids);
    }
  }
  Message m;
  m.kind = Kind::Announce;
  m.peer = id;
  m.stamp = p.stamp;
  m.network = network;
  m.json = data ? *data : std::string();
  m.isHub = isHub;
  m.hubFlag = hubFlag;
  // An announce the NATS cannot carry is not recorded either: what the others may learn in a
  // snapshot stays what they could have been told.
  if (!fits(kHeaderSize + limits::kClusterFieldsRoom + network.size() + m.json.size())) {
    if (std::find(p.unshared.begin(), p.unshared.end(), network) == p.unshared.end())
      p.unshared.push_back(network);
    return;
  }
  std::erase(p.unshared, network);
  p.isHub = isHub;
  if (data) p.data = data;
  std::erase(p.networks, network);
  p.networks.push_back(network);
  if (!p.provisional) publishEvent(m);
}

void Node::leftNetwork(const PeerId& id, Rank rank, const std::string& network,
                       const wire::outboundMessage* departure) {
  util::Lock lk(localMu_);
  auto it = local_.find(id);
  if (it == local_.end() || it->second.rank != rank) return;
  auto& nets = it->second.networks;
  {
    util::Lock lists(listMu_);
    forgetLocal(id, {network});
  }
  std::erase(it->second.unshared, network);
  if (std::find(nets.begin(), nets.end(), network) == nets.end()) return;
  std::erase(nets, network);
  if (it->second.provisional) return;
  Message m;
  m.kind = Kind::LeaveNetwork;
  m.peer = id;
  m.stamp = it->second.stamp;
  m.network = network;
  // The peer's own "leave": the network's members on the other nodes are told as here, when
  // the NATS can carry the notice; the membership goes everywhere either way.
  if (departure) {
    std::string data;
    if (departure->Data) wire::encode(departure->Data, data);
    if (fits(kHeaderSize + limits::kClusterFieldsRoom + network.size() + data.size())) {
      m.told = true;
      m.json = std::move(data);
      m.timestamp = departure->Timestamp;
    }
  }
  publishEvent(m);
}

void Node::left(const PeerId& id, Rank rank, const wire::outboundMessage* departure) {
  util::Lock lk(localMu_);
  auto it = local_.find(id);
  if (it == local_.end() || it->second.rank != rank) return;
  Message m;
  m.kind = Kind::Left;
  m.peer = id;
  m.stamp = it->second.stamp;
  {
    util::Lock lists(listMu_);
    forgetLocal(id, it->second.networks);
    forgetLocal(id, it->second.unshared);
    pendingLists_.erase(id);
  }
  bool provisional = it->second.provisional;
  local_.erase(it);
  if (provisional) return;  // the others never heard of it
  // Told or not, the others drop the peer: a node that missed the newer admission which
  // replaced it would otherwise keep it.
  m.told = departure != nullptr;
  if (departure) {
    m.network = departure->NetworkName;
    if (!departure->DataJson.empty()) {
      m.json = departure->DataJson;
    } else {
      wire::encode(departure->Data, m.json);
    }
    m.timestamp = departure->Timestamp;
  }
  publishEvent(m);
}

void Node::goodbye(const PeerId& id, Rank rank, const wire::outboundMessage& envelope) {
  util::Lock lk(localMu_);
  auto it = local_.find(id);
  if (it == local_.end() || it->second.rank != rank) return;
  LocalPeer& p = it->second;
  // The registrations go; the connection stays (its end is still a departure).
  p.registered = false;
  {
    util::Lock lists(listMu_);
    forgetLocal(id, p.networks);
    forgetLocal(id, p.unshared);
  }
  p.networks.clear();
  p.unshared.clear();
  p.data.reset();
  p.isHub = false;
  if (p.provisional) return;
  Message m;
  m.kind = Kind::Goodbye;
  m.peer = id;
  m.stamp = p.stamp;
  m.told = true;
  m.from = envelope.FromPeerId;
  m.network = envelope.NetworkName;
  if (!envelope.DataJson.empty()) {
    m.json = envelope.DataJson;
  } else if (envelope.Data) {
    wire::encode(envelope.Data, m.json);
  }
  m.timestamp = envelope.Timestamp;
  if (static_cast<int64_t>(sealedSize(kHeaderSize + limits::kClusterFieldsRoom + m.from.size() +
                                          m.network.size() + m.json.size(),
                                      mac_.get())) > maxPayload_.load()) {
    // Too large to relay: the others still learn that the registrations went.
    counters_.oversize.fetch_add(1, std::memory_order_relaxed);
    m.told = false;
    m.from.clear();
    m.json.clear();
  }
  publishEvent(m);
}

bool Node::heldElsewhere(const PeerId& id, Rank rank) {
  int64_t stamp;
  {
    util::Lock lk(localMu_);
    auto it = local_.find(id);
    if (it == local_.end() || it->second.rank != rank) return false;
    if (it->second.replaced) return true;
    // Not judged yet: another connection elsewhere holds the id as far as anyone knows.
    if (it->second.provisional) return view_.contains(id);
    stamp = it->second.stamp;
  }
  auto remote = view_.orderOf(id);
  return remote && *remote > Order{stamp, self_};
}

bool Node::knows(std::string_view target) {
  auto id = PeerId::parse(target);
  return id && view_.contains(*id);
}

std::unique_ptr<server::RemoteMembers> Node::remoteMembers(const PeerId& newcomer,
                                                           const std::string&) {
  std::vector<PeerId> ids;
  {
    util::Lock lists(listMu_);
    auto it = pendingLists_.find(newcomer);
    if (it == pendingLists_.end()) return nullptr;
    ids = std::move(it->second);
    pendingLists_.erase(it);
  }
  return std::make_unique<ViewMembers>(view_, std::move(ids));
}

std::vector<PeerId> Node::localMembersOf(const std::string& network, const PeerId& except) {
  std::vector<PeerId> out;
  auto it = localMembers_.find(network);
  if (it == localMembers_.end()) return out;
  out.reserve(it->second.size());
  for (const PeerId& id : it->second)
    if (!(id == except)) out.push_back(id);
  return out;
}

void Node::forgetLocal(const PeerId& id, const std::vector<std::string>& networks) {
  for (const auto& network : networks) {
    auto it = localMembers_.find(network);
    if (it == localMembers_.end()) continue;
    it->second.erase(id);
    if (it->second.empty()) localMembers_.erase(it);
  }
}

void Node::settle() {
  util::Lock lk(localMu_);
  warming_ = false;
  settled_ = true;
  for (auto& [id, p] : local_) {
    if (!p.provisional) continue;
    p.provisional = false;
    p.stamp = clock_.next(util::nowMs());
    view_.supersede(id, Order{p.stamp, self_});
    Message m;
    m.kind = Kind::Admit;
    m.peer = id;
    m.stamp = p.stamp;
    m.holder = p.holder;
    publishEvent(m);
    for (const auto& network : p.networks) {
      Message a;
      a.kind = Kind::Announce;
      a.peer = id;
      a.stamp = p.stamp;
      a.network = network;
      a.json = p.data ? *p.data : std::string();
      a.isHub = a.hubFlag = p.isHub;
      publishEvent(a);
    }
  }
}

bool Node::localNewer(const PeerId& id, const Order& o) {
  util::Lock lk(localMu_);
  auto it = local_.find(id);
  return it != local_.end() && !it->second.provisional && !it->second.replaced &&
         Order{it->second.stamp, self_} > o;
}

void Node::closeOlderLocal(const PeerId& id, const Order& o) {
  Rank rank = 0;
  {
    util::Lock lk(localMu_);
    auto it = local_.find(id);
    if (it == local_.end() || it->second.provisional || Order{it->second.stamp, self_} > o) return;
    // Marked before it is closed: whenever its end runs, it was replaced, not gone.
    it->second.replaced = true;
    rank = it->second.rank;
  }
  hub_.closeOlder(id, rank);
}

}  // namespace vostrel::cluster
