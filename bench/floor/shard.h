// One shard of the floor: one thread, one edge-triggered epoll, and the connections it owns.
//
// Life of a connection: the accepting shard takes it from the listening socket and hands it to a
// shard round-robin (itself, or another through that shard's inbox); the owner registers it in
// its epoll once, for input and output, edge-triggered, and never touches that registration
// again. The owner reads until EAGAIN, upgrades the request, answers "connected" and tells every
// other shard where the peer id lives. Each message goes to the connection named by its
// "targetPeerId": appended to that connection's outbound bytes when it lives here, or to this
// pass's batch for its shard. At the end of every pass the batches are handed over (one atomic
// operation each) and then every connection with outbound bytes gets one write. A short write
// keeps the rest until the socket's output edge. Closing drains the peer's input for a moment so
// a close frame is not lost to a reset; the descriptor's close takes it out of the epoll.
//
// Every member is touched by the shard's own thread only, except the inbox and the spare
// batches, which other shards push to.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "floor/handoff.h"
#include "floor/wire.h"

namespace vostrel::floor {

// A peer's outbound bytes may not pass this while others' frames keep coming: a peer that has
// stopped reading is dropped, so it can hold at most this plus one message.
constexpr size_t kQueueLimitBytes = 4u << 20;

class Shard {
 public:
  // `shards` holds every shard (this one at `index`) and outlives them; `admissions` orders
  // admissions across shards (the newest connection under a peer id wins). `listenFd` is the
  // listening socket when this shard accepts, else -1. Throws when the epoll or eventfd cannot
  // be made.
  Shard(unsigned index, const std::vector<Shard*>& shards, std::atomic<uint64_t>& admissions,
        int listenFd);
  ~Shard();
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;

  // The loop; returns only if epoll_wait fails for good.
  void run();

  // For other shards.
  Inbox& inbox() { return inbox_; }
  BatchStack& spares() { return spares_; }

 private:
  using Clock = std::chrono::steady_clock;

  struct Conn {
    enum class State : uint8_t { Free, Handshake, Open, Closing };
    int fd = -1;
    uint32_t gen = 0;  // bumped whenever the slot is freed: stale events and records miss
    State state = State::Free;
    bool dirty = false;       // in this pass's write list
    bool blocked = false;     // the last write was short: wait for the output edge
    bool readAgain = false;   // its input was not drained this pass
    bool halfClosed = false;  // Closing: our side is shut for writing
    uint8_t fragOp = 0;       // opcode of a fragmented message under way, 0 when none
    uint64_t seq = 0;         // admission order
    Clock::time_point closeBy;
    std::string peerId;
    std::string in;    // an unfinished request head or frame
    std::string out;   // frames not yet written
    std::string frag;  // fragments of a message under way
  };

  // Where a peer id lives. Every shard keeps the whole map, updated by the owners' records.
  struct Entry {
    unsigned shard;
    uint32_t slot;
    uint32_t gen;
    uint64_t seq;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  static uint64_t keyOf(uint32_t slot, uint32_t gen) {
    return (static_cast<uint64_t>(gen) << 32) | slot;
  }
  Conn* find(uint64_t key);

  // Accepting and owning sockets.
  void acceptAll();
  void adopt(int fd);

  // Reading.
  void readFrom(uint32_t slot);
  void consume(uint32_t slot, char* data, size_t len);
  size_t frames(uint32_t slot, char* data, size_t len);
  void onFrame(uint32_t slot, uint8_t op, bool fin, std::string_view payload);
  void onMessage(uint32_t slot, uint8_t op, std::string_view payload);
  void admit(uint32_t slot, const Upgrade& u);

  // Delivering.
  void deliver(uint32_t slot, uint32_t gen, uint8_t op, std::string_view payload);
  void markDirty(uint32_t slot);
  std::string& recordsFor(unsigned shard);
  void takeInbox();
  void endPass();
  void flush(uint32_t slot);

  // The peer id map.
  void announce(const Conn& c, uint32_t slot);
  void learn(std::string_view peerId, const Entry& e);
  void forget(std::string_view peerId, uint64_t seq);
  void unregister(Conn& c);

  // Ending.
  void startClosing(uint32_t slot, uint16_t closeCode);
  void drop(uint32_t slot);
  void release(uint32_t slot);
  void expireClosing();
  int waitTimeout() const;

  const unsigned index_;
  const std::vector<Shard*>& shards_;
  std::atomic<uint64_t>& admissions_;
  const int listenFd_;
  unsigned nextShard_ = 0;
  bool acceptRetry_ = false;  // out of descriptors: try the listener again shortly

  int ep_ = -1;
  int eventFd_ = -1;
  Inbox inbox_;
  BatchStack spares_;
  std::vector<Batch*> localSpares_;
  std::vector<Batch*> outgoing_;  // this pass's batch per shard, or nullptr

  std::deque<Conn> conns_;  // by slot; a deque so references stay valid as it grows
  std::vector<uint32_t> freeSlots_;
  std::vector<uint64_t> dirty_;
  std::vector<uint64_t> readAgain_;
  std::vector<uint64_t> closing_;
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> peers_;
  std::unique_ptr<char[]> readBuf_;
};

}  // namespace vostrel::floor
