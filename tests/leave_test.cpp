// "leave": a peer leaves one network it announced into, as the real binary does it. The
// network's other members are told it went, as for a departure from that network; its other
// networks, its signals there and its connection stay; discovery no longer lists it there.
#include <gtest/gtest.h>

#include "support/hub_process.h"
#include "support/test_client.h"
#include "support/wire_text.h"

namespace vostrel::test {
namespace {

const std::string A = peerIdOf('a'), B = peerIdOf('b'), C = peerIdOf('c'), D = peerIdOf('d');

std::string announce(const std::string& network) {
  return R"({"type":"announce","networkName":")" + network + R"(","data":{"n":1}})";
}

std::string leave(const std::string& network) {
  return R"({"type":"leave","networkName":")" + network + R"("})";
}

std::string offer(const std::string& to, const std::string& network) {
  return R"({"type":"offer","targetPeerId":")" + to + R"(","networkName":")" + network +
         R"(","data":{"sdp":"x"}})";
}

// What `to` is told when `who` leaves `network`, time stamps blanked.
std::string leftNotice(const std::string& who, const std::string& to, const std::string& network) {
  return R"({"type":"peer-disconnected","data":{"isHub":false,"peerId":")" + who +
         R"(","reason":"left the network","timestamp":T},"fromPeerId":"system","targetPeerId":")" +
         to + R"(","networkName":")" + network + R"(","timestamp":T})";
}

std::string discovered(const std::string& who, const std::string& to, const std::string& network) {
  return R"({"type":"peer-discovered","data":{"isHub":false,"n":1,"peerId":")" + who +
         R"("},"fromPeerId":"system","targetPeerId":")" + to + R"(","networkName":")" + network +
         R"(","timestamp":T})";
}

std::unique_ptr<Client> admitted(uint16_t port, const std::string& id) {
  auto c = Client::peer(port, id);
  if (c) c->nextText();  // "connected"
  return c;
}

// What `to` is told (time stamps blanked) before a marker offer that `from` sends it in
// `network` now: frames from one connection to another keep their order, so whatever `from`'s
// earlier messages caused for `to` arrives first.
std::vector<std::string> toldBefore(Client& from, Client& to, const std::string& toId,
                                    const std::string& network) {
  static int marks = 0;
  const std::string mark = "mark-" + std::to_string(++marks);
  from.sendText(R"({"type":"offer","targetPeerId":")" + toId + R"(","networkName":")" + network +
                R"(","data":{"mark":")" + mark + R"("}})");
  std::vector<std::string> before;
  while (auto t = to.nextText(5s)) {
    if (t->find(mark) != std::string::npos) return before;
    before.push_back(stripTimes(*t));
  }
  before.push_back("(no marker)");
  return before;
}

TEST(Leave, MembersAreToldTheOtherNetworksAndTheConnectionStay) {
  uint16_t port = freePort();
  auto hub = startHub(port);
  ASSERT_TRUE(hub);
  auto a = admitted(port, A), b = admitted(port, B), c = admitted(port, C);
  ASSERT_TRUE(a && b && c);
  // A and B are in "lobby" and "room", C in "room" only; everyone's latest announce is "room".
  for (auto* p : {a.get(), b.get()}) p->sendText(announce("lobby"));
  for (auto* p : {a.get(), b.get(), c.get()}) p->sendText(announce("room"));
  const std::pair<Client*, std::string> abc[] = {{a.get(), A}, {b.get(), B}, {c.get(), C}};
  for (const auto& [to, toId] : abc)
    for (const auto& [from, fromId] : abc)
      if (from != to) toldBefore(*from, *to, toId, "room");

  a->sendText(leave("room"));
  EXPECT_EQ(settle(*a), std::vector<std::string>{});  // the leaver is not told
  EXPECT_EQ(toldBefore(*a, *b, B, "room"), std::vector<std::string>{leftNotice(A, B, "room")});
  EXPECT_EQ(toldBefore(*a, *c, C, "room"), std::vector<std::string>{leftNotice(A, C, "room")});

  // Leaving it again, or a network never joined, tells nobody anything.
  a->sendText(leave("room"));
  a->sendText(leave("nowhere"));
  a->sendText(R"({"type":"leave"})");  // "global", never announced into
  EXPECT_EQ(settle(*a), std::vector<std::string>{});
  EXPECT_EQ(toldBefore(*a, *b, B, "room"), std::vector<std::string>{});
  EXPECT_EQ(toldBefore(*a, *c, C, "room"), std::vector<std::string>{});

  // Signals naming the network left no longer reach A; those naming its remaining one do.
  b->sendText(offer(A, "room"));
  b->sendText(offer(A, "lobby"));
  auto toA = toldBefore(*b, *a, A, "lobby");
  ASSERT_EQ(toA.size(), 1u);
  EXPECT_NE(toA[0].find(R"("data":{"sdp":"x"},"fromPeerId":")" + B), std::string::npos) << toA[0];
  EXPECT_NE(toA[0].find(R"("networkName":"lobby")"), std::string::npos) << toA[0];

  // Discovery: a newcomer to "room" is not told of A; one to "lobby" is.
  auto d = admitted(port, D);
  ASSERT_TRUE(d);
  d->sendText(announce("room"));
  EXPECT_EQ(settle(*d),
            (std::vector<std::string>{discovered(B, D, "room"), discovered(C, D, "room")}));
  EXPECT_EQ(toldBefore(*d, *a, A, "lobby"), std::vector<std::string>{});  // nor A of D
  d->sendText(announce("lobby"));
  EXPECT_EQ(settle(*d),
            (std::vector<std::string>{discovered(A, D, "lobby"), discovered(B, D, "lobby")}));
  EXPECT_EQ(toldBefore(*d, *a, A, "lobby"), std::vector<std::string>{discovered(D, A, "lobby")});
  toldBefore(*d, *b, B, "room");
  toldBefore(*d, *c, C, "room");

  // Back into the network: its members are told of A again.
  a->sendText(announce("room"));
  settle(*a);
  EXPECT_EQ(toldBefore(*a, *c, C, "room"), std::vector<std::string>{discovered(A, C, "room")});
  toldBefore(*a, *b, B, "room");
  toldBefore(*a, *d, D, "lobby");

  // Leaving its last networks: each one's members are told; signals then name "global", as
  // before any announce; the connection's end is still told to every peer.
  for (const char* n : {"lobby", "room"}) a->sendText(leave(n));
  settle(*a);
  EXPECT_EQ(toldBefore(*a, *b, B, "room"),
            (std::vector<std::string>{leftNotice(A, B, "lobby"), leftNotice(A, B, "room")}));
  EXPECT_EQ(toldBefore(*a, *c, C, "room"), std::vector<std::string>{leftNotice(A, C, "room")});
  EXPECT_EQ(toldBefore(*a, *d, D, "lobby"),
            (std::vector<std::string>{leftNotice(A, D, "lobby"), leftNotice(A, D, "room")}));
  b->sendText(offer(A, "global"));
  EXPECT_EQ(toldBefore(*b, *a, A, "global").size(), 1u);
  a.reset();
  for (auto* p : {b.get(), c.get(), d.get()}) {
    auto told = p->nextText(5s);
    ASSERT_TRUE(told);
    EXPECT_NE(told->find(R"("type":"peer-disconnected")"), std::string::npos) << *told;
    EXPECT_NE(told->find(R"("peerId":")" + A), std::string::npos) << *told;
  }

  auto metrics = httpGet(port, "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("vostrel_messages_received_total{type=\"leave\"} 6"),
            std::string::npos);
}

}  // namespace
}  // namespace vostrel::test
