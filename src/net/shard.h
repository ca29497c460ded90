// A shard: one thread, one edge-triggered epoll, and the connections it owns.
//
// Every connection lives on one shard for its whole life, so its state is touched by that
// shard's thread only: no strand and no lock. Sockets are registered once, for reading and
// writing, edge-triggered, and never modified again. One pass of the loop:
//
//   1. wait for events (or the next timer), and handle each ready connection;
//   2. take what other threads handed this shard (one atomic exchange for the whole batch);
//   3. run the timers that are due and the tasks posted during the pass;
//   4. flush: every connection with pending output writes it with one gather write;
//   5. hand what this pass produced for other shards to them, one batch per shard, waking a
//      shard (its eventfd, registered once) only when it has said it is about to sleep.
//
// A frame for a connection on the same shard is queued directly; one for another shard goes
// into that shard's inbound batch. Connections are addressed by ConnRef (shard, slot,
// generation): a frame for a connection that has gone since is dropped.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <vector>

#include "net/outbound_queue.h"
#include "net/tls_io.h"
#include "util/limits.h"
#include "util/metrics.h"
#include "util/scratch.h"

namespace vostrel::net {

class Shard;

// Where a connection lives.
struct ConnRef {
  uint32_t shard = 0;
  uint32_t slot = 0;
  uint32_t generation = 0;  // 0 never names a connection
  explicit operator bool() const { return generation != 0; }
  friend bool operator==(const ConnRef&, const ConnRef&) = default;
};

// A condition on one delivery, judged on the receiving shard at the moment the frame is handed
// to the connection (see Shard::setGateKeeper): the frame goes to the connection only when the
// keeper lets it. What `key` and `kind` mean is the keeper's; kind 0 is no condition.
struct Gate {
  std::string key;
  uint8_t kind = 0;
  explicit operator bool() const { return kind != 0; }
};

// A connection a shard owns: told of readiness, handed frames, asked to flush.
class Connection {
 public:
  virtual ~Connection() = default;
  // Readiness from epoll (EPOLLIN, EPOLLOUT, EPOLLRDHUP, EPOLLERR, EPOLLHUP).
  virtual void onReady(uint32_t events) = 0;
  // A frame from elsewhere (another connection of this shard, another shard, another thread).
  // `own`: caused by this connection's own message; `from`: the connection whose message
  // caused it, when there is one (the one to hold back when this one's queue fills).
  virtual void deliver(OutFrame frame, bool own, ConnRef from) = 0;
  // End of the pass: write what is pending.
  virtual void flush() = 0;
  // Asked to read again what it left for a later pass (see Shard::readLater).
  virtual void onReadAgain() {}

  ConnRef ref() const { return ref_; }
  Shard& shard() const { return *shard_; }

 protected:
  // Called by Shard::adopt once the connection has its shard and its ref.
  virtual void onAdopted() {}
  // Asks for flush() at the end of this pass.
  void wantFlush();
  // What the connection may still read in this pass (limits::kReadBytesPerPass in all, however
  // many times it is asked to read in the pass), and what it read.
  size_t readBudget();
  void spendReadBudget(size_t n);

 private:
  friend class Shard;
  Shard* shard_ = nullptr;
  ConnRef ref_;
  uint32_t readPass_ = 0;  // the pass readUsed_ counts for
  uint32_t readUsed_ = 0;
  bool flushQueued_ = false;
  bool readLaterQueued_ = false;
};

class Shard {
 public:
  using Task = std::function<void()>;

  // The working memory of the shard's loop and what the loop is handling now: all the state its
  // thread keeps, here rather than in per-thread variables, reached through the shard
  // (Connection::shard(), or Shard::current() where the shard is not at hand). Code that may
  // also run off a shard (the codecs, the TLS transport in tests) falls back to memory of its
  // own when there is no current shard.
  struct Scratch {
    // The codecs' working memory, which util::scratch() gives during this shard's passes.
    util::Scratch common;
    // Bytes read from a socket at once, shared by the shard's connections (each keeps only
    // unfinished frames).
    char readBuffer[limits::kReadBufferBytes];
    // A TLS record being gathered for writing.
    char tlsRecord[kTlsRecordBytes];
    // What a lingering connection still sends, read and thrown away.
    char lingerSink[limits::kLingerReadBytes];
    // The connection whose message (or producer) the loop is handling: what it queues for
    // itself is its own traffic. Null between messages.
    Connection* handling = nullptr;
    // When the bytes being handled were read (or, after a pause, handed back), in steady ns:
    // the start of each message's handling time. Here rather than per connection, since the
    // loop handles one connection's bytes at a time and an idle connection should not carry it.
    int64_t readAtNs = 0;
  };

  // Judges gated deliveries (Gate) on the shard of their connection, on that shard's thread;
  // `c` is null when the connection has gone. True: the frame is delivered.
  class GateKeeper {
   public:
    virtual ~GateKeeper() = default;
    virtual bool admits(Connection* c, const Gate& gate) = 0;
  };

  Shard(uint32_t index, uint32_t count);
  ~Shard();
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;

  uint32_t index() const { return index_; }
  // The shard whose loop runs on this thread, or null.
  static Shard* current();

  // Runs the loop on the calling thread until stop(). The other shards of the set must exist
  // (they are handed frames through link()).
  void run();
  // One pass of the loop on the calling thread, waiting at most `timeoutMs` for events (-1:
  // until one comes). Returns how much work it did (0: none), or -1 when waiting failed. For
  // a driver that runs the shard itself (the fuzz harness); run() is passes until stop().
  int runPass(int timeoutMs);
  // Ends the loop after its current pass. Any thread.
  void stop();
  // The shards of the set, so that this one can hand frames to the others.
  void link(std::vector<Shard*> all) { all_ = std::move(all); }

  // Adopts a connection: it gets a slot, and `fd` is registered for readiness (once).
  // On this shard only. Returns false when the fd cannot be registered.
  bool adopt(std::unique_ptr<Connection> c, int fd);
  // Forgets a connection (its fd must be closed or handed on by the caller). On this shard
  // only; the object is destroyed at the end of the pass, so it may call this on itself.
  void release(Connection& c);
  // The connection at `ref`, when it lives on this shard and has not gone. On this shard only.
  Connection* find(ConnRef ref) const;

  // Runs `t` on this shard: from this shard, at the end of the current pass; from elsewhere,
  // in its next pass. Any thread.
  void post(Task t);
  // Hands `frame` to the connection at `ref`, wherever it lives; dropped when it has gone.
  // From a shard's thread, frames for other shards leave in one batch per pass. Any thread.
  // `from`: the connection whose message it answers or relays, if any (see deliver).
  // `gate`: judged where the frame is handed over (see GateKeeper).
  static void send(const std::vector<Shard*>& all, ConnRef ref, OutFrame frame, bool own,
                   ConnRef from = {}, Gate gate = {});
  void send(ConnRef ref, OutFrame frame, bool own, ConnRef from = {}) {
    send(all_, ref, std::move(frame), own, from);
  }
  // The judge of gated deliveries to this shard's connections (without one every gated frame
  // is delivered). Set before the loop runs.
  void setGateKeeper(GateKeeper* k) { gateKeeper_ = k; }

  // Quiescent points, for structures that other threads change by publishing a new copy and
  // free the old one once every reader has let go of it (read-copy-update). The loop's code
  // holds nothing it read from such a structure from one pass to the next: so each pass
  // starts at a quiescent point, and the loop holds nothing while it waits. The word below,
  // written by this shard's thread alone (a store, never a read-modify-write), tells which:
  // odd, a pass is running (the count changes with every pass); even, the loop is waiting or
  // not running. A writer that unpublished something at a moment this word read W may free
  // it once the word is even at that moment or has changed since (see server/peer_directory.h).
  uint64_t quiescentState() const { return quiescent_.load(std::memory_order_acquire); }
  // Runs `t` on the shard `shardIndex` of the set (see post). Any thread.
  void postTo(uint32_t shardIndex, Task t);

  // Whether a connection may read now: false while another shard has not yet taken what this
  // one handed it, past the hand-off limit. On this shard only.
  bool mayRead() const;
  // Calls `c`'s onReadAgain() in a later pass: it stopped reading with bytes still waiting
  // (its share of the pass is used up, or mayRead() said no). A connection is listed once
  // however often it asks. On this shard only.
  void readLater(Connection& c);

  // Runs `t` once at `whenMs` (steady clock) or later; on this shard only.
  void at(int64_t whenMs, Task t);
  // The steady clock in ms.
  static int64_t nowMs();

  // Connections now on this shard. On this shard only.
  size_t connections() const { return live_; }
  // The same count, from any thread (a moment old).
  size_t connectionsNow() const { return liveShared_.load(std::memory_order_relaxed); }
  // This shard's counters: written by its thread only (see util/metrics.h), read by anyone.
  util::Counters& stats() { return stats_; }
  const util::Counters& stats() const { return stats_; }
  // The loop's working memory (see Scratch). On this shard only.
  Scratch& scratch() { return scratch_; }
  // Calls `f` for every connection of this shard. On this shard only.
  template <class F>
  void forEach(F&& f) {
    for (auto& s : slots_)
      if (s.conn) f(*s.conn);
  }

 private:
  friend class Connection;
  struct Delivery {
    ConnRef ref;
    OutFrame frame;
    bool own;
    ConnRef from;
    Gate gate;
  };
  // What other threads hand a shard: a singly linked list, pushed with one atomic exchange.
  struct Batch {
    Batch* next = nullptr;
    std::vector<Delivery> deliveries;
    std::vector<Task> tasks;
  };
  struct Slot {
    std::unique_ptr<Connection> conn;
    uint32_t generation = 1;
  };
  struct Timer {
    int64_t when;
    uint64_t seq;
    Task task;
    bool operator>(const Timer& o) const { return when != o.when ? when > o.when : seq > o.seq; }
  };

  void pushBatch(Batch* b);  // any thread
  int takeInbound();
  int runTimers();
  void flushAll();
  void handOff();
  int waitTimeoutMs() const;
  void deliverHere(Delivery& d);
  int readAgain();
  // The quiescent word's two moves (see quiescentState).
  void enterPass();
  void leavePass();

  const uint32_t index_;
  int epfd_ = -1;
  int eventfd_ = -1;
  std::vector<Shard*> all_;
  std::atomic<bool> stopping_{false};
  GateKeeper* gateKeeper_ = nullptr;
  // Its own cache line: read by writers of published structures, written by this thread only.
  alignas(64) std::atomic<uint64_t> quiescent_{0};
  uint64_t quiescentCount_ = 0;

  // Cross-thread hand-off. `sleeping_` is set before the loop waits and cleared after; a
  // producer that pushed a batch writes the eventfd only when it sees it set.
  std::atomic<Batch*> inbound_{nullptr};
  std::atomic<bool> sleeping_{false};
  // Bytes of frames pushed to this shard and not yet taken.
  std::atomic<size_t> inboundBytes_{0};

  // Shard-only state.
  std::vector<Slot> slots_;
  std::vector<uint32_t> freeSlots_;
  size_t live_ = 0;
  std::atomic<size_t> liveShared_{0};
  util::Counters stats_;
  std::vector<std::unique_ptr<Connection>> released_;
  std::vector<Connection*> toFlush_;
  std::vector<ConnRef> readLater_;
  uint32_t pass_ = 1;  // counts passes, for the connections' read budgets
  std::vector<Task> tasks_;
  std::vector<std::unique_ptr<Batch>> outgoing_;  // per destination shard, built during a pass
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
  uint64_t timerSeq_ = 0;
  Scratch scratch_;
};

}  // namespace vostrel::net
