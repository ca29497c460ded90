// The peer directory: readers on shard loops, without a lock, while writers admit and remove;
// and a retired stripe freed only once no shard's pass can still hold it.
#include "server/peer_directory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "net/shard.h"

namespace vostrel {
namespace {

using namespace std::chrono_literals;
using server::PeerDirectory;
using server::PeerId;

PeerId idOf(int n) {
  char text[41];
  std::snprintf(text, sizeof text, "%040x", n);
  return *PeerId::parse(text);
}

// Shards running their loops on threads of their own, stopped and joined at the end.
struct Loops {
  explicit Loops(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) shards.push_back(std::make_unique<net::Shard>(i, n));
    for (auto& s : shards) all.push_back(s.get());
    for (auto& s : shards) s->link(all);
    for (auto* s : all) threads.emplace_back([s] { s->run(); });
  }
  ~Loops() {
    for (auto* s : all) s->stop();
    for (auto& t : threads) t.join();
  }
  std::vector<std::unique_ptr<net::Shard>> shards;
  std::vector<net::Shard*> all;
  std::vector<std::thread> threads;
};

template <class F>
bool eventually(F f, std::chrono::milliseconds timeout = 10s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

// Entries whose parts say which id and which write they belong to, so a reader can tell a
// whole entry from a torn one or another id's.
PeerDirectory::Entry stableEntry(int k) {
  return {net::ConnRef{static_cast<uint32_t>(k % 2), static_cast<uint32_t>(k), 7}, 7};
}
PeerDirectory::Entry churnEntry(int k, uint32_t write) {
  return {net::ConnRef{static_cast<uint32_t>(k % 2), static_cast<uint32_t>(100000 + k), write},
          write};
}

TEST(PeerDirectory, ShardReadersSeeWholeEntriesWhileWritersAdmitAndRemove) {
  constexpr int kStable = 300, kChurn = 300;
  Loops loops(2);
  PeerDirectory dir;
  dir.attach(loops.all);
  for (int k = 0; k < kStable; ++k) dir.put(idOf(k), stableEntry(k));

  std::atomic<bool> stop{false};
  std::atomic<int> errors{0}, sweeps[2] = {0, 0}, running{0};
  // A reader sweep per pass: a task that looks every id up once and posts itself again, so
  // that each sweep is a pass of its own and the loop passes quiescent points between them.
  std::function<void(net::Shard*, int)> sweep = [&](net::Shard* s, int i) {
    if (stop.load()) {
      --running;
      return;
    }
    for (int k = 0; k < kStable; ++k) {
      auto e = dir.find(idOf(k));
      if (!e || !(e->conn == stableEntry(k).conn) || e->rank != 7) ++errors;
    }
    for (int k = 0; k < kChurn; ++k) {
      auto e = dir.find(idOf(kStable + k));
      if (e && (e->conn.slot != static_cast<uint32_t>(100000 + kStable + k) ||
                e->conn.generation != e->rank))
        ++errors;
    }
    size_t seen = 0;
    dir.forEach([&](const PeerId&, const PeerDirectory::Entry& e) {
      ++seen;
      if (e.conn.generation == 0) ++errors;
    });
    if (seen < static_cast<size_t>(kStable)) ++errors;
    ++sweeps[i];
    s->post([&sweep, s, i] { sweep(s, i); });
  };
  for (int i = 0; i < 2; ++i) {
    ++running;
    net::Shard* s = loops.all[static_cast<size_t>(i)];
    s->post([&sweep, s, i] { sweep(s, i); });
  }

  // Two writers (admissions and departures come from every shard), and this thread reading
  // off the shards, under the writers' lock.
  auto writer = [&](int first) {
    uint32_t write = 1;
    auto until = std::chrono::steady_clock::now() + 20s;
    while ((sweeps[0] < 200 || sweeps[1] < 200 || write < 200) &&
           std::chrono::steady_clock::now() < until) {
      for (int k = first; k < kChurn; k += 2) {
        dir.put(idOf(kStable + k), churnEntry(kStable + k, write));
        if ((k + static_cast<int>(write)) % 3 == 0) dir.eraseOwned(idOf(kStable + k), write);
      }
      ++write;
    }
  };
  std::thread w0(writer, 0), w1(writer, 1);
  int offShardErrors = 0;
  while (sweeps[0] < 200 || sweeps[1] < 200) {
    for (int k = 0; k < kStable; k += 7)
      if (!dir.find(idOf(k))) ++offShardErrors;
    std::this_thread::sleep_for(1ms);
  }
  w0.join();
  w1.join();
  stop = true;
  ASSERT_TRUE(eventually([&] { return running.load() == 0; }));
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(offShardErrors, 0);
  EXPECT_GE(sweeps[0].load(), 200);
  EXPECT_GE(sweeps[1].load(), 200);
  // Every id is where the last write left it, and the count agrees.
  size_t churned = 0;
  dir.forEach([&](const PeerId&, const PeerDirectory::Entry& e) {
    if (e.conn.slot >= 100000) ++churned;
  });
  EXPECT_EQ(dir.size(), kStable + churned);
  // Idle loops hold nothing: every retired stripe can go.
  EXPECT_TRUE(eventually([&] {
    dir.reclaim();
    return dir.retiredNow() == 0;
  }));
}

TEST(PeerDirectory, AStripeIsFreedOnlyOnceEveryPassThatMayHoldItIsOver) {
  Loops loops(1);
  net::Shard never(1, 2);  // attached, but its loop never runs: it holds nothing
  PeerDirectory dir;
  dir.attach({loops.all[0], &never});
  const PeerId a = idOf(1);
  dir.put(a, {net::ConnRef{0, 1, 1}, 1});

  // A pass on the shard reads the entry and then waits, still in that pass.
  std::promise<void> inside, go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<uint32_t> readSlot{0};
  loops.all[0]->post([&] {
    auto e = dir.find(a);
    readSlot = e ? e->conn.slot : 0;
    inside.set_value();
    released.wait();
  });
  inside.get_future().wait();
  EXPECT_EQ(readSlot.load(), 1u);

  // A writer replaces the stripe meanwhile: the old one is retired, and stays so while that
  // pass runs, however often one tries to free it.
  dir.put(a, {net::ConnRef{0, 2, 2}, 2});
  EXPECT_EQ(dir.find(a)->conn.slot, 2u);  // this thread reads under the lock: the new one
  for (int i = 0; i < 3; ++i) {
    dir.reclaim();
    EXPECT_EQ(dir.retiredNow(), 1u);
  }
  go.set_value();
  EXPECT_TRUE(eventually([&] {
    dir.reclaim();
    return dir.retiredNow() == 0;
  }));

  // A removal retires too; with the loop idle it goes at once.
  ASSERT_TRUE(eventually([&] { return loops.all[0]->quiescentState() % 2 == 0; }));
  EXPECT_FALSE(dir.eraseOwned(a, 1));  // not the rank it carries
  EXPECT_TRUE(dir.eraseOwned(a, 2));
  EXPECT_FALSE(dir.find(a));
  EXPECT_EQ(dir.size(), 0u);
  EXPECT_TRUE(eventually([&] {
    dir.reclaim();
    return dir.retiredNow() == 0;
  }));
}

}  // namespace
}  // namespace vostrel
