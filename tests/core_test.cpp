// The core's parts on their own: peer ids, the outbound queue's accounting, the admission-rank
// rule of the registries, and a shard's loop handing frames between threads.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "net/outbound_queue.h"
#include "net/peer_connection.h"
#include "net/shard.h"
#include "server/connection_table.h"
#include "server/hub_records.h"
#include "server/memberships.h"
#include "server/peer_id.h"
#include "util/limits.h"
#include "util/scratch.h"
#include "wire/json.h"

namespace vostrel {
namespace {

using namespace std::chrono_literals;

TEST(PeerIdValue, ReadsPrintsAndOrdersAsItsText) {
  const std::string lower(40, 'a'), upper(40, 'A'),
      mixed = "0123456789abcdefABCDEF0123456789abcdefAB";
  for (const std::string& text : {lower, upper, mixed, std::string(40, '0')}) {
    auto id = server::PeerId::parse(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->str(), text);
  }
  // Letter case makes another peer.
  EXPECT_NE(*server::PeerId::parse(lower), *server::PeerId::parse(upper));
  for (const std::string& bad : {std::string(39, 'a'), std::string(41, 'a'), std::string(40, 'g'),
                                 std::string(39, 'a') + "\n", std::string()})
    EXPECT_FALSE(server::PeerId::parse(bad)) << bad;
  // Order is the text's byte order: digits, then upper case, then lower case.
  std::vector<std::string> texts = {lower, upper, std::string(40, '9'), mixed};
  std::vector<server::PeerId> ids;
  for (auto& t : texts) ids.push_back(*server::PeerId::parse(t));
  std::sort(texts.begin(), texts.end());
  std::sort(ids.begin(), ids.end());
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i].str(), texts[i]);
}

net::FramePtr bytes(size_t n) { return std::make_shared<const std::string>(n, 'x'); }

TEST(OutboundQueue, OthersTrafficIsBoundedOwnTrafficMeetsTheWaterMarks) {
  using Q = net::OutboundQueue;
  Q q;
  EXPECT_TRUE(q.empty());
  // Others' traffic is refused once more than the limit waits; the first past it still goes.
  EXPECT_TRUE(q.push(bytes(Q::kQueueLimitBytes), false));
  EXPECT_TRUE(q.push(bytes(1), false));
  EXPECT_FALSE(q.push(bytes(1), false));
  // The connection's own traffic and control frames are never refused.
  EXPECT_TRUE(q.push(bytes(Q::kHighWaterBytes), true));
  q.pushControl(bytes(2));
  EXPECT_EQ(q.bytes(), Q::kQueueLimitBytes + 1 + Q::kHighWaterBytes + 2);
  EXPECT_EQ(q.ownBytes(), Q::kHighWaterBytes + 2);
  EXPECT_TRUE(q.overHighWater());
  EXPECT_FALSE(q.belowLowWater());
  // Written bytes leave in order, partial frames included.
  q.consume(Q::kQueueLimitBytes - 10);
  EXPECT_TRUE(q.midFrame());
  q.consume(11);
  EXPECT_FALSE(q.midFrame());
  EXPECT_EQ(q.othersBytes(), 0u);
  EXPECT_TRUE(q.push(bytes(5), false));  // room for others again
  q.consume(q.bytes());
  EXPECT_TRUE(q.empty());
  EXPECT_TRUE(q.belowLowWater());
}

TEST(OutboundQueue, GatherCoversSharedPartsAndResumesMidFrame) {
  net::OutboundQueue q;
  auto head = std::make_shared<const std::string>("HEAD");
  auto tail = std::make_shared<const std::string>("TAIL");
  q.push(net::OutFrame(head, "mid1", tail), false);
  q.push(net::OutFrame(head, "mid2", tail), false);
  q.push(std::make_shared<const std::string>("whole"), true);
  auto text = [&] {
    iovec iov[16];
    size_t n = q.gather(iov, 16, 1 << 20);
    std::string s;
    for (size_t i = 0; i < n; ++i) s.append(static_cast<char*>(iov[i].iov_base), iov[i].iov_len);
    return s;
  };
  EXPECT_EQ(text(), "HEADmid1TAILHEADmid2TAILwhole");
  q.consume(5);  // into the first frame's middle
  EXPECT_EQ(text(), "id1TAILHEADmid2TAILwhole");
  // Dropping what is not begun keeps the rest of the frame under way.
  q.dropUnsent();
  EXPECT_EQ(text(), "id1TAIL");
  EXPECT_EQ(q.bytes(), 7u);
  // A gather is bounded by the buffers it may fill.
  q.push(std::make_shared<const std::string>("more"), false);
  iovec two[2];
  EXPECT_EQ(q.gather(two, 2, 1 << 20), 2u);
}

TEST(Registries, AnOwnedIdIsItsHoldersWhileConnectedAndForTheHoldTime) {
  server::ConnectionTable table;
  auto id = *server::PeerId::parse(std::string(40, 'a'));
  const int64_t hold = 60000;
  int64_t now = net::Shard::nowMs();
  auto owner = table.admit(id, {0, 1, 1}, 10, "owner", now, hold);
  ASSERT_TRUE(owner.admitted);
  // Another holder is refused and nothing changes; the owner's own reconnect replaces.
  auto thief = table.admit(id, {0, 2, 1}, 10, "thief", now, hold);
  EXPECT_TRUE(thief.taken);
  EXPECT_FALSE(thief.admitted);
  EXPECT_FALSE(thief.replaced);
  EXPECT_TRUE(table.isCurrent(id, owner.rank));
  auto again = table.admit(id, {0, 3, 1}, 10, "owner", now, hold);
  ASSERT_TRUE(again.admitted);
  ASSERT_TRUE(again.replaced);
  // The older connection's late departure does not start the hold; the current one's does.
  EXPECT_FALSE(table.remove(id, owner.rank));
  EXPECT_TRUE(table.remove(id, again.rank));
  now = net::Shard::nowMs();
  EXPECT_FALSE(table.mayHold(id, "thief", now));
  EXPECT_FALSE(table.mayHold(id, "thief", now + hold - 1000));
  EXPECT_TRUE(table.mayHold(id, "owner", now + 1000));
  // Past the hold the id is free, and forgotten once pruned.
  EXPECT_TRUE(table.mayHold(id, "thief", now + hold + 1000));
  table.pruneOwners(now + hold + 1000);
  EXPECT_TRUE(table.admit(id, {0, 4, 1}, 10, "thief", now + hold + 1000, hold).admitted);
  // Without holders (ownership off) nothing of this applies.
  auto free = *server::PeerId::parse(std::string(40, 'b'));
  ASSERT_TRUE(table.admit(free, {0, 5, 1}, 10).admitted);
  EXPECT_TRUE(table.admit(free, {0, 6, 1}, 10).replaced);
}

TEST(Registries, TheAdmissionRankRule) {
  server::ConnectionTable table;
  auto id = *server::PeerId::parse(std::string(40, 'a'));
  auto other = *server::PeerId::parse(std::string(40, 'b'));
  net::ConnRef first{0, 1, 1}, second{1, 2, 1};
  auto a = table.admit(id, first, 2);
  ASSERT_TRUE(a.admitted);
  EXPECT_FALSE(a.replaced);
  // A newer admission under the id replaces the older connection, which makes room.
  ASSERT_TRUE(table.admit(other, {0, 3, 1}, 2).admitted);
  auto b = table.admit(id, second, 2);
  EXPECT_TRUE(b.admitted);
  ASSERT_TRUE(b.replaced);
  EXPECT_EQ(*b.replaced, first);
  EXPECT_GT(b.rank, a.rank);
  // The older connection's late departure removes nothing of the newer one's.
  EXPECT_FALSE(table.remove(id, a.rank));
  EXPECT_TRUE(table.isCurrent(id, b.rank));
  EXPECT_EQ(table.find(id)->conn, second);
  // At the limit a new id is refused; its rank is still spent.
  auto c = table.admit(*server::PeerId::parse(std::string(40, 'c')), {0, 4, 1}, 2);
  EXPECT_FALSE(c.admitted);
  EXPECT_GT(c.rank, b.rank);
  EXPECT_TRUE(table.remove(id, b.rank));
  EXPECT_EQ(table.size(), 1u);

  // Memberships: a newer connection's announce claims the membership; the older one's
  // departure then leaves it in place, and the network goes with its last member.
  server::Memberships nets;
  nets.join("room", id, a.rank);
  nets.join("room", id, b.rank);
  EXPECT_FALSE(nets.leave("room", id, a.rank));
  EXPECT_EQ(nets.members("room").size(), 1u);
  EXPECT_TRUE(nets.leave("room", id, b.rank));
  EXPECT_EQ(nets.networks(), 0u);

  // Hub records likewise: the newer connection's record outlives the older one's departure,
  // and an older connection's late announce does not take it over.
  server::HubRecords hubs;
  hubs.registerHub(id, "mesh", {}, a.rank);
  hubs.registerHub(id, "mesh", {}, b.rank);
  hubs.registerHub(id, "mesh", {}, a.rank);
  EXPECT_FALSE(hubs.remove(id, a.rank));
  ASSERT_EQ(hubs.size(), 1u);
  EXPECT_EQ(hubs.list().front().admission, b.rank);
  EXPECT_TRUE(hubs.remove(id, b.rank));
  EXPECT_EQ(hubs.size(), 0u);
}

// A connection that records what it is handed.
class Recorder final : public net::Connection {
 public:
  explicit Recorder(std::vector<std::string>* log) : log_(log) {}
  void onReady(uint32_t) override {}
  void deliver(net::OutFrame f, bool, net::ConnRef) override {
    log_->push_back(*f.head);
    wantFlush();
  }
  void flush() override { ++flushes; }
  int flushes = 0;

 private:
  std::vector<std::string>* log_;
};

TEST(ShardLoop, FramesCrossShardsInOrderAndGoneConnectionsDropThem) {
  net::Shard s0(0, 2), s1(1, 2);
  std::vector<net::Shard*> all{&s0, &s1};
  s0.link(all);
  s1.link(all);
  std::thread t0([&] { s0.run(); }), t1([&] { s1.run(); });
  std::vector<std::string> got;  // touched by shard 1 only, read after it stops
  std::atomic<uint32_t> slot{0}, gen{0};
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  s1.post([&] {
    auto r = std::make_unique<Recorder>(&got);
    Recorder* raw = r.get();
    ASSERT_TRUE(s1.adopt(std::move(r), sv[0]));
    slot = raw->ref().slot;
    gen = raw->ref().generation;
  });
  while (gen == 0) std::this_thread::sleep_for(1ms);
  net::ConnRef ref{1, slot, gen};
  // From shard 0 (batched per pass) and from this thread (handed over at once), in order.
  std::atomic<bool> sent{false};
  s0.post([&] {
    for (int i = 0; i < 100; ++i)
      s0.send(ref, std::make_shared<const std::string>(std::to_string(i)), false);
    sent = true;
  });
  while (!sent) std::this_thread::sleep_for(1ms);
  net::Shard::send(all, ref, std::make_shared<const std::string>("last"), false);
  // A frame for a connection that has gone is dropped.
  std::atomic<bool> released{false};
  s1.post([&] {
    if (auto* c = s1.find(ref)) s1.release(*c);
    released = true;
  });
  while (!released) std::this_thread::sleep_for(1ms);
  net::Shard::send(all, ref, std::make_shared<const std::string>("too late"), false);
  std::this_thread::sleep_for(50ms);
  s0.stop();
  s1.stop();
  t0.join();
  t1.join();
  ASSERT_EQ(got.size(), 101u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], std::to_string(i));
  EXPECT_EQ(got[100], "last");
  ::close(sv[0]);
  ::close(sv[1]);
}

// The codecs' working memory is the running shard's during its pass, whichever thread drives it
// and however passes nest (the fuzz harness drives shards from its own thread), and the
// thread's own again after; off a shard the codecs work on the thread's own.
TEST(ShardLoop, APassLendsItsScratchAndGivesItBack) {
  util::Scratch* const own = &util::scratch();
  std::string out;
  ASSERT_TRUE(wire::reencode(R"({"b":1,"a":[true]})", out));
  EXPECT_EQ(out, R"({"a":[true],"b":1})");
  net::Shard s0(0, 2), s1(1, 2);
  std::vector<net::Shard*> all{&s0, &s1};
  s0.link(all);
  s1.link(all);
  std::vector<std::pair<util::Scratch*, net::Shard*>> seen;
  const auto note = [&] { seen.emplace_back(&util::scratch(), net::Shard::current()); };
  s1.post(note);
  s0.post([&] {
    note();
    s1.runPass(0);  // a pass of another shard inside this one's
    note();
    std::string again;
    EXPECT_TRUE(wire::reencode(R"({"y":"<","x":2e1})", again));
    EXPECT_EQ(again, R"({"x":20,"y":"\u003c"})");
  });
  EXPECT_GT(s0.runPass(0), 0);
  note();
  const std::vector<std::pair<util::Scratch*, net::Shard*>> want{{&s0.scratch().common, &s0},
                                                                 {&s1.scratch().common, &s1},
                                                                 {&s0.scratch().common, &s0},
                                                                 {own, nullptr}};
  EXPECT_EQ(seen, want);
  EXPECT_NE(&s0.scratch().common, own);
}

// A peer that streams messages as fast as it can, each write a new readiness edge: in no pass
// does its connection handle more than its share of the pass, however many edges it gives and
// however often it is left for a later pass.
TEST(ShardLoop, AFloodingConnectionReadsItsShareOfEachPassOnly) {
  // A loopback TCP pair, so that the kernel holds megabytes for the hub's side.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof addr;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &alen), 0);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int hubSide = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
  ASSERT_GE(hubSide, 0);
  ::close(lfd);

  struct Counting : net::PeerConnection::Handler {
    void onMessage(net::PeerConnection&, std::string_view m) override { handled += m.size(); }
    void onEnd(net::PeerConnection&, const net::ws::ReadFailure&) override { ended = true; }
    size_t handled = 0;
    bool ended = false;
  } handler;
  net::Shard shard(0, 1);
  shard.link({&shard});
  shard.post([&] {
    auto c = std::make_unique<net::PeerConnection>(std::make_unique<net::PlainTransport>(hubSide),
                                                   1u << 20, &handler,
                                                   std::make_unique<net::PeerContext>());
    net::PeerConnection& conn = *c;
    ASSERT_TRUE(shard.adopt(std::move(c), hubSide));
    conn.start({});
  });

  // Masked text frames (a zero mask leaves the payload as it is), written in small pieces so
  // that every write is an edge of its own.
  constexpr size_t kPayload = 1000;
  std::string frame = {'\x81',
                       static_cast<char>(0x80 | 126),
                       static_cast<char>(kPayload >> 8),
                       static_cast<char>(kPayload & 0xFF),
                       0,
                       0,
                       0,
                       0};
  frame += std::string(kPayload, 'o');
  constexpr size_t kTotal = 24u << 20;
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (size_t sent = 0; sent < kTotal; sent += frame.size())
      if (::send(client, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size())) break;
    writing = false;
  });
  // Let a backlog build up first, so every pass finds more than one share waiting.
  for (int i = 0; i < 2000; ++i) {
    int waiting = 0;
    ::ioctl(hubSide, FIONREAD, &waiting);
    if (waiting > int(2 * limits::kReadBytesPerPass)) break;
    std::this_thread::sleep_for(1ms);
  }
  size_t most = 0, passes = 0;
  while ((writing || handler.handled + 10 * kPayload < kTotal / frame.size() * kPayload) &&
         !handler.ended && passes < 200000) {
    size_t before = handler.handled;
    shard.runPass(100);
    most = std::max(most, handler.handled - before);
    ++passes;
  }
  writer.join();
  ::close(client);
  EXPECT_GT(handler.handled, kTotal / 2);
  // A message begun in one pass may end in the next: one message over the share at most.
  EXPECT_LE(most, limits::kReadBytesPerPass + kPayload) << passes << " passes";
}

}  // namespace
}  // namespace vostrel
