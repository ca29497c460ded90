// The hand-off between shards: what one shard has for another during a loop pass goes into one
// Batch, and the whole batch changes hands with one atomic operation at the end of the pass.
//
// Inbox is a shard's inbound side: any shard may push batches; only the owning shard takes
// them, all at once, oldest first (per producer, batches come out in the order they went in).
// The owner is woken through its eventfd only when it has said it is about to sleep, so a busy
// shard is never sent a wake-up it does not need. No lock is taken anywhere here.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace vostrel::floor {

// Records for one shard, appended by one producer. `origin` is the shard the batch came from,
// so the consumer can give the emptied batch back to it for reuse (no allocation per pass once
// warm, and no memory freed on a thread other than the one that took it).
struct Batch {
  Batch* next = nullptr;
  unsigned origin = 0;
  std::string bytes;
};

// A stack of batches that the owner empties with one exchange. Pushes link onto the top with a
// compare-and-swap (one attempt unless two producers race); the owner reverses what it takes.
class BatchStack {
 public:
  void push(Batch* b) {
    b->next = top_.load(std::memory_order_relaxed);
    while (!top_.compare_exchange_weak(b->next, b, std::memory_order_seq_cst,
                                       std::memory_order_relaxed)) {
    }
  }
  // Everything pushed so far, newest first; nullptr when empty.
  Batch* takeAll() { return top_.exchange(nullptr, std::memory_order_seq_cst); }
  bool empty() const { return top_.load(std::memory_order_seq_cst) == nullptr; }

 private:
  std::atomic<Batch*> top_{nullptr};
};

class Inbox {
 public:
  // Owner: the eventfd that wakes it (registered once in its epoll).
  explicit Inbox(int eventFd) : eventFd_(eventFd) {}

  // Any thread: hands `b` over, and wakes the owner when it is (about to be) asleep. The flag
  // is claimed with an exchange, so of several producers only one writes the eventfd.
  void push(Batch* b) {
    stack_.push(b);
    if (sleeping_.load(std::memory_order_seq_cst) &&
        sleeping_.exchange(false, std::memory_order_seq_cst)) {
      uint64_t one = 1;
      // A full counter (2^64 - 2 writes) is out of reach; the write cannot fail otherwise.
      [[maybe_unused]] auto n = write(eventFd_, &one, sizeof one);
    }
  }

  // Owner, before a blocking wait: announces the sleep and returns whether it may sleep (false
  // when a batch is already waiting). The store of the flag and the load of the stack pair with
  // a producer's push and load of the flag: one of the two always sees the other.
  bool prepareSleep() {
    sleeping_.store(true, std::memory_order_seq_cst);
    return stack_.empty();
  }
  // Owner, after the wait.
  void awake() { sleeping_.store(false, std::memory_order_relaxed); }

  // Owner: every batch waiting, oldest first.
  Batch* takeAll() {
    Batch* newestFirst = stack_.takeAll();
    Batch* oldestFirst = nullptr;
    while (newestFirst) {
      Batch* next = newestFirst->next;
      newestFirst->next = oldestFirst;
      oldestFirst = newestFirst;
      newestFirst = next;
    }
    return oldestFirst;
  }

 private:
  BatchStack stack_;
  std::atomic<bool> sleeping_{false};
  int eventFd_;
};

}  // namespace vostrel::floor
