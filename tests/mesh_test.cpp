// Bootstrap links and their intake, against a fake bootstrap hub that records raw frames, and
// two hubs linked to each other in one process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>

#include "support/connect_proxy.h"
#include "support/fake_hub.h"
#include "support/test_ca.h"
#include "support/test_client.h"
#include "support/wire_text.h"

namespace vostrel::test {
namespace {

const std::string A = peerIdOf('a'), B = peerIdOf('b'), C = peerIdOf('c'), D = peerIdOf('d');

server::Options hubOptions(const std::vector<std::string>& bootstrap) {
  auto o = Hub::defaults();
  o.IsHub = true;
  o.BootstrapHubs = bootstrap;
  o.HubMeshNamespace = "mesh";
  o.ReconnectIntervalMs = 100;
  o.MaxReconnectAttempts = 2;
  return o;
}

std::string hubStats(Hub& hub) {
  auto r = httpGet(hub.port(), "/hubstats");
  return r ? stripTimes(r->body) : std::string();
}

std::string report(const std::string& id, const std::string& network, bool isHub) {
  return std::string("{\"data\":{\"isHub\":") + (isHub ? "true" : "false") + ",\"peerId\":\"" + id +
         "\"},\"fromPeerId\":\"system\",\"networkName\":\"" + network +
         "\",\"timestamp\":T,\"type\":\"peer-discovered\"}\n";
}

TEST(BootstrapLink, DialAnnouncementAndLocalPeerReports) {
  FakeHub fake;
  Hub hub(hubOptions({"ws://127.0.0.1:" + std::to_string(fake.port()) + "/ws"}));
  // Within the first second, before the dial: peers announce into networks.
  auto a = joined(hub, A), b = joined(hub, B), c = joined(hub, C), d = joined(hub, D);
  ASSERT_TRUE(a && b && c && d);
  a->sendText(R"({"type":"announce","networkName":"room"})");
  b->sendText(R"({"type":"announce","networkName":"mesh","data":{"isHub":false}})");
  d->sendText(R"({"type":"announce","networkName":"room","data":{"isHub":true}})");
  settle(*d);
  d->sendText(R"({"type":"announce","networkName":"other"})");
  settle(*a), settle(*b), settle(*d);

  ASSERT_TRUE(fake.waitLinks(1));
  std::string handshake = fake.handshake(0);
  EXPECT_EQ(handshake.substr(0, handshake.find("\r\n")),
            "GET /ws?peerId=" + hub.server().hubPeerId() + " HTTP/1.1");
  std::string lower = handshake;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  for (const char* h : {"authorization:", "origin:", "user-agent:", "sec-websocket-protocol:",
                        "sec-websocket-extensions:"})
    EXPECT_EQ(lower.find(h), std::string::npos) << h;

  ASSERT_TRUE(fake.waitFrames(0, 5));
  auto frames = fake.frames(0);
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(stripTimes(frames[0]),
            "{\"data\":{\"capabilities\":[\"signaling\",\"relay\"],\"host\":\"127.0.0.1\","
            "\"isHub\":true,\"port\":0,\"timestamp\":T},\"networkName\":\"mesh\",\"type\":\"announce\"}\n");
  // One report per announced member per network, in no particular order; C never announced.
  std::multiset<std::string> reports;
  for (size_t i = 1; i < frames.size(); ++i) reports.insert(stripTimes(frames[i]));
  EXPECT_EQ(reports, (std::multiset<std::string>{report(A, "room", false), report(B, "mesh", true),
                                                 report(D, "room", false),
                                                 report(D, "other", false)}));
  auto stats = httpGet(hub.port(), "/stats");
  ASSERT_TRUE(stats);
  EXPECT_NE(stats->body.find("\"bootstrapHubs\":{\"connected\":1,\"total\":1}"), std::string::npos);
  EXPECT_EQ(hubStats(hub).substr(0, hubStats(hub).find("]")),
            "{\"bootstrapHubs\":[{\"attemptNumber\":0,\"connected\":true,\"lastAttempt\":T,"
            "\"uri\":\"ws://127.0.0.1:" + std::to_string(fake.port()) + "/ws\"}");
}

TEST(BootstrapLink, SignalsForAbsentTargetsAreRelayedOncePerKey) {
  FakeHub fake;
  Hub hub(hubOptions({"ws://127.0.0.1:" + std::to_string(fake.port()) + "/ws"}));
  ASSERT_TRUE(fake.waitLinks(1));
  ASSERT_TRUE(fake.waitFrames(0, 1));  // the announcement
  auto a = joined(hub, A);
  ASSERT_TRUE(a);
  const std::string far = peerIdOf('9');
  for (const char* data : {R"({"sdp":"x"})", R"({ "sdp" : "x" })", R"({"sdp":"y"})"})
    a->sendText("{\"type\":\"offer\",\"targetPeerId\":\"" + far + "\",\"networkName\":\"room\",\"data\":" +
                data + "}");
  settle(*a);
  ASSERT_TRUE(fake.waitFrames(0, 3));
  std::this_thread::sleep_for(200ms);
  auto frames = fake.frames(0);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(stripTimes(frames[1]), "{\"type\":\"offer\",\"data\":{\"sdp\":\"x\"},\"fromPeerId\":\"" + A +
                                       "\",\"targetPeerId\":\"" + far +
                                       "\",\"networkName\":\"room\",\"timestamp\":T}\n");
  EXPECT_NE(frames[2].find("\"sdp\":\"y\""), std::string::npos);
}

TEST(BootstrapIntake, SignalsReportsAndTheCache) {
  FakeHub fake;
  auto opts = hubOptions({"ws://127.0.0.1:" + std::to_string(fake.port()) + "/ws"});
  Hub hub(opts);
  auto a = joined(hub, A), b = joined(hub, B);
  ASSERT_TRUE(a && b);
  a->sendText(R"({"type":"announce","networkName":"room"})");
  settle(*a);
  ASSERT_TRUE(fake.waitLinks(1));

  // Signals go to connected targets as received: no default network, no network test.
  fake.send(0, "{\"type\":\"offer\",\"targetPeerId\":\"" + A + "\",\"data\":{\"k\":1}}");
  fake.send(0, "{\"type\":\"answer\",\"targetPeerId\":\"" + A +
                   "\",\"fromPeerId\":\" x \",\"networkName\":\"elsewhere\"}");
  fake.send(0, "{\"type\":\"Offer\",\"targetPeerId\":\"" + A + "\"}");
  fake.send(0, "{\"type\":\"offer\",\"targetPeerId\":\"" + peerIdOf('9') + "\"}");
  // Reports: a peer is cached and passed on to the members of its network; a hub is not.
  fake.send(0, R"({"type":"peer-discovered","networkName":"room","data":{"peerId":"far1","x":[1]},"targetPeerId":"zz"})");
  // The same report again (same decoded data) is absorbed; a changed one is passed on.
  fake.send(0, R"({"type":"peer-discovered","networkName":"room","data":{"x":[1.0],"peerId":"far1"}})");
  fake.send(0, R"({"type":"peer-discovered","networkName":"room","data":{"peerId":"far1","x":[2]}})");
  fake.send(0, R"({"type":"peer-discovered","networkName":"room","data":{"peerId":"farhub","isHub":true}})");
  fake.send(0, R"({"type":"peer-discovered","data":{"isHub":"true"}})");
  fake.send(0, R"({"type":"peer-discovered","networkName":"room","data":[1]})");
  for (const char* other : {"connected", "peer-disconnected", "goodbye", "announce", "ping"})
    fake.send(0, std::string("{\"type\":\"") + other + "\",\"targetPeerId\":\"" + A + "\"}");
  // The link's messages are handled in order: once this one arrives, all before it are done.
  fake.send(0, "{\"type\":\"offer\",\"targetPeerId\":\"" + A + "\",\"data\":\"end\"}");
  std::vector<std::string> toA;
  while (auto t = a->nextText(3s)) {
    if (t->find("\"data\":\"end\"") != std::string::npos) break;
    toA.push_back(stripTimes(*t));
  }
  EXPECT_EQ(toA, (std::vector<std::string>{
                     "{\"type\":\"offer\",\"data\":{\"k\":1},\"fromPeerId\":\"\",\"targetPeerId\":\"" + A +
                         "\",\"networkName\":\"\",\"timestamp\":T}",
                     "{\"type\":\"answer\",\"data\":null,\"fromPeerId\":\" x \",\"targetPeerId\":\"" + A +
                         "\",\"networkName\":\"elsewhere\",\"timestamp\":T}",
                     "{\"type\":\"peer-discovered\",\"data\":{\"peerId\":\"far1\",\"x\":[1]},"
                     "\"fromPeerId\":\"system\",\"networkName\":\"room\",\"timestamp\":T}",
                     "{\"type\":\"peer-discovered\",\"data\":{\"peerId\":\"far1\",\"x\":[2]},"
                     "\"fromPeerId\":\"system\",\"networkName\":\"room\",\"timestamp\":T}"}));
  EXPECT_TRUE(settle(*b).empty());  // not a member of "room"
  {
    std::lock_guard<std::mutex> lk(hub.server().bootstrapMu);
    auto& cache = hub.server().crossHubCache;
    EXPECT_EQ(cache["room"].size(), 1u);
    EXPECT_EQ(cache["global"].count(""), 1u);  // no string "peerId": cached under ""
  }
  // A later newcomer of "room" is told of the cached peer, with the cache key as "peerId".
  b->sendText(R"({"type":"announce","networkName":"room"})");
  auto toB = settle(*b);
  ASSERT_EQ(toB.size(), 2u);
  EXPECT_EQ(toB[1], "{\"type\":\"peer-discovered\",\"data\":{\"peerId\":\"far1\",\"x\":[2]},"
                    "\"fromPeerId\":\"system\",\"targetPeerId\":\"" + B +
                    "\",\"networkName\":\"room\",\"timestamp\":T}");
}

// Standard error of this process, redirected to a file while it lives.
class StderrCapture {
 public:
  StderrCapture() : path_("/tmp/vostrel-stderr-" + std::to_string(getpid())) {
    fflush(stderr);
    saved_ = dup(2);
    int fd = open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    restore();
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

TEST(BootstrapIntake, VerboseLinesForNewLinksAndReportedHubs) {
  FakeHub fake;
  const std::string uri = "ws://127.0.0.1:" + std::to_string(fake.port()) + "/ws";
  StderrCapture capture;
  {
    auto opts = hubOptions({uri});
    opts.VerboseLogging = true;
    Hub hub(opts);
    ASSERT_TRUE(fake.waitLinks(1));
    auto a = joined(hub, A);
    fake.send(0, R"({"type":"peer-discovered","networkName":"room","data":{"peerId":"h1","isHub":true}})");
    fake.send(0, "{\"type\":\"offer\",\"targetPeerId\":\"" + A + "\"}");
    ASSERT_TRUE(a && a->nextText(3s));  // the offer: the report before it has been handled
  }
  std::string err = capture.text();
  std::regex lines("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d bootstrap connected: " + uri +
                   "\n\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d hub discovered: h1 via " + uri + "\n$");
  EXPECT_TRUE(std::regex_match(err, lines)) << err;
}

TEST(BootstrapLink, RedialsAfterDropsUntilTheLimitThenForgetsTheLink) {
  FakeHub fake;
  Hub hub(hubOptions({"ws://127.0.0.1:" + std::to_string(fake.port()) + "/ws"}));
  const std::string uri = "ws://127.0.0.1:" + std::to_string(fake.port()) + "/ws";
  auto entry = [&](int attempt, bool connected) {
    return "{\"bootstrapHubs\":[{\"attemptNumber\":" + std::to_string(attempt) +
           ",\"connected\":" + (connected ? "true" : "false") + ",\"lastAttempt\":T,\"uri\":\"" +
           uri + "\"}]";
  };
  for (int attempt = 0; attempt <= 2; ++attempt) {
    ASSERT_TRUE(fake.waitLinks(attempt + 1)) << attempt;
    ASSERT_TRUE(fake.waitFrames(attempt, 1));  // every new link starts with the announcement
    EXPECT_NE(fake.frames(attempt)[0].find("\"type\":\"announce\""), std::string::npos);
    EXPECT_TRUE(eventually([&] { return hubStats(hub).rfind(entry(attempt, true), 0) == 0; }))
        << hubStats(hub);
    fake.drop(attempt);
  }
  // The drop of the link made by the last allowed redial removes the record for good.
  EXPECT_TRUE(eventually([&] { return hubStats(hub).rfind("{\"bootstrapHubs\":[]", 0) == 0; }));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(fake.links(), 3u);
}

TEST(BootstrapLink, FailedDialsLeaveNoTraceAndStopClosesLinks) {
  FakeHub refusing({"", "", 401});
  FakeHub fake;
  Hub hub(hubOptions({"http://127.0.0.1:1/ws", "ws://127.0.0.1:1/ws",
                      "ws://127.0.0.1:" + std::to_string(refusing.port()) + "/ws",
                      "ws://127.0.0.1:" + std::to_string(fake.port()) + "/ws?x=1",
                      "ws://127.0.0.1:" + std::to_string(fake.port()) + "/ws"}));
  ASSERT_TRUE(fake.waitLinks(2));
  // The URI that already had a query was dialled with a second "?": no peerId of its own.
  EXPECT_NE(fake.handshake(0).find("GET /ws?x=1?peerId="), std::string::npos);
  std::string stats;
  EXPECT_TRUE(eventually([&] {
    stats = hubStats(hub);
    // Both fake-hub links registered (the one with a query too): two connected entries.
    size_t first = stats.find("\"connected\":true");
    return first != std::string::npos &&
           stats.find("\"connected\":true", first + 1) != std::string::npos &&
           stats.find("\"uri\":\"ws://127.0.0.1:1/ws\"") == std::string::npos &&
           stats.find(std::to_string(refusing.port())) == std::string::npos;
  })) << stats;
  hub.server().Stop();
  EXPECT_TRUE(fake.waitClosed(0));
  EXPECT_TRUE(fake.waitClosed(1));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(fake.links(), 2u);  // no redial after Stop
  EXPECT_EQ(hubStats(hub).rfind("{\"bootstrapHubs\":[]", 0), 0u);
}

TEST(BootstrapLink, SelfDialGuardComparesTextOnly) {
  // Serve on a known port and list ourselves twice: once as written in Host (skipped), once
  // under another name for the same address (dialled: names are not resolved).
  boost::asio::io_context ioc;
  uint16_t port;
  {
    boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  auto opts = hubOptions({"ws://127.0.0.1:" + std::to_string(port) + "/ws",
                          "ws://localhost:" + std::to_string(port) + "/ws"});
  opts.Port = port;
  Hub hub(opts);
  EXPECT_TRUE(eventually([&] { return hub.server().getConn(hub.server().hubPeerId()) != nullptr; }));
  // The far side admits the link before the dialling side has recorded it: wait for the record.
  std::string stats;
  EXPECT_TRUE(eventually([&] {
    stats = hubStats(hub);
    return stats.find("ws://localhost:") != std::string::npos;
  })) << stats;
  EXPECT_EQ(stats.find("ws://127.0.0.1:"), std::string::npos) << stats;
}

TEST(BootstrapLink, WssWithATestAuthorityAndWsThroughAConnectProxy) {
  TestCa ca = TestCa::make();
  FakeHub secure({ca.certFile, ca.keyFile, 0});
  FakeHub plain;
  ConnectProxy proxy(plain.port());
  setenv("SSL_CERT_FILE", ca.caFile.c_str(), 1);
  setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  {
    Hub hub(hubOptions({"wss://localhost:" + std::to_string(secure.port()) + "/ws",
                        "ws://hub.test:" + std::to_string(plain.port()) + "/ws"}));
    EXPECT_TRUE(secure.waitLinks(1));
    EXPECT_TRUE(secure.waitFrames(0, 1));
    EXPECT_TRUE(plain.waitLinks(1));
    EXPECT_TRUE(plain.waitFrames(0, 1));
    auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")),
              "CONNECT hub.test:" + std::to_string(plain.port()) + " HTTP/1.1");
  }
  unsetenv("SSL_CERT_FILE");
  unsetenv("HTTP_PROXY");
}

// Two hubs whose links point at each other: a signal for a target connected to neither is
// relayed three times in all, then dropped as a repeat.
TEST(HubMesh, TwoHubsLinkedBothWaysStopASignalAfterThreeRelays) {
  boost::asio::io_context ioc;
  uint16_t p1, p2;
  {
    boost::asio::ip::tcp::acceptor x(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    boost::asio::ip::tcp::acceptor y(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    p1 = x.local_endpoint().port();
    p2 = y.local_endpoint().port();
  }
  auto o1 = hubOptions({"ws://127.0.0.1:" + std::to_string(p2) + "/ws"});
  o1.Port = p1;
  auto o2 = hubOptions({"ws://127.0.0.1:" + std::to_string(p1) + "/ws"});
  o2.Port = p2;
  Hub h1(o1), h2(o2);
  auto linked = [](Hub& h) {
    auto s = httpGet(h.port(), "/stats");
    return s && s->body.find("\"connected\":1") != std::string::npos;
  };
  ASSERT_TRUE(eventually([&] { return linked(h1) && linked(h2); }, 5s));
  auto a = joined(h1, A);
  ASSERT_TRUE(a);
  a->sendText("{\"type\":\"offer\",\"targetPeerId\":\"" + peerIdOf('9') + "\",\"data\":{\"n\":1}}");
  auto ledger = [](Hub& h) {
    return h.server().relayLedger.size();
  };
  EXPECT_TRUE(eventually([&] { return ledger(h1) == 2 && ledger(h2) == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ledger(h1), 2u);  // from A, then back from h2
  EXPECT_EQ(ledger(h2), 1u);  // from h1, once: the second arrival is a repeat
}

}  // namespace
}  // namespace vostrel::test
