// Bootstrap links and their intake, against a fake bootstrap hub that records raw frames, and
// two hubs linked to each other in one process.
#include <fcntl.h>
#include <gtest/gtest.h>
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
#include "util/fault.h"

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
            "\"isHub\":true,\"port\":0,\"timestamp\":T},\"networkName\":\"mesh\",\"type\":"
            "\"announce\"}\n");
  // One report per announced member per network, in no particular order; C never announced.
  std::multiset<std::string> reports;
  for (size_t i = 1; i < frames.size(); ++i) reports.insert(stripTimes(frames[i]));
  EXPECT_EQ(reports,
            (std::multiset<std::string>{report(A, "room", false), report(B, "mesh", true),
                                        report(D, "room", false), report(D, "other", false)}));
  auto stats = httpGet(hub.port(), "/stats");
  ASSERT_TRUE(stats);
  EXPECT_NE(stats->body.find("\"bootstrapHubs\":{\"connected\":1,\"total\":1}"), std::string::npos);
  EXPECT_EQ(hubStats(hub).substr(0, hubStats(hub).find("]")),
            "{\"bootstrapHubs\":[{\"attemptNumber\":0,\"connected\":true,\"lastAttempt\":T,"
            "\"uri\":\"ws://127.0.0.1:" +
                std::to_string(fake.port()) + "/ws\"}");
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
    a->sendText("{\"type\":\"offer\",\"targetPeerId\":\"" + far +
                "\",\"networkName\":\"room\",\"data\":" + data + "}");
  settle(*a);
  ASSERT_TRUE(fake.waitFrames(0, 3));
  std::this_thread::sleep_for(200ms);
  auto frames = fake.frames(0);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(stripTimes(frames[1]),
            "{\"type\":\"offer\",\"data\":{\"sdp\":\"x\"},\"fromPeerId\":\"" + A +
                "\",\"targetPeerId\":\"" + far + "\",\"networkName\":\"room\",\"timestamp\":T}\n");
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
  fake.send(
      0,
      R"({"type":"peer-discovered","networkName":"room","data":{"peerId":"far1","x":[1]},"targetPeerId":"zz"})");
  // The same report again (same decoded data) is absorbed; a changed one is passed on.
  fake.send(
      0, R"({"type":"peer-discovered","networkName":"room","data":{"x":[1.0],"peerId":"far1"}})");
  fake.send(0,
            R"({"type":"peer-discovered","networkName":"room","data":{"peerId":"far1","x":[2]}})");
  fake.send(
      0,
      R"({"type":"peer-discovered","networkName":"room","data":{"peerId":"farhub","isHub":true}})");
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
  EXPECT_EQ(
      toA, (std::vector<std::string>{
               "{\"type\":\"offer\",\"data\":{\"k\":1},\"fromPeerId\":\"\",\"targetPeerId\":\"" +
                   A + "\",\"networkName\":\"\",\"timestamp\":T}",
               "{\"type\":\"answer\",\"data\":null,\"fromPeerId\":\" x \",\"targetPeerId\":\"" + A +
                   "\",\"networkName\":\"elsewhere\",\"timestamp\":T}",
               "{\"type\":\"peer-discovered\",\"data\":{\"peerId\":\"far1\",\"x\":[1]},"
               "\"fromPeerId\":\"system\",\"networkName\":\"room\",\"timestamp\":T}",
               "{\"type\":\"peer-discovered\",\"data\":{\"peerId\":\"far1\",\"x\":[2]},"
               "\"fromPeerId\":\"system\",\"networkName\":\"room\",\"timestamp\":T}"}));
  EXPECT_TRUE(settle(*b).empty());  // not a member of "room"
  {
    auto& cache = hub.server().crossHubCache;
    EXPECT_EQ(cache.entries("room"), 1u);
    auto global = cache.newest("global", 10);  // no string "peerId": cached under ""
    ASSERT_EQ(global.size(), 1u);
    EXPECT_EQ(global[0].peerId, "");
    // A newcomer is told of it with the cache key as its "peerId".
    EXPECT_EQ(*global[0].listed, R"({"isHub":"true","peerId":""})");
  }
  // A later newcomer of "room" is told of the cached peer, with the cache key as "peerId".
  b->sendText(R"({"type":"announce","networkName":"room"})");
  auto toB = settle(*b);
  ASSERT_EQ(toB.size(), 2u);
  EXPECT_EQ(toB[1],
            "{\"type\":\"peer-discovered\",\"data\":{\"peerId\":\"far1\",\"x\":[2]},"
            "\"fromPeerId\":\"system\",\"targetPeerId\":\"" +
                B + "\",\"networkName\":\"room\",\"timestamp\":T}");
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
    fake.send(
        0,
        R"({"type":"peer-discovered","networkName":"room","data":{"peerId":"h1","isHub":true}})");
    fake.send(0, "{\"type\":\"offer\",\"targetPeerId\":\"" + A + "\"}");
    ASSERT_TRUE(a && a->nextText(3s));  // the offer: the report before it has been handled
  }
  std::string err = capture.text();
  std::regex lines("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d bootstrap connected: " + uri +
                   "\n\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d hub discovered: h1 via " + uri +
                   "\n$");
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

// A bootstrap hub that drops every link as soon as it has the announcement: each drop is
// redialled at once, so a new link replaces the record of the old one while the old one's last
// handlers may still run. Also run under ThreadSanitizer, which watches that hand-over.
TEST(BootstrapLink, DroppedAndRedialledManyTimes) {
  FakeHub fake;
  const std::string uri = "ws://127.0.0.1:" + std::to_string(fake.port()) + "/ws";
  auto opts = hubOptions({uri});
  opts.ReconnectIntervalMs = 0;
  opts.MaxReconnectAttempts = 40;
  Hub hub(opts);
  for (size_t link = 0; link <= 40; ++link) {
    ASSERT_TRUE(fake.waitFrames(link, 1)) << link;
    fake.drop(link);
  }
  EXPECT_TRUE(eventually([&] { return hubStats(hub).rfind("{\"bootstrapHubs\":[]", 0) == 0; }))
      << hubStats(hub);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fake.links(), 41u);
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
  EXPECT_TRUE(
      eventually([&] { return hub.server().getConn(hub.server().hubPeerId()).has_value(); }));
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

// The frames a link wrote, from the bytes a raw hub read: (opcode, unmasked payload) each.
std::vector<std::pair<int, std::string>> clientFrames(const std::string& raw) {
  std::vector<std::pair<int, std::string>> frames;
  size_t at = 0;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(raw[i]); };
  while (at + 2 <= raw.size()) {
    size_t len = byte(at + 1) & 0x7F, head = 2;
    if (len == 126 || len == 127) {
      const size_t width = len == 126 ? 2 : 8;
      if (at + 2 + width > raw.size()) break;
      len = 0;
      for (size_t i = 0; i < width; ++i) len = len << 8 | byte(at + 2 + i);
      head += width;
    }
    if (at + head + 4 + len > raw.size()) break;
    std::string payload = raw.substr(at + head + 4, len);
    for (size_t i = 0; i < len; ++i) payload[i] ^= raw[at + head + i % 4];
    frames.emplace_back(byte(at) & 0x0F, std::move(payload));
    at += head + 4 + len;
  }
  return frames;
}

// A far end that stops speaking WebSocket but keeps its TCP connection open: it sends a close
// frame, or bytes that are no frame, and then answers nothing; or it falls silent (as when a
// cable is pulled). The hub answers as the protocol asks, ends the connection itself within its
// liveness bound, and redials as for any dropped link.
TEST(BootstrapLink, FarEndThatStopsSpeakingIsGivenUpAndRedialled) {
  struct Case {
    const char* what;
    std::string bytes;  // what the far end sends, then nothing more
    int lastOpcode;     // the last frame the hub wrote before it ended the connection
    std::string lastPayload;
  };
  const Case cases[] = {
      {"close frame", std::string("\x88\x02\x03\xe8", 4), 0x8, std::string("\x03\xe8", 2)},
      // Answered with 1000, as a close without a code means a normal closure.
      {"close frame without a code", std::string("\x88\x00", 2), 0x8, std::string("\x03\xe8", 2)},
      {"no frame (reserved opcode)", "\x83\x01x", 0x8, std::string("\x03\xea", 2)},
      {"silence", "", 0x9, ""},  // the ping sent after half the bound went unanswered
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHub fake(FakeHub::Options{"", "", 0, true});
    const std::string uri = "ws://127.0.0.1:" + std::to_string(fake.port()) + "/ws";
    auto opts = hubOptions({uri});
    opts.LinkIdleTimeoutMs = 600;
    Hub hub(opts);
    ASSERT_TRUE(fake.waitLinks(1));
    ASSERT_TRUE(eventually([&] { return !clientFrames(fake.rawBytes(0)).empty(); }));
    if (!c.bytes.empty()) fake.sendRaw(0, c.bytes);

    ASSERT_TRUE(fake.waitClosed(0, 5s)) << "the hub never ended the connection";
    auto frames = clientFrames(fake.rawBytes(0));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), std::make_pair(c.lastOpcode, c.lastPayload));
    // Dropped, then redialled once the redial interval has passed.
    ASSERT_TRUE(fake.waitLinks(2, 5s));
    EXPECT_TRUE(eventually([&] {
      return hubStats(hub).find("\"attemptNumber\":1,\"connected\":true") != std::string::npos;
    })) << hubStats(hub);
  }
}

// A quiet link whose far end answers pings is kept, however long nothing else happens, and
// still carries messages.
TEST(BootstrapLink, QuietLinkThatAnswersPingsIsKept) {
  FakeHub fake;
  auto opts = hubOptions({"ws://127.0.0.1:" + std::to_string(fake.port()) + "/ws"});
  opts.LinkIdleTimeoutMs = 200;
  Hub hub(opts);
  auto a = joined(hub, A);
  ASSERT_TRUE(a);
  ASSERT_TRUE(fake.waitFrames(0, 1));
  std::this_thread::sleep_for(1500ms);  // several bounds' worth of silence from both sides
  EXPECT_EQ(fake.links(), 1u);
  EXPECT_FALSE(fake.closed(0));
  fake.send(0, "{\"type\":\"offer\",\"targetPeerId\":\"" + A + "\",\"data\":\"still\"}");
  auto offer = a->nextText(3s);
  ASSERT_TRUE(offer);
  EXPECT_NE(offer->find("\"data\":\"still\""), std::string::npos);
}

// Faults armed in a test are disarmed when it ends, however it ends.
struct FaultsDisarmed {
  ~FaultsDisarmed() { util::disarmFaults(); }
};

// A failure while a link's message is handled ends that link only: one line on standard
// error, the link is redialled, and the hub and its peers go on.
TEST(BootstrapLink, FailureInAMessageEndsOnlyThatLink) {
  FakeHub fake;
  const std::string uri = "ws://127.0.0.1:" + std::to_string(fake.port()) + "/ws";
  StderrCapture capture;
  {
    Hub hub(hubOptions({uri}));
    auto a = joined(hub, A);
    ASSERT_TRUE(a);
    ASSERT_TRUE(fake.waitFrames(0, 1));
    FaultsDisarmed guard;
    util::armFault(util::FaultPoint::LinkMessage);
    fake.send(0, "{\"type\":\"offer\",\"targetPeerId\":\"" + A + "\",\"data\":\"lost\"}");
    EXPECT_TRUE(fake.waitClosed(0));
    ASSERT_TRUE(fake.waitLinks(2));
    ASSERT_TRUE(fake.waitFrames(1, 1));
    fake.send(1, "{\"type\":\"offer\",\"targetPeerId\":\"" + A + "\",\"data\":\"after\"}");
    auto offer = a->nextText(3s);
    ASSERT_TRUE(offer);
    EXPECT_NE(offer->find("\"data\":\"after\""), std::string::npos);
    EXPECT_TRUE(eventually([&] {
      return hubStats(hub).find("\"attemptNumber\":1,\"connected\":true") != std::string::npos;
    }));
  }
  std::string err = capture.text();
  std::regex line("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d bootstrap link " + uri +
                  ": injected fault: link message \\(link closed\\)\n$");
  EXPECT_TRUE(std::regex_match(err, line)) << err;
}

// A failure as a dial completes ends that dial only: one line on standard error, no link and no
// record for it, and the next URI is dialled all the same.
TEST(BootstrapLink, FailureAsADialCompletesEndsOnlyThatDial) {
  FakeHub first, second;
  const std::string uri1 = "ws://127.0.0.1:" + std::to_string(first.port()) + "/ws";
  const std::string uri2 = "ws://127.0.0.1:" + std::to_string(second.port()) + "/ws";
  StderrCapture capture;
  {
    FaultsDisarmed guard;
    util::armFault(util::FaultPoint::Dial);
    Hub hub(hubOptions({uri1, uri2}));
    ASSERT_TRUE(second.waitFrames(0, 1));
    EXPECT_TRUE(first.waitClosed(0));  // its handshake went through; the connection was let go
    std::string stats;
    EXPECT_TRUE(eventually([&] {
      stats = hubStats(hub);
      return stats.find(uri2) != std::string::npos;
    }));
    EXPECT_EQ(stats.find(uri1), std::string::npos) << stats;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(first.links(), 1u);  // a failed dial is not retried
  }
  std::string err = capture.text();
  std::regex line("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d bootstrap dial " + uri1 +
                  ": injected fault: dial\n$");
  EXPECT_TRUE(std::regex_match(err, line)) << err;
}

// A newcomer is told of the newest cached peers of its network only, newest first, however many
// the cache holds there: at the cap, one past it and far past it.
TEST(BootstrapIntake, NewcomerIsToldOfTheNewestCachedPeersOnly) {
  FakeHub fake;
  auto opts = hubOptions({"ws://127.0.0.1:" + std::to_string(fake.port()) + "/ws"});
  opts.MaxCrossHubPeersListed = 3;
  Hub hub(opts);
  auto a = joined(hub, A);
  ASSERT_TRUE(a);
  ASSERT_TRUE(fake.waitFrames(0, 1));
  const std::pair<const char*, int> networks[] = {{"at", 3}, {"past", 4}, {"far", 60}};
  for (const auto& [network, n] : networks)
    for (int i = 0; i < n; ++i)
      fake.send(0, "{\"type\":\"peer-discovered\",\"networkName\":\"" + std::string(network) +
                       "\",\"data\":{\"peerId\":\"p" + std::to_string(i) + "\"}}");
  // A later report of p1 makes it the newest again.
  fake.send(0, R"({"type":"peer-discovered","networkName":"far","data":{"peerId":"p1","v":2}})");
  fake.send(0, "{\"type\":\"offer\",\"targetPeerId\":\"" + A + "\"}");
  ASSERT_TRUE(a->nextText(3s));  // every report before it has been handled

  auto toldIn = [&](const std::string& network) {
    a->sendText("{\"type\":\"announce\",\"networkName\":\"" + network + "\"}");
    std::vector<std::string> told;
    for (const auto& t : settle(*a)) told.push_back(t.substr(0, t.find(",\"fromPeerId\"")));
    return told;
  };
  auto listed = [](std::vector<std::string> data) {
    for (auto& d : data) d = "{\"type\":\"peer-discovered\",\"data\":" + d;
    return data;
  };
  EXPECT_EQ(toldIn("at"),
            listed({R"({"peerId":"p2"})", R"({"peerId":"p1"})", R"({"peerId":"p0"})"}));
  EXPECT_EQ(toldIn("past"),
            listed({R"({"peerId":"p3"})", R"({"peerId":"p2"})", R"({"peerId":"p1"})"}));
  EXPECT_EQ(toldIn("far"),
            listed({R"({"peerId":"p1","v":2})", R"({"peerId":"p59"})", R"({"peerId":"p58"})"}));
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
  auto ledger = [](Hub& h) { return h.server().relayed.size(); };
  EXPECT_TRUE(eventually([&] { return ledger(h1) == 2 && ledger(h2) == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ledger(h1), 2u);  // from A, then back from h2
  EXPECT_EQ(ledger(h2), 1u);  // from h1, once: the second arrival is a repeat
}

}  // namespace
}  // namespace vostrel::test
