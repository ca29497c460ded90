// One peer's WebSocket connection after the opening handshake: its read loop, its outbound
// queue and its end.
//
// Reading: the session waits for the socket to become readable, reads into a per-thread
// buffer and feeds the frame reader, so an idle connection holds no read buffer. Each whole
// message is handed to the handler on the session's strand and handled to the end before the
// next one: one peer's messages are handled in arrival order. Pings are answered, and a close
// frame or a protocol violation is answered and ends the connection.
//
// Writing: send() is safe from any thread. It appends a frame to the session's FIFO (the
// connection's write lock); the strand writes everything queued in one gather write, so frames
// never interleave and keep their order. The queue is bounded in bytes:
//  - traffic from others that would pass kQueueLimitBytes drops the peer (it does not read);
//  - what a connection's own messages cause for itself never drops it; instead, after each
//    handled message, while its queue is above kHighWaterBytes the session stops handling its
//    bytes (they are kept) until the queue drains below kLowWaterBytes. A long answer to one
//    message (a newcomer's list) is drawn from a Producer a few frames at a time under the
//    same rule, so not even one message can queue more than the high-water mark plus a frame.
// The hub never blocks a sender on a slow receiver.
//
// Ending: a connection the hub ends with a close frame (a violation, a message over the size
// limit, a refusal, a replacement, a failure of the hub's own) gets that frame written within
// kCloseWriteTime and is then closed gracefully (lingerClose), so the far end reads the frame
// instead of a reset. No exception thrown while handling leaves the session: the connection
// ends with close 1011, the failure is written to standard error, and the hub goes on.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/ws_frame.h"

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

// A text frame holding `payload`.
FramePtr makeTextFrame(std::string_view payload);

class PeerSession : public std::enable_shared_from_this<PeerSession> {
 public:
  // Outbound limits. A peer is dropped when a frame from others arrives while more than
  // kQueueLimitBytes of others' frames still wait: 4 MiB is thousands of ordinary signals, so a
  // peer that reads at all never gets there, while one that has stopped reading costs at most
  // that plus one frame (a 1 MiB message re-encoded with escapes can be a few MiB itself).
  static constexpr size_t kQueueLimitBytes = 4u << 20;
  static constexpr size_t kHighWaterBytes = 1u << 20;
  static constexpr size_t kLowWaterBytes = 256u << 10;
  // A close frame the hub sends gets this long to leave before the transport is cut.
  static constexpr std::chrono::milliseconds kCloseWriteTime{1000};

  class Handler {
   public:
    virtual ~Handler() = default;
    // One whole incoming message, on the session's strand.
    virtual void onMessage(PeerSession& s, std::string_view message) = 0;
    // The read has failed for good; called once, on the session's strand.
    virtual void onEnd(PeerSession& s, const ws::ReadFailure& why) = 0;
  };

  // Queues the next frames of a long answer (through send(), as the session's own traffic) and
  // returns true while it has more. Called on the session's strand whenever the queue is below
  // the high-water mark; handling of the connection's further messages waits until it is done.
  using Producer = std::function<bool(PeerSession&)>;

  // `remote` is the peer's address as text when the caller knows it already.
  PeerSession(boost::asio::ip::tcp::socket socket, std::string leftover, uint64_t maxMessageBytes,
              Handler* handler, std::string remote = {});
  ~PeerSession();

  uint64_t id() const { return id_; }
  const std::string& remoteAddress() const { return remote_; }

  // Queues a frame. Returns false when the session no longer writes. A frame queued while this
  // session's own message (or its producer) is being handled counts as its own traffic.
  bool send(OutFrame frame);
  // Queues bytes that are not subject to the limit (the handshake answer, control frames).
  void sendRaw(FramePtr bytes);
  // Starts the read loop (first with the bytes that came after the handshake request).
  void start();
  // Ends the connection at once: nothing more is read or queued, the transport is closed
  // without a close frame, and the read ends with `reason`. Safe from any thread.
  void abort(std::string reason);
  // Ends the connection because a newer one took its peer id: what was queued and not yet
  // written is dropped, close 4001 "replaced" is sent, and the read ends. Safe from any thread.
  void replace();
  // Writes `closeFrame` (after what is queued) and closes; nothing is read. For a connection
  // refused right after its handshake.
  void refuse(FramePtr closeFrame);
  // Hands the rest of the current message's answer to `p`. Only from within onMessage.
  void produce(Producer p);

  // Liveness, read by the hub's periodic sweep from any thread: when a byte last arrived
  // (steady clock, ms), and whether reading is paused by backpressure (a paused connection is
  // not judged: its bytes wait in the kernel).
  int64_t lastSeenMs() const { return lastSeen_.load(std::memory_order_relaxed); }
  bool pausedNow() const { return pausedFlag_.load(std::memory_order_relaxed); }
  // Queues a protocol ping unless something is queued already (then the peer has data to read
  // and will show itself by reading it). Safe from any thread.
  void ping();
  // The steady clock in ms, as lastSeenMs() reads it.
  static int64_t steadyNowMs();

  // The peer id the connection was admitted under, and the rank of its admission among all
  // admissions (later is higher); both set by admission before start(). What a connection
  // registers carries its rank, so an older connection never overwrites or removes what a
  // newer one under the same id registered.
  std::string peerId;
  uint64_t admission = 0;

  // Per-connection state of the hub's own, touched only on this session's strand: every
  // network the connection's announces joined, oldest first, and its latest announce.
  struct AnnounceState {
    std::vector<std::string> networks;  // joined, oldest first; the latest announce's is last
    bool isHub = false;                 // IsHub of the latest announce
  } announced;

 private:
  void readSome();
  void onReadable(const boost::system::error_code& ec);
  // Feeds bytes to the frame reader and handles what comes out. Returns false once the read has
  // ended; on a pause, keeps what it did not handle in pending_.
  bool process(char* data, size_t len);
  void handleMessage(std::string_view payload);
  // Runs the producer while the queue is below the high-water mark.
  void runProducer();
  bool overHighWater();
  void pause(const char* rest, size_t len);
  void resume();
  // The read has ended: the handler is told, and the connection closes after `closeFrame`
  // (gracefully) or at once when there is none.
  void end(ws::ReadFailure why, FramePtr closeFrame);
  // Cuts the transport if the close frame has not left within kCloseWriteTime.
  void armCloseDeadline();
  // Ends the connection after a failure of the hub's own.
  void fail(const char* where, const char* what);
  void startWrite();
  void onWritten(const boost::system::error_code& ec, size_t n);
  void finishGracefully();
  void closeTransport();
  void pushLocked(OutFrame f, bool own);
  std::string transportError(const boost::system::error_code& ec);
  // How the read ended when the transport failed: the hub's own reason when it closed it.
  ws::ReadFailure transportFailure(const boost::system::error_code& ec);

  boost::asio::ip::tcp::socket socket_;
  // On the io_context's own executor type: a strand of the type-erased executor would copy and
  // destroy that wrapper on every hand-off.
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  Handler* handler_;
  ws::FrameReader reader_;
  std::string leftover_;
  std::string remote_;
  std::string local_;
  const uint64_t id_;

  // Read side (strand only).
  bool ended_ = false;
  bool paused_ = false;
  bool reading_ = false;
  std::string pending_;  // bytes read but not handled while paused
  Producer producer_;
  std::atomic<int64_t> lastSeen_;
  std::atomic<bool> pausedFlag_{false};

  // Write side, guarded by mu_.
  std::mutex mu_;
  struct Entry {
    OutFrame frame;
    bool own;  // queued while this session's own message was handled
  };
  std::deque<Entry> queue_;
  size_t queued_ = 0;     // bytes in queue_ and in flight
  size_t ownQueued_ = 0;  // of those, the session's own traffic
  bool writing_ = false;
  bool closed_ = false;         // no more writes are accepted
  bool closeWhenIdle_ = false;  // close gracefully once the queue has drained
  std::string abortReason_;

  // In-flight gather write (strand only).
  std::vector<OutFrame> inflight_;
  std::vector<boost::asio::const_buffer> buffers_;
  size_t inflightBytes_ = 0;
  size_t inflightOwnBytes_ = 0;
  std::unique_ptr<boost::asio::steady_timer> closeTimer_;
  bool transportClosed_ = false;  // strand only
};

}  // namespace vostrel::net
