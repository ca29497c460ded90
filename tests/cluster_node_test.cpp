// A cluster node's handling of what other nodes send, driven without NATS: messages are fed to
// the node as they would arrive, and what it asks of its hub is recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "cluster/node.h"
#include "support/test_client.h"
#include "support/wire_text.h"
#include "wire/message.h"

namespace vostrel::cluster {
namespace {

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
  void post(std::function<void()> task) override { task(); }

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
    seal(b, ++seq_, mac_, subject);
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
  // A message built elsewhere (a snapshot's part), numbered and signed likewise.
  std::string sealed(std::string b, const std::string& subject) {
    seal(b, ++seq_, mac_, subject);
    return b;
  }

 private:
  NodeId id_{};
  const Mac* mac_;
  uint64_t seq_ = 0;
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
    node->admitted(pid(peer), rank);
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
  std::string all, mine;
};

TEST(ClusterNode, RemoteMembersAreToldListedAndRouted) {
  Fixture f;
  Remote r(1);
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
  f.node->admitted(pid(L), 4);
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
  // Here first, then elsewhere later: the local connection is closed, and its end is no
  // departure.
  f.node->admitted(pid(X), 7);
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
  f.node->admitted(pid(Y), 9);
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
  SnapshotPeer x{pid(X), 100, false, std::make_shared<const std::string>(R"({"n":1})"), {"room"}};
  SnapshotPeer y{pid(Y), 101, false, nullptr, {"room", "b"}};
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
  // paced, by the node's thread.
  f.node->start();
  feedChunks(chunkOf(9, {y}));
  EXPECT_FALSE(f.node->knows(X));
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

// What does not decode, does not verify, comes twice, or claims what it cannot is dropped and
// counted, and changes nothing.
TEST(ClusterNode, BadInputIsDroppedAndCounted) {
  const std::string secret = "sixteen byte secret";
  Mac mac(secret), wrong("another sixteen byte secret");
  Fixture f(false, secret);
  Remote good(1, &mac), forger(2, &wrong), unsigned_(3, nullptr);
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
  EXPECT_FALSE(f.node->knows(Y));
  EXPECT_TRUE(f.hub.take().empty());
  EXPECT_TRUE(f.node->knows(X));
}

}  // namespace
}  // namespace vostrel::cluster
