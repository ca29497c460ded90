// The node's "/cluster" record and its "/metrics" counters.
#include <algorithm>

#include "cluster/node.h"
#include "wire/json.h"

namespace vostrel::cluster {

using wire::Value;

namespace {

const char* stateName(NatsClient::State s) {
  // natsState_ is stored as a plain integer and cast back by the caller, so a value matching no
  // enumerator falls past the switch to "unknown".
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

// Builds the record from short sections, each taking one mutex and releasing it before the next,
// so no two of these locks are held together. The parts may therefore belong to slightly different
// moments: a peer can be gone from one count and still be in another.
std::string Node::statusJSON() {
  auto num = [](uint64_t v) { return Value::makeInt(static_cast<int64_t>(v)); };
  // Read once, before any lock, so that every node's age is measured against the same instant.
  int64_t now = steadyMs();
  wire::Array nodes;
  {
    util::Lock lk(localMu_);
    // This node always comes first. Its count is the whole of local_, provisional and replaced
    // entries included, the same number queueHeartbeat() sends to the others.
    nodes.push_back(Value::makeObject({{"nodeId", Value::makeString(hexOf(self_))},
                                       {"peers", num(local_.size())},
                                       {"self", Value::makeBool(true)}}));
  }
  {
    util::Lock lk(nodesMu_);
    // "peers" comes from the node's record and "known" is counted in view_, so the two can differ.
    // A lastSeen later than `now` would give a negative age, hence the clamp: 5000 - 5003 is
    // reported as 0, not -3.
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
    // run() rewrites this string every round under natsMu_, so it is copied out under the same
    // lock.
    server = natsServer_;
  }
  size_t inboxBytes;
  {
    util::Lock lk(inMu_);
    inboxBytes = inboxBytes_;
  }
  auto state = static_cast<NatsClient::State>(natsState_.load());
  const Counters& c = counters_;
  // `nodes` is moved into the record here and must not be read afterwards. "signed" and
  // "encrypted" both follow from whether mac_ is set. "published" counts each snapshot chunk
  // separately, and "droppedOversize" includes a goodbye whose text was too large although its
  // reduced event is still queued.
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

// Takes none of the node's mutexes: it reads the same atomics as statusJSON(), one by one, so
// totals may be a few messages apart.
void Node::metrics(util::PrometheusText& p) {
  const Counters& c = counters_;
  p.family("vostrel_cluster_messages_total", "counter",
           "Cluster messages published to the NATS and received from the other nodes.");
  p.sample("vostrel_cluster_messages_total", {{"direction", "published"}}, c.published.load());
  p.sample("vostrel_cluster_messages_total", {{"direction", "received"}}, c.received.load());
  p.family("vostrel_cluster_messages_dropped_total", "counter",
           "Cluster messages not sent or not applied, by reason; lost: missing from a node's "
           "numbering when a later one arrived (cut by the NATS server, an outage).");
  // These repeat the "dropped" and "lost" figures of statusJSON(), so a new reason belongs in both
  // places. slowConsumer_ is no Counters member but a copy run() refreshes each round, so it can
  // lag slightly.
  const std::pair<const char*, uint64_t> dropped[] = {
      {"oversize", c.oversize.load()},     {"outbox_full", c.outboxFull.load()},
      {"nats_down", c.natsRefused.load()}, {"bad_mac", c.badMac.load()},
      {"malformed", c.malformed.load()},   {"replayed", c.replayed.load()},
      {"inbox_full", c.inboxFull.load()},  {"slow_consumer", slowConsumer_.load()},
      {"unproven", c.unproven.load()},     {"lost", c.lost.load()}};
  // Reasons still at zero are written too, so each series exists before its first drop.
  for (const auto& [reason, n] : dropped)
    p.sample("vostrel_cluster_messages_dropped_total", {{"reason", reason}}, n);
  p.family("vostrel_cluster_nats_disconnects_total", "counter",
           "Times the NATS connection was lost (and then sought again).");
  // Raised each time the client reports Reconnecting, not on each failed attempt to connect at
  // startup.
  p.sample("vostrel_cluster_nats_disconnects_total", {}, c.natsDisconnects.load());
}

}  // namespace vostrel::cluster
