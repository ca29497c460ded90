// Dispatch, announcement and discovery, and signal routing, against an in-process hub.
#include <gtest/gtest.h>

#include "support/test_client.h"
#include "support/wire_text.h"
#include "util/clock.h"
#include "wire/json.h"

namespace vostrel::test {
namespace {

using wire::Value;

// The texts a client gets within a short quiet period, time stamps blanked.
std::vector<std::string> received(Client& c, std::chrono::milliseconds quiet = 200ms) {
  std::vector<std::string> out;
  for (auto& t : c.drainTexts(quiet)) out.push_back(stripTimes(t));
  return out;
}

const std::string A = peerIdOf('a'), B = peerIdOf('b'), C = peerIdOf('c');

std::string discovered(const std::string& data, const std::string& to, const std::string& net) {
  return "{\"type\":\"peer-discovered\",\"data\":" + data +
         ",\"fromPeerId\":\"system\",\"targetPeerId\":\"" + to + "\",\"networkName\":\"" + net +
         "\",\"timestamp\":T}";
}

TEST(Dispatch, PingIsAnsweredOnlyForTheExactType) {
  Hub hub;
  auto c = joined(hub, A);
  ASSERT_TRUE(c);
  const std::string pong =
      "{\"type\":\"pong\",\"data\":{\"timestamp\":T},\"fromPeerId\":\"system\","
      "\"targetPeerId\":\"" +
      A + "\",\"networkName\":\"global\",\"timestamp\":T}";
  const std::pair<std::string, bool> cases[] = {
      {R"({"type":"ping"})", true},
      {R"({"TYPE":"ping"})", true},
      {R"({"type":"ping","targetPeerId":null,"data":{"x":1},"networkName":"n"})", true},
      {R"({"type":"ping","Type":"offer"})", false},  // later key wins: an offer with no target
      {R"({"type":"Ping"})", false},
      {R"({"type":" ping"})", false},
      {R"({"type":"ping "})", false},
      {R"(null)", false},
      {R"({})", false},
      {R"({"type":5})", false},
      {R"([{"type":"ping"}])", false},
      {R"("ping")", false},
      {R"({"type":"ping"} x)", false},
      {R"({"type":"ping","data":1e400})", false},
      {R"({"type":"cleanup"})", false},
      {R"({"type":"peer-discovered"})", false},
      {R"({"type":"pong"})", false},
  };
  for (const auto& [msg, answered] : cases) {
    c->sendText(msg);
    auto got = received(*c, 150ms);
    if (answered) {
      EXPECT_EQ(got, std::vector<std::string>{pong}) << msg;
    } else {
      EXPECT_TRUE(got.empty()) << msg;
    }
  }
  EXPECT_TRUE(hub.server().getConn(A));  // nothing of the above closed the connection
}

TEST(Dispatch, GoodbyeIsRelayedToEveryOtherPeerAndUnregistersTheSender) {
  Hub hub;
  auto a = joined(hub, A), b = joined(hub, B), c = joined(hub, C);
  ASSERT_TRUE(a && b && c);
  a->sendText(R"({"type":"announce","networkName":"room"})");
  settle(*a);
  a->sendText(R"({"type":"goodbye","fromPeerId":"  ","networkName":" ","timestamp":5})");
  for (auto [client, id] :
       {std::pair<Client*, std::string>{b.get(), B}, std::pair<Client*, std::string>{c.get(), C}}) {
    EXPECT_EQ(received(*client),
              std::vector<std::string>{"{\"type\":\"goodbye\",\"data\":null,\"fromPeerId\":\"" + A +
                                       "\",\"targetPeerId\":\"" + id +
                                       "\",\"networkName\":\"global\",\"timestamp\":T}"});
  }
  EXPECT_FALSE(hub.server().getConn(A));
  EXPECT_FALSE(hub.server().getPeerInfo(A));
  EXPECT_TRUE(hub.server().getActivePeers("", "room").empty());
  EXPECT_EQ(hub.server().networkPeers.members("room").size(), 0u);
  // Still open: no pong, an announce is ignored, signals still go; the end reports "global".
  a->sendText(R"({"type":"ping"})");
  a->sendText(R"({"type":"announce","networkName":"room"})");
  EXPECT_TRUE(received(*a).empty());
  EXPECT_FALSE(hub.server().getPeerInfo(A));
  a->sendText("{\"type\":\"offer\",\"fromPeerId\":\"x y\",\"targetPeerId\":\"" + B + "\"}");
  EXPECT_EQ(received(*b),
            std::vector<std::string>{"{\"type\":\"offer\",\"data\":null,\"fromPeerId\":\"x y\","
                                     "\"targetPeerId\":\"" +
                                     B + "\",\"networkName\":\"global\",\"timestamp\":T}"});
  a->close();
  auto told = received(*b);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("\"isHub\":false"), std::string::npos);
  EXPECT_NE(told[0].find("\"networkName\":\"global\""), std::string::npos);
}

TEST(Discovery, AnnounceTellsMembersAndNewcomerInOrder) {
  Hub hub;
  auto c = joined(hub, C), a = joined(hub, A), b = joined(hub, B);
  ASSERT_TRUE(a && b && c);
  c->sendText(R"({"type":"announce","networkName":"room","data":{"name":"carol","z":[1,2.50]}})");
  EXPECT_TRUE(settle(*c).empty());
  a->sendText(
      R"({"type":"announce","networkName":"room","data":{"peerId":"spoof","isHub":"true"}})");
  const std::string carol = discovered(
      "{\"isHub\":false,\"name\":\"carol\",\"peerId\":\"" + C + "\",\"z\":[1,2.5]}", A, "room");
  EXPECT_EQ(settle(*a), std::vector<std::string>{carol});
  EXPECT_EQ(received(*c), std::vector<std::string>{
                              discovered("{\"isHub\":false,\"peerId\":\"" + A + "\"}", C, "room")});
  // B joins: A and C hear of B (ascending ids), then B hears of A and C.
  b->sendText(R"({"type":"announce","networkName":"room","data":{"b":"<&>"}})");
  auto toB = settle(*b);
  EXPECT_EQ(received(*a),
            std::vector<std::string>{discovered(
                "{\"b\":\"\\u003c\\u0026\\u003e\",\"isHub\":false,\"peerId\":\"" + B + "\"}", A,
                "room")});
  EXPECT_EQ(received(*c),
            std::vector<std::string>{discovered(
                "{\"b\":\"\\u003c\\u0026\\u003e\",\"isHub\":false,\"peerId\":\"" + B + "\"}", C,
                "room")});
  EXPECT_EQ(
      toB,
      (std::vector<std::string>{
          discovered("{\"isHub\":false,\"peerId\":\"" + A + "\"}", B, "room"),
          discovered("{\"isHub\":false,\"name\":\"carol\",\"peerId\":\"" + C + "\",\"z\":[1,2.5]}",
                     B, "room")}));
}

TEST(Discovery, NetworkNamesAndHubRules) {
  auto opts = Hub::defaults();
  opts.HubMeshNamespace = "mesh";
  Hub hub(opts);
  auto a = joined(hub, A), b = joined(hub, B);
  ASSERT_TRUE(a && b);
  // Blank network names mean "global"; a name with blanks around it is a network of its own.
  a->sendText(R"({"type":"announce","networkName":" \t"})");
  settle(*a);
  EXPECT_EQ(hub.server().getPeerInfo(A)->NetworkName, "global");
  b->sendText(R"({"type":"announce","networkName":" global"})");
  settle(*b);
  EXPECT_TRUE(received(*a).empty());
  EXPECT_EQ(hub.server().getPeerInfo(B)->NetworkName, " global");

  // Into the hub-mesh namespace without "isHub": registered as a hub, told as isHub false to
  // the members there now, as isHub true to later newcomers.
  a->sendText(R"({"type":"announce","networkName":"mesh","data":{"v":1}})");
  settle(*a);
  b->sendText(R"({"type":"announce","networkName":"mesh","data":[1]})");
  EXPECT_EQ(settle(*b), std::vector<std::string>{discovered(
                            "{\"isHub\":true,\"peerId\":\"" + A + "\",\"v\":1}", B, "mesh")});
  EXPECT_EQ(received(*a), std::vector<std::string>{
                              discovered("{\"isHub\":false,\"peerId\":\"" + B + "\"}", A, "mesh")});
  auto hubs = httpGet(hub.port(), "/hubs");
  ASSERT_TRUE(hubs);
  // Both are hubs now; B never sent an object, so its record's Data is null.
  EXPECT_NE(stripTimes(hubs->body)
                .find("{\"PeerId\":\"" + A +
                      "\",\"RegisteredAt\":T,\"LastActivity\":T,"
                      "\"NetworkName\":\"mesh\",\"Data\":{\"v\":1}}"),
            std::string::npos)
      << hubs->body;
  EXPECT_NE(stripTimes(hubs->body)
                .find("{\"PeerId\":\"" + B +
                      "\",\"RegisteredAt\":T,\"LastActivity\":T,"
                      "\"NetworkName\":\"mesh\",\"Data\":null}"),
            std::string::npos);

  // A re-announces into another network without an object: keeps its data, and stays listed
  // in the namespace while connected; when it leaves, even as a non-hub, its hub record and its
  // membership of every network it joined go with it.
  a->sendText(R"({"type":"announce","networkName":"other"})");
  settle(*a);
  EXPECT_EQ(hub.server().getActivePeers("", "mesh"), (std::vector<std::string>{A, B}));
  EXPECT_FALSE(hub.server().getPeerInfo(A)->IsHub);
  a->close();
  EXPECT_TRUE(eventually([&] { return !hub.server().getPeerInfo(A); }));
  EXPECT_TRUE(eventually([&] { return hub.server().getConnectedHubs().size() == 1u; }));
  // The earlier network lets it go.
  EXPECT_FALSE(hub.server().networkPeers.contains("mesh", *server::PeerId::parse(A)));
  EXPECT_EQ(hub.server().networkPeers.members("other").size(), 0u);
}

TEST(Discovery, DataHubFlagAndCachedCrossHubPeers) {
  Hub hub;
  auto& cache = hub.server().crossHubCache;
  auto text = [](std::string t) { return std::make_shared<const std::string>(std::move(t)); };
  auto cached = [&](const std::string& id) {
    for (const auto& entry : cache.newest("room", 100))
      if (entry.peerId == id) return true;
    return false;
  };
  // Reports as the intake stores them: the data, and what a newcomer is told of it.
  cache.put("room", C, text(R"({"isHub":"maybe","x":1})"),
            text("{\"isHub\":\"maybe\",\"peerId\":\"" + C + "\",\"x\":1}"));
  cache.put("room", B, text(R"({"peerId":"ignored"})"), text("{\"peerId\":\"" + B + "\"}"));
  auto a = joined(hub, A), b = joined(hub, B);
  ASSERT_TRUE(a && b);
  // B is connected here, so only C is told from the cache, with its own entries as reported.
  a->sendText(R"({"type":"announce","networkName":"room","data":{"isHub":true}})");
  EXPECT_EQ(settle(*a), std::vector<std::string>{discovered(
                            "{\"isHub\":\"maybe\",\"peerId\":\"" + C + "\",\"x\":1}", A, "room")});
  EXPECT_EQ(hub.server().getConnectedHubs().size(), 1u);
  EXPECT_EQ(hub.server().getConnectedHubs()[0].NetworkName, "room");
  // Leaving removes the cache entry under the peer's id in its network.
  cache.put("room", A, text("{}"), text("{\"peerId\":\"" + A + "\"}"));
  ASSERT_TRUE(cached(A));
  a->close();
  EXPECT_TRUE(eventually([&] { return !cached(A); }));
  EXPECT_TRUE(hub.server().getConnectedHubs().empty());
}

TEST(Signaling, LocalDeliveryNeedsTheTargetsNetwork) {
  Hub hub;
  auto a = joined(hub, A), b = joined(hub, B);
  ASSERT_TRUE(a && b);
  auto offer = [&](const std::string& extra) {
    a->sendText("{\"type\":\"offer\",\"targetPeerId\":\"" + B + "\",\"data\":{\"b\":1,\"a\":2.50}" +
                extra + "}");
    return received(*b);
  };
  const std::string delivered =
      "{\"type\":\"offer\",\"data\":{\"a\":2.5,\"b\":1},\"fromPeerId\":\"" + A +
      "\",\"targetPeerId\":\"" + B + "\",\"networkName\":\"global\",\"timestamp\":T}";
  // Never announced: "global" on both sides; twice is delivered twice.
  EXPECT_EQ(offer(""), std::vector<std::string>{delivered});
  EXPECT_EQ(offer(",\"networkName\":\" \""), std::vector<std::string>{delivered});
  b->sendText(R"({"type":"announce","networkName":"room"})");
  settle(*b);
  EXPECT_TRUE(offer("").empty());
  EXPECT_TRUE(offer(",\"networkName\":\" room\"").empty());
  auto inRoom = offer(",\"networkName\":\"room\"");
  ASSERT_EQ(inRoom.size(), 1u);
  EXPECT_NE(inRoom[0].find("\"networkName\":\"room\""), std::string::npos);
  // A signal to oneself comes back; one without a target goes nowhere and is not recorded.
  a->sendText("{\"type\":\"answer\",\"targetPeerId\":\"" + A + "\"}");
  EXPECT_EQ(received(*a).size(), 1u);
  a->sendText(R"({"type":"ice-candidate","targetPeerId":""})");
  a->sendText(R"({"type":"ice-candidate"})");
  EXPECT_TRUE(received(*a).empty());
  EXPECT_EQ(hub.server().relayed.size(), 0u);
}

// The target's network is judged where the frame is handed to the target, on its shard (two
// shards here, the peers admitted on different ones): it follows the target's announces and
// leaves in the order they were made.
TEST(Signaling, TheTargetsShardChecksTheNetworkItIsInNow) {
  server::Options o = Hub::defaults();
  o.Shards = 2;
  Hub hub(o);
  auto a = joined(hub, A), b = joined(hub, B);
  ASSERT_TRUE(a && b);
  ASSERT_NE(hub.server().getConn(A)->conn.shard, hub.server().getConn(B)->conn.shard);
  auto reaches = [&](const std::string& network) {
    a->sendText("{\"type\":\"offer\",\"targetPeerId\":\"" + B + "\",\"networkName\":\"" + network +
                "\",\"data\":1}");
    auto got = received(*b);
    return got.size() == 1 &&
           got[0].find("\"networkName\":\"" + network + "\"") != std::string::npos;
  };
  b->sendText(R"({"type":"announce","networkName":"room"})");
  settle(*b);
  EXPECT_TRUE(reaches("room"));
  EXPECT_FALSE(reaches("hall"));
  // A new announce moves it: the old network's signals are refused from then on.
  b->sendText(R"({"type":"announce","networkName":"hall"})");
  settle(*b);
  EXPECT_TRUE(reaches("hall"));
  EXPECT_FALSE(reaches("room"));
  EXPECT_FALSE(reaches("global"));
  // Leaving the latest network makes the latest remaining one's signals reach it again.
  b->sendText(R"({"type":"leave","networkName":"hall"})");
  settle(*b);
  EXPECT_TRUE(reaches("room"));
  EXPECT_FALSE(reaches("hall"));
  // After its "goodbye" the connection stays open but is no one's target.
  b->sendText(R"({"type":"goodbye"})");
  EXPECT_TRUE(eventually([&] { return !hub.server().getConn(B); }));
  b->drainTexts(100ms);
  EXPECT_FALSE(reaches("room"));
  EXPECT_FALSE(reaches("global"));
}

TEST(Signaling, ManyPeersInOneNetworkLoseAndReorderNothing) {
  Hub hub;
  constexpr int kPeers = 200, kSignals = 5;
  std::vector<std::unique_ptr<Client>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(joined(hub, peerIdN(i)));
    ASSERT_TRUE(peers.back()) << i;
    peers.back()->sendText(R"({"type":"announce","networkName":"crowd"})");
  }
  ASSERT_TRUE(
      eventually([&] { return hub.server().getActivePeers("", "crowd").size() == kPeers; }));
  // Each peer signals the next one; every receiver must see its sender's signals, in order.
  for (int n = 0; n < kSignals; ++n)
    for (int i = 0; i < kPeers; ++i)
      peers[i]->sendText(
          "{\"type\":\"ice-candidate\",\"networkName\":\"crowd\",\"targetPeerId\":\"" +
          peerIdN((i + 1) % kPeers) + "\",\"data\":{\"n\":" + std::to_string(n) + "}}");
  int discovered = 0;
  for (int i = 0; i < kPeers; ++i) {
    std::vector<std::string> got;
    while (got.size() < kSignals) {
      auto t = peers[(i + 1) % kPeers]->nextText(5s);
      if (!t) break;
      if (t->find("\"type\":\"peer-discovered\"") != std::string::npos) ++discovered;
      if (t->find("\"type\":\"ice-candidate\"") != std::string::npos) got.push_back(stripTimes(*t));
    }
    ASSERT_EQ(got.size(), static_cast<size_t>(kSignals)) << i;
    for (int n = 0; n < kSignals; ++n)
      EXPECT_EQ(got[n], "{\"type\":\"ice-candidate\",\"data\":{\"n\":" + std::to_string(n) +
                            "},\"fromPeerId\":\"" + peerIdN(i) + "\",\"targetPeerId\":\"" +
                            peerIdN((i + 1) % kPeers) +
                            "\",\"networkName\":\"crowd\",\"timestamp\":T}");
  }
  EXPECT_GT(discovered, 0);
  auto health = httpGet(hub.port(), "/health");
  ASSERT_TRUE(health);
  EXPECT_NE(health->body.find(
                "\"connections\":200,\"hubs\":0,\"isHub\":false,\"networks\":1,\"peers\":200"),
            std::string::npos)
      << health->body;
  peers.clear();
  EXPECT_TRUE(eventually([&] { return hub.server().connectionsSize() == 0; }));
  health = httpGet(hub.port(), "/health");
  ASSERT_TRUE(health);
  EXPECT_NE(
      health->body.find("\"connections\":0,\"hubs\":0,\"isHub\":false,\"networks\":0,\"peers\":0"),
      std::string::npos)
      << health->body;
}

TEST(Signaling, RelayLedgerForTargetsNotHere) {
  Hub hub;
  auto a = joined(hub, A), b = joined(hub, B);
  ASSERT_TRUE(a && b);
  const std::string far = peerIdOf('9');
  auto send = [&](Client& c, const std::string& type, const std::string& data,
                  const std::string& extra = "") {
    c.sendText("{\"type\":\"" + type + "\",\"targetPeerId\":\"" + far + "\",\"data\":" + data +
               extra + "}");
    settle(c);
  };
  auto ledgerSize = [&] { return hub.server().relayed.size(); };
  send(*a, "offer", R"({"x":1,"y":2})");
  EXPECT_EQ(ledgerSize(), 1u);
  send(*a, "offer", R"({ "y" : 2.0, "x" : 1 })", R"(,"fromPeerId":"other","networkName":"n")");
  EXPECT_EQ(ledgerSize(), 1u);  // the same signal: key order, spacing and notation don't count
  send(*a, "ice-candidate", R"({"x":1,"y":2})");
  send(*a, "offer", R"({"x":1,"y":3})");
  send(*b, "offer", R"({"x":1,"y":2})");
  EXPECT_EQ(ledgerSize(), 4u);
  {
    auto& ledger = hub.server().relayed;
    auto keyOf = [&](const std::string& type, const std::string& from, const std::string& data) {
      return server::RelayLedger::keyOf(type, from, far, data);
    };
    auto key = keyOf("offer", A, R"({"x":1,"y":2})");
    ASSERT_TRUE(ledger.contains(key));
    // Age two keys: one just past the window, one exactly at it.
    int64_t now = util::nowMs();
    ASSERT_TRUE(ledger.restamp(key, now - 60000));
    ASSERT_TRUE(
        ledger.restamp(keyOf("offer", B, R"({"x":1,"y":2})"), now + 100000));  // far from expiring
  }
  hub.server().performCleanup();
  EXPECT_EQ(ledgerSize(), 3u);
  send(*a, "offer", R"({"x":1,"y":2})");
  EXPECT_EQ(ledgerSize(), 4u);  // relayed (and recorded) again once pruned
  EXPECT_EQ(server::Server::hashSignalData(nullptr), "2be88ca4242c76e8253ac62474851065032d6833");
}

TEST(Signaling, CleanupTicksPruneOnTheirOwnOnePeriodAfterStart) {
  auto opts = Hub::defaults();
  opts.CleanupIntervalMs = 800;
  Hub hub(opts);
  auto& ledger = hub.server().relayed;
  const auto oldKey = server::RelayLedger::keyOf("offer", "old", "", "null");
  const auto newKey = server::RelayLedger::keyOf("offer", "new", "", "null");
  ledger.record(oldKey, util::nowMs() - 5001);
  ledger.record(newKey, util::nowMs());
  // No tick at start: the first comes one whole period later.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(ledger.contains(oldKey));
  EXPECT_TRUE(eventually([&] { return !ledger.contains(oldKey); }));
  EXPECT_TRUE(ledger.contains(newKey));
}

}  // namespace
}  // namespace vostrel::test
