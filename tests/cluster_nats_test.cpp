// Cluster mode against real NATS: nats-server processes (one, or three joined by routes) and
// three hub processes, driven by raw WebSocket peers. The hubs beat every 200 ms and take a
// node silent for 1.5 s for dead, so that deaths and outages fit in a short test.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "support/hub_process.h"
#include "support/nats_process.h"
#include "support/test_client.h"
#include "wire/json.h"
#include "wire/message.h"

namespace vostrel::test {
namespace {

const std::string A = peerIdOf('a'), B = peerIdOf('b'), C = peerIdOf('c'), D = peerIdOf('d'),
                  X = peerIdOf('e');

struct Hub {
  std::unique_ptr<Process> proc;
  uint16_t port = 0;
};

// The test's timing unless `extra` sets its own.
std::vector<std::string> clusterEnv(const std::string& natsUrl,
                                    std::vector<std::string> extra = {}) {
  auto add = [&](const std::string& kv) {
    std::string key = kv.substr(0, kv.find('=') + 1);
    for (const auto& e : extra)
      if (e.rfind(key, 0) == 0) return;
    extra.push_back(kv);
  };
  add("CLUSTER_NATS_URL=" + natsUrl);
  add("CLUSTER_HEARTBEAT_MS=200");
  add("CLUSTER_NODE_TIMEOUT_MS=1500");
  return extra;
}

Hub startClusterHub(const std::string& natsUrl, std::vector<std::string> extra = {}) {
  Hub h;
  h.port = freePort();
  h.proc = startHub(h.port, clusterEnv(natsUrl, std::move(extra)));
  if (!h.proc) throw std::runtime_error("a hub did not serve");
  return h;
}

wire::ValuePtr json(const std::string& text) {
  wire::ValuePtr v;
  wire::decode(text, v);
  return v;
}

// The text at `path` in `text` (a JSON object), empty when there is none.
std::string at(const std::string& text, std::initializer_list<const char*> path) {
  auto v = json(text);
  const wire::Value* cur = v.get();
  for (const char* key : path) cur = cur ? cur->find(key) : nullptr;
  if (!cur) return "";
  if (cur->isString()) return cur->asString();
  std::string out;
  wire::encode(cur, out);
  return out;
}

std::string clusterStatus(uint16_t port) {
  auto r = httpGet(port, "/cluster");
  return r ? r->body : std::string();
}

// Every hub lists `n` nodes, each heard from and synchronised, and is past its warm-up.
bool formed(const std::vector<Hub*>& hubs, size_t n) {
  for (Hub* h : hubs) {
    auto v = json(clusterStatus(h->port));
    const wire::Value* settled = v ? v->find("settled") : nullptr;
    if (!settled || !settled->asBool()) return false;
    const wire::Value* nodes = v ? v->find("nodes") : nullptr;
    if (!nodes || nodes->asArray().size() != n) return false;
    for (const auto& node : nodes->asArray()) {
      const wire::Value* synced = node->find("synced");
      if (synced && !synced->asBool()) return false;
    }
  }
  return true;
}

size_t remotePeers(uint16_t port) {
  auto s = at(clusterStatus(port), {"remotePeers"});
  return s.empty() ? 0 : std::stoul(s);
}

// A peer admitted on `port` under `id`, past "connected"; announced into `network` when given.
std::unique_ptr<Client> peer(uint16_t port, const std::string& id, const std::string& network = "",
                             const std::string& data = "{}") {
  auto c = Client::peer(port, id);
  if (!c) return nullptr;
  c->nextText();
  if (!network.empty())
    c->sendText(R"({"type":"announce","networkName":")" + network + R"(","data":)" + data + "}");
  return c;
}

// Reads `c` until a message for which `match` holds; the others go to `skipped`.
std::optional<std::string> await(Client& c, const std::function<bool(const std::string&)>& match,
                                 std::chrono::milliseconds patience = 4s,
                                 std::vector<std::string>* skipped = nullptr) {
  auto end = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    auto t = c.nextText(left);
    if (!t) break;
    if (match(*t)) return t;
    if (skipped) skipped->push_back(*t);
  }
  return std::nullopt;
}

auto ofType(const std::string& type, const std::string& peerId = "") {
  return [type, peerId](const std::string& m) {
    return at(m, {"type"}) == type && (peerId.empty() || at(m, {"data", "peerId"}) == peerId ||
                                       at(m, {"fromPeerId"}) == peerId);
  };
}

// The "peer-discovered" ids that reach `c` within `quiet` of each other.
std::multiset<std::string> discoveries(Client& c, std::chrono::milliseconds quiet = 400ms) {
  std::multiset<std::string> ids;
  for (const auto& m : c.drainTexts(quiet))
    if (at(m, {"type"}) == "peer-discovered") ids.insert(at(m, {"data", "peerId"}));
  return ids;
}

std::string signal(const std::string& type, const std::string& to, const std::string& network,
                   const std::string& data) {
  return R"({"type":")" + type + R"(","targetPeerId":")" + to + R"(","networkName":")" + network +
         R"(","data":)" + data + "}";
}

TEST(ClusterOverNats, ABadSettingStopsTheHubBeforeItServes) {
  uint16_t port = freePort();
  auto p = spawn({"PORT=" + std::to_string(port), "HOST=127.0.0.1",
                  "CLUSTER_NATS_URL=nats://127.0.0.1:4222/path"});
  std::string err;
  EXPECT_EQ(p->wait(5s, err), 1);
  EXPECT_NE(err.find("start error: CLUSTER_NATS_URL: \"nats://127.0.0.1:4222/path\" has a path"),
            std::string::npos)
      << err;
  EXPECT_FALSE(httpGet(port, "/health"));
}

TEST(ClusterOverNats, PeersOnThreeNodesActAsOneHub) {
  NatsServer nats;
  Hub h0 = startClusterHub(nats.url()), h1 = startClusterHub(nats.url()),
      h2 = startClusterHub(nats.url());
  ASSERT_TRUE(eventually([&] { return formed({&h0, &h1, &h2}, 3); }, 5s));

  // Discovery: each newcomer is told of the members on every node, once each, and each member
  // of the newcomer.
  auto a = peer(h0.port, A, "room", R"({"name":"a"})");
  ASSERT_TRUE(a);
  ASSERT_TRUE(eventually([&] { return remotePeers(h1.port) == 1; }));
  auto b = peer(h1.port, B, "room", R"({"name":"b"})");
  auto toA = await(*a, ofType("peer-discovered", B));
  ASSERT_TRUE(toA);
  EXPECT_EQ(at(*toA, {"data"}), R"({"isHub":false,"name":"b","peerId":")" + B + "\"}");
  EXPECT_EQ(at(*toA, {"targetPeerId"}), A);
  EXPECT_EQ(at(*toA, {"networkName"}), "room");
  EXPECT_EQ(discoveries(*b), (std::multiset<std::string>{A}));
  ASSERT_TRUE(eventually([&] { return remotePeers(h2.port) == 2; }));
  auto c = peer(h2.port, C, "room");
  EXPECT_TRUE(await(*a, ofType("peer-discovered", C)));
  EXPECT_TRUE(await(*b, ofType("peer-discovered", C)));
  EXPECT_EQ(discoveries(*c), (std::multiset<std::string>{A, B}));

  // Signals reach the node that holds the target, once, with the network test applied there.
  b->sendText(signal("offer", A, "elsewhere", R"({"n":0})"));  // A is in "room": dropped
  b->sendText(signal("offer", A, "room", R"({"sdp":"v=0"})"));
  auto offer = await(*a, ofType("offer"));
  ASSERT_TRUE(offer);
  EXPECT_EQ(at(*offer, {"data"}), R"({"sdp":"v=0"})");
  EXPECT_EQ(at(*offer, {"fromPeerId"}), B);
  EXPECT_EQ(at(*offer, {"targetPeerId"}), A);
  a->sendText(signal("answer", B, "room", R"({"sdp":"answer"})"));
  c->sendText(signal("ice-candidate", A, "room", R"({"candidate":"c1"})"));
  EXPECT_TRUE(await(*b, ofType("answer", A)));
  EXPECT_TRUE(await(*a, ofType("ice-candidate", C)));
  EXPECT_TRUE(a->drainTexts(300ms).empty());  // nothing twice

  // One delivery order: a peer's "peer-discovered" reaches a member before its offer does.
  for (int i = 0; i < 10; ++i) {
    std::string id = peerIdN(1000 + i);
    auto x = peer(h1.port, id, "room");
    x->sendText(signal("offer", A, "room", R"({"i":)" + std::to_string(i) + "}"));
    std::vector<std::string> before;
    ASSERT_TRUE(await(*a, ofType("offer", id), 4s, &before)) << i;
    EXPECT_TRUE(std::any_of(before.begin(), before.end(),
                            [&](const std::string& m) { return ofType("peer-discovered", id)(m); }))
        << "round " << i << ": the offer came before its sender's discovery";
    x.reset();
    ASSERT_TRUE(await(*a, ofType("peer-disconnected", id)));
  }
  b->drainTexts(300ms);
  c->drainTexts(300ms);

  // "goodbye" reaches every node's peers; the peer's registrations go everywhere, so a
  // newcomer is not told of it; its connection's end is then a departure like any other.
  c->sendText(R"({"type":"goodbye","data":{"bye":1}})");
  auto bye = await(*a, ofType("goodbye", C));
  ASSERT_TRUE(bye);
  EXPECT_EQ(at(*bye, {"data"}), R"({"bye":1})");
  EXPECT_EQ(at(*bye, {"targetPeerId"}), A);
  EXPECT_TRUE(await(*b, ofType("goodbye", C)));
  ASSERT_TRUE(eventually([&] { return remotePeers(h0.port) == 1; }));
  auto d = peer(h0.port, D, "room");
  EXPECT_EQ(discoveries(*d), (std::multiset<std::string>{A, B}));
  c.reset();
  auto left = await(*b, ofType("peer-disconnected", C));
  ASSERT_TRUE(left);
  EXPECT_EQ(at(*left, {"networkName"}), "global");
  EXPECT_TRUE(await(*a, ofType("peer-disconnected", C)));
  EXPECT_TRUE(await(*d, ofType("peer-disconnected", C)));

  // Replacement across nodes: the older connection is closed as "replaced", and nobody is told
  // that the peer left; signals reach the newer one.
  a->drainTexts(200ms);
  auto a2 = peer(h2.port, A);
  ASSERT_TRUE(a2);
  auto close = a->readFrame(3s);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 8);
  EXPECT_EQ(close->payload, std::string("\x0f\xa1replaced", 10));
  EXPECT_TRUE(a->waitClosed(2s));
  // B's node learns of the newer admission a moment after A's old node does; a signal sent
  // before that goes to the old node and is dropped there, as one to an absent peer is. So the
  // offer is sent again until one arrives, each numbered, and none may arrive twice.
  std::optional<std::string> toA2;
  int sent = 0;
  while (!toA2 && sent < 10) {
    b->sendText(signal("offer", A, "global", R"({"to":"a2","n":)" + std::to_string(sent++) + "}"));
    toA2 = await(*a2, ofType("offer", B), 300ms);
  }
  ASSERT_TRUE(toA2);
  EXPECT_EQ(at(*toA2, {"data", "to"}), "a2");
  for (const auto& m : a2->drainTexts(300ms)) EXPECT_NE(m, *toA2) << "delivered twice";
  for (Client* other : {b.get(), d.get()})
    for (const auto& m : other->drainTexts(500ms))
      EXPECT_FALSE(ofType("peer-disconnected", A)(m)) << m;

  // A departure reaches the peers of every node.
  b.reset();
  EXPECT_TRUE(await(*a2, ofType("peer-disconnected", B)));
  EXPECT_TRUE(await(*d, ofType("peer-disconnected", B)));

  auto status = json(clusterStatus(h0.port));
  ASSERT_TRUE(status);
  EXPECT_EQ(at(clusterStatus(h0.port), {"inCluster"}), "true");
  EXPECT_EQ(status->find("nodes")->asArray().size(), 3u);
  EXPECT_EQ(at(clusterStatus(h0.port), {"nats", "state"}), "connected");
}

// A peer's "leave" reaches the network's members on every node, and the other nodes' newcomers
// are no longer told of it there.
TEST(ClusterOverNats, LeavingANetworkIsToldOnEveryNode) {
  NatsServer nats;
  Hub h0 = startClusterHub(nats.url()), h1 = startClusterHub(nats.url());
  ASSERT_TRUE(eventually([&] { return formed({&h0, &h1}, 2); }, 5s));
  auto a = peer(h0.port, A, "lobby");
  a->sendText(R"({"type":"announce","networkName":"room","data":{}})");
  ASSERT_TRUE(eventually([&] { return remotePeers(h1.port) == 1; }));
  auto b = peer(h1.port, B, "room");
  auto c = peer(h1.port, C, "lobby");
  EXPECT_EQ(discoveries(*b), (std::multiset<std::string>{A}));
  EXPECT_EQ(discoveries(*c), (std::multiset<std::string>{A}));
  a->drainTexts(300ms);

  a->sendText(R"({"type":"leave","networkName":"room"})");
  auto told = await(*b, ofType("peer-disconnected", A));
  ASSERT_TRUE(told);
  EXPECT_EQ(at(*told, {"networkName"}), "room");
  EXPECT_EQ(at(*told, {"targetPeerId"}), B);
  EXPECT_EQ(at(*told, {"data", "reason"}), "left the network");
  EXPECT_TRUE(c->drainTexts(400ms).empty());  // "lobby" is untouched

  auto d = peer(h1.port, D, "room");
  EXPECT_EQ(discoveries(*d), (std::multiset<std::string>{B}));
  auto x = peer(h1.port, X, "lobby");
  EXPECT_EQ(discoveries(*x), (std::multiset<std::string>{A, C}));
}

// Hubs on three NATS servers joined by routes; one hub is killed mid-traffic, then the NATS
// server another hub is attached to.
TEST(ClusterOverNats, ADeadHubIsNoticedAndANatsFailoverIsNot) {
  auto servers = natsCluster(3);
  Hub h0 = startClusterHub(servers[0]->url()), h1 = startClusterHub(servers[1]->url()),
      h2 = startClusterHub(servers[2]->url());
  ASSERT_TRUE(eventually([&] { return formed({&h0, &h1, &h2}, 3); }, 8s));
  auto a = peer(h0.port, A, "room"), b = peer(h1.port, B, "room"), x = peer(h2.port, X, "room");
  ASSERT_TRUE(eventually([&] { return remotePeers(h0.port) == 2 && remotePeers(h1.port) == 2; }));
  a->drainTexts(300ms);
  b->drainTexts(300ms);

  std::vector<std::string> seenByA, seenByB;
  {
    SignalLoop loop(*a, A, *b, B, "room");
    std::this_thread::sleep_for(300ms);
    auto killedAt = std::chrono::system_clock::now();
    h2.proc->kill();
    std::this_thread::sleep_for(3s);
    int rounds = loop.stop();
    EXPECT_EQ(loop.failure(), "");
    EXPECT_GT(rounds, 10);
    seenByA = loop.skipped(0);
    seenByB = loop.skipped(1);
    for (auto* seen : {&seenByA, &seenByB}) {
      auto it = std::find_if(seen->begin(), seen->end(), ofType("peer-disconnected", X));
      ASSERT_NE(it, seen->end());
      EXPECT_EQ(at(*it, {"data", "reason"}).rfind("cluster: node ", 0), 0u) << *it;
      int64_t toldMs = std::stoll(at(*it, {"timestamp"}));
      int64_t killedMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(killedAt.time_since_epoch())
              .count();
      EXPECT_LT(toldMs - killedMs, 3000) << "noticed after " << toldMs - killedMs << " ms";
    }
  }
  EXPECT_TRUE(eventually([&] { return formed({&h0, &h1}, 2); }, 2s));

  // h1's NATS server goes: its client moves to another server of the NATS cluster long before
  // the others would take h1 for dead, so nobody is told of a departure.
  servers[1]->kill();
  EXPECT_TRUE(eventually(
      [&] {
        return at(clusterStatus(h1.port), {"nats", "state"}) == "connected" &&
               at(clusterStatus(h1.port), {"nats", "server"}) != servers[1]->url();
      },
      4s));
  std::this_thread::sleep_for(1500ms);
  for (const auto& m : a->drainTexts(300ms)) EXPECT_FALSE(ofType("peer-disconnected")(m)) << m;
  for (const auto& m : b->drainTexts(300ms)) EXPECT_FALSE(ofType("peer-disconnected")(m)) << m;
  a->sendText(signal("offer", B, "room", R"({"after":"failover"})"));
  EXPECT_TRUE(await(*b, ofType("offer", A)));
  EXPECT_TRUE(formed({&h0, &h1}, 2));
}

// NATS stops for longer than a node's timeout and comes back: every hub serves its own peers
// meanwhile, and catches up afterwards.
TEST(ClusterOverNats, AnOutageIsServedLocallyAndCaughtUpAfter) {
  auto nats = std::make_unique<NatsServer>();
  uint16_t natsPort = nats->port();
  Hub h0 = startClusterHub(nats->url()), h1 = startClusterHub(nats->url());
  ASSERT_TRUE(eventually([&] { return formed({&h0, &h1}, 2); }, 5s));
  auto a = peer(h0.port, A, "room"), b = peer(h1.port, B, "room"), c = peer(h1.port, C, "room");
  ASSERT_TRUE(eventually([&] { return remotePeers(h0.port) == 2 && remotePeers(h1.port) == 1; }));
  for (Client* p : {a.get(), b.get(), c.get()}) p->drainTexts(300ms);

  nats->kill();
  ASSERT_TRUE(eventually([&] {
    return at(clusterStatus(h0.port), {"nats", "state"}) != "connected";
  }));
  // Local traffic is untouched: a signal between two peers of one hub arrives.
  c->sendText(signal("offer", B, "room", R"({"during":"outage"})"));
  EXPECT_TRUE(await(*b, ofType("offer", C)));
  b.reset();  // leaves during the outage: told to its own hub's peers at once
  EXPECT_TRUE(await(*c, ofType("peer-disconnected", B)));
  // Joins during the outage: told of the members known last, here and elsewhere (B's
  // departure has not reached this hub).
  auto d = peer(h0.port, D, "room");
  EXPECT_EQ(discoveries(*d), (std::multiset<std::string>{A, B, C}));
  std::this_thread::sleep_for(2s);  // longer than the node timeout

  nats = std::make_unique<NatsServer>(natsPort);
  // Caught up: who left meanwhile is told gone, who came meanwhile is told of; nobody else.
  // The departure itself may still arrive (the NATS client keeps what was published while it
  // reconnects, up to its buffer), or the resynchronisation finds it missing.
  for (Client* p : {a.get(), d.get()}) {
    auto gone = await(*p, ofType("peer-disconnected", B), 6s);
    ASSERT_TRUE(gone);
    std::string reason = at(*gone, {"data", "reason"});
    EXPECT_TRUE(reason == "cluster: left while out of contact" ||
                reason.rfind("websocket: close 1006", 0) == 0)
        << reason;
  }
  EXPECT_TRUE(await(*c, ofType("peer-discovered", D), 6s));
  EXPECT_TRUE(formed({&h0, &h1}, 2));
  for (Client* p : {a.get(), c.get(), d.get()})
    for (const auto& m : p->drainTexts(500ms)) {
      EXPECT_FALSE(ofType("peer-disconnected", A)(m)) << m;
      EXPECT_FALSE(ofType("peer-disconnected", B)(m)) << m;  // nor told twice
      EXPECT_FALSE(ofType("peer-disconnected", C)(m)) << m;
      EXPECT_FALSE(ofType("peer-disconnected", D)(m)) << m;
      EXPECT_FALSE(ofType("peer-discovered")(m)) << m;  // nobody is told twice
    }
}

// On a shared NATS: messages that are not signed with the cluster's secret, or do not decode,
// are dropped and counted, and change nothing.
TEST(ClusterOverNats, ForgedAndMalformedMessagesChangeNothing) {
  NatsServer nats;
  const std::string secret = "CLUSTER_SECRET=a long shared secret";
  Hub h0 = startClusterHub(nats.url(), {secret}), h1 = startClusterHub(nats.url(), {secret});
  Hub stranger = startClusterHub(nats.url(), {"CLUSTER_SECRET=another secret, not ours"});
  ASSERT_TRUE(eventually([&] { return formed({&h0, &h1}, 2); }, 5s));
  auto a = peer(h0.port, A, "room"), b = peer(h1.port, B, "room"),
       e = peer(stranger.port, X, "room");
  ASSERT_TRUE(eventually([&] { return remotePeers(h0.port) == 1; }));
  a->drainTexts(300ms);
  std::string h0Node = at(clusterStatus(h0.port), {"nodeId"});

  // Unsigned: an admission of A elsewhere, a departure of B, a signal to A; and garbage.
  std::string admit = "VC\x02\x02";
  admit += std::string(1, '\0') + std::string(16, '\x07') + std::string(8, '\x01') +
           std::string(8, '\x01') + A + std::string(8, '\x7f');
  std::vector<std::string> junk = {admit, "", "VC", std::string(5000, 'z')};
  ASSERT_TRUE(natsPublish(nats.port(), "vostrel.all", junk));
  ASSERT_TRUE(natsPublish(nats.port(), "vostrel.n." + h0Node, junk));
  auto count = [&](uint16_t port, const char* what) {
    std::string n = at(clusterStatus(port), {"messages", what});
    return n.empty() ? -1 : std::stoi(n);
  };
  EXPECT_TRUE(eventually([&] {
    return count(h0.port, "droppedBadMac") >= 2 && count(h0.port, "droppedMalformed") >= 6;
  }));
  // The stranger's traffic fails the check too: it is no node here, its peer is unknown.
  EXPECT_EQ(remotePeers(h0.port), 1u);
  EXPECT_TRUE(formed({&h0, &h1}, 2));
  b->sendText(signal("offer", A, "room", R"({"still":"here"})"));
  EXPECT_TRUE(await(*a, ofType("offer", B)));
  for (const auto& m : a->drainTexts(300ms)) EXPECT_NE(at(m, {"type"}), "peer-discovered") << m;

  // Without a secret, what does not decode is dropped as malformed.
  NatsServer open;
  Hub o0 = startClusterHub(open.url());
  ASSERT_TRUE(eventually([&] {
    return at(clusterStatus(o0.port), {"nats", "state"}) == "connected";
  }));
  ASSERT_TRUE(natsPublish(open.port(), "vostrel.all", {"", "VC", std::string(70000, 'q')}));
  EXPECT_TRUE(eventually([&] { return count(o0.port, "droppedMalformed") >= 3; }));
  EXPECT_TRUE(httpGet(o0.port, "/health"));
}

// A message larger than the NATS server's max_payload is dropped and counted: at the limit it
// goes, one byte past it and far past it it does not.
TEST(ClusterOverNats, MessagesPastTheNatsLimitAreDroppedAndCounted) {
  const int limit = 4096;
  NatsServer nats(0, 0, {}, "max_payload: " + std::to_string(limit));
  Hub h0 = startClusterHub(nats.url()), h1 = startClusterHub(nats.url());
  ASSERT_TRUE(eventually([&] { return formed({&h0, &h1}, 2); }, 5s));
  EXPECT_EQ(at(clusterStatus(h0.port), {"nats", "maxPayload"}), std::to_string(limit));
  auto a = peer(h0.port, A, "room"), b = peer(h1.port, B, "room");
  ASSERT_TRUE(eventually([&] { return remotePeers(h0.port) == 1; }));
  a->drainTexts(300ms);

  // A signal travels as 85 bytes around its relay envelope; the envelope's size is known but
  // for the data, so the data is cut to make the message exactly `size` bytes.
  auto offerOfSize = [&](size_t size) {
    wire::outboundMessage m;
    m.Type = "offer";
    m.DataJson = R"({"p":""})";
    m.FromPeerId = B;
    m.TargetPeer = A;
    m.NetworkName = "room";
    m.Timestamp = 1700000000000;  // as many digits as the hub's
    std::string env;
    wire::encodeOutbound(m, env);
    size_t pad = size - 85 - env.size();
    return signal("offer", A, "room", R"({"p":")" + std::string(pad, 'x') + R"("})");
  };
  for (size_t size : {size_t(limit), size_t(limit) + 1, size_t(1) << 19}) {
    b->sendText(offerOfSize(size));
    b->sendText(signal("offer", A, "room", R"({"mark":)" + std::to_string(size) + "}"));
    std::vector<std::string> before;
    ASSERT_TRUE(await(
        *a, [&](const std::string& m) { return m.find("\"mark\"") != m.npos; }, 4s, &before))
        << size;
    EXPECT_EQ(before.size(), size == size_t(limit) ? 1u : 0u) << size;
  }
  EXPECT_EQ(at(clusterStatus(h1.port), {"messages", "droppedOversize"}), "2");

  // An announce too large to carry: not recorded for the cluster (a member elsewhere is not
  // told), counted; the peers of its own hub are told as ever.
  auto c = peer(h0.port, C);
  c->sendText(R"({"type":"announce","networkName":"room","data":{"big":")" +
              std::string(limit, 'y') + R"("}})");
  EXPECT_TRUE(await(*a, ofType("peer-discovered", C)));
  EXPECT_FALSE(await(*b, ofType("peer-discovered", C), 800ms));
  EXPECT_EQ(at(clusterStatus(h0.port), {"messages", "droppedOversize"}), "1");
}

// Signed messages of a node that is gone, recorded by a stranger on the NATS and replayed to a
// node started after it: they verify, but the gone node answers no challenge, so it is never
// listed and nothing it said reaches a peer; every one is counted.
TEST(ClusterOverNats, RecordingsOfAGoneNodeAreRefusedAndCounted) {
  NatsServer nats;
  const std::string secret = "CLUSTER_SECRET=a long shared secret";
  NatsRecorder recorder(nats.port(), "vostrel.all");
  std::vector<std::string> recorded;
  auto record = [&] {
    for (auto& [subject, payload] : recorder.take(300ms)) recorded.push_back(payload);
  };
  {
    Hub gone = startClusterHub(nats.url(), {secret});
    auto x = peer(gone.port, X, "room", R"({"ghost":true})");
    ASSERT_TRUE(x);
    ASSERT_TRUE(eventually([&] {
      record();
      return recorded.size() >= 6;  // heartbeats, and X's admission and announce
    }));
    x.reset();
    std::this_thread::sleep_for(300ms);
    record();
    gone.proc->kill();
  }
  Hub h = startClusterHub(nats.url(), {secret});
  auto a = peer(h.port, A, "room");
  ASSERT_TRUE(eventually([&] {
    return at(clusterStatus(h.port), {"nats", "state"}) == "connected";
  }));
  a->drainTexts(300ms);
  ASSERT_TRUE(natsPublish(nats.port(), "vostrel.all", recorded));
  auto refused = [&] {
    std::string n = at(clusterStatus(h.port), {"messages", "droppedUnproven"});
    return n.empty() ? 0u : std::stoul(n);
  };
  EXPECT_TRUE(eventually([&] { return refused() >= recorded.size(); })) << refused();
  for (const auto& m : a->drainTexts(1s)) ADD_FAILURE() << m;
  EXPECT_TRUE(formed({&h}, 1));
  EXPECT_EQ(remotePeers(h.port), 0u);
}

// A peer that reconnects to a node just started, while its older connection is on a node
// whose clock runs a day ahead (or the fresh node's a day behind): the newer connection stays
// and the older one is closed as replaced, whatever the wall clocks say.
TEST(ClusterOverNats, TheNewerConnectionWinsWhateverTheClocks) {
#if defined(__SANITIZE_ADDRESS__) || defined(VOSTREL_SANITIZED)
  // libfaketime preloaded ahead of AddressSanitizer's runtime stops such a hub from starting.
  GTEST_SKIP() << "the skewed clocks come from a preloaded library";
#endif
  const std::string lib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
  ASSERT_EQ(::access(lib.c_str(), R_OK), 0) << "faketime is not installed (scripts/dev.sh)";
  auto skewed = [&](const char* offset) {
    return std::vector<std::string>{"LD_PRELOAD=" + lib, std::string("FAKETIME=") + offset,
                                    "FAKETIME_DONT_FAKE_MONOTONIC=1",
                                    "ASAN_OPTIONS=verify_asan_link_order=0"};
  };
  for (bool freshBehind : {false, true}) {
    SCOPED_TRACE(freshBehind ? "the fresh node a day behind" : "the other node a day ahead");
    NatsServer nats;
    Hub old = startClusterHub(nats.url(), freshBehind ? std::vector<std::string>{} : skewed("+1d"));
    auto x1 = peer(old.port, X, "room"), b = peer(old.port, B, "room");
    ASSERT_TRUE(x1 && b);
    ASSERT_TRUE(eventually([&] {
      return at(clusterStatus(old.port), {"nats", "state"}) == "connected";
    }));
    std::this_thread::sleep_for(300ms);  // X has been connected a while
    Hub fresh =
        startClusterHub(nats.url(), freshBehind ? skewed("-1d") : std::vector<std::string>{});
    auto x2 = peer(fresh.port, X);  // at once: within the fresh node's first moments
    ASSERT_TRUE(x2);
    std::optional<Frame> close;
    auto end = std::chrono::steady_clock::now() + 6s;
    while (std::chrono::steady_clock::now() < end && !(close && close->opcode == 8))
      close = x1->readFrame(500ms);
    ASSERT_TRUE(close && close->opcode == 8) << "the older connection was not closed";
    EXPECT_EQ(close->payload, std::string("\x0f\xa1replaced", 10));
    // The newer connection stays, and signals reach it.
    std::optional<std::string> got;
    for (int i = 0; !got && i < 20; ++i) {
      b->sendText(signal("offer", X, "global", R"({"to":"x2"})"));
      got = await(*x2, ofType("offer", B), 300ms);
    }
    EXPECT_TRUE(got);
    auto frame = x2->readFrame(300ms);
    EXPECT_FALSE(frame && frame->opcode == 8) << "the newer connection was closed";
  }
}

// A hub stopped for longer than the node timeout is dead to the others while it is stopped
// (their peers are told its peers left); once resumed it must not judge the live nodes by the
// time it did not see: its own peers are told of no departure, and the cluster forms again.
TEST(ClusterOverNats, AResumedNodeJudgesNobodyByTheTimeItMissed) {
  NatsServer nats;
  Hub h0 = startClusterHub(nats.url()), h1 = startClusterHub(nats.url()),
      h2 = startClusterHub(nats.url());
  ASSERT_TRUE(eventually([&] { return formed({&h0, &h1, &h2}, 3); }, 5s));
  auto a = peer(h0.port, A, "room"), b = peer(h1.port, B, "room"), x = peer(h2.port, X, "room");
  ASSERT_TRUE(eventually([&] {
    return remotePeers(h0.port) == 2 && remotePeers(h1.port) == 2 && remotePeers(h2.port) == 2;
  }));
  for (Client* p : {a.get(), b.get(), x.get()}) p->drainTexts(300ms);

  ASSERT_EQ(::kill(h2.proc->pid, SIGSTOP), 0);
  EXPECT_TRUE(await(*a, ofType("peer-disconnected", X), 6s));  // the others' verdict
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(::kill(h2.proc->pid, SIGCONT), 0);
  EXPECT_TRUE(await(*a, ofType("peer-discovered", X), 6s));  // back
  EXPECT_TRUE(eventually([&] { return formed({&h0, &h1, &h2}, 3); }, 6s));
  for (const auto& m : x->drainTexts(1500ms)) EXPECT_FALSE(ofType("peer-disconnected")(m)) << m;
  EXPECT_EQ(remotePeers(h2.port), 2u);
  a->sendText(signal("offer", X, "room", R"({"after":"resume"})"));
  EXPECT_TRUE(await(*x, ofType("offer", A)));
}

}  // namespace
}  // namespace vostrel::test
