// One peer's WebSocket connection after the opening handshake, on the shard that owns it: its
// reading, its outbound queue, and its end. Touched by its shard's thread only.
//
// Reading: on readiness, read until the transport has nothing more, feeding the frame reader;
// each whole message goes to the handler and is handled to the end before the next one, so one
// peer's messages are handled in arrival order. Protocol pings are answered; a close frame, a
// protocol violation or a message over the size limit is answered and ends the connection.
//
// Writing: a frame is queued (OutboundQueue: others' traffic bounded, the connection's own
// answers met with backpressure) and the shard flushes every connection with pending frames
// once per pass, in one gather write. After each handled message, a connection whose queue is
// over the high-water mark is paused: its further bytes wait (read ones are kept) until the
// queue drains below the low-water mark. A long answer to one message is drawn from a Producer
// a few frames at a time under the same rule.
//
// Others' traffic holds back its senders: when more than kHoldSendersBytes of it waits, the
// connection whose message queued a frame is held (after the message it is handling, it reads
// nothing more, like a paused one) until this queue is below the low-water mark; every sender
// that adds to a full queue is held, and all are let go together. A connection whose queue has
// not moved for kStallTime (nothing written) while it is over the high-water mark, holds
// senders, or is paused and not yet below the low-water mark, is dropped as a peer that stopped
// reading; so is one that has held senders for kStallTime without a break, whatever trickled
// out meanwhile (a peer reading a few bytes now and then must not keep them held for ever). A
// hang-up or a socket error ends a connection whatever its state.
//
// Ending: a close frame the hub sends gets kCloseWriteTime to leave; then the sending side is
// shut down and what still arrives is drained (at most LingerLimits' time and bytes) before the
// socket closes, so the far end reads the close instead of a reset. A failure while handling
// ends the connection with close 1011 and one line on standard error; the hub goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/outbound_queue.h"
#include "net/shard.h"
#include "net/transport.h"
#include "net/ws_frame.h"
#include "util/limits.h"
#include "util/metrics.h"

namespace vostrel::net {

// What the hub keeps of a peer on its connection; the hub derives its own type from it.
class PeerContext {
 public:
  virtual ~PeerContext() = default;
  // How log lines name the peer.
  virtual std::string name() const { return "peer"; }
};

class PeerConnection final : public Connection {
 public:
  static constexpr std::chrono::milliseconds kCloseWriteTime = limits::kCloseWriteTime;

  class Handler {
   public:
    virtual ~Handler() = default;
    // One whole incoming message.
    virtual void onMessage(PeerConnection& c, std::string_view message) = 0;
    // The read has ended for good; called once.
    virtual void onEnd(PeerConnection& c, const ws::ReadFailure& why) = 0;
    // The connection closed before the close frame the hub sent it (and what was queued
    // before it) was delivered: its time ran out, or the transport failed.
    virtual void onCloseCut(PeerConnection&) {}
  };

  // Queues the next frames of a long answer (through send(), as the connection's own traffic)
  // and returns true while it has more. Called while the queue is below the high-water mark;
  // handling of the connection's further messages waits until it is done.
  using Producer = std::function<bool(PeerConnection&)>;

  PeerConnection(std::unique_ptr<Transport> t, uint64_t maxMessageBytes, Handler* handler,
                 std::unique_ptr<PeerContext> context);
  ~PeerConnection() override;

  PeerContext& context() { return *context_; }

  // Starts reading, first with `leftover` (bytes that came after the handshake request).
  void start(std::string leftover);
  // Queues a frame. Returns false when the connection no longer takes frames (and, for others'
  // traffic over the limit, drops the peer). A frame queued while this connection's own
  // message or producer is being handled counts as its own traffic.
  bool send(OutFrame frame);
  // Queues bytes that are never refused (the handshake answer, control frames).
  void sendControl(FramePtr bytes);
  // Ends the connection at once, without a close frame; the read ends with `reason`, counted
  // as a departure of class `cause`.
  void abort(std::string reason, util::Departure cause);
  // Ends it because a newer connection took its peer id: what was not yet written is dropped,
  // close 4001 "replaced" is sent, and the read ends (with the text of a closed transport).
  void replace();
  // Ends it because the hub is going away: what is queued is still written, then close 1001
  // "going away", and the connection closes as after any close the hub sends (the close
  // delivered, then the sending side shut down and the input drained for a bounded time),
  // except that the close has until `closeByMs` (Shard::nowMs) to be delivered rather than
  // kCloseWriteTime, and the drain ends at `closeByMs` too. A connection already closing is
  // left to its own close, its drain ended at `closeByMs` as well. The read ends with
  // "websocket: close 1001 (going away)"; what the peer sends meanwhile is not handled.
  void goAway(int64_t closeByMs);
  // Ends it with `closeFrame` (code `code`) after what is queued, as goAway does; the read
  // ends with that close's text, counted as a departure of class `cause`.
  void closeWith(FramePtr closeFrame, uint16_t code, util::Departure cause);
  // Sends `closeFrame` after what is queued and closes; nothing is read and the handler is
  // never told. For a connection refused right after its handshake.
  void refuse(FramePtr closeFrame);
  // Hands the rest of the current message's answer to `p`. Only from within onMessage.
  void produce(Producer p);

  // Liveness: when a byte last arrived (Shard::nowMs), whether reading is paused by
  // backpressure (a paused connection's bytes wait in the kernel, so its silence says nothing;
  // its queue is judged instead, see kStallTime), and a protocol ping.
  int64_t lastSeenMs() const { return lastSeen_; }
  bool paused() const { return paused_; }
  // Targets whose queues hold this connection back now.
  uint32_t holds() const { return holds_; }
  // The connection whose message (or producer) this thread is handling, if any.
  static ConnRef handlingNow();
  bool ended() const { return ended_; }
  void ping();
  // Why the connection ended, once the handler has been told (see util::Departure).
  util::Departure endCause() const { return endCause_; }

  // Connection
  void onReady(uint32_t events) override;
  void onReadAgain() override;
  void deliver(OutFrame frame, bool own, ConnRef from) override;
  void flush() override;

 private:
  void onAdopted() override;
  // The shard's count of queued bytes (util/metrics.h) follows the queue through these; what
  // was queued before adoption is counted by onAdopted.
  void countQueued(int64_t delta);
  void queueControl(OutFrame f);
  bool queueFrame(OutFrame frame, ConnRef from);
  // Holding senders back (on the target) and being held (on the sender).
  void holdSender(ConnRef from);
  void releaseSenders();
  void hold() { ++holds_; }
  void unhold();
  bool readingHeld() const { return paused_ || holds_ > 0; }
  // The stall rule: watched while the queue is over the high-water mark, holds senders, or is
  // paused and not yet below the low-water mark (its reading waits for a queue that must move).
  bool stallJudged() const {
    return queue_.overHighWater() || holding_ || (paused_ && !queue_.belowLowWater());
  }
  void watchStall();
  void checkStall();
  void endHungUp();
  void clearQueue();
  void readAvailable();
  // Feeds bytes to the frame reader and handles what comes out. False once the read has ended;
  // on a pause, keeps what it did not handle in pending_.
  bool process(char* data, size_t len);
  void runProducer();
  void pause(const char* rest, size_t len);
  void resume();
  // `closeByMs`: when the close frame must be delivered, and the drain after it end, by (0:
  // the close in kCloseWriteTime, the drain in LingerLimits' time).
  void end(ws::ReadFailure why, FramePtr closeFrame, util::Departure cause, int64_t closeByMs = 0);
  void fail(const char* where, const char* what);
  void startLinger();
  void drainLinger();
  void closeNow();
  std::string transportError(int error, bool closedByHub);

  std::unique_ptr<Transport> transport_;
  Handler* handler_;
  ws::FrameReader reader_;
  OutboundQueue queue_;
  std::unique_ptr<PeerContext> context_;
  // While paused: the bytes read but not handled, and the rest of an answer being produced.
  // Made when needed, so an idle connection holds neither.
  struct Paused {
    std::string pending;
    Producer producer;
  };
  std::unique_ptr<Paused> paused_state_;
  Paused& pausedState();
  bool producing() const { return paused_state_ && paused_state_->producer; }
  int64_t lastSeen_;
  // While the stall rule watches: when the queue last moved (or went over the mark).
  int64_t lastMoved_ = 0;
  // The senders this connection holds back (made when needed).
  std::unique_ptr<std::vector<ConnRef>> holding_;
  // Since when it has held senders without a break (while holding_).
  int64_t holdingSince_ = 0;
  uint32_t holds_ = 0;
  util::Departure endCause_ = util::Departure::Eof;
  uint32_t lingerBytes_ = 0;
  bool ended_ = false;         // the handler was told (or never will be)
  bool paused_ = false;        // not handling input
  bool readable_ = false;      // bytes may wait in the kernel (edge seen, not drained)
  bool hangup_ = false;        // the far end has closed its side (or the socket failed)
  bool writable_ = true;       // the last write did not hit a full socket buffer
  bool readWaitsOut_ = false;  // the transport's read waits for writability (TLS)
  bool writeWaitsIn_ = false;  // the transport's write waits for readability (TLS)
  bool closing_ = false;       // a close frame is queued: close once the queue is empty
  bool lingering_ = false;     // sending side shut down, draining the input
  bool stallWatch_ = false;    // a stall check is due
  bool closed_ = false;
};

}  // namespace vostrel::net
