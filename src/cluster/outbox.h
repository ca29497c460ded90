// The node's outbox: what the shards (and the node's other callers) queue for the other nodes,
// taken by the node's thread, with no lock on a shard's path.
//
// Lanes. Each shard queues on a lane of its own: one producer (that shard's thread), one
// consumer (the node's thread), a linked list the producer appends to and the consumer takes
// from. Callers that are not shards (the control thread, libnats's callbacks, the node's own
// thread) share one lane under a mutex. A lane holds at most `laneBytes`; past that an item is
// refused (the caller counts it dropped).
//
// Order. Each lane is first in, first out. An item may carry a key (0: none): the node keys
// what carries its membership version (an event V gets 2V, a heartbeat or snapshot taken at V
// gets 2V+1) and queues it under the lock where it takes that version, so keys are queued in
// their order, whatever the lane. The consumer takes a cut of every lane under that same lock
// (cut()), so that a cut holds every keyed item below its greatest key, then merges the cut
// (take()): an item without a key leaves when it heads its lane; of the lanes' keyed heads the
// least leaves first. So keyed items leave in key order, and each lane's items in its order.
//
// Wake-up. The consumer sleeps on a futex word it arms only when it finds nothing to do; a
// producer pays an ordered store and a read of that word per item (on its own lane's cache
// line and one the consumer writes only when it sleeps), and a system call only when the
// consumer sleeps.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "net/shard.h"
#include "util/limits.h"
#include "util/thread_annotations.h"

namespace vostrel::cluster {

// A futex word: the consumer's sleep, ended by notify() from any thread. Producer and
// consumer each store what the other reads, then read what the other stores, all sequentially
// consistent: either the producer sees the word armed (and wakes the consumer), or the
// consumer sees what was queued (and does not sleep).
class Wakeup {
 public:
  // Any thread, after a sequentially consistent store of what the consumer is to see.
  void notify() {
    if (armed_.load() != 0 && armed_.exchange(0) != 0) wake();
  }
  // The consumer: arms the word; `idle` is then asked (with sequentially consistent loads of
  // what producers store before notify()), and only when it says so does the consumer sleep,
  // until notify() or `until`.
  template <class Idle>
  void sleepUntil(std::chrono::steady_clock::time_point until, Idle idle) {
    armed_.store(1);
    if (idle()) wait(until);
    armed_.store(0, std::memory_order_relaxed);
  }

 private:
  void wake();
  void wait(std::chrono::steady_clock::time_point until);
  std::atomic<uint32_t> armed_{0};
};

template <class T>
class Outbox {
 public:
  // A lane for each of the first kLanes shards; later ones use the shared lane.
  static constexpr size_t kLanes = limits::kClusterOutboxLanes;

  explicit Outbox(size_t laneBytes) : laneBytes_(laneBytes) {}
  ~Outbox() {
    for (auto& l : lanes_) delete l.load();
  }
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Any thread: queues `item` (`bytes` long, key `key`) on the caller's lane and wakes the
  // consumer. False when that lane is full (the item is dropped).
  bool push(T item, size_t bytes, uint64_t key) {
    Lane* lane = ownLane();
    bool queued;
    if (lane) {
      queued = lane->push(std::move(item), bytes, key, laneBytes_);
    } else {
      util::Lock lk(sharedMu_);
      queued = shared_.push(std::move(item), bytes, key, laneBytes_);
    }
    if (queued) wakeup_.notify();
    return queued;
  }

  // The consumer, under the lock keyed items are queued under: what take() will hand out.
  void cut() {
    size_t n = used_.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; ++i)
      if (Lane* l = lanes_[i].load(std::memory_order_acquire)) l->markCut();
    shared_.markCut();
  }
  // The consumer: hands out every item of the last cut, in the order above.
  void take(const std::function<void(T&)>& out) {
    std::vector<Lane*> active;
    size_t n = used_.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; ++i)
      if (Lane* l = lanes_[i].load(std::memory_order_acquire); l && l->left()) active.push_back(l);
    if (shared_.left()) active.push_back(&shared_);
    while (!active.empty()) {
      for (Lane* l : active)
        while (l->left() && l->headKey() == 0) l->pop(out);
      Lane* least = nullptr;
      for (Lane* l : active)
        if (l->left() && (!least || l->headKey() < least->headKey())) least = l;
      if (least) least->pop(out);
      std::erase_if(active, [](Lane* l) { return !l->left(); });
    }
  }
  // The consumer: whether anything was queued that it has not taken.
  bool pending() const {
    size_t n = used_.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; ++i)
      if (Lane* l = lanes_[i].load(std::memory_order_acquire); l && l->queued()) return true;
    return shared_.queued();
  }

  Wakeup& wakeup() { return wakeup_; }

 private:
  struct Cell {
    T item{};
    size_t bytes = 0;
    uint64_t key = 0;
    std::atomic<Cell*> next{nullptr};
  };
  class Lane {
   public:
    explicit Lane(const net::Shard* owner) : owner_(owner), tail_(new Cell), head_(tail_) {}
    ~Lane() {
      while (head_) {
        Cell* next = head_->next.load(std::memory_order_relaxed);
        delete head_;
        head_ = next;
      }
    }
    const net::Shard* owner() const { return owner_; }

    // The producer's side.
    bool push(T item, size_t bytes, uint64_t key, size_t bound) {
      if (in_ - out_.load(std::memory_order_acquire) + bytes > bound) return false;
      Cell* c = new Cell;
      c->item = std::move(item);
      c->bytes = bytes;
      c->key = key;
      in_ += bytes;
      tail_->next.store(c, std::memory_order_release);
      tail_ = c;
      pushed_.store(pushed_.load(std::memory_order_relaxed) + 1);  // before notify() reads
      return true;
    }

    // The consumer's side.
    void markCut() { cut_ = pushed_.load(std::memory_order_acquire); }
    bool left() const { return popped_ < cut_; }
    bool queued() const { return popped_ != pushed_.load(); }
    uint64_t headKey() const { return head_->next.load(std::memory_order_acquire)->key; }
    void pop(const std::function<void(T&)>& out) {
      Cell* next = head_->next.load(std::memory_order_acquire);
      delete head_;
      head_ = next;
      ++popped_;
      out_.store(out_.load(std::memory_order_relaxed) + next->bytes, std::memory_order_release);
      T item = std::move(next->item);
      out(item);
    }

   private:
    const net::Shard* const owner_;
    // The producer's.
    alignas(64) Cell* tail_;
    size_t in_ = 0;  // bytes queued, ever
    std::atomic<uint64_t> pushed_{0};
    // The consumer's.
    alignas(64) Cell* head_;  // taken already: its next is the first queued
    uint64_t popped_ = 0, cut_ = 0;
    std::atomic<size_t> out_{0};  // bytes taken, ever
  };

  // The calling shard's lane (made on its first item), or null for the shared lane.
  Lane* ownLane() {
    const net::Shard* s = net::Shard::current();
    if (!s || s->index() >= kLanes) return nullptr;
    auto& slot = lanes_[s->index()];
    Lane* l = slot.load(std::memory_order_acquire);
    if (!l) {
      // Only this shard's thread writes its slot; another process-wide set of shards with
      // the same index finds the slot taken and uses the shared lane.
      util::Lock lk(sharedMu_);
      l = slot.load(std::memory_order_acquire);
      if (!l) {
        l = new Lane(s);
        slot.store(l, std::memory_order_release);
        size_t used = used_.load(std::memory_order_relaxed);
        if (used < s->index() + 1) used_.store(s->index() + 1, std::memory_order_release);
      }
    }
    return l->owner() == s ? l : nullptr;
  }

  const size_t laneBytes_;
  std::array<std::atomic<Lane*>, kLanes> lanes_{};
  std::atomic<size_t> used_{0};  // lanes_ past this are empty
  util::Mutex sharedMu_;         // a shared lane's producers, one at a time; making a lane
  Lane shared_{nullptr};
  Wakeup wakeup_;
};

}  // namespace vostrel::cluster
