// The node's outbox (cluster/outbox.h): lanes per shard, the keyed merge, the bound and the
// wake-up, with real shard threads as producers.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "cluster/outbox.h"
#include "net/shard.h"

namespace vostrel::cluster {
namespace {

using namespace std::chrono_literals;

struct Item {
  int lane = -1;  // the producer (-1: not a shard)
  int seq = 0;    // its order on that producer
  uint64_t key = 0;
};

// Shards running on threads of their own, for as long as the fixture lives.
struct Shards {
  explicit Shards(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) shards.push_back(std::make_unique<net::Shard>(i, n));
    std::vector<net::Shard*> all;
    for (auto& s : shards) all.push_back(s.get());
    for (auto& s : shards) s->link(all);
    for (auto& s : shards) threads.emplace_back([p = s.get()] { p->run(); });
  }
  ~Shards() {
    for (auto& s : shards) s->stop();
    for (auto& t : threads) t.join();
  }
  std::vector<std::unique_ptr<net::Shard>> shards;
  std::vector<std::thread> threads;
};

// Keyed items taken under one lock (as the node takes versions under localMu_) from several
// shards and a non-shard thread, with unkeyed items between them: the consumer, cutting under
// that lock while they run, sees the keys in order without a gap and each producer's items in
// its order.
TEST(ClusterOutbox, KeysLeaveInOrderAndEachLaneInItsOrder) {
  constexpr int kPerProducer = 20000;
  Outbox<Item> box(64u << 20);
  std::mutex versionMu;
  uint64_t version = 0;
  auto produce = [&](int lane) {
    for (int i = 0; i < kPerProducer; ++i) {
      if (i % 3 == 0) {
        ASSERT_TRUE(box.push(Item{lane, i, 0}, 16, 0));
        continue;
      }
      std::lock_guard<std::mutex> lk(versionMu);
      uint64_t key = 2 * ++version;
      ASSERT_TRUE(box.push(Item{lane, i, key}, 16, key));
    }
  };
  std::atomic<int> done{0};
  {
    Shards shards(3);
    for (int s = 0; s < 3; ++s)
      shards.shards[static_cast<size_t>(s)]->post([&, s] {
        produce(s);
        ++done;
      });
    std::thread other([&] {
      produce(3);
      ++done;
    });
    std::map<int, int> lastSeq;
    uint64_t lastKey = 0;
    size_t taken = 0;
    const size_t total = 4 * kPerProducer;
    auto check = [&](Item& it) {
      auto [at, fresh] = lastSeq.try_emplace(it.lane, it.seq);
      if (!fresh) {
        EXPECT_LT(at->second, it.seq) << "lane " << it.lane;
        at->second = it.seq;
      }
      if (it.key != 0) {
        EXPECT_EQ(it.key, lastKey + 2) << "a key left out of order";
        lastKey = it.key;
      }
      ++taken;
    };
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (taken < total && std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lk(versionMu);
        box.cut();
      }
      box.take(check);
    }
    other.join();
    EXPECT_EQ(taken, total);
    EXPECT_EQ(lastKey, 2 * version);
    EXPECT_FALSE(box.pending());
  }
  EXPECT_EQ(done.load(), 4);
}

// A lane holds its bound and no more: at it, one past, and again once the consumer took.
TEST(ClusterOutbox, ALaneRefusesPastItsBoundUntilTaken) {
  Outbox<Item> box(100);
  EXPECT_TRUE(box.push(Item{}, 60, 0));
  EXPECT_TRUE(box.push(Item{}, 40, 0));  // at the bound
  EXPECT_FALSE(box.push(Item{}, 1, 0));  // one past
  EXPECT_FALSE(box.push(Item{}, 1000, 0));
  size_t n = 0;
  box.cut();
  box.take([&](Item&) { ++n; });
  EXPECT_EQ(n, 2u);
  EXPECT_TRUE(box.push(Item{}, 100, 0));
  // Each shard's lane has a bound of its own.
  Shards shards(1);
  std::atomic<int> result{-1};
  shards.shards[0]->post([&] { result = box.push(Item{}, 100, 0) ? 1 : 0; });
  while (result.load() < 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(result.load(), 1);
}

// A consumer asleep with a long timeout wakes for an item from a shard, and for notify().
TEST(ClusterOutbox, ASleepingConsumerWakesForAnItem) {
  Outbox<Item> box(1 << 20);
  Shards shards(1);
  for (int round = 0; round < 2; ++round) {
    std::atomic<bool> asleep{false};
    std::thread consumer([&] {
      box.wakeup().sleepUntil(std::chrono::steady_clock::now() + 60s, [&] {
        asleep = true;
        return !box.pending();
      });
    });
    while (!asleep.load()) std::this_thread::sleep_for(1ms);
    auto start = std::chrono::steady_clock::now();
    if (round == 0) {
      shards.shards[0]->post([&] { box.push(Item{0, 0, 0}, 8, 0); });
    } else {
      box.wakeup().notify();
    }
    consumer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    box.cut();
    box.take([](Item&) {});
  }
}

}  // namespace
}  // namespace vostrel::cluster
