/*
 * Stores the latest report of each peer, grouped by network, within limits on entries and bytes.
 * Each entry sits in the entries_ map and on two linked lists threaded through it, one across all
 * networks and one for its own, both ordered by last put. put moves an entry to the newest end and
 * then evicts from the oldest; remove takes an entry out of lists, map and byte count together,
 * and its network with it when it was the last. All this state is shared under mu_.
 */
#include "server/cross_hub_cache.h"

#include <algorithm>
#include <functional>

namespace vostrel::server {

namespace {

// The two lists an entry is on share one shape: `M` picks the entry's links for one of them.
template <class Slot, class List, class Links, class Entry>
void append(List& list, Slot* s, Links Entry::*m) {
  // The member pointer picks which pair of links to touch, so one entry can be on both lists
  // without the two interfering.
  Links& l = s->second.*m;
  l.older = list.newest;
  l.newer = nullptr;
  if (list.newest) (list.newest->second.*m).newer = s;
  list.newest = s;
  if (!list.oldest) list.oldest = s;
}

template <class Slot, class List, class Links, class Entry>
void detach(List& list, Slot* s, Links Entry::*m) {
  // Neighbours are joined around the slot: taking B out of A-B-C leaves A.newer at C and C.older
  // at A. At an end of the list, the list's own pointer moves instead. Clearing the links leaves
  // the slot ready for append.
  Links& l = s->second.*m;
  if (l.older) (l.older->second.*m).newer = l.newer;
  if (l.newer) (l.newer->second.*m).older = l.older;
  if (list.oldest == s) list.oldest = l.newer;
  if (list.newest == s) list.newest = l.older;
  l = Links{};
}

}  // namespace

size_t CrossHubCache::KeyHash::operator()(const Key& k) const {
  // The network goes in by address, so the same peer id in two networks makes two distinct keys.
  size_t h = std::hash<std::string>{}(k.peerId);
  return h ^ (std::hash<const void*>{}(k.network) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

CrossHubCache::CrossHubCache(Limits limits) : limits_(limits) {}

CrossHubCache::~CrossHubCache() = default;

size_t CrossHubCache::sizeOf(const std::string& peerId, const Text& data, const Text& listed) {
  return kEntryOverhead + peerId.size() + data->size() + (listed ? listed->size() : 0);
}

void CrossHubCache::link(Slot* s, Network& net) {
  append(all_, s, &Entry::all);
  append(net.list, s, &Entry::inNetwork);
}

void CrossHubCache::unlink(Slot* s, Network& net) {
  detach(all_, s, &Entry::all);
  detach(net.list, s, &Entry::inNetwork);
}

// Needs mu_ held and a linked slot; `s` dangles afterwards. Unlinking comes first because the
// links live inside the map node that the erase destroys.
void CrossHubCache::remove(Slot* s) {
  Network& net = *s->first.network;
  unlink(s, net);
  bytes_ -= s->second.bytes;
  entries_.erase(entries_.find(s->first));
  // The name is read for the byte count before the erase, since net.name points at the key inside
  // the node being destroyed.
  if (--net.count == 0) {
    bytes_ -= kNetworkOverhead + net.name->size();
    networks_.erase(networks_.find(*net.name));
  }
}

CrossHubCache::Outcome CrossHubCache::put(const std::string& network, const std::string& peerId,
                                          Text data, Text listed) {
  // Compares the pointers, not the texts: one shared text is stored and counted once, and newest
  // falls back to data.
  if (listed == data) listed = nullptr;
  const size_t size = sizeOf(peerId, data, listed);
  util::Lock lk(mu_);
  // The size test includes the network's own cost even if the network already exists, so an
  // accepted entry fits with everything else evicted. A dropped report leaves an earlier entry of
  // the peer in place.
  if (data->size() + network.size() > limits_.reportBytes ||
      size + kNetworkOverhead + network.size() > limits_.bytes || limits_.entries == 0 ||
      limits_.entriesPerNetwork == 0) {
    ++dropped_;
    return Outcome::Dropped;
  }

  auto [netIt, newNetwork] = networks_.try_emplace(network);
  Network& net = netIt->second;
  if (newNetwork) {
    net.name = &netIt->first;
    bytes_ += kNetworkOverhead + network.size();
  }
  std::pair<decltype(entries_)::iterator, bool> slot;
  try {
    slot = entries_.try_emplace(Key{&net, peerId});
  } catch (...) {
    // Out of memory: leave no network without entries behind.
    if (newNetwork) {
      bytes_ -= kNetworkOverhead + network.size();
      networks_.erase(netIt);
    }
    throw;
  }
  auto [it, added] = slot;
  Slot* s = &*it;
  Entry& e = s->second;
  Outcome outcome = Outcome::Added;
  if (added) {
    ++net.count;
  } else {
    // Only data decides the outcome; a put that alters just the listed text is stored but reported
    // as Unchanged.
    outcome = *e.data == *data ? Outcome::Unchanged : Outcome::Changed;
    // The old size is subtracted before e.bytes is overwritten, and the entry leaves its old place
    // so that link can append it as newest.
    unlink(s, net);
    bytes_ -= e.bytes;
  }
  e.data = std::move(data);
  e.listed = std::move(listed);
  e.bytes = size;
  bytes_ += size;
  link(s, net);

  // The new entry is the newest of both lists, so eviction reaches it last; the checks above
  // make sure it fits alone, so it is never evicted itself and its network stays.
  while (net.count > limits_.entriesPerNetwork) {
    // With a limit of 2 and A, B present, putting C makes the count 3 and removes A.
    remove(net.list.oldest);
    ++evicted_;
  }
  while (entries_.size() > limits_.entries || bytes_ > limits_.bytes) {
    remove(all_.oldest);
    ++evicted_;
  }
  return outcome;
}

bool CrossHubCache::dropIfOversized(const std::string& network, size_t dataBytes) {
  // The limit is inclusive: with reportBytes 100 and a 10-byte network name, 90 bytes of data pass
  // and 91 are counted as dropped.
  if (dataBytes + network.size() <= limits_.reportBytes) return false;
  util::Lock lk(mu_);
  ++dropped_;
  return true;
}

bool CrossHubCache::erase(const std::string& network, const std::string& peerId) {
  util::Lock lk(mu_);
  auto net = networks_.find(network);
  if (net == networks_.end()) return false;
  auto it = entries_.find(Key{&net->second, peerId});
  if (it == entries_.end()) return false;
  remove(&*it);
  return true;
}

std::vector<CrossHubCache::Listed> CrossHubCache::newest(const std::string& network,
                                                         size_t limit) const {
  std::vector<Listed> out;
  util::Lock lk(mu_);
  auto net = networks_.find(network);
  if (net == networks_.end()) return out;
  out.reserve(std::min(limit, net->second.count));
  // Walks from the newest end towards older entries, so a limit cuts off the oldest; a limit of 0
  // gives an empty result.
  for (const Slot* s = net->second.list.newest; s && out.size() < limit;
       s = s->second.inNetwork.older) {
    out.push_back({s->first.peerId, s->second.listed ? s->second.listed : s->second.data});
  }
  return out;
}

std::vector<std::string> CrossHubCache::networkNames() const {
  std::vector<std::string> names;
  util::Lock lk(mu_);
  names.reserve(networks_.size());
  for (const auto& [name, net] : networks_) names.push_back(name);
  return names;
}

size_t CrossHubCache::entries(const std::string& network) const {
  util::Lock lk(mu_);
  auto net = networks_.find(network);
  return net == networks_.end() ? 0 : net->second.count;
}

CrossHubCache::Counts CrossHubCache::counts() const {
  util::Lock lk(mu_);
  return Counts{entries_.size(), networks_.size(), bytes_, evicted_, dropped_};
}

void CrossHubCache::clear() {
  util::Lock lk(mu_);
  entries_.clear();
  networks_.clear();
  // The list ends point into the erased map nodes, so they are reset too. The evicted and dropped
  // counters carry on.
  all_ = List{};
  bytes_ = 0;
}

}  // namespace vostrel::server
