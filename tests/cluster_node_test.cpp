// A cluster node's handling of what other nodes send, driven without NATS: messages are fed to
// the node as they would arrive, and what it asks of its hub is recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "cluster/node.h"
#include "support/test_client.h"
#include "support/wire_text.h"
#include "util/limits.h"
#include "wire/message.h"

namespace vostrel::cluster {
namespace {

using namespace std::chrono_literals;

using test::eventually;
using test::stripTimes;

// The hub side of the seam: records every call; tasks run at once, on the caller's thread.
class RecordingHub final : public server::MeshListener {
 public:
  struct Call {
    std::string what, where, except, text;
  };
  void deliverLocal(const std::string& target, const wire::outboundMessage& m) override {
    add({"deliverLocal", target, "", text(m)});
  }
  void tellMembers(const std::string& network, const wire::outboundMessage& m) override {
    add({"tellMembers", network, "", text(m)});
  }
  void tellEach(const std::vector<server::PeerId>& to, const wire::outboundMessage& m) override {
    std::vector<std::string> ids;
    for (const auto& id : to) ids.push_back(id.str());
    std::sort(ids.begin(), ids.end());
    std::string all;
    for (const auto& id : ids) all += (all.empty() ? "" : ",") + id;
    add({"tellEach", all, "", text(m)});
  }
  void tellEveryone(const std::string& except, const wire::outboundMessage& m) override {
    add({"tellEveryone", "", except, text(m)});
  }
  void tellSharing(const std::vector<std::string>& networks, const std::string& except,
                   const wire::outboundMessage& m) override {
    std::string all;
    for (const auto& n : networks) all += (all.empty() ? "" : ",") + n;
    add({"tellSharing", all, except, text(m)});
  }
  void deliverSignal(const std::string& target, std::string_view network,
                     std::string_view json) override {
    add({"deliverSignal", target, std::string(network), std::string(json)});
  }
  void closeOlder(const server::PeerId& id, server::Rank rank) override {
    add({"closeOlder", id.str(), std::to_string(rank), ""});
  }
  void closeTaken(const server::PeerId& id, server::Rank rank) override {
    add({"closeTaken", id.str(), std::to_string(rank), ""});
  }
  void post(std::function<void()> task) override {
    if (!deferred) return task();
    std::lock_guard<std::mutex> lk(mu_);
    tasks_.push_back(std::move(task));
  }
  // With `deferred`, posted tasks wait for runOne(), as they wait for a busy executor.
  bool deferred = false;
  bool runOne() {
    std::function<void()> t;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (tasks_.empty()) return false;
      t = std::move(tasks_.front());
      tasks_.pop_front();
    }
    t();
    return true;
  }

  std::vector<Call> take() {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<Call> out;
    out.swap(calls_);
    return out;
  }

 private:
  static std::string text(const wire::outboundMessage& m) {
    std::string s;
    wire::encodeOutbound(m, s);
    return stripTimes(s);
  }
  void add(Call c) {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::vector<Call> calls_;
  std::deque<std::function<void()>> tasks_;
};

const std::string X(40, 'a'), Y(40, 'b'), L(40, 'c'), N(40, 'd');
PeerId pid(const std::string& s) { return *PeerId::parse(s); }
std::string peerOf(char c) { return std::string(40, c); }

// Another node of the cluster, as far as its messages go.
class Remote {
 public:
  Remote(uint8_t b, const Mac* mac = nullptr) : mac_(mac) { id_.fill(b); }
  const NodeId& id() const { return id_; }
  // The next message of this node, numbered and signed as its thread would.
  std::string bytes(Message m, const std::string& subject) {
    m.sender = id_;
    std::string b = encode(m);
    seal(b, ++seq_[subject], mac_, subject);
    return b;
  }
  Message event(Kind k, const std::string& peer, int64_t stamp) {
    Message m;
    m.kind = k;
    m.version = ++version_;
    m.peer = pid(peer);
    m.stamp = stamp;
    return m;
  }
  uint64_t version() const { return version_; }
  // A message built elsewhere (a snapshot's part), numbered and signed likewise.
  std::string sealed(std::string b, const std::string& subject) {
    seal(b, ++seq_[subject], mac_, subject);
    return b;
  }

 private:
  NodeId id_{};
  const Mac* mac_;
  std::map<std::string, uint64_t> seq_;  // numbered per subject
  uint64_t version_ = 0;
};

struct Fixture {
  explicit Fixture(bool scoped = false, std::string secret = "") {
    opts.Cluster.NatsUrl = "nats://127.0.0.1:1";  // never started here
    opts.Cluster.Secret = std::move(secret);
    opts.ScopedDepartures = scoped;
    node = std::make_unique<Node>(opts, hub);
    all = opts.Cluster.Name + ".all";
    mine = opts.Cluster.Name + ".n." + hexOf(node->id());
    if (!opts.Cluster.Secret.empty()) mac = std::make_unique<Mac>(opts.Cluster.Secret);
  }
  // The challenges the node sent to `r` since last asked (what its thread would publish).
  std::vector<uint64_t> challengesTo(Remote& r) {
    std::vector<uint64_t> out;
    node->flushTo([&](const std::string& subject, const std::string& bytes) {
      Message m;
      if (subject == opts.Cluster.Name + ".n." + hexOf(r.id()) &&
          decode(subject, bytes, mac.get(), m) == Decoded::Ok && m.kind == Kind::SyncRequest)
        out.push_back(m.nonce);
    });
    return out;
  }
  // `r` becomes a node here: it speaks, is challenged, and answers with its (empty) snapshot.
  void prove(Remote& r) {
    Message beat;
    beat.kind = Kind::Heartbeat;
    beat.version = r.version();
    feed(r, beat);
    auto nonces = challengesTo(r);
    ASSERT_EQ(nonces.size(), 1u);
    for (auto& c : encodeSnapshot(r.id(), r.version(), {}, 1 << 20, nonces[0]))
      node->receive(mine, r.sealed(c, mine));
  }
  void feed(Remote& r, Message m, const std::string* subject = nullptr) {
    bool directed =
        m.kind == Kind::Signal || m.kind == Kind::SyncChunk || m.kind == Kind::SyncRequest;
    const std::string& s = subject ? *subject : directed ? mine : all;
    node->receive(s, r.bytes(m, s));
  }
  // Admits and announces `peer` at `r` into `network`.
  void joins(Remote& r, const std::string& peer, int64_t stamp, const std::string& network,
             const std::string& data = "") {
    feed(r, r.event(Kind::Admit, peer, stamp));
    Message a = r.event(Kind::Announce, peer, stamp);
    a.network = network;
    a.json = data;
    feed(r, a);
  }
  // A local peer admitted (at `rank`) and announced into each of `networks`; the list of
  // remote members it would be told of at its last announce.
  std::unique_ptr<server::RemoteMembers> local(const std::string& peer, server::Rank rank,
                                               const std::vector<std::string>& networks) {
    node->admitted(pid(peer), rank, {});
    for (const auto& n : networks) node->announced(pid(peer), rank, n, nullptr, false, false);
    return node->remoteMembers(pid(peer), networks.back());
  }
  std::string status(const std::string& key) {
    auto s = node->statusJSON();
    auto at = s.find("\"" + key + "\":");
    if (at == std::string::npos) return "?";
    at += key.size() + 3;
    return s.substr(at, s.find_first_of(",}", at) - at);
  }

  server::Options opts;
  RecordingHub hub;
  std::unique_ptr<Node> node;
  std::unique_ptr<Mac> mac;
  std::string all, mine;
};

TEST(ClusterNode, RemoteMembersAreToldListedAndRouted) {
  Fixture f;
  Remote r(1);
  f.prove(r);
  EXPECT_FALSE(f.local(L, 1, {"room"}));  // nobody elsewhere yet
  f.joins(r, X, 100, "room", R"({"name":"x"})");
  auto calls = f.hub.take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "tellEach");
  EXPECT_EQ(calls[0].where, L);  // the local members of "room"
  EXPECT_EQ(calls[0].text,
            R"({"type":"peer-discovered","data":{"isHub":false,"name":"x","peerId":")" + X +
                R"("},"fromPeerId":"system","networkName":"room","timestamp":T})");
  EXPECT_TRUE(f.node->knows(X));
  EXPECT_FALSE(f.node->knows(Y));
  EXPECT_FALSE(f.node->knows("not an id"));

  // A newcomer here is told of X with X's record (IsHub from the record, not the flag).
  Message again = r.event(Kind::Announce, X, 100);
  again.network = "other";
  again.isHub = true;
  f.feed(r, again);
  EXPECT_TRUE(f.hub.take().empty());  // nobody here is in "other"
  auto members = f.local(N, 2, {"room"});
  ASSERT_TRUE(members);
  // Y announces after N's list was taken: N is told of Y as a member, and its list, drawn
  // later, does not have Y; X is in the list and is not told again.
  f.joins(r, Y, 101, "room");
  calls = f.hub.take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].where, L + "," + N);
  std::string id;
  JsonText data;
  ASSERT_TRUE(members->next(id, data));
  EXPECT_EQ(id, X);
  EXPECT_EQ(*data, R"({"isHub":true,"name":"x","peerId":")" + X + "\"}");
  EXPECT_FALSE(members->next(id, data));
  EXPECT_FALSE(f.node->remoteMembers(pid(N), "room"));  // taken once
  EXPECT_FALSE(f.local(peerOf('g'), 5, {"nobody here"}));

  // Who left the network, said goodbye or was replaced by a newer connection here is told of
  // no later arrival there.
  f.node->leftNetwork(pid(L), 1, "room");
  f.joins(r, peerOf('e'), 102, "room");
  calls = f.hub.take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].where, N);
  wire::outboundMessage bye;
  bye.FromPeerId = N;
  f.node->goodbye(pid(N), 2, bye);
  f.local(L, 3, {"room"});
  f.node->admitted(pid(L), 4, {});
  f.joins(r, peerOf('f'), 103, "room");
  EXPECT_TRUE(f.hub.take().empty());

  // A signal for a peer here, from that node.
  Message s;
  s.kind = Kind::Signal;
  s.target = L;
  s.network = "room";
  s.json = R"({"type":"offer","data":{"sdp":"v"},"fromPeerId":")" + X + R"("})";
  f.feed(r, s);
  calls = f.hub.take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "deliverSignal");
  EXPECT_EQ(calls[0].where, L);
  EXPECT_EQ(calls[0].except, "room");
  EXPECT_EQ(calls[0].text, s.json);
}

// Departures: told to every local peer, or only to those sharing one of the peer's networks.
TEST(ClusterNode, DeparturesAndGoodbyesAreToldOnceAndTheViewForgets) {
  for (bool scoped : {false, true}) {
    Fixture f(scoped);
    Remote r(1);
    f.prove(r);
    f.joins(r, X, 100, "room");
    Message other = r.event(Kind::Announce, X, 100);
    other.network = "other";
    f.feed(r, other);
    f.hub.take();

    Message bye = r.event(Kind::Goodbye, X, 100);
    bye.told = true;
    bye.from = " " + X + " ";
    bye.network = "room";
    bye.timestamp = 5;
    f.feed(r, bye);
    auto calls = f.hub.take();
    ASSERT_EQ(calls.size(), 1u) << scoped;
    EXPECT_EQ(calls[0].what, scoped ? "tellSharing" : "tellEveryone");
    if (scoped) {
      EXPECT_EQ(calls[0].where, "room,other");
    }
    EXPECT_EQ(calls[0].except, X);
    EXPECT_EQ(calls[0].text, R"({"type":"goodbye","data":null,"fromPeerId":" )" + X +
                                 R"( ","networkName":"room","timestamp":T})");
    EXPECT_FALSE(f.node->knows(X));  // its registrations went with the goodbye

    // The connection ends later: a departure as for any connection (scoped: nobody, since it
    // is in no network any more).
    Message left = r.event(Kind::Left, X, 100);
    left.told = true;
    left.network = "global";
    left.json = R"({"isHub":false,"peerId":")" + X + R"(","reason":"r","timestamp":1})";
    f.feed(r, left);
    calls = f.hub.take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, scoped ? "tellSharing" : "tellEveryone");
    if (scoped) {
      EXPECT_EQ(calls[0].where, "");
    }
    EXPECT_EQ(
        calls[0].text,
        R"({"type":"peer-disconnected","data":{"isHub":false,"peerId":")" + X +
            R"(","reason":"r","timestamp":T},"fromPeerId":"system","networkName":"global","timestamp":T})");
  }
}

// Replacement across nodes: the newer admission keeps the id wherever it is; the older one's
// end tells nobody.
TEST(ClusterNode, TheNewerAdmissionWinsAcrossNodes) {
  Fixture f;
  Remote r1(1), r2(2);
  f.prove(r1);
  f.prove(r2);
  // Here first, then elsewhere later: the local connection is closed, and its end is no
  // departure.
  f.node->admitted(pid(X), 7, {});
  f.joins(r1, X, INT64_MAX / 2, "room");
  auto calls = f.hub.take();
  ASSERT_GE(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "closeOlder");
  EXPECT_EQ(calls[0].where, X);
  EXPECT_EQ(calls[0].except, "7");
  EXPECT_TRUE(f.node->heldElsewhere(pid(X), 7));
  EXPECT_FALSE(f.node->heldElsewhere(pid(X), 8));  // not that connection's rank
  f.node->left(pid(X), 7, nullptr);
  EXPECT_TRUE(f.node->knows(X));

  // Elsewhere first (an old stamp), then here: the remote one is older; nothing is closed
  // here and the view does not take it.
  f.node->admitted(pid(Y), 9, {});
  f.feed(r2, r2.event(Kind::Admit, Y, 1));
  EXPECT_TRUE(f.hub.take().empty());
  EXPECT_FALSE(f.node->knows(Y));
  EXPECT_FALSE(f.node->heldElsewhere(pid(Y), 9));

  // X moves from node 1 to node 2; node 1's late departure of X is no departure.
  f.joins(r2, X, INT64_MAX / 2 + 1, "room");
  f.hub.take();
  Message left = r1.event(Kind::Left, X, INT64_MAX / 2);
  left.told = true;
  left.json = "{}";
  f.feed(r1, left);
  EXPECT_TRUE(f.hub.take().empty());
  EXPECT_TRUE(f.node->knows(X));
}

// The race that left a view holding a connection for good: X, connected to node 1, connects
// again to node 1 and, a moment later, here. Node 1 replaces its own connection (told as an
// admission, its first one's end not told at all, as a node of an older build does), this node
// ignores that second admission (its own connection is newer), and node 1's end of the second
// connection matches nothing. Once X leaves here, no view may still hold X.
TEST(ClusterNode, AConnectionReplacedOnItsOwnNodeDoesNotOutliveItInTheView) {
  Fixture f;
  Remote r(1);
  f.prove(r);
  f.feed(r, r.event(Kind::Admit, X, 100));
  ASSERT_TRUE(f.node->knows(X));
  f.node->admitted(pid(X), 5, {});  // newer than anything of node 1's
  f.feed(r, r.event(Kind::Admit, X, 200));
  f.feed(r, r.event(Kind::Left, X, 200));
  wire::outboundMessage gone;
  gone.Type = "peer-disconnected";
  gone.DataJson = "{}";
  f.node->left(pid(X), 5, &gone);
  EXPECT_FALSE(f.node->knows(X));
  EXPECT_EQ(f.node->view().peersOf(r.id()), 0u);
}

// Owned ids across nodes: an id admitted elsewhere for one holder is refused here to another
// holder while it is connected there and for the hold time after it left, while its own holder
// may come here. Of two admissions under one id by different holders that could not know of
// each other, the earlier stands on every node: a later one here is closed as taken (its end
// no departure), a later one elsewhere is passed over with all that follows of it.
TEST(ClusterNode, OwnedIdsHoldAcrossNodes) {
  Fixture f;
  Remote r1(1), r2(2);
  f.prove(r1);
  f.prove(r2);
  const std::string mine(kHolderSize, 'm'), theirs(kHolderSize, 't');
  auto admit = [&](Remote& r, const std::string& peer, int64_t stamp, const std::string& holder) {
    Message m = r.event(Kind::Admit, peer, stamp);
    m.holder = holder;
    f.feed(r, m);
  };
  admit(r1, X, 100, mine);
  EXPECT_FALSE(f.node->mayHold(pid(X), theirs));
  EXPECT_TRUE(f.node->mayHold(pid(X), mine));
  EXPECT_TRUE(f.node->mayHold(pid(Y), theirs));  // nobody holds it
  f.feed(r1, r1.event(Kind::Left, X, 100));
  EXPECT_FALSE(f.node->knows(X));
  EXPECT_FALSE(f.node->mayHold(pid(X), theirs));  // the hold time after it left
  EXPECT_TRUE(f.node->mayHold(pid(X), mine));
  // A node of an id without a holder: nothing is held.
  f.feed(r1, r1.event(Kind::Admit, N, 101));
  EXPECT_TRUE(f.node->mayHold(pid(N), theirs));
  f.hub.take();

  // Here later than another holder's admission elsewhere: closed as taken, and its end tells
  // nobody; the earlier admission holds the id here too.
  f.node->admitted(pid(Y), 3, theirs);
  admit(r1, Y, 102, mine);
  auto calls = f.hub.take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "closeTaken");
  EXPECT_EQ(calls[0].where, Y);
  EXPECT_EQ(calls[0].except, "3");
  EXPECT_TRUE(f.node->heldElsewhere(pid(Y), 3));
  EXPECT_TRUE(f.node->knows(Y));
  EXPECT_FALSE(f.node->mayHold(pid(Y), theirs));

  // Here earlier than another holder's admission elsewhere: nothing is closed here, and the
  // later one, its announce and its end are passed over.
  const std::string Z = peerOf('e');
  f.local(L, 4, {"room"});
  f.node->admitted(pid(Z), 5, mine);
  admit(r2, Z, INT64_MAX / 2, theirs);
  Message a = r2.event(Kind::Announce, Z, INT64_MAX / 2);
  a.network = "room";
  f.feed(r2, a);
  Message gone = r2.event(Kind::Left, Z, INT64_MAX / 2);
  gone.told = true;
  gone.json = "{}";
  f.feed(r2, gone);
  EXPECT_TRUE(f.hub.take().empty());
  EXPECT_FALSE(f.node->knows(Z));
  EXPECT_FALSE(f.node->heldElsewhere(pid(Z), 5));
  // The same holder elsewhere later replaces it, as without owned ids.
  admit(r2, Z, INT64_MAX / 2 + 1, mine);
  calls = f.hub.take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "closeOlder");
  EXPECT_EQ(calls[0].where, Z);

  // Neither here: of two nodes' admissions, the later holder's is passed over.
  const std::string W = peerOf('f');
  admit(r1, W, 200, mine);
  admit(r2, W, 300, theirs);
  Message w = r2.event(Kind::Announce, W, 300);
  w.network = "room";
  f.feed(r2, w);
  EXPECT_TRUE(f.hub.take().empty());  // L in "room" is not told of the passed-over one
  EXPECT_EQ(f.node->view().orderOf(pid(W)), (Order{200, r1.id()}));
  EXPECT_FALSE(f.node->mayHold(pid(W), theirs));

  // A snapshot brings the owners of ids whose admissions were not heard; a peer missing from a
  // later one is held as after any departure.
  const std::string V = peerOf('9');
  auto snapshot = [&](std::vector<SnapshotPeer> peers) {
    for (auto& c : encodeSnapshot(r1.id(), r1.version(), peers, 1 << 20))
      f.node->receive(f.mine, r1.sealed(c, f.mine));
  };
  snapshot({{pid(V), 400, false, nullptr, {"room"}, mine}});
  EXPECT_TRUE(f.node->knows(V));
  EXPECT_FALSE(f.node->mayHold(pid(V), theirs));
  EXPECT_TRUE(f.node->mayHold(pid(V), mine));
  snapshot({});
  EXPECT_FALSE(f.node->knows(V));
  EXPECT_FALSE(f.node->mayHold(pid(V), theirs));
  EXPECT_TRUE(f.node->mayHold(pid(V), mine));
}

TEST(ClusterNode, SnapshotsReplaceANodesPeersAndTellTheDifference) {
  Fixture f;
  Remote r(1);
  auto chunkOf = [&](uint64_t version, std::vector<SnapshotPeer> peers) {
    auto chunks = encodeSnapshot(r.id(), version, peers, 1 << 20);
    return chunks;
  };
  auto feedChunks = [&](const std::vector<std::string>& chunks) {
    for (const auto& c : chunks) f.node->receive(f.mine, r.sealed(c, f.mine));
  };
  f.prove(r);
  SnapshotPeer x{pid(X),   100, false, std::make_shared<const std::string>(R"({"n":1})"),
                 {"room"}, {}};
  SnapshotPeer y{pid(Y), 101, false, nullptr, {"room", "b"}, {}};
  f.local(L, 1, {"room", "b"});
  feedChunks(chunkOf(3, {x, y}));
  auto calls = f.hub.take();
  ASSERT_EQ(calls.size(), 3u);  // X in room, Y in room and in b
  for (const auto& c : calls) {
    EXPECT_EQ(c.what, "tellEach");
    EXPECT_EQ(c.where, L);
  }
  EXPECT_TRUE(f.node->knows(X));
  EXPECT_TRUE(f.node->knows(Y));

  // Events continue from the snapshot's version; one it already held is not applied twice.
  Message stale = r.event(Kind::Announce, Y, 101);  // version 1: older than the snapshot
  stale.network = "c";
  f.feed(r, stale);
  EXPECT_TRUE(f.hub.take().empty());

  // A later snapshot without X: X left while this node was not listening; it is told gone,
  // paced, by the node's thread, which now applies what arrives.
  f.node->start();
  feedChunks(chunkOf(9, {y}));
  EXPECT_TRUE(eventually([&] { return !f.node->knows(X); }));
  std::vector<RecordingHub::Call> told;
  EXPECT_TRUE(eventually([&] {
    for (auto& c : f.hub.take()) told.push_back(c);
    return !told.empty();
  }));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].what, "tellEveryone");
  EXPECT_EQ(told[0].text, R"({"type":"peer-disconnected","data":{"isHub":false,"peerId":")" + X +
                              R"(","reason":"cluster: left while out of contact","timestamp":T},)"
                              R"("fromPeerId":"system","networkName":"room","timestamp":T})");
  f.node->stop();
}

// --- Three nodes over a simulated NATS ---
//
// Each node's messages reach each other node in the order they were published (as NATS keeps
// one publisher's order), interleaved at random with the other nodes' messages, with new
// connections, replacements (here or on another node) and departures, and with the closes the
// nodes ask of their hubs (run at once or later). Afterwards every view must hold exactly the
// connections that are open, and on the way no peer may have been told gone for a connection
// that was replaced rather than closed by its client.
class Sim {
 public:
  explicit Sim(uint64_t seed) : rng_(seed) {
    opts_.Cluster.NatsUrl = "nats://127.0.0.1:1";  // never started here
    for (int i = 0; i < kNodes; ++i) {
      hubs_.push_back(std::make_unique<Hub>(*this, i));
      nodes_.push_back(std::make_unique<Node>(opts_, *hubs_.back()));
    }
    for (char c : std::string("0123456789ab")) ids_.push_back(peerOf(c));
  }

  void run(int steps) {
    for (int i = 0; i < steps; ++i) step();
    // Quiet: everything published is delivered, every close runs.
    for (bool busy = true; busy;) {
      busy = false;
      for (int n = 0; n < kNodes; ++n) flush(n);
      while (deliverAny()) busy = true;
      while (!tasks_.empty()) {
        runTask(pick(tasks_.size()));
        busy = true;
      }
    }
  }

  // What went wrong, empty when nothing did.
  std::vector<std::string> check() {
    std::vector<std::string> out = problems_;
    for (const auto& id : ids_) {
      std::optional<int> at;
      for (const auto& c : conns_)
        if (c.live && c.id == id) {
          if (at) out.push_back(id.substr(0, 1) + ": two connections open");
          at = c.node;
        }
      for (int n = 0; n < kNodes; ++n) {
        auto o = nodes_[n]->view().orderOf(pid(id));
        std::optional<int> held;
        if (o)
          for (int m = 0; m < kNodes; ++m)
            if (nodes_[m]->id() == o->node) held = m;
        // Where node n should see the peer: where it is open, unless that is n itself (-1: not
        // at all). Plain ints, since GCC 14 takes a copied optional for maybe-uninitialized.
        const int want = at && *at != n ? *at : -1;
        if (held.value_or(-1) != want)
          out.push_back("node " + std::to_string(n) + " sees " + id.substr(0, 1) + " at " +
                        (held ? std::to_string(*held) : "none") + ", open at " +
                        (at ? std::to_string(*at) : "none"));
      }
    }
    return out;
  }

 private:
  static constexpr int kNodes = 3;
  struct Conn {
    int node;
    std::string id;
    server::Rank rank;
    bool live = true;
    bool byClient = false;  // its client closed it (else its hub, for a newer connection)
  };
  class Hub final : public server::MeshListener {
   public:
    Hub(Sim& sim, int n) : sim_(sim), n_(n) {}
    void deliverLocal(const std::string&, const wire::outboundMessage&) override {}
    void tellMembers(const std::string&, const wire::outboundMessage&) override {}
    void tellEach(const std::vector<server::PeerId>&, const wire::outboundMessage&) override {}
    void tellEveryone(const std::string& except, const wire::outboundMessage& m) override {
      sim_.told(n_, except, m);
    }
    void tellSharing(const std::vector<std::string>&, const std::string& except,
                     const wire::outboundMessage& m) override {
      sim_.told(n_, except, m);
    }
    void deliverSignal(const std::string&, std::string_view, std::string_view) override {}
    void closeOlder(const server::PeerId& id, server::Rank rank) override {
      sim_.closeOlder(n_, id.str(), rank);
    }
    void post(std::function<void()> task) override { task(); }

   private:
    Sim& sim_;
    int n_;
  };

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  void step() {
    switch (pick(10)) {
      case 0:
      case 1:
        return connect(ids_[pick(ids_.size())], static_cast<int>(pick(kNodes)));
      case 2: {
        // A client closes its newest connection.
        auto& id = ids_[pick(ids_.size())];
        auto it = newest_.find(id);
        if (it != newest_.end() && conns_[it->second].live) end(it->second, true);
        return;
      }
      case 3:
        if (!tasks_.empty()) runTask(pick(tasks_.size()));
        return;
      case 4:
        return flush(static_cast<int>(pick(kNodes)));
      default:
        deliverAny();
        return;
    }
  }

  void connect(const std::string& id, int n) {
    size_t cid = conns_.size();
    conns_.push_back({n, id, ++rank_});
    newest_[id] = cid;
    auto key = std::make_pair(n, id);
    if (auto it = current_.find(key); it != current_.end()) {
      // The hub replaces its own connection under the id; the old one ends a moment later.
      size_t old = it->second;
      tasks_.push_back([this, old] { end(old, false); });
    }
    current_[key] = cid;
    nodes_[n]->admitted(pid(id), conns_[cid].rank, {});
  }

  void closeOlder(int n, const std::string& id, server::Rank rank) {
    auto it = current_.find({n, id});
    if (it == current_.end() || conns_[it->second].rank != rank) return;
    size_t cid = it->second;
    if (pick(2) == 0) return end(cid, false);  // on the executor's own shard
    tasks_.push_back([this, cid] { end(cid, false); });
  }

  // A connection's end as the hub runs it: told to the peers here unless a newer connection
  // holds the id, and to the cluster either way.
  void end(size_t cid, bool byClient) {
    Conn& c = conns_[cid];
    if (!c.live) return;
    c.live = false;
    c.byClient = byClient;
    auto key = std::make_pair(c.node, c.id);
    auto it = current_.find(key);
    bool current = it != current_.end() && it->second == cid;
    if (current) current_.erase(it);
    bool tell = current && !nodes_[c.node]->heldElsewhere(pid(c.id), c.rank);
    wire::outboundMessage m;
    const std::string data = R"({"reason":"connection )" + std::to_string(cid) + R"("})";
    if (tell) {
      m.Type = "peer-disconnected";
      m.DataJson = data;
      m.FromPeerId = "system";
      m.NetworkName = "global";
      told(c.node, c.id, m);
    }
    nodes_[c.node]->left(pid(c.id), c.rank, tell ? &m : nullptr);
  }

  void told(int n, const std::string& id, const wire::outboundMessage& m) {
    if (m.Type != "peer-disconnected") return;
    std::string data(m.DataJson);
    if (data.empty()) wire::encode(m.Data, data);
    auto at = data.find("connection ");
    if (at == std::string::npos) {
      problems_.push_back("node " + std::to_string(n) + " told " + id.substr(0, 1) +
                          " gone: " + data);
      return;
    }
    size_t cid = std::stoul(data.substr(at + 11));
    if (!conns_[cid].byClient)
      problems_.push_back("node " + std::to_string(n) + " told " + id.substr(0, 1) +
                          " gone for a connection that was replaced");
  }

  void runTask(size_t i) {
    auto t = std::move(tasks_[i]);
    tasks_.erase(tasks_.begin() + static_cast<ptrdiff_t>(i));
    t();
  }

  void flush(int from) {
    const std::string all = opts_.Cluster.Name + ".all";
    nodes_[from]->flushTo([&](const std::string& subject, const std::string& bytes) {
      for (int to = 0; to < kNodes; ++to)
        if (to != from &&
            (subject == all || subject == opts_.Cluster.Name + ".n." + hexOf(nodes_[to]->id())))
          wire_[from * kNodes + to].push_back({subject, bytes});
    });
  }

  bool deliverAny() {
    std::vector<int> ready;
    for (const auto& [k, q] : wire_)
      if (!q.empty()) ready.push_back(k);
    if (ready.empty()) return false;
    int k = ready[pick(ready.size())];
    auto [subject, bytes] = std::move(wire_[k].front());
    wire_[k].pop_front();
    nodes_[k % kNodes]->receive(subject, bytes);
    return true;
  }

  std::mt19937_64 rng_;
  server::Options opts_;
  std::vector<std::unique_ptr<Hub>> hubs_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<std::string> ids_;
  std::vector<Conn> conns_;
  std::map<std::string, size_t> newest_;
  std::map<std::pair<int, std::string>, size_t> current_;
  std::vector<std::function<void()>> tasks_;
  std::map<int, std::deque<std::pair<std::string, std::string>>> wire_;
  server::Rank rank_ = 0;
  std::vector<std::string> problems_;
};

TEST(ClusterNode, ViewsAgreeWithTheTruthAfterAnyInterleaving) {
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    Sim sim(seed);
    sim.run(3000);
    auto problems = sim.check();
    EXPECT_TRUE(problems.empty()) << "seed " << seed << ": " << problems.size()
                                  << " problems, the first: " << problems.front();
  }
}

// Under sustained traffic the inbox never empties: what the executor takes out must stop
// counting against the inbox's bound all the same, or the bound fills with what has gone.
TEST(ClusterNode, AnInboxThatNeverEmptiesCountsOnlyWhatItHolds) {
  Fixture f;
  Remote r(1);
  f.local(L, 1, {"room"});
  f.hub.take();
  f.hub.deferred = true;
  Message s;
  s.kind = Kind::Signal;
  s.target = L;
  s.network = "room";
  s.json = R"({"type":"offer","data":{"sdp":")" + std::string(8000, 'v') + R"("}})";
  // More waiting than the executor takes in one task, so the inbox never empties; about
  // 40 MB waiting at most, 160 MB through in all (the bound is 64 MiB).
  const size_t batch = limits::kClusterDrainBatch, total = 5 * batch;
  size_t fed = 0, delivered = 0;
  for (; fed < batch + 900; ++fed) f.feed(r, s);
  while (fed < total) {
    ASSERT_TRUE(f.hub.runOne());
    for (const auto& c : f.hub.take()) delivered += c.what == "deliverSignal";
    ASSERT_NE(f.status("inboxBytes"), "0");  // a backlog remains
    for (size_t i = 0; i < batch && fed < total; ++i, ++fed) f.feed(r, s);
    ASSERT_LT(std::stoul(f.status("inboxBytes")), (batch + 1000) * (s.json.size() + 200)) << fed;
  }
  while (f.hub.runOne()) {
  }
  for (const auto& c : f.hub.take()) delivered += c.what == "deliverSignal";
  EXPECT_EQ(f.status("droppedInboxFull"), "0");
  EXPECT_EQ(delivered, total);
  EXPECT_EQ(f.status("inboxBytes"), "0");
}

// After an outage a peer that moved from one node to another is missing from the first's
// snapshot and present in the second's, which may come later: it is told gone by neither
// order of arrival. One that truly left is told gone once both are in.
TEST(ClusterNode, APeerThatMovedDuringAnOutageIsNotToldGone) {
  for (bool moved : {true, false}) {
    Fixture f;
    Remote r1(1), r2(2);
    auto snapshot = [&](Remote& r, uint64_t version, std::vector<SnapshotPeer> peers) {
      for (auto& c : encodeSnapshot(r.id(), version, peers, 1 << 20))
        f.node->receive(f.mine, r.sealed(c, f.mine));
    };
    auto beat = [&](Remote& r, uint64_t version) {
      Message m;
      m.kind = Kind::Heartbeat;
      m.version = version;
      f.feed(r, m);
    };
    f.prove(r1);
    f.prove(r2);
    f.local(L, 1, {"room"});
    snapshot(r1, 1, {{pid(X), 100, false, nullptr, {"room"}, {}}});
    snapshot(r2, 1, {});
    ASSERT_TRUE(f.node->knows(X));
    f.node->start();
    // Both nodes went on without this one hearing: X left node 1 (and came to node 2).
    beat(r1, 3);
    beat(r2, 3);
    snapshot(r1, 3, {});
    std::this_thread::sleep_for(300ms);  // several rounds of the departures' pace
    for (const auto& c : f.hub.take())
      EXPECT_EQ(c.text.find("peer-disconnected"), std::string::npos) << moved << c.text;
    snapshot(r2, 3,
             moved ? std::vector<SnapshotPeer>{{pid(X), 200, false, nullptr, {"room"}, {}}}
                   : std::vector<SnapshotPeer>{});
    std::vector<RecordingHub::Call> told;
    if (!moved) {
      EXPECT_TRUE(eventually([&] {
        for (auto& c : f.hub.take()) told.push_back(c);
        return !told.empty();
      }));
    } else {
      std::this_thread::sleep_for(300ms);
      told = f.hub.take();
    }
    size_t gone = 0;
    for (const auto& c : told) gone += c.text.find("peer-disconnected") != std::string::npos;
    EXPECT_EQ(gone, moved ? 0u : 1u);
    EXPECT_EQ(f.node->knows(X), moved);
    f.node->stop();
  }
}

// Signed messages of a node that is gone, replayed to a node that started after it: they
// verify, but their sender cannot answer a challenge, so it never becomes a node and nothing it
// said is applied; each is counted. A node that answers becomes one; an answer to another
// challenge (or to none) proves nothing.
TEST(ClusterNode, RecordingsOfAGoneNodeChangeNothing) {
  const std::string secret = "sixteen byte secret";
  Mac mac(secret);
  Fixture f(false, secret);
  f.local(L, 1, {"room"});
  f.hub.take();
  Remote ghost(9, &mac);
  std::vector<std::string> recorded;
  Message beat;
  beat.kind = Kind::Heartbeat;
  recorded.push_back(ghost.bytes(beat, f.all));
  recorded.push_back(ghost.bytes(ghost.event(Kind::Admit, X, 100), f.all));
  Message a = ghost.event(Kind::Announce, X, 100);
  a.network = "room";
  recorded.push_back(ghost.bytes(a, f.all));
  Message left = ghost.event(Kind::Left, X, 100);
  left.told = true;
  left.json = "{}";
  recorded.push_back(ghost.bytes(left, f.all));
  for (const auto& b : recorded) f.node->receive(f.all, b);
  EXPECT_FALSE(f.node->knows(X));
  EXPECT_TRUE(f.hub.take().empty());
  EXPECT_EQ(f.status("droppedUnproven"), "4");
  EXPECT_EQ(f.node->statusJSON().find(hexOf(ghost.id())), std::string::npos);
  auto asked = f.challengesTo(ghost);
  ASSERT_EQ(asked.size(), 1u);  // once, not once a message
  // An answer to no challenge of this node's, or to an old one, or to none.
  for (uint64_t nonce : {asked[0] + 1, uint64_t(0)})
    for (auto& c : encodeSnapshot(ghost.id(), 4, {{pid(X), 100, false, nullptr, {"room"}, {}}},
                                  1 << 20, nonce))
      f.node->receive(f.mine, ghost.sealed(c, f.mine));
  EXPECT_FALSE(f.node->knows(X));
  EXPECT_EQ(f.status("droppedUnproven"), "6");

  // A live node answers the challenge it is sent.
  Remote live(1, &mac);
  f.joins(live, Y, 200, "room");
  EXPECT_FALSE(f.node->knows(Y));
  auto nonces = f.challengesTo(live);
  ASSERT_EQ(nonces.size(), 1u);
  for (auto& c : encodeSnapshot(live.id(), live.version(),
                                {{pid(Y), 200, false, nullptr, {"room"}, {}}}, 1 << 20, nonces[0]))
    f.node->receive(f.mine, live.sealed(c, f.mine));
  EXPECT_TRUE(f.node->knows(Y));
  auto calls = f.hub.take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "tellEach");  // Y is told to the members here
  EXPECT_NE(f.node->statusJSON().find(hexOf(live.id())), std::string::npos);
}

// What does not decode, does not verify, comes twice, or claims what it cannot is dropped and
// counted, and changes nothing.
TEST(ClusterNode, BadInputIsDroppedAndCounted) {
  const std::string secret = "sixteen byte secret";
  Mac mac(secret), wrong("another sixteen byte secret");
  Fixture f(false, secret);
  Remote good(1, &mac), forger(2, &wrong), unsigned_(3, nullptr);
  f.prove(good);
  Message admit = good.event(Kind::Admit, X, 5);
  std::string bytes = good.bytes(admit, f.all);
  f.node->receive(f.all, bytes);
  EXPECT_TRUE(f.node->knows(X));
  f.node->receive(f.all, bytes);  // a replay
  EXPECT_EQ(f.status("droppedReplayed"), "1");

  f.feed(forger, forger.event(Kind::Admit, Y, 5));
  f.feed(unsigned_, unsigned_.event(Kind::Admit, Y, 5));
  EXPECT_EQ(f.status("droppedBadMac"), "2");
  f.node->receive(f.all, "");
  f.node->receive(f.all, std::string(1000, '\xff'));
  // A signal on the subject for all, and presence on this node's own: each where it cannot be.
  Message s;
  s.kind = Kind::Signal;
  s.target = L;
  s.json = "{}";
  f.feed(good, s, &f.all);
  f.feed(good, good.event(Kind::Admit, Y, 6), &f.mine);
  // Claims to come from this very node.
  Remote self(0, &mac);
  Message echo = self.event(Kind::Admit, Y, 6);
  echo.sender = f.node->id();
  std::string e = encode(echo);
  seal(e, 1, &mac, f.all);
  f.node->receive(f.all, e);
  EXPECT_EQ(f.status("droppedMalformed"), "4");
  EXPECT_EQ(f.status("droppedReplayed"), "2");  // the one from this very node too
  EXPECT_FALSE(f.node->knows(Y));
  EXPECT_TRUE(f.hub.take().empty());
  EXPECT_TRUE(f.node->knows(X));
}

// What never arrives is counted from the gap it leaves in the sender's numbers, on the subject
// for all and on this node's own, each numbered apart; a node first heard from midway has lost
// nothing.
TEST(ClusterNode, GapsInANodesNumbersAreCountedAsLost) {
  Fixture f;
  Remote r(1);
  f.local(L, 1, {"room"});
  Message beat;
  beat.kind = Kind::Heartbeat;
  Message s;
  s.kind = Kind::Signal;
  s.target = L;
  s.network = "room";
  s.json = "{}";
  for (int i = 0; i < 5; ++i) r.bytes(beat, f.all);  // before this node listened
  f.feed(r, beat);
  f.feed(r, s);
  EXPECT_EQ(f.status("lost"), "0");
  for (int i = 0; i < 3; ++i) r.bytes(beat, f.all);  // cut on the way
  r.bytes(s, f.mine);
  f.feed(r, beat);
  EXPECT_EQ(f.status("lost"), "3");
  f.feed(r, s);
  EXPECT_EQ(f.status("lost"), "4");
  f.feed(r, beat);
  f.feed(r, s);
  EXPECT_EQ(f.status("lost"), "4");
  EXPECT_EQ(f.status("droppedReplayed"), "0");
}

}  // namespace
}  // namespace vostrel::cluster
