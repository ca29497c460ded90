// The outbox and publishing: what the shards and the node queue for the other nodes (events,
// signals, heartbeats, snapshots), and the node's thread, which connects, publishes in order
// and keeps time.
#include <algorithm>
#include <chrono>

#include "cluster/node.h"
#include "util/clock.h"
#include "util/limits.h"
#include "util/log.h"
#include "wire/json.h"

namespace vostrel::cluster {

bool Node::fits(size_t bytes) {
  if (static_cast<int64_t>(sealedSize(bytes, mac_.get())) <= maxPayload_.load()) return true;
  counters_.oversize.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void Node::enqueue(Outgoing o) {
  size_t n = o.bytes.size();
  uint64_t key = o.key;
  if (!outbox_.push(std::move(o), n, key))
    counters_.outboxFull.fetch_add(1, std::memory_order_relaxed);
}

void Node::publishEvent(Message& m) {
  m.sender = self_;
  m.version = ++version_;
  Outgoing o;
  o.key = 2 * m.version;
  o.bytes = encode(m);
  // Too large for the NATS: counted and dropped, and the version goes missing, so that the
  // others resynchronise (without what could not be carried).
  if (!fits(o.bytes.size())) return;
  enqueue(std::move(o));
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

void Node::queueHeartbeat() {
  util::Lock lk(localMu_);
  Message m;
  m.kind = Kind::Heartbeat;
  m.sender = self_;
  m.version = version_;
  m.stamp = clock_.next(util::nowMs());
  m.peers = local_.size();
  Outgoing o;
  o.key = 2 * version_ + 1;  // after the events it counts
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
  bool more = false;  // the inbox holds more than one batch
  while (true) {
    if (!warm) {
      int64_t now = steadyMs(), up = firstUp_.load();
      if (up != 0 ? now >= up + settings_.HeartbeatMs * limits::kClusterWarmUpHalfBeats / 2
                  : now >= startedMs + settings_.NodeTimeoutMs) {
        settle();
        warm = true;
      }
    }
    {
      auto due = std::min(nextBeat, pendingNotices_.load() > 0 ? nextPace : nextBeat);
      if (!warm) due = std::min(due, std::chrono::steady_clock::now() + beat / 4);
      outbox_.wakeup().sleepUntil(
          due, [&] { return !more && !stopping_.load() && !wake_.load() && !outbox_.pending(); });
      if (stopping_.load()) break;
      wake_ = false;
    }
    // A cut under localMu_, where versions are taken: every event, heartbeat and snapshot
    // below the newest of the cut is in it.
    {
      util::Lock lk(localMu_);
      outbox_.cut();
    }
    maxPayload_ = client->maxPayload();
    {
      util::Lock lk(natsMu_);
      natsServer_ = client->connectedUrl();
    }
    slowConsumer_ = client->slowConsumerDrops();
    outbox_.take([this](Outgoing& o) { expand(o, [this](Outgoing& part) { publish(part); }); });
    // What the other nodes sent, applied here in the order received (what it queues for them
    // leaves in the next round).
    more = drain();
    auto now = std::chrono::steady_clock::now();
    if (now >= nextBeat) {
      queueHeartbeat();
      checkLiveness();
      nextBeat = now + beat;
    }
    if (pendingNotices_.load() > 0 && now >= nextPace) {
      pace();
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
  size_t limit = std::min<size_t>(
      limits::kClusterSnapshotChunkBytes,
      static_cast<size_t>(std::max<int64_t>(
          limits::kClusterSnapshotChunkFloor,
          maxPayload_.load() - static_cast<int64_t>(limits::kClusterSnapshotHeadroom))));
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
  {
    util::Lock lk(localMu_);
    outbox_.cut();
  }
  outbox_.take([&](Outgoing& o) {
    expand(o, [&](Outgoing& part) {
      const std::string subject = part.toAll ? allSubject_ : subjectOf(part.to);
      seal(part.bytes, ++seqs_[subject], mac_.get(), subject);
      out(subject, part.bytes);
    });
  });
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

void Node::wakeThread() {
  wake_ = true;
  outbox_.wakeup().notify();
}

}  // namespace vostrel::cluster
