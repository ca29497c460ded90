// The real vostrel binary, started as an operator starts it: settings from the environment,
// the fatal line and exit status when it cannot serve.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <regex>

#include "support/fake_hub.h"
#include "support/hub_process.h"
#include "support/test_client.h"
#include "support/wire_text.h"
#include "util/clock.h"

namespace vostrel::test {
namespace {

TEST(Process, NoFreePortLogsTheFatalLineAndExits1) {
  boost::asio::io_context ioc;
  using boost::asio::ip::tcp;
  // The entry point always tries 11 ports: hold 11 consecutive ones, below the ephemeral range
  // (where the suite's own connections come and go), taking ports that only closed
  // connections still name (a listener still keeps the hub off them).
  std::vector<std::unique_ptr<tcp::acceptor>> block;
  uint16_t base = 0;
  for (int attempt = 0; attempt < 50 && block.size() < 11; ++attempt) {
    block.clear();
    base = static_cast<uint16_t>(20000 + (getpid() * 37 + attempt * 101) % 12000);
    for (int i = 0; i < 11; ++i) {
      auto a = std::make_unique<tcp::acceptor>(ioc);
      boost::system::error_code ec;
      a->open(tcp::v4(), ec);
      if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec)
        a->bind({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(base + i)}, ec);
      if (!ec) a->listen(5, ec);
      if (ec) break;
      block.push_back(std::move(a));
    }
  }
  ASSERT_EQ(block.size(), 11u);
  auto p = spawn({"PORT=" + std::to_string(base), "HOST=127.0.0.1"});
  std::string err;
  EXPECT_EQ(p->wait(10s, err), 1);
  std::regex line(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d start error: http: Server closed\n$)");
  EXPECT_TRUE(std::regex_match(err, line)) << err;
}

TEST(Process, SettingsFromTheEnvironment) {
  uint16_t port = freePort();
  auto p = spawn({"PORT=" + std::to_string(port), "HOST=127.0.0.1", "MAX_CONNECTIONS=7",
                  "CORS_ORIGIN=https://ops.example", "HUB_MESH_NAMESPACE=", "IS_HUB=True",
                  "BOOTSTRAP_HUBS= ws://127.0.0.1:1/a ,, ws://127.0.0.1:2/b,", "AUTH_TOKEN=t"});
  std::optional<HttpReply> stats;
  for (int i = 0; i < 200 && !stats; ++i) {
    stats = httpGet(port, "/stats");
    if (!stats) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->header("access-control-allow-origin"), "https://ops.example");
  std::regex want(
      R"(^\{"bootstrapHubs":\{"connected":0,"total":2\},"connections":0,"host":"127.0.0.1",)"
      R"("hubMeshNamespace":"dadurorod-udev","hubPeerId":"[0-9a-f]{40}","hubs":0,"isHub":true,)"
      R"("isRunning":true,"maxConnections":7,"networks":0,"peers":0,"port":)" +
      std::to_string(port) + R"(,"uptime":\d+\}\n$)");
  EXPECT_TRUE(std::regex_match(stats->body, want)) << stats->body;
  // The token guards admission.
  auto refused = httpGet(port, "/ws?peerId=" + peerIdOf('a'));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_TRUE(Client::peer(port, peerIdOf('a'), "&token=t"));
}

// Hub processes started as an operator starts them, linked through BOOTSTRAP_HUBS.
struct HubProcess {
  uint16_t port;
  std::unique_ptr<Process> process;
};

std::vector<HubProcess> startHubs(const std::vector<std::vector<int>>& linksTo) {
  std::vector<uint16_t> ports;
  for (size_t i = 0; i < linksTo.size(); ++i) ports.push_back(freePort());
  std::vector<HubProcess> hubs;
  for (size_t i = 0; i < linksTo.size(); ++i) {
    std::string list;
    for (int j : linksTo[i]) list += "ws://127.0.0.1:" + std::to_string(ports[j]) + "/ws,";
    hubs.push_back({ports[i], spawn({"PORT=" + std::to_string(ports[i]), "HOST=127.0.0.1",
                                     "IS_HUB=true", "BOOTSTRAP_HUBS=" + list})});
  }
  return hubs;
}

bool linked(uint16_t port, size_t links) {
  return eventually(
      [&] {
        auto s = httpGet(port, "/stats");
        return s && s->body.find("\"bootstrapHubs\":{\"connected\":" + std::to_string(links)) !=
                        std::string::npos;
      },
      10s);
}

std::unique_ptr<Client> member(uint16_t port, const std::string& id) {
  auto c = Client::peer(port, id);
  if (!c) return nullptr;
  c->nextText();  // "connected"
  c->sendText(R"({"type":"announce","networkName":"room"})");
  c->sendText(R"({"type":"ping"})");
  while (auto t = c->nextText())
    if (t->find("\"pong\"") != std::string::npos) break;
  return c;
}

// The next signal of `type` that reaches `c`, skipping discovery and departures.
std::optional<std::string> nextSignal(Client& c, const std::string& type,
                                      std::chrono::milliseconds wait = 5s) {
  while (auto t = c.nextText(wait))
    if (t->find("\"type\":\"" + type + "\"") != std::string::npos) return t;
  return std::nullopt;
}

TEST(ProcessMesh, TwoHubsLinkedBothWaysCarryOfferAndAnswer) {
  auto hubs = startHubs({{1}, {0}});
  ASSERT_TRUE(linked(hubs[0].port, 1) && linked(hubs[1].port, 1));
  auto a = member(hubs[0].port, peerIdOf('a'));
  auto b = member(hubs[1].port, peerIdOf('b'));
  ASSERT_TRUE(a && b);
  a->sendText("{\"type\":\"offer\",\"targetPeerId\":\"" + peerIdOf('b') +
              "\",\"networkName\":\"room\",\"data\":{\"sdp\":\"o\"}}");
  auto offer = nextSignal(*b, "offer");
  ASSERT_TRUE(offer);
  EXPECT_NE(offer->find("\"fromPeerId\":\"" + peerIdOf('a') + "\""), std::string::npos);
  b->sendText("{\"type\":\"answer\",\"targetPeerId\":\"" + peerIdOf('a') +
              "\",\"networkName\":\"room\",\"data\":{\"sdp\":\"a\"}}");
  auto answer = nextSignal(*a, "answer");
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("\"fromPeerId\":\"" + peerIdOf('b') + "\""), std::string::npos);
  EXPECT_NE(answer->find("\"data\":{\"sdp\":\"a\"}"), std::string::npos);
}

TEST(ProcessMesh, AReportInTheHubNamespaceReachesTheOtherHubOnceAndStops) {
  auto hubs = startHubs({{1}, {0}});
  ASSERT_TRUE(linked(hubs[0].port, 1) && linked(hubs[1].port, 1));
  auto join = [](uint16_t port, const std::string& id) {
    auto c = Client::peer(port, id);
    if (c) {
      c->nextText();
      c->sendText(R"({"type":"announce","networkName":"dadurorod-udev","data":{"name":"x"}})");
    }
    return c;
  };
  // What `c` receives over a fixed time: messages in all, and those naming `id`.
  auto listen = [](Client& c, std::chrono::milliseconds span, const std::string& id) {
    std::pair<int, int> counts{0, 0};
    auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      auto t = c.nextText(100ms);
      if (!t) continue;
      ++counts.first;
      if (t->find(id) != std::string::npos) ++counts.second;
    }
    return counts;
  };
  auto m = join(hubs[1].port, peerIdOf('e'));
  ASSERT_TRUE(m);
  listen(*m, 600ms, "");
  auto p = join(hubs[0].port, peerIdOf('f'));
  ASSERT_TRUE(p);
  // M hears of P through the link, and then the traffic stops: nothing circles between hubs.
  auto [total, aboutP] = listen(*m, 3s, peerIdOf('f'));
  EXPECT_GE(aboutP, 1);
  EXPECT_LE(total, 3) << "reports keep circling between the hubs";
}

TEST(ProcessMesh, ThreeHubsAroundACentreCarryOfferAndAnswer) {
  // Hubs 0 and 2 list the centre; the centre lists both.
  auto hubs = startHubs({{1}, {0, 2}, {1}});
  ASSERT_TRUE(linked(hubs[0].port, 1) && linked(hubs[1].port, 2) && linked(hubs[2].port, 1));
  auto a = member(hubs[0].port, peerIdOf('a'));
  auto c = member(hubs[2].port, peerIdOf('c'));
  ASSERT_TRUE(a && c);
  a->sendText("{\"type\":\"offer\",\"targetPeerId\":\"" + peerIdOf('c') +
              "\",\"networkName\":\"room\",\"data\":{\"sdp\":\"o\"}}");
  auto offer = nextSignal(*c, "offer");
  ASSERT_TRUE(offer);
  EXPECT_NE(offer->find("\"fromPeerId\":\"" + peerIdOf('a') + "\""), std::string::npos);
  c->sendText("{\"type\":\"answer\",\"targetPeerId\":\"" + peerIdOf('a') +
              "\",\"networkName\":\"room\",\"data\":{\"sdp\":\"a\"}}");
  auto answer = nextSignal(*a, "answer");
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("\"fromPeerId\":\"" + peerIdOf('c') + "\""), std::string::npos);
  // Each delivery happened once: no second copy is on its way.
  EXPECT_FALSE(nextSignal(*c, "offer", 1s));
}

// A peer that stops reading while another floods it with offers: the hub keeps serving the
// others, drops the slow peer once its backlog overflows, tells every other peer, and its own
// memory stays far below what was sent.
TEST(ProcessFaults, PeerThatNeverReadsIsDroppedAndCostsBoundedMemory) {
  uint16_t port = freePort();
  auto hub = startHub(port);
  ASSERT_TRUE(hub);
  const std::string S = peerIdOf('5'), F = peerIdOf('6'), X = peerIdOf('8'), Y = peerIdOf('9'),
                    Z = peerIdOf('7');
  std::unique_ptr<Client> slow, flooder, x, y, z;
  ASSERT_EQ(announced(port, S, "room", slow), "");
  ASSERT_EQ(announced(port, F, "room", flooder), "");
  ASSERT_EQ(announced(port, X, "room", x), "");
  ASSERT_EQ(announced(port, Y, "room", y), "");
  ASSERT_EQ(announced(port, Z, "elsewhere", z), "");
  for (auto* c : {slow.get(), flooder.get(), x.get(), y.get(), z.get()}) c->drainTexts(100ms);
  long before = rssKiB(hub->pid);
  ASSERT_GT(before, 0);

  SignalLoop bystanders(*x, X, *y, Y, "room");
  // 48 MiB of offers for the slow peer, sent whatever happens to it.
  constexpr int kOffers = 768;
  const std::string blob(64 * 1024 - 200, 's');
  long peak = before;
  std::atomic<bool> flooding{true};
  std::thread sampler([&] {
    while (flooding) {
      peak = std::max(peak, rssKiB(hub->pid));
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<std::string> toFlooder;
  for (int i = 0; i < kOffers; ++i) {
    flooder->sendText("{\"type\":\"offer\",\"targetPeerId\":\"" + S +
                      "\",\"networkName\":\"room\",\"data\":{\"n\":" + std::to_string(i) +
                      ",\"sdp\":\"" + blob + "\"}}");
    if (i % 64 == 63)
      for (auto& t : flooder->drainTexts(1ms)) toFlooder.push_back(t);
  }
  for (auto& t : settle(*flooder)) toFlooder.push_back(t);
  flooding = false;
  sampler.join();
  long after = rssKiB(hub->pid);

  // Everyone else is told, in the slow peer's network or not, and still served.
  const std::string reason = "websocket: outbound queue overflow (the peer stopped reading)";
  auto told = [&](const std::vector<std::string>& texts) {
    for (const auto& t : texts)
      if (t.find("\"type\":\"peer-disconnected\"") != std::string::npos &&
          t.find("\"peerId\":\"" + S + "\"") != std::string::npos)
        return t.find("\"reason\":\"" + reason + "\"") != std::string::npos &&
               t.find("\"networkName\":\"room\"") != std::string::npos;
    return false;
  };
  for (auto& t : flooder->drainTexts(300ms)) toFlooder.push_back(t);
  EXPECT_TRUE(told(toFlooder));
  EXPECT_TRUE(told(z->drainTexts(300ms)));
  EXPECT_GT(bystanders.stop(), 0);
  EXPECT_EQ(bystanders.failure(), "");
  // The bystanders were told between their signals, or after them.
  for (auto [c, side] : {std::pair{x.get(), 0}, std::pair{y.get(), 1}}) {
    auto texts = bystanders.skipped(side);
    for (auto& t : c->drainTexts(300ms)) texts.push_back(t);
    EXPECT_TRUE(told(texts)) << side;
  }
  // The slow peer's connection was closed after what it had been sent.
  EXPECT_TRUE(slow->waitClosed(10s));

  std::printf("[ hub RSS ] before %ld KiB, peak %ld KiB, after %ld KiB, sent %d KiB\n", before,
              peak, after, kOffers * 64);
  // Holding what it could not deliver would take about 48 MiB; the hub's bound is 4 MiB of
  // backlog per peer, and a reading peer's share is small.
  // Sanitizer builds keep freed memory in quarantine or shadow it, so RSS says nothing there.
#if defined(VOSTREL_SANITIZED) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::printf("[ hub RSS ] not judged in a sanitizer build\n");
#else
  EXPECT_LT(peak - before, 20 * 1024);
#endif
}

// The bootstrap hub is killed mid-traffic and started again on its port. The link is dialled
// again once, after the redial interval, and works; the local peers are served all along; the
// peers the bootstrap hub reported before it died stay known.
TEST(ProcessFaults, BootstrapHubKilledAndRestartedIsRedialledAndNothingKeptIsLost) {
  uint16_t bPort = freePort(), nPort = freePort();
  while (nPort == bPort) nPort = freePort();
  auto boot = startHub(bPort);
  ASSERT_TRUE(boot);
  const std::string uri = "ws://127.0.0.1:" + std::to_string(bPort) + "/ws";
  auto near = startHub(nPort, {"IS_HUB=true", "BOOTSTRAP_HUBS=" + uri});
  ASSERT_TRUE(near && linked(nPort, 1));

  // The near hub's own announcement has been handled there (it is listed as a hub).
  auto nearStats = httpGet(nPort, "/stats");
  ASSERT_TRUE(nearStats);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(nearStats->body, m, std::regex(R"re("hubPeerId":"([0-9a-f]{40})")re")));
  const std::string nearId = m[1];
  auto registeredAtBootstrap = [&] {
    return eventually([&] {
      auto hubs = httpGet(bPort, "/hubs");
      return hubs && hubs->body.find(nearId) != std::string::npos;
    });
  };
  ASSERT_TRUE(registeredAtBootstrap());

  // Then a peer of the bootstrap hub announces into the hub namespace, with "isHub" false: the
  // near hub caches it and tells its own members there. (Had it announced first, the near hub
  // would have been told of it as a member of the namespace, "isHub" true, and kept nothing.)
  const std::string P = peerIdOf('3'), W = peerIdOf('c');
  std::unique_ptr<Client> watcher, far;
  ASSERT_EQ(announced(nPort, W, "dadurorod-udev", watcher), "");
  far = Client::peer(bPort, P);
  ASSERT_TRUE(far);
  far->sendText(
      R"({"type":"announce","networkName":"dadurorod-udev","data":{"isHub":false,"name":"p"}})");
  const std::string reported = "{\"isHub\":false,\"name\":\"p\",\"peerId\":\"" + P + "\"}";
  auto heard = watcher->nextText(5s);
  ASSERT_TRUE(heard);
  EXPECT_EQ(stripTimes(*heard), "{\"type\":\"peer-discovered\",\"data\":" + reported +
                                    ",\"fromPeerId\":\"system\",\"networkName\":\"dadurorod-udev\","
                                    "\"timestamp\":T}");

  const std::string A = peerIdOf('a'), B = peerIdOf('b');
  std::unique_ptr<Client> a, b;
  ASSERT_EQ(announced(nPort, A, "room", a), "");
  ASSERT_EQ(announced(nPort, B, "room", b), "");
  SignalLoop local(*a, A, *b, B, "room");

  // Kill it while a relay for one of its peers is on its way, and start it again at once.
  std::unique_ptr<Client> relayer;
  ASSERT_EQ(announced(nPort, peerIdOf('d'), "room", relayer), "");
  for (int i = 0; i < 50; ++i)
    relayer->sendText("{\"type\":\"offer\",\"targetPeerId\":\"" + P +
                      "\",\"data\":{\"i\":" + std::to_string(i) + "}}");
  int64_t killedAt = util::nowMs();
  boot->kill();
  far.reset();
  boot = startHub(bPort);
  ASSERT_TRUE(boot);

  // One redial, not before the interval (5 s) and soon after it.
  std::string stats;
  ASSERT_TRUE(eventually(
      [&] {
        auto r = httpGet(nPort, "/hubstats");
        stats = r ? r->body : "";
        return stats.find("\"attemptNumber\":1,\"connected\":true") != std::string::npos;
      },
      15s))
      << stats;
  ASSERT_TRUE(std::regex_search(stats, m, std::regex(R"("lastAttempt":(\d+))")));
  int64_t redialledAt = std::stoll(m[1]);
  EXPECT_GE(redialledAt - killedAt, 5000);
  EXPECT_LT(redialledAt - killedAt, 5000 + 5000);
  // The restarted hub has the near hub's announcement again.
  EXPECT_TRUE(registeredAtBootstrap());

  // The cross-hub cache outlives the link: a newcomer is told of the peer reported before.
  std::unique_ptr<Client> newcomer;
  const std::string N = peerIdOf('f');
  newcomer = Client::peer(nPort, N);
  ASSERT_TRUE(newcomer);
  newcomer->nextText();
  newcomer->sendText(R"({"type":"announce","networkName":"dadurorod-udev"})");
  auto toNewcomer = settle(*newcomer);
  EXPECT_NE(std::find(toNewcomer.begin(), toNewcomer.end(),
                      "{\"type\":\"peer-discovered\",\"data\":" + reported +
                          ",\"fromPeerId\":\"system\",\"targetPeerId\":\"" + N +
                          "\",\"networkName\":\"dadurorod-udev\",\"timestamp\":T}"),
            toNewcomer.end());

  // Signals cross the new link.
  auto q = Client::peer(bPort, peerIdOf('e'));
  ASSERT_TRUE(q);
  q->nextText();
  a->sendText("{\"type\":\"offer\",\"targetPeerId\":\"" + peerIdOf('e') +
              "\",\"data\":{\"after\":1}}");
  auto offer = nextSignal(*q, "offer");
  ASSERT_TRUE(offer);
  EXPECT_NE(offer->find("\"fromPeerId\":\"" + A + "\""), std::string::npos);

  // Local peers were served throughout, every round in turn.
  int rounds = local.stop();
  EXPECT_GT(rounds, 0);
  EXPECT_EQ(local.failure(), "");
  std::printf("[ mesh ] redial %lld ms after the kill; %d local rounds meanwhile\n",
              static_cast<long long>(redialledAt - killedAt), rounds);
}

// Sanitizer builds keep freed memory in quarantine or shadow it, so RSS says nothing there, and
// they run several times slower: fewer messages, no memory judged.
#if defined(VOSTREL_SANITIZED) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A hub process whose only bootstrap hub is a fake one, linked, with a peer P that is in no
// network: the fake's signals to P tell when everything the fake sent before has been handled.
struct LinkedHub {
  FakeHub fake;
  uint16_t port = freePort();
  std::unique_ptr<Process> process;
  std::unique_ptr<Client> p;
  int barriers = 0;

  bool start() {
    process = startHub(
        port,
        {"IS_HUB=true", "BOOTSTRAP_HUBS=ws://127.0.0.1:" + std::to_string(fake.port()) + "/ws"});
    if (!process || !fake.waitFrames(0, 1, 10s)) return false;
    p = Client::peer(port, peerIdOf('a'));
    return p && p->nextText();
  }
  // Returns once every message the fake sent before has been handled by the hub.
  bool barrier() {
    const std::string mark = "\"data\":" + std::to_string(++barriers);
    fake.send(0, "{\"type\":\"offer\",\"targetPeerId\":\"" + peerIdOf('a') + "\"," + mark + "}");
    while (auto t = p->nextText(60s))
      if (t->find(mark) != std::string::npos) return true;
    return false;
  }
  long rss() const { return rssKiB(process->pid); }
  // The ids a newcomer that announces into `network` is told of.
  std::vector<std::string> toldIn(const std::string& network, char id) {
    auto c = Client::peer(port, peerIdOf(id));
    if (!c || !c->nextText()) return {"not admitted"};
    c->sendText("{\"type\":\"announce\",\"networkName\":\"" + network + "\"}");
    std::vector<std::string> ids;
    std::smatch m;
    for (const auto& t : settle(*c))
      if (t.find("\"type\":\"peer-discovered\"") != std::string::npos &&
          std::regex_search(t, m, std::regex("\"peerId\":\"([^\"]*)\"")))
        ids.push_back(m[1]);
    return ids;
  }
};

std::string reportOf(const std::string& id, const std::string& network, const std::string& more) {
  return "{\"type\":\"peer-discovered\",\"networkName\":\"" + network +
         "\",\"data\":{\"peerId\":\"" + id + "\"" + more + "}}";
}

// A bootstrap hub floods the cache: first with tiny reports, each in a network of its own, then
// with reports whose data objects are far larger than any local peer could announce. The cache
// keeps the newest entries within its bounds and drops the oversized reports, so the hub's
// memory stays bounded.
TEST(ProcessFaults, CrossHubCacheStaysBoundedUnderAFloodOfReports) {
  LinkedHub h;
  ASSERT_TRUE(h.start());
  const long base = h.rss();
  const int tiny = kSanitized ? 110000 : 400000;  // the default bound is 100,000 entries
  for (int i = 0; i < tiny; ++i)
    h.fake.send(0, reportOf("p" + std::to_string(i), "n" + std::to_string(i), ""));
  ASSERT_TRUE(h.barrier());
  const long afterTiny = h.rss();
  // Reports whose data is twice what a local peer may announce, 320 MiB of them in all.
  const std::string blob(2 << 20, 'x');
  for (int i = 0; i < 160; ++i)
    h.fake.send(0, reportOf("b" + std::to_string(i), "big", ",\"blob\":\"" + blob + "\""));
  ASSERT_TRUE(h.barrier());
  const long afterBig = h.rss();

  // The newest entries are kept, the oldest went, the oversized ones were never stored.
  const std::string last = std::to_string(tiny - 1);
  EXPECT_EQ(h.toldIn("n" + last, 'b'), std::vector<std::string>{"p" + last});
  EXPECT_EQ(h.toldIn("n" + std::to_string(tiny - 100000), 'c'),
            std::vector<std::string>{"p" + std::to_string(tiny - 100000)});
  const std::vector<std::string> nobody;
  EXPECT_EQ(h.toldIn("n" + std::to_string(tiny - 100001), 'd'), nobody);
  EXPECT_EQ(h.toldIn("n0", 'e'), nobody);
  EXPECT_EQ(h.toldIn("big", 'f'), nobody);

  std::printf(
      "[ hub RSS ] base %ld KiB, after %d tiny reports %ld KiB, after 160 reports of "
      "2 MiB %ld KiB\n",
      base, tiny, afterTiny, afterBig);
  if (kSanitized) return;
  // 100,000 tiny entries with a network each take about 45 MB; the byte bound is 64 MiB.
  EXPECT_LT(afterTiny - base, 80 * 1024);
  // What the allocator keeps of the large messages read and decoded one at a time (its
  // thresholds for giving memory back rise with the size of what was freed): far below the
  // 320 MiB that the reports would hold if they were kept.
  EXPECT_LT(afterBig - afterTiny, 64 * 1024);
}

// Peers that announce into a network with many cached peers and then read nothing: each is told
// of the newest few only, so together they make the hub hold little.
TEST(ProcessFaults, NewcomersThatDoNotReadAreToldOfTheNewestCachedPeersOnly) {
  LinkedHub h;
  ASSERT_TRUE(h.start());
  const std::string pad(1000, 'x');
  const int cached = 10000;  // the default bound per network
  for (int i = 0; i < cached; ++i)
    h.fake.send(0, reportOf("r" + std::to_string(i), "room", ",\"pad\":\"" + pad + "\""));
  ASSERT_TRUE(h.barrier());
  const long before = h.rss();

  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 20; ++i) {
    silent.push_back(Client::peer(h.port, peerIdN(1000 + i)));
    ASSERT_TRUE(silent.back());
    silent.back()->sendText(R"({"type":"announce","networkName":"room"})");
  }
  auto told = h.toldIn("room", 'b');
  std::erase_if(told, [](const std::string& id) { return id[0] != 'r'; });  // the silent ones
  ASSERT_EQ(told.size(), 256u);
  EXPECT_EQ(told.front(), "r" + std::to_string(cached - 1));
  EXPECT_EQ(told.back(), "r" + std::to_string(cached - 256));
  std::this_thread::sleep_for(500ms);
  const long after = h.rss();

  std::printf("[ hub RSS ] %d cached peers of 1 KiB: %ld KiB, after 20 silent newcomers %ld KiB\n",
              cached, before, after);
  if (kSanitized) return;
  // Told all 10,000, the 20 would hold about 200 MiB between them; 256 each is about 6 MiB.
  EXPECT_LT(after - before, 24 * 1024);
}

// The list one announce is told of is produced under the newcomer's backpressure: 256 cached
// peers of 200 KiB are 50 MiB of list, and newcomers that never read hold about the high-water
// mark each, not the list. A reader that comes later is still told of all 256.
TEST(ProcessFaults, NewcomersThatDoNotReadHoldLittleOfALargeCachedList) {
  LinkedHub h;
  ASSERT_TRUE(h.start());
  const std::string pad(200 * 1024, 'x');
  for (int i = 0; i < 256; ++i)
    h.fake.send(0, reportOf("r" + std::to_string(i), "room", ",\"pad\":\"" + pad + "\""));
  ASSERT_TRUE(h.barrier());
  const long before = h.rss();

  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 10; ++i) {
    silent.push_back(Client::peer(h.port, peerIdN(1000 + i)));
    ASSERT_TRUE(silent.back());
    silent.back()->sendText(R"({"type":"announce","networkName":"room"})");
  }
  std::this_thread::sleep_for(1s);
  const long after = h.rss();
  auto told = h.toldIn("room", 'b');
  std::erase_if(told, [](const std::string& id) { return id[0] != 'r'; });
  EXPECT_EQ(told.size(), 256u);

  std::printf(
      "[ hub RSS ] 256 cached peers of 200 KiB: %ld KiB, after 10 silent newcomers %ld KiB\n",
      before, after);
  if (kSanitized) return;
  // Queued whole, the ten lists would be 500 MiB; under backpressure about 1 MiB each.
  EXPECT_LT(after - before, 32 * 1024);
}

}  // namespace
}  // namespace vostrel::test
