// The clean end: /ready turns 503, serving goes on through the drain, then every peer gets
// close 1001 "going away" (delivered, not cut by a reset), nobody is told of anybody's
// departure, and the hub ends once the connections are closed or the time bound has passed.
// In-process through Server::beginShutdown, and as a process through its signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <regex>
#include <thread>

#include "support/hub_process.h"
#include "support/test_client.h"

namespace vostrel::test {
namespace {

using namespace std::chrono_literals;

server::Options withShutdown(int64_t drainMs, int64_t timeoutMs) {
  auto o = Hub::defaults();
  o.ShutdownDrainMs = drainMs;
  o.ShutdownTimeoutMs = timeoutMs;
  return o;
}

std::string closePayload(uint16_t code, const std::string& reason) {
  std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return p + reason;
}

// What a peer reads until the hub's close frame: the texts before it and the close frame's
// payload (nothing when the connection ended, or went quiet, without one).
struct UntilClose {
  std::vector<std::string> texts;
  std::optional<std::string> close;
};
UntilClose readUntilClose(Client& c, std::chrono::milliseconds wait = 5s) {
  UntilClose r;
  while (auto f = c.readFrame(wait)) {
    if (f->opcode == 8) {
      r.close = f->payload;
      break;
    }
    if (f->opcode == 1) r.texts.push_back(f->payload);
  }
  return r;
}

bool anyDeparture(const std::vector<std::string>& texts) {
  for (const auto& t : texts)
    if (t.find("\"type\":\"peer-disconnected\"") != std::string::npos) return true;
  return false;
}

std::unique_ptr<Client> member(uint16_t port, const std::string& id) {
  auto c = Client::peer(port, id);
  if (!c) return nullptr;
  c->nextText();  // "connected"
  c->sendText(R"({"type":"announce","networkName":"room"})");
  settle(*c);
  return c;
}

TEST(Shutdown, PeersAreToldGoingAwayAfterTheDrainAndNotOfEachOther) {
  Hub hub(withShutdown(400, 5000));
  const std::string A = peerIdOf('a'), B = peerIdOf('b'), C = peerIdOf('c'), D = peerIdOf('d');
  auto a = member(hub.port(), A), b = member(hub.port(), B), c = member(hub.port(), C);
  ASSERT_TRUE(a && b && c);
  for (auto* p : {a.get(), b.get(), c.get()}) p->drainTexts(100ms);
  auto ready = httpGet(hub.port(), "/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, "{\"status\":\"ready\"}\n");

  hub.server().beginShutdown("test");
  ready = httpGet(hub.port(), "/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->body, "{\"status\":\"shutting down\"}\n");
  EXPECT_EQ(ready->header("content-type"), "application/json");
  // The drain: the hub serves as before. A newcomer is admitted, a signal goes through, and
  // the other status endpoints answer as ever.
  auto d = joined(hub, D);
  ASSERT_TRUE(d);
  a->sendText(R"({"type":"offer","targetPeerId":")" + B + R"(","networkName":"room","data":1})");
  auto offer = b->nextText(2s);
  ASSERT_TRUE(offer);
  EXPECT_NE(offer->find("\"type\":\"offer\""), std::string::npos) << *offer;
  auto health = httpGet(hub.port(), "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  // Then each is closed with 1001 "going away", told nothing of the others' ends, and the
  // connection ends in order once it answers the close, as a client does.
  for (auto* p : {a.get(), b.get(), c.get(), d.get()}) {
    auto r = readUntilClose(*p);
    ASSERT_TRUE(r.close);
    EXPECT_EQ(*r.close, closePayload(1001, "going away"));
    EXPECT_FALSE(anyDeparture(r.texts));
    p->sendFrame(8, closePayload(1001, ""));
  }
  for (auto* p : {a.get(), b.get(), c.get(), d.get()}) EXPECT_TRUE(p->waitClosed(3s));
  ASSERT_TRUE(hub.waitEnded(5s));
  EXPECT_EQ(hub.result(), "");
  EXPECT_TRUE(hub.server().shutdownComplete());
  EXPECT_FALSE(hub.server().isRunning());
  EXPECT_FALSE(httpGet(hub.port(), "/health"));  // no longer accepting
}

// A peer that takes the close but never ends its side would hold its connection for the
// whole linger (2 s) while the hub drains its input: within a longer bound the hub ends once
// the linger is over, within a shorter one the linger is cut at the bound. Either way the
// close was delivered: the shutdown is complete.
TEST(Shutdown, EndsAtTheTimeBoundWhateverAPeerDoes) {
  for (int timeoutMs : {300, 6000}) {
    Hub hub(withShutdown(0, timeoutMs));
    auto stubborn = joined(hub, peerIdOf('e'));
    ASSERT_TRUE(stubborn);
    // A kept-alive HTTP connection, opened before the shutdown.
    auto http = Client::tcp(hub.port());
    http->sendRaw("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(http->readHttp());

    hub.server().beginShutdown("test");
    auto r = readUntilClose(*stubborn);
    ASSERT_TRUE(r.close) << timeoutMs;
    EXPECT_EQ(*r.close, closePayload(1001, "going away"));
    if (timeoutMs > 2000) {
      // While the hub closes its peers, a WebSocket request is turned away.
      http->sendRaw("GET /ws?peerId=" + peerIdOf('f') +
                    " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\n\r\n");
      auto refused = http->readHttp();
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->status, 503);
      EXPECT_EQ(refused->body, "shutting down\n");
    }
    ASSERT_TRUE(hub.waitEnded(8s)) << timeoutMs;
    EXPECT_EQ(hub.result(), "");
    EXPECT_TRUE(hub.server().shutdownComplete()) << timeoutMs;
    EXPECT_EQ(hub.server().shutdownOpenConnections(), 0u) << timeoutMs;
    EXPECT_EQ(hub.server().shutdownUndelivered(), 0u) << timeoutMs;
  }
}

// During the drain the hub serves as before, departures included; what was queued for a peer
// before the close still reaches it first.
TEST(Shutdown, QueuedFramesGoBeforeTheCloseAndTheDrainTellsDepartures) {
  Hub hub(withShutdown(300, 5000));
  const std::string A = peerIdOf('a'), B = peerIdOf('b'), C = peerIdOf('c');
  auto a = member(hub.port(), A), b = member(hub.port(), B), c = member(hub.port(), C);
  ASSERT_TRUE(a && b && c);
  for (auto* p : {a.get(), b.get(), c.get()}) p->drainTexts(100ms);
  // Signals for b queued right before the shutdown; b reads nothing until the close.
  for (int i = 0; i < 50; ++i)
    a->sendText(R"({"type":"offer","targetPeerId":")" + B +
                R"(","networkName":"room","data":{"n":)" + std::to_string(i) + "}}");
  settle(*a);
  hub.server().beginShutdown("test");
  c->close();  // c leaves on its own during the drain: the others are told, as ever
  auto ra = readUntilClose(*a);
  ASSERT_TRUE(ra.close);
  ASSERT_EQ(ra.texts.size(), 1u);
  EXPECT_NE(ra.texts[0].find("\"type\":\"peer-disconnected\""), std::string::npos);
  EXPECT_NE(ra.texts[0].find(C), std::string::npos);
  auto rb = readUntilClose(*b);
  ASSERT_TRUE(rb.close);
  EXPECT_EQ(*rb.close, closePayload(1001, "going away"));
  ASSERT_EQ(rb.texts.size(), 51u);
  for (int i = 0; i < 50; ++i)
    EXPECT_NE(rb.texts[i].find("{\"n\":" + std::to_string(i) + "}"), std::string::npos) << i;
  EXPECT_NE(rb.texts[50].find(C), std::string::npos);
  ASSERT_TRUE(hub.waitEnded(5s));
}

// As an operator stops it: the real binary and its signals.
struct SignalCase {
  std::vector<int> signals;  // sent in turn, each once the one before has been taken
  std::vector<std::string> env;
  int status;
};

TEST(ShutdownProcess, SignalsAndExitStatuses) {
  const SignalCase cases[] = {
      {{SIGTERM}, {}, 0},
      {{SIGINT}, {}, 0},
      {{SIGHUP, SIGTERM}, {}, 0},  // SIGHUP changes nothing
      {{SIGTERM, SIGTERM}, {"SHUTDOWN_DRAIN_MS=30000"}, 143},
      {{SIGINT, SIGTERM}, {"SHUTDOWN_DRAIN_MS=30000"}, 143},
      {{SIGTERM, SIGINT}, {"SHUTDOWN_DRAIN_MS=30000"}, 130},
  };
  for (const auto& sc : cases) {
    std::string label = std::to_string(sc.signals.size()) + " signals, last " +
                        std::to_string(sc.signals.back()) + ", status " + std::to_string(sc.status);
    uint16_t port = freePort();
    auto hub = startHub(port, sc.env);
    ASSERT_TRUE(hub) << label;
    auto peer = Client::peer(port, peerIdOf('a'));
    ASSERT_TRUE(peer) << label;
    peer->nextText();
    for (size_t i = 0; i < sc.signals.size(); ++i) {
      int sig = sc.signals[i];
      ASSERT_EQ(kill(hub->pid, sig), 0);
      if (i + 1 == sc.signals.size()) break;
      if (sig == SIGHUP) {
        std::this_thread::sleep_for(200ms);
        auto h = httpGet(port, "/ready");
        ASSERT_TRUE(h) << label;
        EXPECT_EQ(h->status, 200) << label;  // still serving, still ready
      } else {
        EXPECT_TRUE(eventually(
            [&] {
              auto h = httpGet(port, "/ready");
              return h && h->status == 503;
            },
            5s))
            << label;
      }
    }
    std::string err;
    EXPECT_EQ(hub->wait(10s, err), sc.status) << label;
    EXPECT_EQ(err, "") << label;  // nothing logged at the default level
    if (sc.status == 0) {
      auto r = readUntilClose(*peer, 1s);
      ASSERT_TRUE(r.close) << label;
      EXPECT_EQ(*r.close, closePayload(1001, "going away")) << label;
    }
  }
}

// Peers whose close was delivered but which never end their side keep the hub draining their
// input (the linger, 2 s) past a shorter bound: one that has read nothing (its kernel took the
// close), one that read the close and holds the socket open, and one that sent its own close
// just before the shutdown (the hub answered it and drains). The linger is cut at the bound,
// and since everything was delivered the process exits 0 and logs "shutdown_complete".
TEST(ShutdownProcess, DeliveredClosesLingeringAtTheBoundExit0) {
  uint16_t port = freePort();
  auto hub = startHub(port, {"SHUTDOWN_TIMEOUT_MS=1000", "LOG_LEVEL=info"});
  ASSERT_TRUE(hub);
  auto silent = Client::peer(port, peerIdOf('a'));
  auto reader = Client::peer(port, peerIdOf('b'));
  auto leaver = Client::peer(port, peerIdOf('c'));
  ASSERT_TRUE(silent && reader && leaver);
  reader->nextText();
  leaver->nextText();
  leaver->sendFrame(8, closePayload(1000, "bye"));
  auto answer = readUntilClose(*leaver);
  ASSERT_TRUE(answer.close);
  EXPECT_EQ(*answer.close, closePayload(1000, ""));  // the code echoed
  ASSERT_EQ(kill(hub->pid, SIGTERM), 0);
  auto r = readUntilClose(*reader);
  ASSERT_TRUE(r.close);
  EXPECT_EQ(*r.close, closePayload(1001, "going away"));
  std::string err;
  EXPECT_EQ(hub->wait(10s, err), 0) << err;
  EXPECT_TRUE(std::regex_search(
      err, std::regex(R"(\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d shutdown_complete\n$)")))
      << err;
  // The silent peer's close had been delivered: it is there to read.
  auto s = readUntilClose(*silent);
  ASSERT_TRUE(s.close);
  EXPECT_EQ(*s.close, closePayload(1001, "going away"));
}

// Peers with megabytes queued at the hub that start reading only well after SIGTERM (later
// than a close's usual second) still get every frame the hub took for them, in order, then
// close 1001, and the hub exits 0. A peer that never reads is closed at the bound with its
// queue undelivered: the hub exits 1 and counts it.
TEST(ShutdownProcess, QueuedFramesHaveTheWholeTimeBound) {
  // A sanitizer build of the hub moves the same bytes several times slower: every time limit
  // of the scene is scaled alike.
#if defined(VOSTREL_SANITIZED) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kSlow = 4;
#else
  constexpr int kSlow = 1;
#endif
  const std::string timeoutMs = std::to_string(8000 * kSlow);
  for (bool oneNeverReads : {false, true}) {
    SCOPED_TRACE(oneNeverReads ? "one peer never reads" : "every peer reads");
    uint16_t port = freePort();
    auto hub = startHub(port, {"SHUTDOWN_TIMEOUT_MS=" + timeoutMs, "LOG_LEVEL=info"});
    ASSERT_TRUE(hub);
    auto sender = Client::peer(port, peerIdOf('a'));
    ASSERT_TRUE(sender);
    sender->nextText();
    std::vector<std::unique_ptr<Client>> readers;
    std::vector<std::string> ids;
    for (char c : {'b', 'c', 'd'}) {
      ids.push_back(peerIdOf(c));
      readers.push_back(Client::peer(port, ids.back()));
      ASSERT_TRUE(readers.back());
      // A small receive buffer: what the peer has not read waits at the hub, not in its kernel.
      int small = 64 * 1024;
      ::setsockopt(readers.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      readers.back()->nextText();
    }
    // 10 MB for each reader, sent from a thread of its own: the hub holds the sender back once
    // a reader's queue is full, and this write then waits until the shutdown ends it.
    const std::string blob(64 * 1024, 'q');
    constexpr int kOffers = 160;
    std::thread send([&] {
      for (int i = 0; i < kOffers; ++i)
        for (const auto& id : ids)
          sender->sendText(R"({"type":"offer","targetPeerId":")" + id + R"(","data":{"n":)" +
                           std::to_string(i) + R"(,"sdp":")" + blob + "\"}}");
    });
    // Megabytes queued for the readers: each queue stops growing a little past 1 MiB, where
    // the sender is held back, less what the kernel has taken.
    bool full = eventually(
        [&] {
          auto m = httpGet(port, "/metrics");
          std::smatch q;
          return m &&
                 std::regex_search(m->body, q, std::regex(R"(\nvostrel_queued_bytes (\d+))")) &&
                 std::stoll(q[1]) > 2 * (1 << 20);
        },
        20s);
    ASSERT_TRUE(full);
    ASSERT_EQ(kill(hub->pid, SIGTERM), 0);
    std::this_thread::sleep_for(1500ms);
    for (size_t r = 0; r < readers.size(); ++r) {
      if (oneNeverReads && r == 2) continue;
      auto got = readUntilClose(*readers[r], 10s * kSlow);
      ASSERT_TRUE(got.close) << "reader " << r << " after " << got.texts.size() << " offers";
      EXPECT_EQ(*got.close, closePayload(1001, "going away")) << r;
      // A prefix of what was sent, nothing missing in between.
      EXPECT_GT(got.texts.size(), 16u) << r;
      for (size_t i = 0; i < got.texts.size(); ++i)
        ASSERT_NE(got.texts[i].find("{\"n\":" + std::to_string(i) + ","), std::string::npos)
            << "reader " << r << " offer " << i;
      readers[r]->close();
    }
    std::string err;
    const int status = hub->wait(20s * kSlow, err);
    send.join();
    if (!oneNeverReads) {
      EXPECT_EQ(status, 0) << err;
      EXPECT_NE(err.find(" shutdown_complete"), std::string::npos) << err;
      continue;
    }
    EXPECT_EQ(status, 1) << err;
    // The peer that never read is either still open at the bound or was closed with its queue
    // undelivered there; one of the two, never both.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        err, m,
        std::regex(R"(\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d shutdown_(timed_out|incomplete) )"
                   R"(timeoutMs=)" +
                   timeoutMs + R"( open=(\d) undelivered=(\d)\n$)")))
        << err;
    EXPECT_EQ(std::stoi(m[2]) + std::stoi(m[3]), 1) << err;
  }
}

}  // namespace
}  // namespace vostrel::test
