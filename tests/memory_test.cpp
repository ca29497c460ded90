// What one small input can make the hub hold, measured on the real binary from /proc: a flood
// of announces from a peer that does not read, one announce into a network of large members,
// signals whose targets are huge, and peers that join thousands of networks and leave.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "support/hub_process.h"
#include "support/test_client.h"

namespace vostrel::test {
namespace {

#if defined(VOSTREL_SANITIZED) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds keep freed memory in quarantine or shadow it, so RSS says nothing there.
constexpr bool kJudgeMemory = false;
#else
constexpr bool kJudgeMemory = true;
#endif

// The highest RSS of `pid` while `f` runs, and for `linger` after it.
template <class F>
long peakRssWhile(pid_t pid, F f, std::chrono::milliseconds linger = 1500ms) {
  std::atomic<bool> sampling{true};
  long peak = rssKiB(pid);
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak, rssKiB(pid));
      std::this_thread::sleep_for(5ms);
    }
  });
  f();
  std::this_thread::sleep_for(linger);
  sampling = false;
  sampler.join();
  return peak;
}

// Sends a ping and reads until its pong (skipping whatever comes first); false when none comes.
bool answersPing(Client& c) {
  c.sendText(R"({"type":"ping"})");
  while (auto t = c.nextText(3s))
    if (t->find("\"type\":\"pong\"") != std::string::npos) return true;
  return false;
}

// Members of `network` on the hub at `port` whose announced data is `dataBytes` long; each has
// read everything it was sent by the time this returns.
std::vector<std::unique_ptr<Client>> largeMembers(uint16_t port, const std::string& network,
                                                  int count, size_t dataBytes) {
  std::vector<std::unique_ptr<Client>> members;
  const std::string blob(dataBytes, 'd');
  for (int i = 0; i < count; ++i) {
    auto c = Client::peer(port, peerIdN(1000 + i));
    if (!c) return {};
    c->nextText();
    c->sendText("{\"type\":\"announce\",\"networkName\":\"" + network + "\",\"data\":{\"blob\":\"" +
                blob + "\"}}");
    for (auto& m : members) m->drainTexts(20ms);
    if (!answersPing(*c)) return {};
    members.push_back(std::move(c));
  }
  for (auto& m : members) m->drainTexts(50ms);
  return members;
}

TEST(Memory, AnnouncesFromAPeerThatDoesNotReadWaitInsteadOfQueueing) {
  uint16_t port = freePort();
  auto hub = startHub(port);
  ASSERT_TRUE(hub);
  auto members = largeMembers(port, "big", 8, 100 * 1000);
  ASSERT_EQ(members.size(), 8u);
  auto flooder = Client::peer(port, peerIdOf('f'));
  ASSERT_TRUE(flooder);
  long before = rssKiB(hub->pid);
  // 600 announces in one write (each would queue the 800 KB member list), never read.
  std::string batch;
  for (int i = 0; i < 600; ++i) {
    std::string msg = R"({"type":"announce","networkName":"big"})";
    batch +=
        std::string("\x81") + static_cast<char>(0x80 | msg.size()) + std::string(4, '\0') + msg;
  }
  long peak = peakRssWhile(hub->pid, [&] {
    flooder->sendRaw(batch);
    // The members are told of the newcomer once per announce handled, and are served.
    for (int round = 0; round < 10; ++round)
      for (auto& m : members) m->drainTexts(10ms);
  });
  EXPECT_TRUE(answersPing(*members[0]));  // a member is still served
  std::printf("[ hub RSS ] before %ld KiB, peak %ld KiB\n", before, peak);
  if (kJudgeMemory) {
    EXPECT_LT(peak - before, 16 * 1024);  // unbounded, it took ~470 MiB
  }
}

TEST(Memory, OneAnnounceIntoANetworkOfLargeMembersQueuesItsListBitByBit) {
  uint16_t port = freePort();
  auto hub = startHub(port);
  ASSERT_TRUE(hub);
  // 12 members of about 1 MB each: the newcomer's list is 12 MB.
  auto members = largeMembers(port, "big", 12, 1000 * 1000 - 100);
  ASSERT_EQ(members.size(), 12u);
  auto newcomer = Client::peer(port, peerIdOf('e'));
  ASSERT_TRUE(newcomer);
  newcomer->nextText();
  long before = rssKiB(hub->pid);
  long peak = peakRssWhile(hub->pid, [&] {
    newcomer->sendText(R"({"type":"announce","networkName":"big"})");
    for (int round = 0; round < 10; ++round)
      for (auto& m : members) m->drainTexts(10ms);
  });
  std::printf("[ hub RSS ] before %ld KiB, peak %ld KiB\n", before, peak);
  if (kJudgeMemory) {
    EXPECT_LT(peak - before, 6 * 1024);
  }
  // Once the newcomer reads, it gets the whole list.
  int listed = 0;
  while (listed < 12) {
    auto t = newcomer->nextText(3s);
    if (!t) break;
    if (t->find("\"peer-discovered\"") != std::string::npos) ++listed;
  }
  EXPECT_EQ(listed, 12);
}

TEST(Memory, AnnouncedDataIsKeptAtTheSizeItWasSent) {
  uint16_t port = freePort();
  auto hub = startHub(port);
  ASSERT_TRUE(hub);
  long before = rssKiB(hub->pid);
  // Ten peers announce 1 MiB of tiny array elements each: as a decoded tree that was ~55 MiB a
  // peer; kept as its text it is 1 MiB.
  std::string items;
  while (items.size() < (1u << 20) - 100) items += "0,";
  items += "0";
  std::vector<std::unique_ptr<Client>> peers;
  for (int i = 0; i < 10; ++i) {
    peers.push_back(Client::peer(port, peerIdN(i)));
    ASSERT_TRUE(peers.back());
    peers.back()->nextText();
    peers.back()->sendText("{\"type\":\"announce\",\"networkName\":\"n" + std::to_string(i) +
                           "\",\"data\":{\"a\":[" + items + "]}}");
    EXPECT_TRUE(answersPing(*peers.back()));
  }
  long after = rssKiB(hub->pid);
  std::printf("[ hub RSS ] before %ld KiB, after %ld KiB\n", before, after);
  if (kJudgeMemory) {
    EXPECT_LT(after - before, 40 * 1024);
  }
}

TEST(Memory, SignalsToHugeTargetsCostTheRelayLedgerLittle) {
  uint16_t port = freePort();
  auto hub = startHub(port);
  ASSERT_TRUE(hub);
  auto sender = Client::peer(port, peerIdOf('a'));
  ASSERT_TRUE(sender);
  sender->nextText();
  long before = rssKiB(hub->pid);
  // 200 offers whose targets are 1 MB each, none of them here: each is recorded in the ledger.
  long peak = peakRssWhile(
      hub->pid,
      [&] {
        for (int i = 0; i < 200; ++i) {
          std::string target(1000 * 1000, 't');
          target.replace(0, std::to_string(i).size(), std::to_string(i));
          sender->sendText("{\"type\":\"offer\",\"targetPeerId\":\"" + target + "\"}");
        }
        settle(*sender);
      },
      200ms);
  long after = rssKiB(hub->pid);
  std::printf("[ hub RSS ] before %ld KiB, peak %ld KiB, after %ld KiB\n", before, peak, after);
  if (kJudgeMemory) {
    EXPECT_LT(after - before, 16 * 1024);  // full keys took ~250 MiB
  }
}

TEST(Memory, PeersJoiningThousandsOfNetworksAndLeavingLeaveNothingBehind) {
  uint16_t port = freePort();
  auto hub = startHub(port);
  ASSERT_TRUE(hub);
  std::vector<long> rss;
  for (int round = 0; round < 5; ++round) {
    {
      std::vector<std::unique_ptr<Client>> peers;
      for (int p = 0; p < 3; ++p) {
        peers.push_back(Client::peer(port, peerIdN(round * 10 + p)));
        ASSERT_TRUE(peers.back());
        peers.back()->nextText();
      }
      for (int n = 0; n < 3000; ++n)
        for (int p = 0; p < 3; ++p)
          peers[p]->sendText("{\"type\":\"announce\",\"networkName\":\"room-" +
                             std::to_string(round) + "-" + std::to_string(p) + "-" +
                             std::to_string(n) + "\"}");
      for (auto& p : peers) settle(*p);
    }
    ASSERT_TRUE(eventually(
        [&] {
          auto h = httpGet(port, "/health");
          return h && h->body.find(
                          "\"connections\":0,\"hubs\":0,\"isHub\":false,"
                          "\"networks\":0,\"peers\":0") != std::string::npos;
        },
        5s));
    rss.push_back(rssKiB(hub->pid));
  }
  std::printf("[ hub RSS ] after each round:");
  for (long r : rss) std::printf(" %ld", r);
  std::printf(" KiB\n");
  // The allocator may keep what the first rounds freed; later rounds must not add to it.
  if (kJudgeMemory) {
    EXPECT_LT(rss.back() - rss[1], 1024);
  }
}

// Pings from a peer that never reads: each pong is the peer's own traffic, so past the
// high-water mark the hub stops reading that peer (its pings wait in the kernel) rather than
// queueing pongs without end. Others are served meanwhile.
TEST(Memory, PingsFromAPeerThatDoesNotReadWaitInsteadOfQueueing) {
  uint16_t port = freePort();
  auto hub = startHub(port);
  ASSERT_TRUE(hub);
  auto other = Client::peer(port, peerIdOf('a'));
  auto pinger = Client::peer(port, peerIdOf('b'));
  ASSERT_TRUE(other && pinger);
  other->nextText();
  // Masked ping frames with 125-byte payloads, written as fast as the socket takes them.
  std::string frame = std::string("\x89") + static_cast<char>(0x80 | 125) + std::string(4, '\0');
  frame += std::string(125, 'p');
  std::string batch;
  while (batch.size() < (1u << 20)) batch += frame;
  ASSERT_EQ(fcntl(pinger->fd(), F_SETFL, fcntl(pinger->fd(), F_GETFL) | O_NONBLOCK), 0);
  size_t sent = 0;
  const long before = rssKiB(hub->pid);
  long peak = peakRssWhile(hub->pid, [&] {
    auto until = std::chrono::steady_clock::now() + 4s;
    size_t at = 0;
    while (sent < (size_t{64} << 20) && std::chrono::steady_clock::now() < until) {
      ssize_t n = ::send(pinger->fd(), batch.data() + at, batch.size() - at, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        at = (at + static_cast<size_t>(n)) % batch.size();
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
  });
  EXPECT_TRUE(answersPing(*other));
  std::printf("[ hub RSS ] before %ld KiB, peak %ld KiB, %zu KiB of pings written\n", before, peak,
              sent >> 10);
  if (kJudgeMemory) {
    // Unbounded, 16 MiB of pings took the hub up by 170 MiB.
    EXPECT_LT(peak - before, 8 * 1024);
  }
}

// The names of the networks one connection joined are bounded in bytes as well as in count:
// announces into networks with names near the message limit leave the older ones.
TEST(Memory, LongNetworkNamesOfOneConnectionAreBounded) {
  uint16_t port = freePort();
  auto hub = startHub(port);
  ASSERT_TRUE(hub);
  auto c = Client::peer(port, peerIdOf('c'));
  ASSERT_TRUE(c);
  c->nextText();
  const long before = rssKiB(hub->pid);
  for (int i = 0; i < 40; ++i) {
    std::string name(600 * 1024, static_cast<char>('a' + i % 26));
    name += std::to_string(i);
    c->sendText("{\"type\":\"announce\",\"networkName\":\"" + name + "\"}");
  }
  // Two names of 600 KiB are past the bound, so only the latest network is kept.
  auto health = [&] {
    auto h = httpGet(port, "/health");
    return h ? h->body : std::string();
  };
  EXPECT_TRUE(eventually([&] { return health().find("\"networks\":1,") != std::string::npos; }, 5s))
      << health();
  // Short names are not affected by the byte bound: the count bound holds for them.
  for (int i = 0; i < 20; ++i)
    c->sendText("{\"type\":\"announce\",\"networkName\":\"n" + std::to_string(i) + "\"}");
  EXPECT_TRUE(answersPing(*c));
  EXPECT_NE(health().find("\"networks\":21,"), std::string::npos) << health();
  const long after = rssKiB(hub->pid);
  std::printf("[ hub RSS ] before %ld KiB, after 40 networks of 600 KiB names %ld KiB\n", before,
              after);
  if (kJudgeMemory) {
    // Unbounded, the 40 names were 48 MiB held.
    EXPECT_LT(after - before, 12 * 1024);
  }
}

}  // namespace
}  // namespace vostrel::test
