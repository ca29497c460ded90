// The bytes waiting to go to one connection, and the rules that bound them. No socket here:
// the connection gathers from it, writes, and tells it how much went out.
//
// Traffic is of two kinds. What others send the connection ("peer-discovered" of newcomers,
// relayed signals, departures) is refused once more than kQueueLimitBytes of it wait, and the
// caller drops the peer; long before that (othersBytes() past kHoldSendersBytes) the
// connection holds back the senders that fill it. What the connection's own messages cause for
// itself (pongs, a newcomer's list) is never refused; instead, past kHighWaterBytes the
// connection stops handling its own input until the queue is below kLowWaterBytes. Control
// frames (the handshake answer, pongs to protocol pings, close frames) are never refused and
// count as its own.
//
// An idle connection's queue holds no memory: the entries live in a vector that is released
// when it empties after having grown.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/limits.h"

namespace vostrel::net {

// Bytes ready for the wire (a whole frame, or the handshake answer), shared by every
// recipient that gets the same bytes.
using FramePtr = std::shared_ptr<const std::string>;

// What one queue entry writes: a whole frame, or one message sent to many targets, made of a
// head and a tail that every target shares and a part of its own between them (the target).
// Fanning a large message out to many peers thus holds it once, not once per peer.
struct OutFrame {
  OutFrame() = default;
  OutFrame(FramePtr whole) : head(std::move(whole)) {}  // NOLINT: a frame is an OutFrame
  OutFrame(FramePtr h, std::string m, FramePtr t)
      : head(std::move(h)), middle(std::move(m)), tail(std::move(t)) {}
  size_t size() const { return head->size() + middle.size() + (tail ? tail->size() : 0); }

  FramePtr head;
  std::string middle;
  FramePtr tail;
};

class OutboundQueue {
 public:
  static constexpr size_t kQueueLimitBytes = limits::kQueueLimitBytes;
  static constexpr size_t kHoldSendersBytes = limits::kHoldSendersBytes;
  static constexpr size_t kHighWaterBytes = limits::kHighWaterBytes;
  static constexpr size_t kLowWaterBytes = limits::kLowWaterBytes;

  // Appends a frame. `own`: caused by the connection's own message. Returns false, queuing
  // nothing, when it is others' traffic and more than kQueueLimitBytes of others' traffic
  // already waits.
  bool push(OutFrame f, bool own);
  // Appends a frame that is never refused (counted as the connection's own).
  void pushControl(OutFrame f) { append(std::move(f), true); }

  // Fills `iov` with at most `maxIov` buffers (and about `maxBytes`) from the front of the
  // queue, the unwritten rest of a partly written frame first. Returns how many.
  size_t gather(iovec* iov, size_t maxIov, size_t maxBytes) const;
  // `n` bytes from the front went out.
  void consume(size_t n);
  // Drops every frame not yet begun (what a partly written frame still owes stays).
  void dropUnsent();
  void clear();

  bool empty() const { return head_ == entries_.size(); }
  size_t bytes() const { return bytes_; }
  size_t ownBytes() const { return ownBytes_; }
  size_t othersBytes() const { return bytes_ - ownBytes_; }
  bool overHighWater() const { return bytes_ > kHighWaterBytes; }
  bool belowLowWater() const { return bytes_ < kLowWaterBytes; }
  // True while the front frame is partly written (a new frame may not go before it).
  bool midFrame() const { return offset_ != 0; }

 private:
  struct Entry {
    OutFrame frame;
    uint32_t size;
    bool own;
  };
  void append(OutFrame f, bool own);
  void popFront();

  // Counters of 32 bits: a queue never holds 4 GiB (see the limits), and an idle connection's
  // queue is part of what it costs.
  std::vector<Entry> entries_;
  uint32_t head_ = 0;    // first entry not fully written
  uint32_t offset_ = 0;  // bytes of entries_[head_] already written
  uint32_t bytes_ = 0;   // unwritten bytes in all
  uint32_t ownBytes_ = 0;
};

}  // namespace vostrel::net
