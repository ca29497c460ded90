// One node of a cluster: the hub's mesh toward the other nodes, over one NATS connection.
//
// Subjects (NAME is CLUSTER_NAME; peer ids and network names never go into a subject):
//   NAME.all        presence, to every node: heartbeats, admissions, announces, departures,
//                   "goodbye"s;
//   NAME.n.NODE     traffic for one node (NODE: its id in hex): signals for its peers, requests
//                   for its peers and the answers to ours.
//
// Threads and what each owns:
//   - the shards call the Mesh operations: they update the node's table of its own peers (what
//     the others are told, under localMu_) and queue messages in the outbox, each shard on a
//     lane of its own (outbox.h: no lock, no system call while the node's thread is busy);
//     nothing there waits on the network;
//   - the node's thread connects, publishes the outbox in order (numbering and signing each
//     message) and keeps time: heartbeats, the liveness check, the pace of departures;
//   - libnats's delivery thread decodes and checks what arrives and queues it in the inbox;
//   - the node's thread, the cluster's executor (no shard carries its work), also applies the
//     inbox in order to the view of the other nodes' peers and tells the local peers (the
//     MeshListener takes calls from any thread); so whatever one node sends reaches this
//     node's peers in the order it was sent: a "peer-discovered" for X before X's offer. A node
//     driven by hand (tests: its thread not started) applies the inbox through
//     MeshListener::post instead.
//
// Membership. Every change of the node's own peers (admission, announce, leaving a network,
// departure, "goodbye") gets the next membership version; heartbeats carry the version too.
// A receiver that finds a version missing, or a node it has not synchronised with, asks that
// node for a snapshot of its peers at one version and replaces its view of that node with it,
// telling its peers what changed meanwhile. A node not heard for CLUSTER_NODE_TIMEOUT_MS
// (while this node's own connection is up) is dead: its peers are dropped and told gone,
// paced. A node that was not running itself (stopped, or starved of the processor: its own
// checks came late) judges nobody by the time it did not see. Replacement across nodes follows the
// order of order.h.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cluster/cluster.h"
#include "cluster/codec.h"
#include "cluster/mac.h"
#include "cluster/nats_client.h"
#include "cluster/order.h"
#include "cluster/outbox.h"
#include "cluster/view.h"
#include "util/limits.h"
#include "util/thread_annotations.h"

namespace vostrel::cluster {

// A member's "peer-discovered" data: its announced data with "isHub" and "peerId".
std::string listingOf(const JsonText& data, bool isHub, const std::string& id);

class Node final : public ClusterNode, public server::Mesh {
 public:
  Node(const server::Options& opts, server::MeshListener& hub);
  ~Node() override;

  // ClusterNode
  server::Mesh& mesh() override { return *this; }
  std::string statusJSON() override;
  void metrics(util::PrometheusText& p) override;

  // Mesh
  void start() override;
  void stop() override;
  bool knows(std::string_view target) override;
  void deliver(const server::RemoteSignal& s) override;
  void announced(const PeerId& id, server::Rank rank, const std::string& network,
                 const JsonText& data, bool isHub, bool hubFlag) override;
  void leftNetwork(const PeerId& id, server::Rank rank, const std::string& network,
                   const wire::outboundMessage* departure = nullptr) override;
  void left(const PeerId& id, server::Rank rank, const wire::outboundMessage* departure) override;
  void goodbye(const PeerId& id, server::Rank rank, const wire::outboundMessage& envelope) override;
  void admitted(const PeerId& id, server::Rank rank, const std::string& holder) override;
  bool mayHold(const PeerId& id, const std::string& holder) override;
  bool heldElsewhere(const PeerId& id, server::Rank rank) override;
  std::unique_ptr<server::RemoteMembers> remoteMembers(const PeerId& newcomer,
                                                       const std::string& network) override;

  // For tests: the node's id, and the inbound path without NATS (a message as received).
  const NodeId& id() const { return self_; }
  const RemoteView& view() const { return view_; }
  void receive(std::string_view subject, std::string_view bytes);
  // For tests, with the node's thread not started: what it would publish now, numbered and
  // signed, handed to `out` (subject, bytes) instead of the NATS.
  void flushTo(const std::function<void(const std::string&, const std::string&)>& out);

 private:
  // One of this node's own peers, as the cluster is told of it.
  struct LocalPeer {
    server::Rank rank = 0;
    int64_t stamp = 0;
    bool registered = true;  // false after its "goodbye"
    bool replaced = false;   // closed for a newer admission elsewhere: its end is no departure
    // Admitted before this node knew the cluster's clocks: not yet told to the others, and not
    // judged against their admissions (settle() stamps it and tells them).
    bool provisional = false;
    bool isHub = false;
    JsonText data;
    std::vector<std::string> networks;  // the latest last
    // Joined with an announce too large for the NATS: members here all the same.
    std::vector<std::string> unshared;
    std::string holder;  // the digest of its owner's secret; empty: not owned
  };
  // The owner of an id another node admitted (owned ids only): the holder of its admission,
  // until `heldUntil` (steady ms) once it left (0 while connected).
  struct Owner {
    std::string holder;
    Order order;
    int64_t heldUntil = 0;
  };
  // A message waiting for the node's thread: to every node, or to one; or a snapshot to build.
  struct Outgoing {
    bool toAll = true;
    NodeId to{};
    std::string bytes;
    std::shared_ptr<std::vector<SnapshotPeer>> snapshot;
    uint64_t snapshotVersion = 0;
    uint64_t snapshotNonce = 0;  // the challenge it answers
    // Its place among what carries the membership version (outbox.h), taken under localMu_:
    // 2V for the event V, 2V+1 for a heartbeat or snapshot at V; 0 for the rest.
    uint64_t key = 0;
  };
  // What this node knows of another node.
  struct Peerage {
    uint64_t applied = 0;   // the last membership version applied
    bool synced = false;    // a snapshot was applied and no version has gone missing since
    int64_t lastSeen = 0;   // steady ms
    int64_t syncAsked = 0;  // steady ms of the pending request, 0 when none
    uint64_t nonce = 0;     // its challenge
    uint64_t peers = 0;     // as its heartbeat said
    // A snapshot being received.
    bool receiving = false;
    uint32_t nextChunk = 0;
    uint64_t snapshotVersion = 0;
    std::vector<SnapshotPeer> pending;
    std::unordered_map<PeerId, size_t, server::PeerIdHash> pendingAt;
  };
  // A departure to tell, paced.
  struct Notice {
    RemoteView::Gone gone;
    std::string reason;
    int64_t queued = 0;  // steady ms
  };
  struct Counters {
    std::atomic<uint64_t> oversize{0}, outboxFull{0}, natsRefused{0}, badMac{0}, malformed{0},
        replayed{0}, inboxFull{0}, published{0}, received{0}, lost{0}, natsDisconnects{0},
        unproven{0};
  };

  // Shards: queue a message for every node or for one (dropped and counted when it would be
  // over the NATS limit or the outbox is full). Events take localMu_ first, so that their
  // versions leave in order.
  void enqueue(Outgoing o);
  bool fits(size_t bytes);
  void publishEvent(Message& m) REQUIRES(localMu_);
  // Whether every node heard from is synchronised (no snapshot awaited).
  bool allSynced() EXCLUDES(nodesMu_);

  // The node's thread.
  void run();
  // The end of the warm-up: every provisional admission gets a stamp from the clock that has
  // now seen the others', and is told with its networks.
  void settle();
  void publish(Outgoing& o);
  // `o`, or the parts of the snapshot it asks for, handed to `send` one by one.
  void expand(Outgoing& o, const std::function<void(Outgoing&)>& send);
  void queueHeartbeat();

  // Inbound: libnats's thread, then the node's thread.
  // Applies up to a batch of the inbox in order; true when more is waiting.
  bool drain();
  // The same, posted to the hub's executor again while more is waiting: a node whose thread
  // was not started (driven by hand).
  void drainByHand();
  void apply(Message& m);
  void applyEvent(Message& m);
  void applySnapshot(const NodeId& node, std::vector<SnapshotPeer> peers);
  void requestSync(const NodeId& node, Peerage& n, int64_t now) REQUIRES(nodesMu_);
  // Asks `node` for its snapshot with a fresh challenge.
  void challenge(const NodeId& node, uint64_t& nonce, int64_t& asked, int64_t now)
      REQUIRES(nodesMu_);
  void queueSnapshotFor(const NodeId& node, uint64_t nonce);
  void checkLiveness();
  void nodeLost(const NodeId& node, const char* why);
  void pace();
  void queueNotice(RemoteView::Gone g, std::string reason);
  void wakeThread();
  // The local connection under `id` when it was admitted after `o` (it keeps the id).
  bool localNewer(const PeerId& id, const Order& o);
  // Ends the local connection under `id` when it was admitted before `o`.
  void closeOlderLocal(const PeerId& id, const Order& o);
  // Owned ids: of two admissions under one id by different holders that were both connected,
  // the earlier one stands everywhere; the later one is closed by its node with 4409 and every
  // node passes over it and what follows of it. Whether the admission `o` of `holder` is such
  // a later one (it is then remembered as passed over); a local connection that is such a later
  // one is closed here.
  bool passedOver(const PeerId& id, const Order& o, const std::string& holder);
  // Whether `o` is an admission passed over (its events are not applied); `forget` (its Left)
  // ends that.
  bool wasPassedOver(const PeerId& id, const Order& o, bool forget);
  // The owner table: an admission of `holder`, and the end of one (the hold starts).
  void owned(const PeerId& id, const Order& o, const std::string& holder);
  void released(const PeerId& id, const Order& o);
  void tellDeparture(const PeerId& id, const std::vector<std::string>& networks,
                     const wire::outboundMessage& m);
  void tellDiscovered(const std::vector<PeerId>& to, const PeerId& id, const std::string& network,
                      const JsonText& data, bool hubFlag);
  // The local members of `network` but `except`.
  std::vector<PeerId> localMembersOf(const std::string& network, const PeerId& except)
      REQUIRES(listMu_);
  // `id` is no member of `networks` here any more.
  void forgetLocal(const PeerId& id, const std::vector<std::string>& networks) REQUIRES(listMu_);

  std::string subjectOf(const NodeId& node) const;
  static int64_t steadyMs();

  server::MeshListener& hub_;
  const ClusterSettings settings_;
  const bool scoped_;
  const NodeId self_;
  const std::string allSubject_, mySubject_;
  std::unique_ptr<Mac> mac_;  // null without a secret
  HybridClock clock_;
  RemoteView view_;
  Counters counters_;

  // Lock order (where two are held together): localMu_, then listMu_, then the view's
  // (RemoteView::mu_, private to it: written here, not checked); nodesMu_, then the view's;
  // localMu_ or nodesMu_, then the outbox's shared lane (Outbox::sharedMu_, private to it);
  // natsMu_, then the NATS client's (NatsClient::Impl::mu, written there). inMu_ and ownersMu_
  // are held alone.
  util::Mutex localMu_;
  std::unordered_map<PeerId, LocalPeer, server::PeerIdHash> local_ GUARDED_BY(localMu_);
  uint64_t version_ GUARDED_BY(localMu_) = 0;
  // From start() until the node has heard the cluster's clocks (a few heartbeats after the
  // NATS connection, or a node timeout without one): admissions are provisional.
  bool warming_ GUARDED_BY(localMu_) = false;
  std::atomic<bool> settled_{false};  // the warm-up is over

  // A member elsewhere is told to a local newcomer exactly once: either in the newcomer's list
  // or as a "peer-discovered" when it arrives, never both. A newcomer's list of remote members
  // is taken (at its announce), and a remote announce's local recipients chosen (with the view
  // updated), under listMu_, against this table of which local peers joined which network;
  // the hub's own membership registry is joined before the mesh hears of the announce, so
  // it cannot serve here.
  util::Mutex listMu_ ACQUIRED_AFTER(localMu_);
  std::unordered_map<std::string, std::unordered_set<PeerId, server::PeerIdHash>> localMembers_
      GUARDED_BY(listMu_);
  // The list taken at a newcomer's announce, until the hub asks for it (right after, on the
  // same shard).
  std::unordered_map<PeerId, std::vector<PeerId>, server::PeerIdHash> pendingLists_
      GUARDED_BY(listMu_);

  // A lane per shard, taken by the node's thread (outbox.h); each lane holds
  // kClusterOutboxBytes at most.
  Outbox<Outgoing> outbox_{limits::kClusterOutboxBytes};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> wake_{false};  // the inbox or departures wait for the node's thread
  std::thread thread_;
  std::atomic<bool> threaded_{false};  // the thread was started: it applies the inbox
  NatsClient* client_ = nullptr;       // the node's thread's
  // The number of the last message published on each subject: a receiver finds a gap in one
  // node's numbers on a subject it hears, and counts what went missing on the way.
  std::unordered_map<std::string, uint64_t> seqs_;  // the node's thread's
  std::atomic<int64_t> maxPayload_{limits::kClusterNatsMaxPayload};
  std::atomic<int> natsState_{static_cast<int>(NatsClient::State::Connecting)};
  std::atomic<int64_t> upSince_{0};  // steady ms of the last (re)connection, 0 while down
  std::atomic<int64_t> firstUp_{0};  // steady ms of the first connection, 0 before
  util::Mutex natsMu_;
  std::string natsServer_ GUARDED_BY(natsMu_);
  std::atomic<uint64_t> slowConsumer_{0};

  // A message waiting for the node's thread, with its size as received (what the bound counts).
  struct Inbound {
    Message m;
    size_t bytes = 0;
  };
  util::Mutex inMu_;
  std::vector<Inbound> inbox_ GUARDED_BY(inMu_);
  size_t inboxBytes_ GUARDED_BY(inMu_) = 0;
  bool drainPosted_ GUARDED_BY(inMu_) = false;
  // The last number heard from each node, on the subject for all and on this node's own.
  struct Heard {
    uint64_t all = 0, direct = 0;
  };
  std::unordered_map<NodeId, Heard, NodeIdHash> lastSeq_;  // libnats's thread only

  // The node's thread's; nodesMu_ lets the status endpoint read them.
  util::Mutex nodesMu_;
  std::unordered_map<NodeId, Peerage, NodeIdHash> nodes_ GUARDED_BY(nodesMu_);
  // Senders not (yet) nodes here: a message, even one that verifies, may be a recording of a
  // node that is gone. A sender becomes a node when it answers a challenge sent to it (its
  // snapshot carries it back); until then only its requests and its signals (which name
  // this node's own subject, new at every start) are taken.
  struct Unproven {
    uint64_t nonce = 0;
    int64_t asked = 0;  // steady ms
  };
  std::unordered_map<NodeId, Unproven, NodeIdHash> unproven_ GUARDED_BY(nodesMu_);
  std::deque<Notice> notices_;
  std::unordered_set<PeerId, server::PeerIdHash> noticed_;
  std::atomic<size_t> pendingNotices_{0};
  // Steady ms of the last liveness check, and of the last time this node found it had not been
  // running: from then on every other node gets a whole timeout before it is judged.
  int64_t lastCheck_ = 0;
  int64_t resumedAt_ = 0;

  // Owned ids admitted elsewhere (mayHold() reads it from the shards), and the admissions
  // passed over for another holder's earlier one.
  util::Mutex ownersMu_;
  std::unordered_map<PeerId, Owner, server::PeerIdHash> owners_ GUARDED_BY(ownersMu_);
  std::unordered_map<PeerId, Order, server::PeerIdHash> passedOver_ GUARDED_BY(ownersMu_);
};

}  // namespace vostrel::cluster
