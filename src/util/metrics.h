// The hub's counters, kept per thread: each shard owns a block and the control thread owns
// one, and /metrics sums them when it is read. A block has one writer, its thread (or, once
// that thread has ended, whoever tears it down), so an increment is a relaxed load and store
// of the thread's own memory: no read-modify-write, no lock, no cache line shared with another
// writer. Any thread may read a block at any time; a reading is at worst a moment old.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace vostrel::util {

// A count that only grows.
class Counter {
 public:
  void add(uint64_t n = 1) {
    v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  uint64_t get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// A level that goes up and down; per block it may be negative (a connection torn down by
// another thread than the one that queued its bytes), the sum over blocks never is.
class LevelGauge {
 public:
  void add(int64_t d) {
    v_.store(v_.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
  }
  int64_t get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// Durations in nanoseconds, counted into fixed buckets (upper bounds, inclusive).
class DurationHistogram {
 public:
  static constexpr std::array<uint64_t, 14> kBoundsNs = {
      1'000,   2'500,   5'000,     10'000,    25'000,     50'000,      100'000,
      250'000, 500'000, 1'000'000, 2'500'000, 10'000'000, 100'000'000, 1'000'000'000};
  static constexpr size_t kBuckets = kBoundsNs.size() + 1;  // the last: above every bound

  void observe(uint64_t ns) {
    size_t i = 0;
    while (i < kBoundsNs.size() && ns > kBoundsNs[i]) ++i;
    buckets_[i].add();
    sumNs_.add(ns);
  }
  // Observations in bucket `i` alone (not cumulative).
  uint64_t bucket(size_t i) const { return buckets_[i].get(); }
  uint64_t sumNs() const { return sumNs_.get(); }

 private:
  std::array<Counter, kBuckets> buckets_;
  Counter sumNs_;
};

// Outcomes of a WebSocket request on the peer routes: admitted under a new peer id, admitted in
// place of an older connection under the id, or refused (401, 403, 400, 1008 at the limit).
enum class Admission : uint8_t {
  Admitted,
  Replaced,
  Unauthorized,
  InvalidPeerId,
  BadRequest,
  Full,
  Count
};
// Messages read from peers, by type; Malformed: not a JSON object the hub could read.
enum class MessageKind : uint8_t {
  Announce,
  Offer,
  Answer,
  IceCandidate,
  Ping,
  Goodbye,
  Leave,
  IceServers,
  Other,
  Malformed,
  Count
};
// Where a signal went: to a peer here, or to the links toward other hubs.
enum class SignalRoute : uint8_t { Local, Links, Count };
// Why a signal went nowhere: no target (none named, or none here and no link to take it), the
// target here is in another network, or the same signal was relayed within the window.
enum class SignalDrop : uint8_t { NoTarget, NetworkMismatch, Duplicate, Count };
// Why a peer connection ended.
enum class Departure : uint8_t {
  Closed,          // the peer sent a close frame
  Eof,             // the peer closed its TCP connection without one
  ProtocolError,   // the peer broke the WebSocket protocol
  TooBig,          // a message over the size limit
  TransportError,  // the socket failed
  Timeout,         // nothing arrived within the liveness limit
  Overflow,        // the peer stopped reading while others' traffic piled up
  Replaced,        // a newer connection took its peer id
  InternalError,   // a failure of the hub's own while handling it
  Shutdown,        // the hub is going away
  Count
};
enum class Dial : uint8_t { Connected, Failed, Count };

template <class E>
constexpr size_t count() {
  return static_cast<size_t>(E::Count);
}

// The label values /metrics and the log lines give each kind.
inline const char* name(Admission e) {
  constexpr const char* k[] = {"admitted", "replaced", "401", "403", "400", "1008"};
  static_assert(std::size(k) == count<Admission>());
  return k[static_cast<size_t>(e)];
}
inline const char* name(MessageKind e) {
  constexpr const char* k[] = {"announce", "offer", "answer",      "ice-candidate", "ping",
                               "goodbye",  "leave", "ice-servers", "other",         "malformed"};
  static_assert(std::size(k) == count<MessageKind>());
  return k[static_cast<size_t>(e)];
}
inline const char* name(SignalRoute e) {
  constexpr const char* k[] = {"local", "links"};
  static_assert(std::size(k) == count<SignalRoute>());
  return k[static_cast<size_t>(e)];
}
inline const char* name(SignalDrop e) {
  constexpr const char* k[] = {"no_target", "network_mismatch", "duplicate"};
  static_assert(std::size(k) == count<SignalDrop>());
  return k[static_cast<size_t>(e)];
}
inline const char* name(Departure e) {
  constexpr const char* k[] = {"close",           "eof",     "protocol_error", "too_big",
                               "transport_error", "timeout", "overflow",       "replaced",
                               "internal_error",  "shutdown"};
  static_assert(std::size(k) == count<Departure>());
  return k[static_cast<size_t>(e)];
}
inline const char* name(Dial e) {
  constexpr const char* k[] = {"connected", "failed"};
  static_assert(std::size(k) == count<Dial>());
  return k[static_cast<size_t>(e)];
}

// One thread's counters (see above).
struct alignas(64) Counters {
  template <class E>
  using PerKind = std::array<Counter, count<E>()>;

  PerKind<Admission> admissions;
  PerKind<MessageKind> messages;
  PerKind<SignalRoute> signalsRouted;
  PerKind<SignalDrop> signalsDropped;
  PerKind<Departure> departures;
  Counter overflows;    // outbound queues over their bound (each drops its peer)
  Counter sendersHeld;  // senders held back by a target's full queue
  Counter bytesIn;      // read from peer connections
  Counter bytesOut;     // written to peer connections
  PerKind<Dial> linkDials;
  Counter linkDrops;
  LevelGauge queuedBytes;  // waiting in peer connections' outbound queues
  // From the read that completed a message to the end of its handling: every frame it causes
  // queued (on this shard, or in the batch for another).
  DurationHistogram handling;

  template <class E>
  Counter& at(PerKind<E>& a, E e) {
    return a[static_cast<size_t>(e)];
  }
  void count(Admission e) { at(admissions, e).add(); }
  void count(MessageKind e) { at(messages, e).add(); }
  void count(SignalRoute e) { at(signalsRouted, e).add(); }
  void count(SignalDrop e) { at(signalsDropped, e).add(); }
  void count(Departure e) { at(departures, e).add(); }
  void count(Dial e) { at(linkDials, e).add(); }
};

}  // namespace vostrel::util
