// The cross-hub cache through its operations: replacement and age, the three bounds with their
// oldest-first eviction, oversized reports, removal of entries and of emptied networks, and the
// newest-first listing.
#include "server/cross_hub_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vostrel::server {
namespace {

using Outcome = CrossHubCache::Outcome;
using Limits = CrossHubCache::Limits;

CrossHubCache::Text text(std::string t) {
  return std::make_shared<const std::string>(std::move(t));
}

// A report's data as the intake keeps it.
CrossHubCache::Text dataOf(const std::string& id, size_t pad = 0) {
  return text("{\"pad\":\"" + std::string(pad, 'x') + "\",\"peerId\":\"" + id + "\"}");
}

std::vector<std::string> idsOf(const CrossHubCache& c, const std::string& network,
                               size_t limit = 1000) {
  std::vector<std::string> ids;
  for (const auto& e : c.newest(network, limit)) ids.push_back(e.peerId);
  return ids;
}

// What must hold after every operation, whatever came before.
void expectInvariants(const CrossHubCache& c, const Limits& l) {
  auto k = c.counts();
  EXPECT_LE(k.entries, l.entries);
  EXPECT_LE(k.bytes, l.bytes);
  auto names = c.networkNames();
  EXPECT_EQ(names.size(), k.networks);
  size_t sum = 0;
  for (const auto& n : names) {
    EXPECT_GT(c.entries(n), 0u) << "an emptied network is kept: " << n;
    EXPECT_LE(c.entries(n), l.entriesPerNetwork) << n;
    sum += c.entries(n);
  }
  EXPECT_EQ(sum, k.entries);
}

TEST(CrossHubCache, ReplacementComparesDataAndMakesTheEntryNewest) {
  CrossHubCache c(Limits{});
  EXPECT_EQ(c.put("room", "a", dataOf("a")), Outcome::Added);
  EXPECT_EQ(c.put("room", "b", dataOf("b")), Outcome::Added);
  EXPECT_EQ(c.put("room", "c", dataOf("c")), Outcome::Added);
  EXPECT_EQ(idsOf(c, "room"), (std::vector<std::string>{"c", "b", "a"}));
  // The same data again is no change, yet the entry is now the newest.
  EXPECT_EQ(c.put("room", "a", dataOf("a")), Outcome::Unchanged);
  EXPECT_EQ(idsOf(c, "room"), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(c.put("room", "b", dataOf("b", 1)), Outcome::Changed);
  EXPECT_EQ(idsOf(c, "room"), (std::vector<std::string>{"b", "a", "c"}));
  // One id in two networks is two entries.
  EXPECT_EQ(c.put("other", "b", dataOf("b")), Outcome::Added);
  EXPECT_EQ(c.counts().entries, 4u);

  // What a newcomer is told: the data itself, or the listing given with it.
  c.put("odd", "", text("{\"peerId\":7}"), text("{\"peerId\":\"\"}"));
  auto listed = c.newest("odd", 5);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(*listed[0].listed, "{\"peerId\":\"\"}");
  EXPECT_EQ(*c.newest("room", 1)[0].listed, *dataOf("b", 1));
  // Listings are capped and newest first; 0 lists nothing, an unknown network nothing.
  EXPECT_EQ(idsOf(c, "room", 2), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(c.newest("room", 0).empty());
  EXPECT_TRUE(c.newest("nowhere", 10).empty());
}

TEST(CrossHubCache, EraseForgetsEmptiedNetworksAndTheirBytes) {
  CrossHubCache c(Limits{});
  c.put("room", "a", dataOf("a"));
  c.put("room", "b", dataOf("b"));
  c.put("hall", "a", dataOf("a"));
  EXPECT_FALSE(c.erase("room", "z"));
  EXPECT_FALSE(c.erase("nowhere", "a"));
  EXPECT_TRUE(c.erase("room", "a"));
  EXPECT_FALSE(c.erase("room", "a"));
  EXPECT_EQ(idsOf(c, "room"), std::vector<std::string>{"b"});
  EXPECT_EQ(idsOf(c, "hall"), std::vector<std::string>{"a"});  // the other network's "a" stays
  EXPECT_TRUE(c.erase("room", "b"));
  EXPECT_TRUE(c.erase("hall", "a"));
  auto k = c.counts();
  EXPECT_EQ(k.entries, 0u);
  EXPECT_EQ(k.networks, 0u);
  EXPECT_TRUE(c.networkNames().empty());
  EXPECT_EQ(k.bytes, 0u);  // every byte counted in is counted out
  EXPECT_EQ(k.evicted, 0u);
}

// Each bound at its limit, one past it and far past it.
TEST(CrossHubCache, EachBoundEvictsTheOldestFirst) {
  const size_t entryBytes = CrossHubCache::kEntryOverhead + 1 + dataOf("0")->size();
  const size_t networkBytes = CrossHubCache::kNetworkOverhead + 1;
  struct Case {
    const char* what;
    Limits limits;
    bool oneNetwork;  // all in network "n", or each in a network of its own
    size_t fits;      // how many single-digit entries the bound holds
  };
  const Case cases[] = {
      {"per network", {4, 100, 1 << 20, 1 << 20}, true, 4},
      {"in all", {100, 4, 1 << 20, 1 << 20}, false, 4},
      {"bytes, one network", {100, 100, networkBytes + 4 * entryBytes, 1 << 20}, true, 4},
      {"bytes, a network each", {100, 100, 4 * (networkBytes + entryBytes), 1 << 20}, false, 4},
  };
  for (const Case& k : cases) {
    for (size_t extra : {size_t{0}, size_t{1}, size_t{5}}) {
      SCOPED_TRACE(std::string(k.what) + ", past by " + std::to_string(extra));
      CrossHubCache c(k.limits);
      auto net = [&](size_t i) { return k.oneNetwork ? std::string("n") : std::to_string(i); };
      for (size_t i = 0; i < k.fits + extra; ++i)
        c.put(net(i), std::to_string(i), dataOf(std::to_string(i)));
      expectInvariants(c, k.limits);
      auto counts = c.counts();
      EXPECT_EQ(counts.entries, k.fits);
      EXPECT_EQ(counts.evicted, extra);
      // The newest stay and the oldest went, emptied networks with them.
      if (k.oneNetwork) {
        auto ids = idsOf(c, "n");
        ASSERT_EQ(ids.size(), k.fits);
        EXPECT_EQ(ids.front(), std::to_string(k.fits + extra - 1));
        EXPECT_EQ(ids.back(), std::to_string(extra));
      } else {
        EXPECT_EQ(counts.networks, k.fits);
        for (size_t i = 0; i < k.fits + extra; ++i)
          EXPECT_EQ(c.entries(net(i)), i < extra ? 0u : 1u) << i;
      }
    }
  }
}

TEST(CrossHubCache, PerNetworkBoundLeavesOtherNetworksAlone) {
  Limits l{2, 100, 1 << 20, 1 << 20};
  CrossHubCache c(l);
  c.put("quiet", "q", dataOf("q"));  // the oldest of all, in a network of its own
  for (int i = 0; i < 10; ++i) c.put("busy", std::to_string(i), dataOf(std::to_string(i)));
  EXPECT_EQ(idsOf(c, "busy"), (std::vector<std::string>{"9", "8"}));
  EXPECT_EQ(idsOf(c, "quiet"), std::vector<std::string>{"q"});
  EXPECT_EQ(c.counts().evicted, 8u);
  // A refreshed entry is no longer the oldest of its network.
  c.put("busy", "8", dataOf("8"));
  c.put("busy", "10", dataOf("10"));
  EXPECT_EQ(idsOf(c, "busy"), (std::vector<std::string>{"10", "8"}));
  expectInvariants(c, l);
}

TEST(CrossHubCache, OversizedReportsAreDroppedUnstored) {
  const size_t limit = 1000;
  Limits l{100, 100, 1 << 20, limit};
  CrossHubCache c(l);
  c.put("n", "keep", dataOf("keep"));
  // Data and network name together: at the limit, one past it and far past it.
  const std::string network = "n";
  const size_t base = dataOf("x")->size() + network.size();
  EXPECT_EQ(c.put(network, "x", dataOf("x", limit - base)), Outcome::Added);
  EXPECT_EQ(c.put(network, "y", dataOf("y", limit - base + 1)), Outcome::Dropped);
  EXPECT_EQ(c.put(network, "z", dataOf("z", 15 << 20)), Outcome::Dropped);
  EXPECT_EQ(c.put(std::string(limit, 'n'), "w", dataOf("w")), Outcome::Dropped);
  // A dropped replacement leaves the entry as it was.
  EXPECT_EQ(c.put(network, "keep", dataOf("keep", 2 * limit)), Outcome::Dropped);
  EXPECT_EQ(*c.newest(network, 10).back().listed, *dataOf("keep"));
  // The same test before the data is decoded, counted alike.
  EXPECT_FALSE(c.dropIfOversized(network, limit - network.size()));
  EXPECT_TRUE(c.dropIfOversized(network, limit - network.size() + 1));
  auto k = c.counts();
  EXPECT_EQ(k.dropped, 5u);
  EXPECT_EQ(k.evicted, 0u);
  EXPECT_EQ(idsOf(c, network), (std::vector<std::string>{"x", "keep"}));

  // A byte bound smaller than one report lets nothing in, rather than evicting everything.
  CrossHubCache tiny(Limits{100, 100, CrossHubCache::kEntryOverhead, limit});
  EXPECT_EQ(tiny.put("n", "a", dataOf("a")), Outcome::Dropped);
  EXPECT_EQ(tiny.counts().networks, 0u);
}

// Many threads at once: the cache's own lock keeps its tables and counts consistent.
TEST(CrossHubCache, ConcurrentUse) {
  Limits l{50, 200, 64 << 10, 1 << 20};
  CrossHubCache c(l);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 3000; ++i) {
        const std::string net = "n" + std::to_string((i + t) % 7), id = std::to_string(i % 97);
        switch (i % 4) {
          case 0:
          case 1:
            c.put(net, id, dataOf(id, static_cast<size_t>(i % 300)));
            break;
          case 2:
            c.erase(net, id);
            break;
          case 3:
            c.newest(net, 10);
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  expectInvariants(c, l);
}

}  // namespace
}  // namespace vostrel::server
