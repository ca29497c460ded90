// What no peer may do to the hub: end it or a worker thread through a failure, keep a dead
// connection registered, make it queue or keep more than its bounds, or lose a close frame to a
// reset. Against an in-process hub over real sockets.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <thread>

#include "server/relay_ledger.h"
#include "support/hub_process.h"
#include "support/test_client.h"
#include "support/wire_text.h"
#include "util/clock.h"
#include "util/fault.h"

namespace vostrel::test {
namespace {

using namespace std::chrono_literals;
using util::FaultPoint;

const std::string A = peerIdOf('a'), B = peerIdOf('b'), C = peerIdOf('c');

int openFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// The "peer-disconnected" for `id` among what `c` receives within `wait`; empty if none.
std::string departureOf(Client& c, const std::string& id, std::chrono::milliseconds wait = 3s) {
  auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    auto t = c.nextText(std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now()));
    if (!t) break;
    if (t->find("\"type\":\"peer-disconnected\"") != std::string::npos &&
        t->find("\"peerId\":\"" + id + "\"") != std::string::npos)
      return *t;
  }
  return {};
}

// The frames a client reads until the hub ends the connection, and how the read ended: 0 for
// the end of stream, or the errno of a failed read (ECONNRESET when a reset cut it).
struct Ending {
  std::string bytes;
  int error = -1;
};
Ending readToEnd(int fd, std::chrono::milliseconds wait = 5s) {
  Ending e;
  auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      e.bytes.append(buf, static_cast<size_t>(n));
      continue;
    }
    e.error = n == 0 ? 0 : errno;
    return e;
  }
  return e;
}

// A masked client frame, for bytes sent in one write with others.
std::string clientFrame(int opcode, const std::string& payload) {
  std::string f(1, static_cast<char>(0x80 | opcode));
  size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((uint64_t(n) >> (8 * i)) & 0xFF));
  }
  f.append("\x01\x02\x03\x04", 4);
  for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ (1 + i % 4)));
  return f;
}

// Sends all of `bytes` on a thread of its own (the hub may stop reading half way), ignoring
// failures; join before reading the outcome.
std::thread sendInBackground(int fd, std::string bytes) {
  return std::thread([fd, bytes = std::move(bytes)] {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  });
}

// ---------------------------------------------------------------------------------------------
// A failure inside the hub ends only what it happened in.

TEST(Faults, AFailureWhileHandlingEndsOnlyThatConnection) {
  struct Case {
    FaultPoint point;
    const char* what;
  };
  for (const Case& c : {Case{FaultPoint::PeerMessage, "injected fault: peer message"},
                        Case{FaultPoint::PeerWrite, "injected fault: peer write"}}) {
    SCOPED_TRACE(c.what);
    Hub hub;
    auto b = joined(hub, B);
    ASSERT_TRUE(b);
    const int fdsBefore = openFds();
    auto a = joined(hub, A);
    ASSERT_TRUE(a);
    a->sendText(R"({"type":"announce","networkName":"room"})");
    settle(*a);
    b->drainTexts(100ms);

    testing::internal::CaptureStderr();
    util::armFault(c.point);
    a->sendText(R"({"type":"ping"})");  // its handling (or its pong's write) fails
    // The failing connection is told 1011 and closed; the others are told it left.
    auto close = a->readFrame(3s);
    while (close && close->opcode == 1) close = a->readFrame(3s);  // a pong that got out first
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, 8);
    EXPECT_EQ(close->payload, std::string("\x03\xf3", 2));
    EXPECT_TRUE(a->waitClosed(3s));
    std::string told = departureOf(*b, A);
    EXPECT_NE(told.find("\"reason\":\"websocket: close 1011 (internal server error)\""),
              std::string::npos)
        << told;
    EXPECT_NE(told.find("\"networkName\":\"room\""), std::string::npos) << told;
    EXPECT_TRUE(eventually([&] { return !hub.server().getConn(A); }));
    EXPECT_TRUE(hub.server().getActivePeers("", "room").empty());
    util::disarmFaults();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("peer ") + A), std::string::npos) << err;
    EXPECT_NE(err.find(c.what), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

    // The hub goes on: the other peer is served, a new one admitted, the descriptor is back.
    EXPECT_EQ(settle(*b).size(), 0u);
    a.reset();
    EXPECT_TRUE(eventually([&] { return openFds() == fdsBefore; }, 5s))
        << openFds() << " vs " << fdsBefore;
    EXPECT_TRUE(joined(hub, C));
  }
}

TEST(Faults, AFailingTickIsReportedAndTheNextOneRuns) {
  auto opts = Hub::defaults();
  opts.CleanupIntervalMs = 150;
  opts.PeerTimeoutMs = 450;  // a sweep every 150 ms
  Hub hub(opts);
  auto& ledger = hub.server().relayed;
  const auto old = server::RelayLedger::keyOf("offer", A, B, "null");

  testing::internal::CaptureStderr();
  util::armFault(FaultPoint::Cleanup);
  util::armFault(FaultPoint::Sweep);
  ledger.record(old, util::nowMs() - 60000);
  // A silent peer that never answers pings is still found by a later sweep, and the stale key
  // pruned by a later tick.
  auto silent = joined(hub, A);
  ASSERT_TRUE(silent);
  EXPECT_TRUE(eventually([&] { return !ledger.contains(old); }, 3s));
  EXPECT_TRUE(eventually([&] { return !hub.server().getConn(A); }, 5s));
  util::disarmFaults();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("hub: cleanup: injected fault: cleanup"), std::string::npos) << err;
  EXPECT_NE(err.find("hub: liveness sweep: injected fault: sweep"), std::string::npos) << err;
}

// ---------------------------------------------------------------------------------------------
// Liveness: ghost peers go, silent live ones stay.

TEST(Liveness, APeerFromWhichNothingArrivesIsEndedAndOneAnsweringPingsStays) {
  auto opts = Hub::defaults();
  opts.PeerTimeoutMs = 600;
  Hub hub(opts);
  auto alive = joined(hub, A), ghost = joined(hub, B);
  ASSERT_TRUE(alive && ghost);
  // The ghost is pinged (and does not answer); the other answers every ping, as every
  // WebSocket client does on its own, and sends nothing else.
  auto ping = ghost->readFrame(2s);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->opcode, 9);
  std::string told;
  auto end = std::chrono::steady_clock::now() + 4s;
  int pongs = 0;
  while (told.empty() && std::chrono::steady_clock::now() < end) {
    auto f = alive->readFrame(100ms);
    if (!f) continue;
    if (f->opcode == 9) {
      alive->sendFrame(10, f->payload);
      ++pongs;
    } else if (f->opcode == 1 && f->payload.find("peer-disconnected") != std::string::npos) {
      told = f->payload;
    }
  }
  EXPECT_GE(pongs, 2);
  EXPECT_NE(told.find("\"peerId\":\"" + B + "\""), std::string::npos) << told;
  EXPECT_NE(told.find("\"reason\":\"websocket: no frame for 600 ms\""), std::string::npos) << told;
  EXPECT_TRUE(ghost->waitClosed(2s));
  // The one that answered pings for more than the time limit is still here.
  EXPECT_TRUE(hub.server().getConn(A));
  EXPECT_EQ(hub.server().connectionsSize(), 1u);
}

// Any byte counts as life, a whole frame or not: a peer whose one message trickles in a byte at
// a time over several time limits stays, and one that stops in the middle of a frame is ended.
TEST(Liveness, AFrameTricklingInKeepsAPeerAliveAndHalfAFrameThenSilenceDoesNot) {
  auto opts = Hub::defaults();
  opts.PeerTimeoutMs = 600;
  Hub hub(opts);
  auto slow = joined(hub, A), stuck = joined(hub, B);
  ASSERT_TRUE(slow && stuck);
  const std::string frame = clientFrame(1, R"({"type":"ping"})");
  stuck->sendRaw(frame.substr(0, frame.size() / 2));
  // The slow one writes its ping over about 2.4 s, four time limits, one byte per 150 ms.
  for (char byte : frame) {
    slow->sendRaw(std::string(1, byte));
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_FALSE(hub.server().getConn(B));
  EXPECT_TRUE(stuck->waitClosed(1s));
  ASSERT_TRUE(hub.server().getConn(A));
  // The other was told of the stuck one, and the slow one's message came whole (the hub's own
  // pings come between).
  bool told = false, ponged = false;
  while (auto f = slow->readFrame(500ms)) {
    if (f->opcode != 1) continue;
    told = told ||
           f->payload.find("\"reason\":\"websocket: no frame for 600 ms\"") != std::string::npos;
    ponged = f->payload.find("\"type\":\"pong\"") != std::string::npos;
    if (ponged) break;
  }
  EXPECT_TRUE(told);
  EXPECT_TRUE(ponged);
}

TEST(Liveness, AConnectionPausedByItsOwnBacklogIsNotJudgedWhilePaused) {
  auto opts = Hub::defaults();
  // Long enough that members reading megabytes (slowly, in a sanitizer build) answer in time.
  opts.PeerTimeoutMs = 1500;
  Hub hub(opts);
  // Members whose data make a newcomer's list larger than the high-water mark and what the
  // kernel's socket buffers take.
  const std::string blob(900 * 1024, 'm');
  std::vector<std::unique_ptr<Client>> members;
  for (char id : {'1', '2', '3', '4', '5', '6', '7', '8'}) {
    members.push_back(joined(hub, peerIdOf(id)));
    ASSERT_TRUE(members.back());
  }
  // Members keep answering pings and reading what they are sent, from before they announce
  // (each is sent the others' data).
  std::atomic<bool> stop{false};
  std::thread keepAlive([&] {
    while (!stop)
      for (auto& m : members)
        if (auto f = m->readFrame(10ms); f && f->opcode == 9) m->sendFrame(10, f->payload);
  });
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Joiner() {
      stop = true;
      t.join();
    }
  } joiner{stop, keepAlive};
  // One after the other, so that no member gets others' data faster than it reads it.
  for (size_t i = 0; i < members.size(); ++i) {
    members[i]->sendText(R"({"type":"announce","networkName":"big","data":{"b":")" + blob + "\"}}");
    ASSERT_TRUE(
        eventually([&] { return hub.server().getActivePeers("", "big").size() == i + 1; }, 10s))
        << i;
  }
  auto slow = joined(hub, A);
  ASSERT_TRUE(slow);
  slow->sendText(R"({"type":"announce","networkName":"big"})");
  std::this_thread::sleep_for(3500ms);  // more than twice the time limit without reading
  EXPECT_TRUE(hub.server().getConn(A)) << "a paused connection was judged";
  // Once it reads its list the connection is read again, and judged again: it is silent.
  int listed = 0;
  while (auto f = slow->readFrame(1s))
    if (f->opcode == 1 && f->payload.find("\"peer-discovered\"") != std::string::npos) ++listed;
  EXPECT_EQ(listed, 8);
  EXPECT_TRUE(eventually([&] { return !hub.server().getConn(A); }, 5s));
}

// A peer paused by its own backlog (the pongs to its pings, unread) reads part of it and stops
// with its queue between the marks (256 KiB to 1 MiB): the hub does not read it again (its queue
// is not yet below 256 KiB) and it is no longer over the mark. Its queue has not moved for 10 s
// all the same: it is ended, and the others are told. The real binary with liveness checks
// off: nothing but the connection's own state can end it.
TEST(Liveness, APausedPeerThatStopsWithItsQueueBetweenTheMarksIsEnded) {
  uint16_t port = freePort();
  auto hub = startHub(port, {"PEER_TIMEOUT_MS=0"});
  ASSERT_TRUE(hub);
  auto watcher = Client::peer(port, A);
  ASSERT_TRUE(watcher);
  watcher->nextText();
  // Small kernel buffers on both ends: what the peer does not read waits at the hub, and what it
  // reads moves the hub's queue a little at a time.
  auto pinger = Client::upgrade(Client::tcp(port, 32 * 1024, 1400), B);
  ASSERT_TRUE(pinger);
  pinger->nextText();
  const int fd = pinger->fd();
  auto queued = [&]() -> int64_t {
    auto m = httpGet(port, "/metrics");
    std::smatch q;
    if (!m || !std::regex_search(m->body, q, std::regex(R"(\nvostrel_queued_bytes (\d+))")))
      return -1;
    return std::stoll(q[1]);
  };
  // Pings (masked, 125 bytes each) sent as far as the sockets take them, so that whenever the
  // hub reads the peer it finds more.
  std::string pings;
  for (int i = 0; i < 40000; ++i)
    pings += std::string("\x89\xFD\0\0\0\0", 6) + std::string(125, 'p');
  size_t sent = 0;
  auto sendMore = [&] {
    while (sent < pings.size()) {
      ssize_t n = ::send(fd, pings.data() + sent, std::min<size_t>(pings.size() - sent, 65536),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  };
  constexpr int64_t kLow = 256 << 10, kHigh = 1 << 20;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  int64_t still = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    sendMore();
    int64_t q = queued();
    if (q > kLow + (64 << 10) && q < kHigh - (64 << 10)) {
      // Between the marks and still: paused (a connection being read would answer more pings).
      std::this_thread::sleep_for(500ms);
      if (queued() == q) {
        still = q;
        break;
      }
    } else if (q >= kHigh - (64 << 10)) {
      // Paused over the mark: a little of its backlog is read.
      pollfd p{fd, POLLIN, 0};
      char sink[8192];
      if (::poll(&p, 1, 100) == 1) {
        ASSERT_GT(::recv(fd, sink, sizeof sink, 0), 0);
      }
    } else {
      std::this_thread::sleep_for(10ms);  // read again: its queue fills up
    }
  }
  ASSERT_GT(still, 0) << "the queue never rested between the marks";
  // From here on the peer reads nothing.
  bool told = false;
  const auto toldBy = std::chrono::steady_clock::now() + 30s;
  while (!told && std::chrono::steady_clock::now() < toldBy) {
    auto f = watcher->readFrame(1s);
    if (!f || f->opcode != 1) continue;
    told =
        f->payload.find("\"peer-disconnected\"") != std::string::npos &&
        f->payload.find(B) != std::string::npos &&
        f->payload.find("outbound queue overflow (the peer stopped reading)") != std::string::npos;
  }
  EXPECT_TRUE(told) << "a peer paused with " << still << " bytes waiting for it was never ended";
}

// ---------------------------------------------------------------------------------------------
// Every field of the peer protocol at its limit, one past it and far past it.

TEST(Limits, EveryMessageFieldAtOnePastAndFarPastTheMessageLimit) {
  Hub hub;
  constexpr size_t kLimit = 1u << 20;
  auto b = joined(hub, B);
  ASSERT_TRUE(b);
  // The message is an offer to B whose `field` carries the bulk, padded so the whole message is
  // `size` bytes. What B gets: the offer with the field as sent, or nothing.
  struct Row {
    const char* field;
    size_t size;
    bool deliveredToB;  // within the limit
  };
  const Row rows[] = {
      // Frame length boundaries (7-bit, 16-bit and 64-bit lengths), in and out.
      {"data", 125, true},
      {"data", 126, true},
      {"data", 65535, true},
      {"data", 65536, true},
      {"data", 64 * 1024, true},
      {"data", kLimit, true},
      {"data", kLimit + 1, false},
      {"data", 3 * kLimit, false},
      {"fromPeerId", 64 * 1024, true},
      {"fromPeerId", kLimit, true},
      {"fromPeerId", kLimit + 1, false},
      // Another network than the target's, an unknown target, an unknown type, an unknown key:
      // handled (and dropped) within the limit.
      {"networkName", 64 * 1024, false},
      {"networkName", kLimit, false},
      {"networkName", kLimit + 1, false},
      {"targetPeerId", 64 * 1024, false},
      {"targetPeerId", kLimit, false},
      {"targetPeerId", kLimit + 1, false},
      {"type", 64 * 1024, false},
      {"type", kLimit, false},
      {"type", kLimit + 1, false},
      {"unknown", 64 * 1024, false},
      {"unknown", kLimit, false},
      {"unknown", 3 * kLimit, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.field) + " " + std::to_string(r.size));
    auto a = joined(hub, A);
    ASSERT_TRUE(a);
    std::string f = r.field;
    const bool envelope = f != "type" && f != "unknown";  // an offer, or no type at all
    std::string target = !envelope || f == "targetPeerId" ? "" : "\"targetPeerId\":\"" + B + "\",";
    std::string type = envelope ? "\"type\":\"offer\"," : "";
    std::string head = "{" + type + target + "\"" + f + "\":\"";
    std::string tail = "\"}";
    ASSERT_LT(head.size() + tail.size(), r.size);
    std::string msg = head + std::string(r.size - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(msg.size(), r.size);
    a->sendRaw(clientFrame(1, msg));
    if (r.size <= kLimit) {
      // Handled: the sender is still served; B gets the offer or nothing.
      EXPECT_TRUE(settle(*a).empty());
      auto got = b->drainTexts(300ms);
      if (r.deliveredToB) {
        ASSERT_EQ(got.size(), 1u);
        EXPECT_NE(got[0].find("\"type\":\"offer\""), std::string::npos);
        EXPECT_GT(got[0].size(), r.size - head.size() - tail.size());
      } else {
        EXPECT_TRUE(got.empty()) << got.size();
      }
      a->sendFrame(8, std::string("\x03\xe8", 2));
      EXPECT_NE(departureOf(*b, A).find("websocket: close 1000 (normal)"), std::string::npos);
    } else {
      // Refused: close 1009 reaches the sender, the others are told, nothing was delivered.
      Ending e = readToEnd(a->fd());
      EXPECT_EQ(e.error, 0) << "the close was cut by a reset";
      EXPECT_NE(e.bytes.find(std::string("\x88\x02\x03\xf1", 4)), std::string::npos);
      std::string told = departureOf(*b, A);
      EXPECT_NE(told.find("\"reason\":\"websocket: read limit exceeded\""), std::string::npos)
          << told;
    }
    EXPECT_TRUE(eventually([&] { return !hub.server().getConn(A); }));
  }
  // B was served throughout.
  EXPECT_TRUE(settle(*b).empty());
}

// An announce is the message whose fields the hub keeps: a network name or a data object that
// fills the message up to the limit is kept whole, and a newcomer to that network is told of it.
// One byte past the limit is refused like any message (above).
TEST(Limits, AnnounceFieldsUpToTheMessageLimitAreKeptWhole) {
  Hub hub;
  constexpr size_t kLimit = 1u << 20;
  struct Row {
    bool longName;  // the bulk is in the network name, else in the data
    size_t size;    // the whole message
  };
  for (const Row& r :
       {Row{true, 64 * 1024}, Row{true, kLimit}, Row{false, 64 * 1024}, Row{false, kLimit}}) {
    SCOPED_TRACE(std::string(r.longName ? "networkName " : "data ") + std::to_string(r.size));
    auto a = joined(hub, A);
    ASSERT_TRUE(a);
    const std::string head = r.longName
                                 ? R"({"type":"announce","networkName":")"
                                 : R"({"type":"announce","networkName":"room","data":{"x":")";
    const std::string tail = r.longName ? R"("})" : R"("}})";
    const std::string bulk(r.size - head.size() - tail.size(), 'n');
    const std::string msg = head + bulk + tail;
    ASSERT_EQ(msg.size(), r.size);
    a->sendText(msg);
    EXPECT_TRUE(settle(*a).empty());
    const std::string network = r.longName ? bulk : "room";
    auto c = joined(hub, C);
    ASSERT_TRUE(c);
    c->sendText(R"({"type":"announce","networkName":")" + network + R"("})");
    auto got = settle(*c);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("\"peerId\":\"" + A + "\""), std::string::npos);
    EXPECT_NE(got[0].find(bulk), std::string::npos);
    a->close();
    c->close();
    EXPECT_TRUE(eventually([&] { return !hub.server().getConn(A) && !hub.server().getConn(C); }));
  }
}

// ---------------------------------------------------------------------------------------------
// Every close the hub starts reaches the peer, whatever it still had in flight.

TEST(GracefulClose, CloseFramesArriveBeforeTheEndEvenWithUnreadBytesBehindThem) {
  auto opts = Hub::defaults();
  opts.MaxConnections = 1;
  Hub hub(opts);
  const std::string big(3u << 20, 'x');
  struct Case {
    const char* name;
    std::function<std::string()> bytes;  // what the peer sends, in one go, after its handshake
    std::string closeFrame;
  };
  auto tooBig = clientFrame(1, "{\"data\":\"" + big + "\"}");
  const Case cases[] = {
      {"3 MiB message", [&] { return tooBig; }, std::string("\x88\x02\x03\xf1", 4)},
      {"violation then more", [&] { return std::string("\x81\x05hello", 7) + big; },
       std::string("\x88\x0a\x03\xea") + "bad MASK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = joined(hub, A);
    ASSERT_TRUE(a);
    auto sender = sendInBackground(a->fd(), c.bytes());
    Ending e = readToEnd(a->fd());
    sender.join();
    EXPECT_EQ(e.error, 0) << "reset instead of an orderly end";
    EXPECT_EQ(e.bytes, c.closeFrame);
    EXPECT_TRUE(eventually([&] { return hub.server().connectionsSize() == 0; }));
  }
  // Refused at the limit, with a message already sent behind the handshake.
  auto holder = joined(hub, B);
  ASSERT_TRUE(holder);
  auto refused = Client::tcp(hub.port());
  auto sender = sendInBackground(
      refused->fd(), "GET /ws?peerId=" + C +
                         " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                         "Sec-WebSocket-Version: 13\r\n\r\n" +
                         clientFrame(1, std::string(256 * 1024, 'y')));
  Ending e = readToEnd(refused->fd());
  sender.join();
  EXPECT_EQ(e.error, 0);
  size_t head = e.bytes.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_EQ(e.bytes.substr(head + 4), std::string("\x88\x11\x03\xf0max connections", 19));
}

// ---------------------------------------------------------------------------------------------
// The relay ledger: same de-duplication, bounded by count whatever the signals' size.

TEST(RelayLedger, KeysWindowAndBound) {
  using server::RelayLedger;
  RelayLedger ledger(3);
  const std::string big(1u << 20, 't');
  // The four parts count separately: moving a byte from one part to the next makes another key.
  EXPECT_NE(RelayLedger::keyOf("offer", "ab", "c", "{}"),
            RelayLedger::keyOf("offer", "a", "bc", "{}"));
  EXPECT_EQ(RelayLedger::keyOf("offer", "a", big, "{}"),
            RelayLedger::keyOf("offer", "a", big, "{}"));
  EXPECT_TRUE(ledger.record(RelayLedger::keyOf("offer", "a", big, "{}"), 1000));
  EXPECT_FALSE(ledger.record(RelayLedger::keyOf("offer", "a", big, "{}"), 2000));  // a repeat
  // The window: a key exactly 5000 ms old survives a prune, one a millisecond older does not;
  // a repeat did not renew the time.
  ledger.prune(6000);
  EXPECT_EQ(ledger.size(), 1u);
  ledger.prune(6001);
  EXPECT_EQ(ledger.size(), 0u);
  // The bound: the oldest goes first and is counted.
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(
        ledger.record(RelayLedger::keyOf("ice-candidate", "a", std::to_string(i), "{}"), 10 + i));
  EXPECT_EQ(ledger.size(), 3u);
  EXPECT_EQ(ledger.evicted(), 2u);
  EXPECT_FALSE(ledger.contains(RelayLedger::keyOf("ice-candidate", "a", "1", "{}")));
  EXPECT_TRUE(ledger.contains(RelayLedger::keyOf("ice-candidate", "a", "2", "{}")));
}

// ---------------------------------------------------------------------------------------------
// A departed peer leaves nothing behind.

std::string statusOf(Hub& hub, const std::string& path) {
  auto r = httpGet(hub.port(), path);
  return r ? stripTimes(r->body) : std::string();
}

TEST(Departure, APeerLeavesEveryNetworkItJoinedAndItsHubRecord) {
  for (bool byGoodbye : {false, true}) {
    SCOPED_TRACE(byGoodbye ? "goodbye" : "end of connection");
    Hub hub;
    auto a = joined(hub, A), b = joined(hub, B);
    ASSERT_TRUE(a && b);
    // A hub in the namespace first, then an ordinary peer in three more networks.
    a->sendText(R"({"type":"announce","networkName":"dadurorod-udev","data":{"isHub":true}})");
    for (const char* n : {"one", "two", "three"})
      a->sendText(std::string(R"({"type":"announce","networkName":")") + n + "\"}");
    settle(*a);
    b->sendText(R"({"type":"announce","networkName":"two"})");
    settle(*b);
    EXPECT_NE(
        statusOf(hub, "/health").find("\"hubs\":1,\"isHub\":false,\"networks\":4,\"peers\":2"),
        std::string::npos);
    if (byGoodbye) {
      a->sendText(R"({"type":"goodbye"})");
      settle(*b);
    } else {
      a.reset();
    }
    EXPECT_TRUE(eventually([&] {
      return statusOf(hub, "/health")
                 .find("\"hubs\":0,\"isHub\":false,\"networks\":1,\"peers\":1") !=
             std::string::npos;
    })) << statusOf(hub, "/health");
    EXPECT_EQ(statusOf(hub, "/hubs"), "{\"hubs\":[],\"timestamp\":T,\"totalHubs\":0}\n");
    EXPECT_NE(statusOf(hub, "/stats")
                  .find("\"hubs\":0,\"isHub\":false,\"isRunning\":true,"
                        "\"maxConnections\":1000,\"networks\":1,\"peers\":1"),
              std::string::npos)
        << statusOf(hub, "/stats");
    EXPECT_EQ(hub.server().getActivePeers("", "two"), std::vector<std::string>{B});
  }
}

TEST(Departure, AnOlderConnectionsEndKeepsWhatTheNewerOnesAnnouncesMade) {
  Hub hub;
  auto older = joined(hub, A);
  ASSERT_TRUE(older);
  for (const char* n : {"one", "two"})
    older->sendText(std::string(R"({"type":"announce","networkName":")") + n + "\"}");
  settle(*older);
  auto newer = joined(hub, A);  // replaces the older one, whose end then runs
  ASSERT_TRUE(newer);
  for (const char* n : {"two", "three"})
    newer->sendText(std::string(R"({"type":"announce","networkName":")") + n + "\"}");
  settle(*newer);
  EXPECT_TRUE(older->waitClosed());
  // Whatever the order of the older one's end and the newer one's announces: "one" was the
  // older one's alone; "two" and "three" are the newer one's.
  EXPECT_TRUE(eventually([&] { return hub.server().getActivePeers("", "one").empty(); }));
  EXPECT_EQ(hub.server().getActivePeers("", "two"), std::vector<std::string>{A});
  EXPECT_EQ(hub.server().getActivePeers("", "three"), std::vector<std::string>{A});
  newer.reset();
  EXPECT_TRUE(eventually([&] {
    return statusOf(hub, "/health").find("\"networks\":0,\"peers\":0") != std::string::npos;
  }));
}

TEST(Departure, AConnectionPastItsNetworkBoundLeavesItsOldestNetwork) {
  auto opts = Hub::defaults();
  opts.MaxNetworksPerConnection = 3;
  Hub hub(opts);
  auto a = joined(hub, A);
  ASSERT_TRUE(a);
  for (const char* n : {"one", "two", "three", "two", "four"})
    a->sendText(std::string(R"({"type":"announce","networkName":")") + n + "\"}");
  settle(*a);
  // "two" was joined again, so "one" is the oldest and goes when "four" comes.
  EXPECT_TRUE(hub.server().getActivePeers("", "one").empty());
  for (const char* n : {"two", "three", "four"})
    EXPECT_EQ(hub.server().getActivePeers("", n), std::vector<std::string>{A}) << n;
  EXPECT_NE(statusOf(hub, "/health").find("\"networks\":3"), std::string::npos);
}

}  // namespace
}  // namespace vostrel::test
