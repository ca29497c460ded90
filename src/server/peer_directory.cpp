/*
 * Keeps a hash-striped map of peer ids in which a published stripe is never changed. put and
 * eraseOwned build an altered copy under mu_ and give it to publish, which swaps the pointer and
 * sets the old stripe aside with each reader's quiescent word. reclaimLocked compares those words
 * with the current ones to decide what can be deleted. Look-ups share one search and differ only
 * in whether lockFreeHere spares them the mutex, so attach has to come first.
 */
#include "server/peer_directory.h"

#include <algorithm>

namespace vostrel::server {

PeerDirectory::PeerDirectory() : stripes_(new std::atomic<const Stripe*>[kStripes]) {
  for (size_t i = 0; i < kStripes; ++i) stripes_[i].store(nullptr, std::memory_order_relaxed);
}

// Frees live and retired stripes without asking the readers' words, so no reader may still be
// running.
PeerDirectory::~PeerDirectory() {
  for (size_t i = 0; i < kStripes; ++i) delete stripes_[i].load(std::memory_order_relaxed);
  util::Lock lk(mu_);
  for (const Retired& r : retired_) delete r.stripe;
}

void PeerDirectory::attach(std::vector<net::Shard*> readers) { readers_ = std::move(readers); }

bool PeerDirectory::lockFreeHere() const {
  const net::Shard* here = net::Shard::current();
  // Comparing the pointer as well as the index sends a shard that was not attached to the locked
  // path.
  return here && here->index() < readers_.size() && readers_[here->index()] == here;
}

const PeerDirectory::Item* PeerDirectory::search(const Stripe& s, uint64_t hash, const PeerId& id) {
  auto it = std::lower_bound(s.items.begin(), s.items.end(), hash,
                             [](const Item& a, uint64_t h) { return a.hash < h; });
  // Different ids can share a hash, so the whole run of equal hashes is compared by id.
  for (; it != s.items.end() && it->hash == hash; ++it)
    if (it->id == id) return &*it;
  return nullptr;
}

const PeerDirectory::Item* PeerDirectory::lookUp(const PeerId& id) const {
  const uint64_t h = id.hash();
  const Stripe* s = stripes_[stripeOf(h)].load(std::memory_order_acquire);
  return s ? search(*s, h, id) : nullptr;
}

std::optional<PeerDirectory::Entry> PeerDirectory::find(const PeerId& id) const {
  if (lockFreeHere()) {
    // Returns a copy, which stays valid after the stripe is freed.
    if (const Item* it = lookUp(id)) return it->entry;
    return std::nullopt;
  }
  util::SharedLock lk(mu_);
  if (const Item* it = lookUp(id)) return it->entry;
  return std::nullopt;
}

void PeerDirectory::put(const PeerId& id, Entry e) {
  const uint64_t h = id.hash();
  const size_t i = stripeOf(h);
  util::Lock lk(mu_);
  const Stripe* old = stripes_[i].load(std::memory_order_relaxed);
  auto next = std::make_unique<Stripe>();
  if (old) {
    next->items.reserve(old->items.size() + 1);
    next->items = old->items;
  }
  auto& items = next->items;
  auto it = std::lower_bound(items.begin(), items.end(), h,
                             [](const Item& a, uint64_t x) { return a.hash < x; });
  auto same = it;
  while (same != items.end() && same->hash == h && !(same->id == id)) ++same;
  if (same != items.end() && same->hash == h) {
    same->entry = e;
  } else {
    // Inserting at the first item not below h keeps the stripe sorted.
    items.insert(it, Item{h, id, e});
    // A separate load and store suffice because only writers change the count, and they hold mu_.
    count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  publish(i, std::move(next));
}

bool PeerDirectory::eraseOwned(const PeerId& id, Rank rank) {
  const uint64_t h = id.hash();
  const size_t i = stripeOf(h);
  util::Lock lk(mu_);
  const Stripe* old = stripes_[i].load(std::memory_order_relaxed);
  if (!old) return false;
  const Item* at = search(*old, h, id);
  // If rank 5 was replaced by rank 9, a late eraseOwned with 5 leaves the newer entry alone.
  if (!at || at->entry.rank != rank) return false;
  std::unique_ptr<Stripe> next;
  if (old->items.size() > 1) {
    next = std::make_unique<Stripe>();
    next->items.reserve(old->items.size() - 1);
    for (const Item& item : old->items)
      if (&item != at) next->items.push_back(item);
  }
  count_.store(count_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  // May free the old stripe at once, so `at` must not be used after this.
  publish(i, std::move(next));
  return true;
}

void PeerDirectory::publish(size_t i, std::unique_ptr<Stripe> next) {
  const Stripe* old = stripes_[i].load(std::memory_order_relaxed);
  stripes_[i].store(next.release(), std::memory_order_release);
  if (old) {
    // Pairs with the fence of Shard::enterPass: a reader whose pass began after this point
    // finds the new stripe; one whose word is read below as in a pass may hold the old one.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    Retired r{old, {}};
    r.seen.reserve(readers_.size());
    for (const net::Shard* s : readers_) r.seen.push_back(s->quiescentState());
    retired_.push_back(std::move(r));
  }
  reclaimLocked();
}

void PeerDirectory::reclaimLocked() {
  if (retired_.empty()) return;
  // Each reader's word now, read once for the whole list.
  std::vector<uint64_t> now;
  now.reserve(readers_.size());
  for (const net::Shard* s : readers_) now.push_back(s->quiescentState());
  // An odd word marks a running pass: seen 7 and now 7 keeps the stripe, now 8 frees it, and seen
  // 6 never holds it back.
  std::erase_if(retired_, [&](const Retired& r) {
    for (size_t k = 0; k < now.size(); ++k)
      if ((r.seen[k] & 1) != 0 && now[k] == r.seen[k]) return false;  // that pass still runs
    delete r.stripe;
    return true;
  });
}

// Lets stripes go when no further write comes along to do it.
void PeerDirectory::reclaim() {
  util::Lock lk(mu_);
  reclaimLocked();
}

size_t PeerDirectory::retiredNow() const {
  util::SharedLock lk(mu_);
  return retired_.size();
}

}  // namespace vostrel::server
