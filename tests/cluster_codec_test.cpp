// The cluster's message form, its signature, its settings, and the view of other nodes' peers:
// pure functions, no NATS.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "cluster/codec.h"
#include "cluster/settings.h"
#include "cluster/view.h"
#include "server/config.h"

namespace vostrel::cluster {
namespace {

PeerId pid(char c) { return *PeerId::parse(std::string(40, c)); }
NodeId node(uint8_t b) {
  NodeId n{};
  n.fill(b);
  return n;
}

Message sample(Kind kind) {
  Message m;
  m.kind = kind;
  m.sender = node(7);
  m.version = 42;
  m.stamp = 123456789;
  m.peer = pid('a');
  m.network = "room <1>";
  m.json = R"({"name":"x"})";
  m.isHub = true;
  m.hubFlag = false;
  m.told = true;
  m.from = " someone ";
  m.timestamp = 1700000000000;
  m.peers = 17;
  m.target = std::string(40, 'b');
  return m;
}

std::string sealed(Message m, uint64_t seq, const Mac* mac, const std::string& subject) {
  std::string b = encode(m);
  seal(b, seq, mac, subject);
  return b;
}

TEST(ClusterCodec, EveryKindRoundTripsItsFields) {
  Mac mac("a secret of sixteen bytes");
  for (const Mac* signer : {static_cast<const Mac*>(nullptr), static_cast<const Mac*>(&mac)}) {
    for (Kind k : {Kind::Heartbeat, Kind::Admit, Kind::Announce, Kind::LeaveNetwork, Kind::Left,
                   Kind::Goodbye, Kind::Signal, Kind::SyncRequest}) {
      Message in = sample(k);
      std::string bytes = sealed(in, 99, signer, "c.all");
      Message out;
      ASSERT_EQ(decode("c.all", bytes, signer, out), Decoded::Ok) << int(k);
      EXPECT_EQ(out.kind, k);
      EXPECT_EQ(out.sender, in.sender);
      EXPECT_EQ(out.seq, 99u);
      switch (k) {
        case Kind::Heartbeat:
          EXPECT_EQ(out.version, 42u);
          EXPECT_EQ(out.stamp, in.stamp);
          EXPECT_EQ(out.peers, 17u);
          break;
        case Kind::Announce:
          EXPECT_EQ(out.network, in.network);
          EXPECT_EQ(out.json, in.json);
          EXPECT_TRUE(out.isHub);
          EXPECT_FALSE(out.hubFlag);
          [[fallthrough]];
        case Kind::Admit:
          EXPECT_EQ(out.peer, in.peer);
          EXPECT_EQ(out.stamp, in.stamp);
          EXPECT_EQ(out.version, 42u);
          break;
        case Kind::LeaveNetwork:
          EXPECT_EQ(out.peer, in.peer);
          EXPECT_EQ(out.stamp, in.stamp);
          EXPECT_EQ(out.version, 42u);
          EXPECT_EQ(out.network, in.network);
          EXPECT_TRUE(out.told);
          EXPECT_EQ(out.json, in.json);
          EXPECT_EQ(out.timestamp, in.timestamp);
          break;
        case Kind::Left:
        case Kind::Goodbye:
          EXPECT_EQ(out.peer, in.peer);
          EXPECT_TRUE(out.told);
          EXPECT_EQ(out.network, in.network);
          EXPECT_EQ(out.json, in.json);
          EXPECT_EQ(out.timestamp, in.timestamp);
          if (k == Kind::Goodbye) {
            EXPECT_EQ(out.from, in.from);
          }
          break;
        case Kind::Signal:
          EXPECT_EQ(out.target, in.target);
          EXPECT_EQ(out.network, in.network);
          EXPECT_EQ(out.json, in.json);
          break;
        default:
          break;
      }
    }
  }
}

// Under a secret, a stranger who can subscribe reads nothing of the peers: not a peer id, a
// network, data or a signal's SDP; only the header (format, kind, sender, number). Sealing the
// same message twice gives two texts (a fresh nonce each time).
TEST(ClusterCodec, SealedMessagesAreUnreadableWithoutTheSecret) {
  Mac mac("a secret of sixteen bytes");
  Message s;
  s.kind = Kind::Signal;
  s.target = std::string(40, 'a');
  s.network = "secret-room";
  s.json = R"({"type":"offer","data":{"sdp":"c=IN IP4 198.51.100.7"}})";
  Message a = sample(Kind::Announce);
  for (const Message& m : {s, a}) {
    std::string one = sealed(m, 7, &mac, "c.all"), two = sealed(m, 7, &mac, "c.all");
    EXPECT_NE(one, two);
    std::string clear = sealed(m, 7, nullptr, "c.all");
    EXPECT_EQ(one.substr(5, kHeaderSize - 5), clear.substr(5, kHeaderSize - 5));  // the header
    for (const std::string& secret :
         {std::string(40, 'a'), std::string("secret-room"), std::string("198.51.100.7"),
          m.peer.str(), m.network, m.json.substr(0, 8)})
      if (!secret.empty()) {
        EXPECT_EQ(one.find(secret), std::string::npos) << secret;
      }
    Message out;
    ASSERT_EQ(decode("c.all", one, &mac, out), Decoded::Ok);
    EXPECT_EQ(out.json, m.json);
    EXPECT_EQ(out.network, m.network);
  }
}

// Whatever arrives on a cluster subject is read with a peer's message's care: every cut,
// every flipped byte and every bad field is a clean refusal.
TEST(ClusterCodec, TruncatedFlippedAndForgedMessagesAreRefused) {
  Mac mac("a secret of sixteen bytes");
  Message m = sample(Kind::Announce);
  std::string plain = sealed(m, 5, nullptr, "c.all");
  std::string good = sealed(m, 5, &mac, "c.all");
  Message out;
  for (size_t cut = 0; cut < plain.size(); ++cut)
    EXPECT_EQ(decode("c.all", plain.substr(0, cut), nullptr, out), Decoded::Malformed) << cut;
  EXPECT_EQ(decode("c.all", plain + "x", nullptr, out), Decoded::Malformed);
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x20);
    EXPECT_NE(decode("c.all", bad, &mac, out), Decoded::Ok) << i;
  }
  // Signed for another subject, or by another secret, or not signed where a secret is set
  // (and signed where none is).
  EXPECT_EQ(decode("c.n.x", good, &mac, out), Decoded::BadMac);
  Mac other("another secret, sixteen+");
  EXPECT_EQ(decode("c.all", good, &other, out), Decoded::BadMac);
  EXPECT_EQ(decode("c.all", plain, &mac, out), Decoded::BadMac);
  EXPECT_EQ(decode("c.all", good, nullptr, out), Decoded::BadMac);
  // The header, moved under another sender or number, fails as well.
  std::string moved = good;
  moved[10] = static_cast<char>(moved[10] ^ 1);
  EXPECT_EQ(decode("c.all", moved, &mac, out), Decoded::BadMac);

  // Fields a peer could see must be sound: data in the hub's canonical form, envelopes that
  // are JSON objects, peer ids that are peer ids.
  const std::pair<Kind, std::string> badJson[] = {
      {Kind::Announce, R"({"b":1,"a":2})"},  // not the stored form (keys ascending)
      {Kind::Announce, R"({ "a":1})"},
      {Kind::Announce, "[1]"},
      {Kind::Announce, R"({"a":)"},
      {Kind::Signal, R"({"type":"offer")"},
      {Kind::Signal, "\"text\""},
      {Kind::Left, "{"},
      {Kind::Goodbye, "[1,"},
  };
  for (const auto& [kind, json] : badJson) {
    Message x = sample(kind);
    x.json = json;
    EXPECT_EQ(decode("c.all", sealed(x, 1, nullptr, "c.all"), nullptr, out), Decoded::Malformed)
        << json;
  }
  std::string badPeer = plain;
  badPeer.replace(kHeaderSize + 8, 1, "g");  // the peer id's first digit
  EXPECT_EQ(decode("c.all", badPeer, nullptr, out), Decoded::Malformed);
  std::string badKind = plain;
  badKind[3] = 77;
  EXPECT_EQ(decode("c.all", badKind, nullptr, out), Decoded::Malformed);
}

// A length field that claims more than is there, far more, or exactly what is there.
TEST(ClusterCodec, LengthsAreCheckedAgainstWhatArrived) {
  Message m = sample(Kind::Signal);
  m.json = "{}";
  std::string b = sealed(m, 1, nullptr, "s");
  size_t at = kHeaderSize;  // the target's length
  Message out;
  for (uint32_t claim : {40u, 41u, 0xFFFFFFFFu}) {
    std::string x = b;
    for (int i = 0; i < 4; ++i)
      x[at + static_cast<size_t>(i)] = static_cast<char>(claim >> (8 * i));
    EXPECT_EQ(decode("s", x, nullptr, out), claim == 40u ? Decoded::Ok : Decoded::Malformed)
        << claim;
  }
}

// An admission of an owned id ends with its owner's digest; one of an id not owned is what it
// always was, byte for byte. Anything between the two, or past the digest, is refused.
TEST(ClusterCodec, AnOwnedAdmissionCarriesItsHoldersDigest) {
  Message plain = sample(Kind::Admit);
  const std::string bare = sealed(plain, 3, nullptr, "c.all");
  EXPECT_EQ(bare.size(), kHeaderSize + 8 + PeerId::kDigits + 8);
  Message owned = plain;
  owned.holder = std::string(kHolderSize - 1, '\x01') + '\xff';
  Mac mac("a secret of sixteen bytes");
  for (const Mac* signer : {static_cast<const Mac*>(nullptr), static_cast<const Mac*>(&mac)}) {
    Message out;
    ASSERT_EQ(decode("c.all", sealed(owned, 4, signer, "c.all"), signer, out), Decoded::Ok);
    EXPECT_EQ(out.holder, owned.holder);
    EXPECT_EQ(out.peer, owned.peer);
    ASSERT_EQ(decode("c.all", sealed(plain, 4, signer, "c.all"), signer, out), Decoded::Ok);
    EXPECT_TRUE(out.holder.empty());  // nothing left over from the message decoded before
  }
  const std::string full = sealed(owned, 3, nullptr, "c.all");
  EXPECT_EQ(full.substr(0, bare.size()), bare);
  Message out;
  for (size_t n = bare.size() + 1; n < full.size(); ++n)
    EXPECT_EQ(decode("c.all", full.substr(0, n), nullptr, out), Decoded::Malformed) << n;
  EXPECT_EQ(decode("c.all", full + "x", nullptr, out), Decoded::Malformed);
}

TEST(ClusterCodec, SnapshotsSplitAtTheLimitAndReassembleWhole) {
  std::vector<SnapshotPeer> peers;
  for (int i = 0; i < 50; ++i) {
    SnapshotPeer p;
    p.id = *PeerId::parse(std::string(38, 'a') + std::to_string(10 + i));
    p.stamp = 1000 + i;
    p.isHub = i % 7 == 0;
    if (i % 3)
      p.data = std::make_shared<const std::string>(R"({"n":")" + std::string(i * 10, 'x') + "\"}");
    for (int k = 0; k < i % 5; ++k) p.networks.push_back("net" + std::to_string(k));
    if (i % 2) p.holder = std::string(kHolderSize, static_cast<char>(i));
    peers.push_back(p);
  }
  // One peer in very many networks, more than one chunk holds.
  SnapshotPeer wide;
  wide.id = pid('f');
  wide.stamp = 9;
  wide.holder = std::string(kHolderSize, 'h');
  for (int k = 0; k < 300; ++k) wide.networks.push_back(std::string(100, 'n') + std::to_string(k));
  peers.push_back(wide);

  const size_t limit = 4096;
  auto chunks = encodeSnapshot(node(3), 77, peers, limit);
  ASSERT_GT(chunks.size(), 5u);
  std::map<PeerId, SnapshotPeer, std::less<>> got;
  std::vector<PeerId> order;
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_LE(chunks[i].size(), limit) << i;
    seal(chunks[i], i + 1, nullptr, "s");
    Message out;
    ASSERT_EQ(decode("s", chunks[i], nullptr, out), Decoded::Ok) << i;
    EXPECT_EQ(out.kind, Kind::SyncChunk);
    EXPECT_EQ(out.version, 77u);
    EXPECT_EQ(out.chunk, i);
    EXPECT_EQ(out.last, i + 1 == chunks.size());
    for (auto& p : out.snapshot) {
      auto [it, fresh] = got.try_emplace(p.id, p);
      if (!fresh)
        it->second.networks.insert(it->second.networks.end(), p.networks.begin(), p.networks.end());
    }
  }
  ASSERT_EQ(got.size(), peers.size());
  for (const auto& p : peers) {
    const auto& g = got.at(p.id);
    EXPECT_EQ(g.stamp, p.stamp);
    EXPECT_EQ(g.isHub, p.isHub);
    EXPECT_EQ(g.data ? *g.data : "", p.data ? *p.data : "");
    EXPECT_EQ(g.networks, p.networks);
    EXPECT_EQ(g.holder, p.holder);
  }
  // Nothing to say is one empty, last chunk.
  auto none = encodeSnapshot(node(3), 5, {}, limit);
  ASSERT_EQ(none.size(), 1u);
  seal(none[0], 1, nullptr, "s");
  Message out;
  ASSERT_EQ(decode("s", none[0], nullptr, out), Decoded::Ok);
  EXPECT_TRUE(out.last);
  EXPECT_TRUE(out.snapshot.empty());
}

TEST(ClusterSettings, MalformedValuesAreRefusedWithTheirName) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string problem;  // the start of the fatal text; empty: starts
  };
  const Case cases[] = {
      {{}, ""},
      {{{"CLUSTER_NATS_URL", "nats://127.0.0.1:4222"}}, ""},
      {{{"CLUSTER_NATS_URL", " nats://a:1 , tls://b "}}, "CLUSTER_NATS_URL: mixes"},
      {{{"CLUSTER_NATS_URL", "nats://u:p@a:1,nats://tok@b,NATS://c:4222/"}}, ""},
      {{{"CLUSTER_NATS_URL", "tls://a:4443,tls://b"}}, ""},
      {{{"CLUSTER_NATS_URL", "http://a:4222"}}, "CLUSTER_NATS_URL: \"http://a:4222\" is not"},
      {{{"CLUSTER_NATS_URL", "a:4222"}}, "CLUSTER_NATS_URL: \"a:4222\" is not a nats"},
      {{{"CLUSTER_NATS_URL", "nats://a:0"}}, "CLUSTER_NATS_URL: \"nats://a:0\" has no port"},
      {{{"CLUSTER_NATS_URL", "nats://a:65536"}}, "CLUSTER_NATS_URL: \"nats://a:65536\" has no"},
      {{{"CLUSTER_NATS_URL", "nats://a:x"}}, "CLUSTER_NATS_URL: \"nats://a:x\""},
      {{{"CLUSTER_NATS_URL", "nats://"}}, "CLUSTER_NATS_URL: \"nats://\" names no host"},
      {{{"CLUSTER_NATS_URL", "nats://a/b"}}, "CLUSTER_NATS_URL: \"nats://a/b\" has a path"},
      {{{"CLUSTER_NATS_URL", "nats://a?x=1"}}, "CLUSTER_NATS_URL: \"nats://a?x=1\" has a query"},
      {{{"CLUSTER_NATS_URL", "nats://a,,nats://b"}}, "CLUSTER_NATS_URL: an empty URL"},
      // A password in a refused URL is not repeated on standard error.
      {{{"CLUSTER_NATS_URL", "http://user:hunter2@a"}}, "CLUSTER_NATS_URL: \"http://***@a\""},
      {{{"CLUSTER_NATS_URL", "nats://a"}, {"CLUSTER_NAME", "a.b"}}, "CLUSTER_NAME: \"a.b\""},
      {{{"CLUSTER_NAME", "*"}}, "CLUSTER_NAME: \"*\""},
      {{{"CLUSTER_NAME", ">"}}, "CLUSTER_NAME: \">\""},
      {{{"CLUSTER_NAME", "has blank"}}, "CLUSTER_NAME: \"has blank\""},
      {{{"CLUSTER_NAME", std::string(64, 'x')}}, ""},
      {{{"CLUSTER_NAME", std::string(65, 'x')}}, "CLUSTER_NAME: "},
      {{{"CLUSTER_NAME", "prod_eu-1"}}, ""},
      {{{"CLUSTER_SECRET", std::string(15, 's')}}, "CLUSTER_SECRET: shorter than 16"},
      {{{"CLUSTER_SECRET", std::string(16, 's')}}, ""},
      {{{"CLUSTER_HEARTBEAT_MS", "1s"}}, "CLUSTER_HEARTBEAT_MS: \"1s\" is not a whole"},
      {{{"CLUSTER_HEARTBEAT_MS", "-5"}}, "CLUSTER_HEARTBEAT_MS: \"-5\""},
      {{{"CLUSTER_HEARTBEAT_MS", "49"}}, "CLUSTER_HEARTBEAT_MS: 49 is not between"},
      {{{"CLUSTER_HEARTBEAT_MS", "50"}, {"CLUSTER_NODE_TIMEOUT_MS", "200"}}, ""},
      {{{"CLUSTER_HEARTBEAT_MS", "50"}, {"CLUSTER_NODE_TIMEOUT_MS", "199"}},
       "CLUSTER_NODE_TIMEOUT_MS: 199 is not between 4 heartbeats (200)"},
      {{{"CLUSTER_NODE_TIMEOUT_MS", "99999999999999999"}}, "CLUSTER_NODE_TIMEOUT_MS: \""},
      {{{"CLUSTER_NATS_URL", "nats://a"}, {"CLUSTER_CREDS", "/nonexistent/x.creds"}},
       "CLUSTER_CREDS: cannot read \"/nonexistent/x.creds\""},
      {{{"SCOPED_DEPARTURES", "TRUE"}}, ""},
      {{{"SCOPED_DEPARTURES", "yes"}}, "SCOPED_DEPARTURES: \"yes\" is not true or false"},
  };
  for (const auto& c : cases) {
    auto o = server::optionsFromEnv([&](const char* k) -> const char* {
      auto it = c.env.find(k);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    std::string got = server::checkSettings(o);
    std::string label = c.env.empty() ? "(none)" : c.env.begin()->second;
    if (c.problem.empty()) {
      EXPECT_EQ(got, "") << label;
    } else {
      EXPECT_EQ(got.substr(0, c.problem.size()), c.problem) << label << ": " << got;
      EXPECT_EQ(got.find("hunter2"), std::string::npos) << got;
    }
  }
}

// --- The view ---

Order at(int64_t stamp, uint8_t n) { return Order{stamp, node(n)}; }

TEST(ClusterView, TheNewerAdmissionHoldsAnIdWhateverTheOrderEventsCome) {
  RemoteView v;
  const PeerId x = pid('a');
  EXPECT_TRUE(v.admit(x, at(10, 1)));
  EXPECT_TRUE(v.announce(x, at(10, 1), "room", nullptr, false));
  // An older admission elsewhere, and that one's announce, change nothing.
  EXPECT_FALSE(v.admit(x, at(9, 2)));
  EXPECT_FALSE(v.announce(x, at(9, 2), "other", nullptr, false));
  EXPECT_EQ(v.members("room").size(), 1u);
  EXPECT_TRUE(v.members("other").empty());
  // A tie in stamps goes to the larger node id.
  EXPECT_TRUE(v.admit(x, at(10, 2)));
  EXPECT_EQ(v.orderOf(x), at(10, 2));
  EXPECT_TRUE(v.members("room").empty());  // the newer connection has joined nothing yet
  EXPECT_EQ(v.peersOf(node(1)), 0u);
  // The older one's departure removes nothing of the newer.
  EXPECT_FALSE(v.remove(x, at(10, 1)).has_value());
  EXPECT_TRUE(v.contains(x));
  // An announce whose admission was missed makes the entry.
  const PeerId y = pid('b');
  auto data = std::make_shared<const std::string>(R"({"k":1})");
  EXPECT_TRUE(v.announce(y, at(5, 3), "room", data, true));
  ASSERT_TRUE(v.listing(y));
  EXPECT_EQ(*v.listing(y)->data, R"({"k":1})");
  EXPECT_TRUE(v.listing(y)->isHub);
  // A later announce without data keeps the data, as a peer's record does.
  EXPECT_TRUE(v.announce(y, at(5, 3), "other", nullptr, false));
  EXPECT_EQ(*v.listing(y)->data, R"({"k":1})");
  EXPECT_TRUE(v.leaveNetwork(y, at(5, 3), "room"));
  EXPECT_TRUE(v.members("room").empty());
  auto gone = v.remove(y, at(5, 3));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->latestNetwork, "other");
  EXPECT_EQ(gone->networks, std::vector<std::string>{"other"});
  EXPECT_TRUE(v.members("other").empty());
  EXPECT_EQ(v.size(), 1u);
}

TEST(ClusterView, ANodeGoneTakesItsPeersAndNoOneElse) {
  RemoteView v;
  v.announce(pid('a'), at(1, 1), "room", nullptr, false);
  v.announce(pid('b'), at(2, 1), "room", nullptr, true);
  v.announce(pid('c'), at(3, 2), "room", nullptr, false);
  auto gone = v.removeNode(node(1));
  std::set<std::string> ids;
  for (const auto& g : gone) ids.insert(g.id.str());
  EXPECT_EQ(ids, (std::set<std::string>{std::string(40, 'a'), std::string(40, 'b')}));
  EXPECT_EQ(v.members("room"), std::vector<PeerId>{pid('c')});
  EXPECT_TRUE(v.removeNode(node(1)).empty());
}

TEST(ClusterView, ASnapshotTellsWhoLeftAndWhatAppeared) {
  RemoteView v;
  v.announce(pid('a'), at(1, 1), "room", nullptr, false);   // leaves meanwhile
  v.announce(pid('b'), at(2, 1), "room", nullptr, false);   // stays, joins "new" meanwhile
  v.announce(pid('c'), at(3, 1), "room", nullptr, false);   // reconnected meanwhile (newer)
  v.announce(pid('d'), at(50, 2), "room", nullptr, false);  // newer on another node
  auto sp = [](char c, int64_t stamp, std::vector<std::string> nets) {
    SnapshotPeer p;
    p.id = pid(c);
    p.stamp = stamp;
    p.networks = std::move(nets);
    return p;
  };
  auto diff = v.replaceNode(node(1), {sp('b', 2, {"room", "new"}), sp('c', 9, {"room"}),
                                      sp('d', 40, {"room"}), sp('e', 4, {"x"})});
  ASSERT_EQ(diff.departed.size(), 1u);
  EXPECT_EQ(diff.departed[0].id, pid('a'));
  std::set<std::pair<std::string, std::string>> appeared;
  for (const auto& a : diff.appeared) appeared.insert({a.id.str().substr(0, 1), a.network});
  EXPECT_EQ(appeared, (std::set<std::pair<std::string, std::string>>{
                          {"b", "new"}, {"c", "room"}, {"e", "x"}}));
  EXPECT_EQ(v.orderOf(pid('d')), at(50, 2));  // the older snapshot entry is left out
  EXPECT_EQ(v.orderOf(pid('c')), at(9, 1));
  EXPECT_FALSE(v.contains(pid('a')));
  // The same snapshot again: nothing left, nothing new.
  auto again = v.replaceNode(
      node(1), {sp('b', 2, {"room", "new"}), sp('c', 9, {"room"}), sp('e', 4, {"x"})});
  EXPECT_TRUE(again.departed.empty());
  EXPECT_TRUE(again.appeared.empty());
}

}  // namespace
}  // namespace vostrel::cluster
