#include "cluster/node.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "util/clock.h"
#include "util/limits.h"
#include "util/log.h"
#include "wire/json.h"

namespace vostrel::cluster {

using server::Rank;
using wire::Value;

namespace {

// A member's "peer-discovered" data: its announced data with "isHub" and "peerId".
std::string listingOf(const JsonText& data, bool isHub, const std::string& id) {
  std::string idJson, out;
  wire::encodeString(id, idJson);
  wire::mergeMembers(data ? std::string_view(*data) : std::string_view(),
                     {{"isHub", isHub ? "true" : "false"}, {"peerId", idJson}}, out);
  return out;
}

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

wire::outboundMessage departureMessage(const RemoteView::Gone& g, const std::string& reason) {
  wire::outboundMessage m;
  m.Type = "peer-disconnected";
  m.Data = Value::makeObject({{"isHub", Value::makeBool(g.isHub)},
                              {"peerId", Value::makeString(g.id.str())},
                              {"reason", Value::makeString(reason)},
                              {"timestamp", Value::makeInt(util::nowMs())}});
  m.FromPeerId = "system";
  m.NetworkName = g.latestNetwork.empty() ? "global" : g.latestNetwork;
  m.Timestamp = util::nowMs();
  return m;
}

// The "peer-disconnected" another node told its own peers, as this node's peers are told it.
wire::outboundMessage toldDeparture(const Message& m) {
  wire::outboundMessage d;
  d.Type = "peer-disconnected";
  d.DataJson = m.json;
  d.FromPeerId = "system";
  d.NetworkName = m.network;
  d.Timestamp = m.timestamp;
  return d;
}

const char* stateName(NatsClient::State s) {
  switch (s) {
    case NatsClient::State::Connecting:
      return "connecting";
    case NatsClient::State::Connected:
      return "connected";
    case NatsClient::State::Reconnecting:
      return "reconnecting";
    case NatsClient::State::Closed:
      return "closed";
  }
  return "unknown";
}

}  // namespace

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

// --- Starting and stopping ---

void Node::start() {
  {
    util::Lock lk(localMu_);
    warming_ = true;
  }
  util::Lock lk(outMu_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { run(); });
}

void Node::stop() {
  {
    util::Lock lk(outMu_);
    stopping_ = true;
  }
  outCv_.notifyAll();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// --- The node's own peers (shards) ---

bool Node::fits(size_t bytes) {
  if (static_cast<int64_t>(sealedSize(bytes, mac_.get())) <= maxPayload_.load()) return true;
  counters_.oversize.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void Node::enqueue(Outgoing o) {
  size_t n = o.bytes.size();
  {
    util::Lock lk(outMu_);
    if (outboxBytes_ + n > limits::kClusterOutboxBytes) {
      counters_.outboxFull.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    outboxBytes_ += n;
    outbox_.push_back(std::move(o));
  }
  outCv_.notifyOne();
}

void Node::publishEvent(Message& m) {
  m.sender = self_;
  m.version = ++version_;
  Outgoing o;
  o.bytes = encode(m);
  // Too large for the NATS: counted and dropped, and the version goes missing, so that the
  // others resynchronise (without what could not be carried).
  if (!fits(o.bytes.size())) return;
  enqueue(std::move(o));
}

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

bool Node::mayHold(const PeerId& id, const std::string& holder) {
  util::Lock lk(ownersMu_);
  auto it = owners_.find(id);
  if (it == owners_.end() || it->second.holder == holder) return true;
  return it->second.heldUntil != 0 && it->second.heldUntil <= steadyMs();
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
  if (!fits(kHeaderSize + 64 + network.size() + m.json.size())) {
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
    if (fits(kHeaderSize + 64 + network.size() + data.size())) {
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
  if (static_cast<int64_t>(sealedSize(
          kHeaderSize + 64 + m.from.size() + m.network.size() + m.json.size(), mac_.get())) >
      maxPayload_.load()) {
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

void Node::deliver(const server::RemoteSignal& s) {
  auto id = PeerId::parse(s.target);
  if (!id) return;
  auto where = view_.orderOf(*id);
  if (!where) return;
  Message m;
  m.kind = Kind::Signal;
  m.sender = self_;
  m.target = std::string(s.target);
  m.network = s.envelope->NetworkName;
  wire::encodeOutbound(*s.envelope, m.json);
  Outgoing o;
  o.toAll = false;
  o.to = where->node;
  o.bytes = encode(m);
  if (!fits(o.bytes.size())) return;
  enqueue(std::move(o));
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

// --- The node's thread: NATS, publishing, time ---

void Node::queueHeartbeat() {
  util::Lock lk(localMu_);
  Message m;
  m.kind = Kind::Heartbeat;
  m.sender = self_;
  m.version = version_;
  m.stamp = clock_.next(util::nowMs());
  m.peers = local_.size();
  Outgoing o;
  o.bytes = encode(m);
  enqueue(std::move(o));
}

void Node::run() {
  NatsClient::Config config;
  std::string err;
  config.servers = parseNatsUrls(settings_.NatsUrl, err);
  config.credsFile = settings_.CredsFile;
  config.name = "vostrel " + hexOf(self_);
  config.pingIntervalMs = settings_.HeartbeatMs;
  auto onMessage = [this](std::string_view subject, std::string_view bytes) {
    receive(subject, bytes);
  };
  auto onState = [this](NatsClient::State s, const std::string& detail) {
    natsState_ = static_cast<int>(s);
    if (s == NatsClient::State::Reconnecting)
      counters_.natsDisconnects.fetch_add(1, std::memory_order_relaxed);
    upSince_ = s == NatsClient::State::Connected ? steadyMs() : 0;
    int64_t none = 0;
    if (s == NatsClient::State::Connected) firstUp_.compare_exchange_strong(none, upSince_.load());
    // The NATS connection's state is an operator's event, written from LOG_LEVEL=info on.
    util::logEvent(util::LogLevel::Info, "cluster_nats", {{"state", detail}});
    if (s == NatsClient::State::Connected) {
      if (detail == "reconnected") {
        // Whatever the others published meanwhile may be lost: every node is asked again.
        util::Lock lk(nodesMu_);
        for (auto& [id, n] : nodes_) n.synced = false;
      }
      // Tell the others at once, so they resynchronise without waiting a heartbeat.
      queueHeartbeat();
    }
  };
  auto client = std::make_unique<NatsClient>(config, onMessage, onState);
  client_ = client.get();
  if (!client->start({allSubject_, mySubject_}, err)) {
    // Nothing retrying could mend (a credentials file that does not load): the hub serves its
    // own peers alone.
    util::logLine("cluster: " + err + "; serving without the cluster");
  }
  maxPayload_ = client->maxPayload();

  const auto beat = std::chrono::milliseconds(settings_.HeartbeatMs);
  auto nextBeat = std::chrono::steady_clock::now();
  auto nextPace = nextBeat;
  // The warm-up: a heartbeat and a half after connecting (every node has beaten by then, and
  // its beat been applied), or a node timeout when the NATS does not answer.
  const int64_t startedMs = steadyMs();
  bool warm = false;
  std::deque<Outgoing> batch;
  while (true) {
    if (!warm) {
      int64_t now = steadyMs(), up = firstUp_.load();
      if (up != 0 ? now >= up + settings_.HeartbeatMs * 3 / 2
                  : now >= startedMs + settings_.NodeTimeoutMs) {
        settle();
        warm = true;
      }
    }
    {
      util::UniqueLock lk(outMu_);
      auto due = std::min(nextBeat, pendingNotices_.load() > 0 ? nextPace : nextBeat);
      if (!warm) due = std::min(due, std::chrono::steady_clock::now() + beat / 4);
      outCv_.waitUntil(lk, due, [&] {
        outMu_.assertHeld();
        return stopping_ || wake_ || !outbox_.empty();
      });
      if (stopping_) break;
      wake_ = false;
      batch.swap(outbox_);
      outboxBytes_ = 0;
    }
    maxPayload_ = client->maxPayload();
    {
      util::Lock lk(natsMu_);
      natsServer_ = client->connectedUrl();
    }
    slowConsumer_ = client->slowConsumerDrops();
    for (auto& o : batch) expand(o, [this](Outgoing& part) { publish(part); });
    batch.clear();
    auto now = std::chrono::steady_clock::now();
    if (now >= nextBeat) {
      queueHeartbeat();
      hub_.post([this] { checkLiveness(); });
      nextBeat = now + beat;
    }
    if (pendingNotices_.load() > 0 && now >= nextPace && !pacePosted_.exchange(true)) {
      hub_.post([this] { pace(); });
      nextPace = now + limits::kClusterDeparturePace;
    }
  }
  client_ = nullptr;
  client.reset();  // waits until no callback of the library runs
}

void Node::expand(Outgoing& o, const std::function<void(Outgoing&)>& send) {
  if (!o.snapshot) return send(o);
  // Built here, at the version it was taken at, and published whole before anything queued
  // after it.
  size_t limit =
      std::min<size_t>(limits::kClusterSnapshotChunkBytes,
                       static_cast<size_t>(std::max<int64_t>(4096, maxPayload_.load() - 512)));
  auto chunks = encodeSnapshot(self_, o.snapshotVersion, *o.snapshot, limit, o.snapshotNonce);
  for (auto& c : chunks) {
    Outgoing part;
    part.toAll = false;
    part.to = o.to;
    part.bytes = std::move(c);
    if (fits(part.bytes.size())) send(part);
  }
}

void Node::flushTo(const std::function<void(const std::string&, const std::string&)>& out) {
  std::deque<Outgoing> batch;
  {
    util::Lock lk(outMu_);
    batch.swap(outbox_);
    outboxBytes_ = 0;
  }
  for (auto& o : batch)
    expand(o, [&](Outgoing& part) {
      const std::string subject = part.toAll ? allSubject_ : subjectOf(part.to);
      seal(part.bytes, ++seqs_[subject], mac_.get(), subject);
      out(subject, part.bytes);
    });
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

void Node::publish(Outgoing& o) {
  const std::string subject = o.toAll ? allSubject_ : subjectOf(o.to);
  seal(o.bytes, ++seqs_[subject], mac_.get(), subject);
  if (client_ && client_->publish(subject, o.bytes)) {
    counters_.published.fetch_add(1, std::memory_order_relaxed);
  } else {
    // Disconnected past what the client buffers: dropped, as a signal to an absent peer is.
    counters_.natsRefused.fetch_add(1, std::memory_order_relaxed);
  }
}

// --- Inbound ---

void Node::receive(std::string_view subject, std::string_view bytes) {
  Message m;
  switch (decode(subject, bytes, mac_.get(), m)) {
    case Decoded::BadMac:
      counters_.badMac.fetch_add(1, std::memory_order_relaxed);
      return;
    case Decoded::Malformed:
      counters_.malformed.fetch_add(1, std::memory_order_relaxed);
      return;
    case Decoded::Ok:
      break;
  }
  if (m.sender == self_) {
    // The client asks the server for none of its own: this is someone's replay.
    counters_.replayed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Presence on the subject for all, the rest on this node's own: anything else claims what
  // it cannot.
  bool directed =
      m.kind == Kind::Signal || m.kind == Kind::SyncRequest || m.kind == Kind::SyncChunk;
  if (subject != (directed ? std::string_view(mySubject_) : std::string_view(allSubject_))) {
    counters_.malformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  {
    // One node's numbers on one subject only grow by one: an old one is a replay (or a
    // duplicate), a gap is what was lost on the way (a connection the NATS server cut for
    // being slow, an outage, a message it refused).
    Heard& heard = lastSeq_[m.sender];
    uint64_t& last = directed ? heard.direct : heard.all;
    if (last != 0) {
      if (m.seq <= last) {
        counters_.replayed.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      if (m.seq > last + 1) counters_.lost.fetch_add(m.seq - last - 1, std::memory_order_relaxed);
    }
    last = m.seq;
  }
  counters_.received.fetch_add(1, std::memory_order_relaxed);
  bool post = false;
  {
    util::Lock lk(inMu_);
    if (inboxBytes_ + bytes.size() > limits::kClusterInboxBytes) {
      counters_.inboxFull.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    inboxBytes_ += bytes.size();
    inbox_.push_back({std::move(m), bytes.size()});
    if (!drainPosted_) drainPosted_ = post = true;
  }
  if (post) hub_.post([this] { drain(); });
}

void Node::drain() {
  std::vector<Inbound> batch;
  {
    util::Lock lk(inMu_);
    size_t n = std::min(inbox_.size(), limits::kClusterDrainBatch);
    batch.assign(std::make_move_iterator(inbox_.begin()),
                 std::make_move_iterator(inbox_.begin() + static_cast<ptrdiff_t>(n)));
    inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<ptrdiff_t>(n));
    // What is taken out no longer counts against the bound, backlog or not.
    for (const auto& in : batch) inboxBytes_ -= in.bytes;
  }
  for (auto& in : batch) {
    try {
      apply(in.m);
    } catch (const std::exception& e) {
      // One message's failure ends that message only.
      counters_.malformed.fetch_add(1, std::memory_order_relaxed);
      util::logLine(std::string("cluster: a message failed: ") + e.what());
    }
  }
  bool more;
  {
    util::Lock lk(inMu_);
    more = !inbox_.empty();
    if (!more) drainPosted_ = false;
  }
  if (more) hub_.post([this] { drain(); });
}

void Node::apply(Message& m) {
  int64_t now = steadyMs();
  util::UniqueLock lk(nodesMu_);
  auto it = nodes_.find(m.sender);
  if (it == nodes_.end()) {
    auto u = unproven_.find(m.sender);
    if (m.kind == Kind::SyncChunk && m.chunk == 0 && u != unproven_.end() && u->second.nonce != 0 &&
        m.nonce == u->second.nonce) {
      // It answered this node's challenge: running now, a node from here on.
      unproven_.erase(u);
      it = nodes_.try_emplace(m.sender).first;
      util::logEvent(util::LogLevel::Info, "cluster_node_joined", {{"node", hexOf(m.sender)}});
    } else if (m.kind == Kind::Signal || m.kind == Kind::SyncRequest) {
      // Both name this node's own subject, which did not exist before this start: not
      // recordings of an earlier one. Handled below.
    } else {
      counters_.unproven.fetch_add(1, std::memory_order_relaxed);
      Unproven& w = unproven_[m.sender];
      if (w.asked == 0 || now - w.asked >= settings_.NodeTimeoutMs)
        challenge(m.sender, w.nonce, w.asked, now);
      return;
    }
  }
  if (it == nodes_.end()) {
    lk.unlock();
    if (m.kind == Kind::Signal) {
      hub_.deliverSignal(m.target, m.network, m.json);
    } else {
      queueSnapshotFor(m.sender, m.nonce);
    }
    return;
  }
  if (m.kind == Kind::Heartbeat || m.stamp > 0) clock_.observe(m.stamp);
  Peerage& n = it->second;
  n.lastSeen = now;
  switch (m.kind) {
    case Kind::Heartbeat:
      n.peers = m.peers;
      // A version not applied here: events went missing, and the view of that node is not
      // to be trusted until its snapshot arrives.
      if (n.applied != m.version) n.synced = false;
      if (!n.synced) requestSync(m.sender, n, now);
      return;
    case Kind::Admit:
    case Kind::Announce:
    case Kind::LeaveNetwork:
    case Kind::Left:
    case Kind::Goodbye:
      if (n.synced && m.version <= n.applied) return;  // applied already (a snapshot had it)
      if (n.synced && m.version != n.applied + 1) {
        n.synced = false;
        requestSync(m.sender, n, now);
      }
      n.applied = std::max(n.applied, m.version);
      lk.unlock();
      applyEvent(m);
      return;
    case Kind::Signal:
      lk.unlock();
      hub_.deliverSignal(m.target, m.network, m.json);
      return;
    case Kind::SyncRequest:
      lk.unlock();
      queueSnapshotFor(m.sender, m.nonce);
      return;
    case Kind::SyncChunk: {
      if (m.chunk == 0) {
        n.receiving = true;
        n.nextChunk = 0;
        n.snapshotVersion = m.version;
        n.pending.clear();
        n.pendingAt.clear();
      }
      if (!n.receiving || m.chunk != n.nextChunk || m.version != n.snapshotVersion) {
        n.receiving = false;  // a part went missing: asked again later
        return;
      }
      ++n.nextChunk;
      for (auto& p : m.snapshot) {
        clock_.observe(p.stamp);
        auto [at, fresh] = n.pendingAt.try_emplace(p.id, n.pending.size());
        if (fresh) {
          n.pending.push_back(std::move(p));
        } else {
          auto& nets = n.pending[at->second].networks;
          nets.insert(nets.end(), p.networks.begin(), p.networks.end());
        }
      }
      if (m.last) {
        n.receiving = false;
        n.applied = n.snapshotVersion;
        n.synced = true;
        n.syncAsked = 0;
        std::vector<SnapshotPeer> peers;
        peers.swap(n.pending);
        n.pendingAt.clear();
        lk.unlock();
        applySnapshot(m.sender, std::move(peers));
      }
      return;
    }
  }
}

void Node::requestSync(const NodeId& node, Peerage& n, int64_t now) {
  // One request at a time per node; one unanswered for a node timeout is asked again.
  if (n.syncAsked != 0 && now - n.syncAsked < settings_.NodeTimeoutMs) return;
  challenge(node, n.nonce, n.syncAsked, now);
}

void Node::challenge(const NodeId& node, uint64_t& nonce, int64_t& asked, int64_t now) {
  asked = now;
  // Unpredictable and never 0, so that no recorded answer can meet it.
  do {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&nonce), sizeof nonce) != 1)
      throw std::runtime_error("no random source for a challenge");
  } while (nonce == 0);
  Message m;
  m.kind = Kind::SyncRequest;
  m.sender = self_;
  m.nonce = nonce;
  Outgoing o;
  o.toAll = false;
  o.to = node;
  o.bytes = encode(m);
  enqueue(std::move(o));
}

void Node::queueSnapshotFor(const NodeId& node, uint64_t nonce) {
  Outgoing o;
  o.toAll = false;
  o.to = node;
  o.snapshotNonce = nonce;
  o.snapshot = std::make_shared<std::vector<SnapshotPeer>>();
  // Taken and queued under localMu_: the snapshot is the table at exactly its version, and
  // every event after it leaves after it.
  util::Lock lk(localMu_);
  o.snapshot->reserve(local_.size());
  for (const auto& [id, p] : local_) {
    if (!p.registered || p.provisional) continue;
    o.snapshot->push_back({id, p.stamp, p.isHub, p.data, p.networks, p.holder});
  }
  o.snapshotVersion = version_;
  enqueue(std::move(o));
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

void Node::tellDeparture(const PeerId& id, const std::vector<std::string>& networks,
                         const wire::outboundMessage& m) {
  if (scoped_) {
    hub_.tellSharing(networks, id.str(), m);
  } else {
    hub_.tellEveryone(id.str(), m);
  }
}

void Node::tellDiscovered(const std::vector<PeerId>& to, const PeerId& id,
                          const std::string& network, const JsonText& data, bool hubFlag) {
  if (to.empty()) return;
  const std::string text = id.str();
  std::string listed = listingOf(data, hubFlag, text);
  wire::outboundMessage d;
  d.Type = "peer-discovered";
  d.DataJson = listed;
  d.FromPeerId = "system";
  d.NetworkName = network;
  d.Timestamp = util::nowMs();
  hub_.tellEach(to, d);
}

void Node::applyEvent(Message& m) {
  const Order order{m.stamp, m.sender};
  // What follows an admission passed over for another holder's is passed over too.
  if (m.kind != Kind::Admit && wasPassedOver(m.peer, order, m.kind == Kind::Left)) return;
  switch (m.kind) {
    case Kind::Admit:
      if (passedOver(m.peer, order, m.holder)) return;
      owned(m.peer, order, m.holder);
      if (localNewer(m.peer, order)) {
        // The other node closes its own; an older admission the view still holds is over.
        view_.supersede(m.peer, order);
        return;
      }
      if (view_.admit(m.peer, order)) closeOlderLocal(m.peer, order);
      return;
    case Kind::Announce: {
      if (localNewer(m.peer, order)) return;
      JsonText data = m.json.empty() ? nullptr : std::make_shared<const std::string>(m.json);
      std::vector<PeerId> to;
      {
        util::Lock lists(listMu_);
        if (!view_.announce(m.peer, order, m.network, data, m.isHub)) return;
        to = localMembersOf(m.network, m.peer);
      }
      closeOlderLocal(m.peer, order);
      tellDiscovered(to, m.peer, m.network, data ? data : nullptr, m.hubFlag);
      return;
    }
    case Kind::LeaveNetwork: {
      std::vector<PeerId> to;
      {
        util::Lock lists(listMu_);
        if (!view_.leaveNetwork(m.peer, order, m.network) || !m.told) return;
        to = localMembersOf(m.network, m.peer);
      }
      if (to.empty()) return;
      const wire::outboundMessage d = toldDeparture(m);
      hub_.tellEach(to, d);
      return;
    }
    case Kind::Left: {
      released(m.peer, order);
      auto gone = view_.remove(m.peer, order);
      if (!m.told) return;
      // Back already, on another node or here: its old connection's end is no departure.
      auto held = view_.orderOf(m.peer);
      if ((held && *held > order) || localNewer(m.peer, order)) return;
      const wire::outboundMessage d = toldDeparture(m);
      tellDeparture(m.peer, gone ? gone->networks : std::vector<std::string>{}, d);
      return;
    }
    case Kind::Goodbye: {
      auto gone = view_.remove(m.peer, order);
      if (!m.told) return;
      auto held = view_.orderOf(m.peer);
      if ((held && *held > order) || localNewer(m.peer, order)) return;
      wire::outboundMessage g;
      g.Type = "goodbye";
      g.DataJson = m.json.empty() ? std::string_view("null") : std::string_view(m.json);
      g.FromPeerId = m.from;
      g.NetworkName = m.network;
      g.Timestamp = m.timestamp;
      tellDeparture(m.peer, gone ? gone->networks : std::vector<std::string>{}, g);
      return;
    }
    default:
      return;
  }
}

void Node::applySnapshot(const NodeId& node, std::vector<SnapshotPeer> peers) {
  std::vector<SnapshotPeer> kept;
  kept.reserve(peers.size());
  for (auto& p : peers) {
    Order o{p.stamp, node};
    if (passedOver(p.id, o, p.holder) || localNewer(p.id, o)) continue;
    owned(p.id, o, p.holder);
    kept.push_back(std::move(p));
  }
  RemoteView::Diff diff;
  std::vector<std::vector<PeerId>> to;
  {
    util::Lock lists(listMu_);
    diff = view_.replaceNode(node, kept);
    for (const auto& a : diff.appeared) to.push_back(localMembersOf(a.network, a.id));
  }
  // Closed only once the view holds the newer admission, so that their ends are no departures.
  for (const auto& p : kept) closeOlderLocal(p.id, Order{p.stamp, node});
  for (auto& g : diff.departed) {
    released(g.id, g.order);
    queueNotice(std::move(g), "cluster: left while out of contact");
  }
  for (size_t i = 0; i < diff.appeared.size(); ++i) {
    const auto& a = diff.appeared[i];
    tellDiscovered(to[i], a.id, a.network, a.data, a.isHub);
  }
}

// --- Liveness and departures (mesh executor) ---

void Node::checkLiveness() {
  int64_t now = steadyMs();
  // Checks come once a heartbeat. One that comes much later than that finds a node that was
  // not running: what the others sent meanwhile is still to be read and applied, so their
  // silence is measured from now.
  if (lastCheck_ != 0 && now - lastCheck_ > settings_.HeartbeatMs + settings_.NodeTimeoutMs / 2)
    resumedAt_ = now;
  lastCheck_ = now;
  {
    util::Lock lk(ownersMu_);
    std::erase_if(owners_, [now](const auto& o) {
      return o.second.heldUntil != 0 && o.second.heldUntil <= now;
    });
  }
  int64_t up = upSince_.load();
  if (up == 0) return;  // this node is cut off: others' silence says nothing
  int64_t since = std::max(up, resumedAt_);
  std::vector<NodeId> dead;
  {
    util::Lock lk(nodesMu_);
    // A sender that never answered is forgotten (asked again should it speak again).
    std::erase_if(unproven_, [&](const auto& u) {
      return now - u.second.asked > 2 * settings_.NodeTimeoutMs;
    });
    for (const auto& [id, n] : nodes_)
      if (now - std::max(n.lastSeen, since) > settings_.NodeTimeoutMs) dead.push_back(id);
  }
  for (const auto& id : dead) nodeLost(id, "lost");
}

void Node::nodeLost(const NodeId& node, const char* why) {
  {
    util::Lock lk(nodesMu_);
    nodes_.erase(node);
  }
  auto gone = view_.removeNode(node);
  util::logEvent(util::LogLevel::Info, "cluster_node_lost",
                 {{"node", hexOf(node)}, {"why", why}, {"peers", gone.size()}});
  {
    // Its owners keep their ids for the hold time, as after any departure.
    util::Lock lk(ownersMu_);
    const int64_t until = steadyMs() + server::kOwnerHoldMs;
    for (auto& [id, o] : owners_)
      if (o.order.node == node && o.heldUntil == 0) o.heldUntil = until;
    std::erase_if(passedOver_, [&node](const auto& p) { return p.second.node == node; });
  }
  std::string reason = "cluster: node " + hexOf(node) + " " + why;
  for (auto& g : gone) queueNotice(std::move(g), reason);
}

void Node::queueNotice(RemoteView::Gone g, std::string reason) {
  // Coalesced: a peer is told gone once, however many times it was found gone.
  if (!noticed_.insert(g.id).second) return;
  notices_.push_back({std::move(g), std::move(reason), steadyMs()});
  pendingNotices_ = notices_.size();
  wakeThread();  // it paces the rounds
}

void Node::wakeThread() {
  {
    util::Lock lk(outMu_);
    wake_ = true;
  }
  outCv_.notifyOne();
}

bool Node::allSynced() {
  util::Lock lk(nodesMu_);
  for (const auto& [id, n] : nodes_)
    if (!n.synced) return false;
  return true;
}

void Node::pace() {
  pacePosted_ = false;
  // A peer missing from one node's snapshot may have moved to a node whose snapshot is still
  // awaited: the departures wait until every node is synchronised again (for a node timeout at
  // most, so that one that never answers holds nothing for ever).
  if (!notices_.empty() && steadyMs() - notices_.front().queued < settings_.NodeTimeoutMs &&
      !allSynced()) {
    wakeThread();
    return;
  }
  for (size_t i = 0; i < limits::kClusterDeparturesPerRound && !notices_.empty(); ++i) {
    Notice n = std::move(notices_.front());
    notices_.pop_front();
    noticed_.erase(n.gone.id);
    // Back meanwhile, elsewhere or here: nothing to tell.
    if (view_.contains(n.gone.id)) continue;
    {
      util::Lock lk(localMu_);
      if (local_.count(n.gone.id)) continue;
    }
    tellDeparture(n.gone.id, n.gone.networks, departureMessage(n.gone, n.reason));
  }
  pendingNotices_ = notices_.size();
  if (!notices_.empty()) wakeThread();
}

// --- Status ---

std::string Node::statusJSON() {
  auto num = [](uint64_t v) { return Value::makeInt(static_cast<int64_t>(v)); };
  int64_t now = steadyMs();
  wire::Array nodes;
  {
    util::Lock lk(localMu_);
    nodes.push_back(Value::makeObject({{"nodeId", Value::makeString(hexOf(self_))},
                                       {"peers", num(local_.size())},
                                       {"self", Value::makeBool(true)}}));
  }
  {
    util::Lock lk(nodesMu_);
    for (const auto& [id, n] : nodes_)
      nodes.push_back(Value::makeObject(
          {{"nodeId", Value::makeString(hexOf(id))},
           {"peers", num(n.peers)},
           {"known", num(view_.peersOf(id))},
           {"lastHeardMs", num(static_cast<uint64_t>(std::max<int64_t>(0, now - n.lastSeen)))},
           {"synced", Value::makeBool(n.synced)},
           {"self", Value::makeBool(false)}}));
  }
  std::string server;
  {
    util::Lock lk(natsMu_);
    server = natsServer_;
  }
  size_t inboxBytes;
  {
    util::Lock lk(inMu_);
    inboxBytes = inboxBytes_;
  }
  auto state = static_cast<NatsClient::State>(natsState_.load());
  const Counters& c = counters_;
  auto v = Value::makeObject({
      {"inCluster", Value::makeBool(true)},
      {"name", Value::makeString(settings_.Name)},
      {"nodeId", Value::makeString(hexOf(self_))},
      {"nats", Value::makeObject({{"state", Value::makeString(stateName(state))},
                                  {"server", Value::makeString(server)},
                                  {"maxPayload", Value::makeInt(maxPayload_.load())},
                                  {"disconnects", num(c.natsDisconnects.load())}})},
      {"nodes", Value::makeArray(std::move(nodes))},
      {"remotePeers", num(view_.size())},
      {"scopedDepartures", Value::makeBool(scoped_)},
      {"signed", Value::makeBool(mac_ != nullptr)},
      {"encrypted", Value::makeBool(mac_ != nullptr)},
      {"settled", Value::makeBool(settled_.load())},
      {"pendingDepartures", num(pendingNotices_.load())},
      {"inboxBytes", num(inboxBytes)},
      {"messages", Value::makeObject({{"published", num(c.published.load())},
                                      {"received", num(c.received.load())},
                                      {"droppedOversize", num(c.oversize.load())},
                                      {"droppedOutboxFull", num(c.outboxFull.load())},
                                      {"droppedNatsDown", num(c.natsRefused.load())},
                                      {"droppedBadMac", num(c.badMac.load())},
                                      {"droppedMalformed", num(c.malformed.load())},
                                      {"droppedReplayed", num(c.replayed.load())},
                                      {"droppedInboxFull", num(c.inboxFull.load())},
                                      {"droppedSlowConsumer", num(slowConsumer_.load())},
                                      {"droppedUnproven", num(c.unproven.load())},
                                      {"lost", num(c.lost.load())}})},
  });
  std::string out;
  wire::encode(v, out);
  out += '\n';
  return out;
}

void Node::metrics(util::PrometheusText& p) {
  const Counters& c = counters_;
  p.family("vostrel_cluster_messages_total", "counter",
           "Cluster messages published to the NATS and received from the other nodes.");
  p.sample("vostrel_cluster_messages_total", {{"direction", "published"}}, c.published.load());
  p.sample("vostrel_cluster_messages_total", {{"direction", "received"}}, c.received.load());
  p.family("vostrel_cluster_messages_dropped_total", "counter",
           "Cluster messages not sent or not applied, by reason; lost: missing from a node's "
           "numbering when a later one arrived (cut by the NATS server, an outage).");
  const std::pair<const char*, uint64_t> dropped[] = {
      {"oversize", c.oversize.load()},     {"outbox_full", c.outboxFull.load()},
      {"nats_down", c.natsRefused.load()}, {"bad_mac", c.badMac.load()},
      {"malformed", c.malformed.load()},   {"replayed", c.replayed.load()},
      {"inbox_full", c.inboxFull.load()},  {"slow_consumer", slowConsumer_.load()},
      {"unproven", c.unproven.load()},     {"lost", c.lost.load()}};
  for (const auto& [reason, n] : dropped)
    p.sample("vostrel_cluster_messages_dropped_total", {{"reason", reason}}, n);
  p.family("vostrel_cluster_nats_disconnects_total", "counter",
           "Times the NATS connection was lost (and then sought again).");
  p.sample("vostrel_cluster_nats_disconnects_total", {}, c.natsDisconnects.load());
}

}  // namespace vostrel::cluster
