// One peer's WebSocket connection after the opening handshake: its read loop, its outbound
// queue and its end.
//
// Reading: the session waits for the socket to become readable, reads into a per-thread
// buffer and feeds the frame reader, so an idle connection holds no read buffer. Each whole
// message is handed to the handler on the session's strand and handled to the end before the
// next one: one peer's messages are handled in arrival order. Pings are answered, and a close
// frame or a protocol violation is answered and ends the connection.
//
// Writing: send() is safe from any thread. It appends an encoded frame to the session's FIFO
// (the connection's write lock); the strand writes everything queued in one gather write, so
// frames never interleave and keep their order. The queue is bounded in bytes:
//  - traffic from others that would pass kQueueLimitBytes drops the peer (it does not read);
//  - what a connection's own messages cause for itself never drops it; instead, while its
//    queue is above kHighWaterBytes the session stops reading until it drains below
//    kLowWaterBytes (backpressure on the one who floods).
// The hub never blocks a sender on a slow receiver.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <deque>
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

  class Handler {
   public:
    virtual ~Handler() = default;
    // One whole incoming message, on the session's strand.
    virtual void onMessage(PeerSession& s, std::string_view message) = 0;
    // The read has failed for good; called once, on the session's strand.
    virtual void onEnd(PeerSession& s, const ws::ReadFailure& why) = 0;
  };

  // `remote` is the peer's address as text when the caller knows it already.
  PeerSession(boost::asio::ip::tcp::socket socket, std::string leftover, uint64_t maxMessageBytes,
              Handler* handler, std::string remote = {});
  ~PeerSession();

  uint64_t id() const { return id_; }
  const std::string& remoteAddress() const { return remote_; }

  // Queues bytes for the wire. Returns false when the session no longer writes. A frame
  // queued while this session's own message is being handled counts as its own traffic.
  bool send(FramePtr frame);
  // Queues bytes that are not subject to the limit (the handshake answer).
  void sendRaw(FramePtr bytes);
  // Starts the read loop (first with the bytes that came after the handshake request).
  void start();
  // Closes the transport at once, without a close frame. Safe from any thread. The read then
  // ends with `reason`, or with the transport's own text when it is empty.
  void abort(std::string reason = {});
  // Writes `closeFrame` within one second, then closes the transport; nothing is read.
  void refuse(FramePtr closeFrame);

  // The peer id the connection was admitted under, and the rank of its admission among all
  // admissions (later is higher); both set by admission before start(). What a connection
  // registers carries its rank, so an older connection never overwrites or removes what a
  // newer one under the same id registered.
  std::string peerId;
  uint64_t admission = 0;

  // Per-connection state of the hub's own, touched only on this session's strand.
  struct AnnounceState {
    std::string network;  // network of the latest announce, empty before the first
    bool isHub = false;   // IsHub of the latest announce
  } announced;

 private:
  void readSome();
  void onReadable(const boost::system::error_code& ec);
  bool process(char* data, size_t len);  // false once the read has ended
  void end(ws::ReadFailure why, bool flushFirst);
  void startWrite();
  void onWritten(const boost::system::error_code& ec, size_t n);
  void closeTransport();
  void pushLocked(FramePtr f, bool own);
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

  // Write side, guarded by mu_.
  std::mutex mu_;
  struct Entry {
    FramePtr bytes;
    bool own;  // queued while this session's own message was handled
  };
  std::deque<Entry> queue_;
  size_t queued_ = 0;     // bytes in queue_ and in flight
  size_t ownQueued_ = 0;  // of those, the session's own traffic
  bool writing_ = false;
  bool closed_ = false;        // no more writes are accepted
  bool closeWhenIdle_ = false; // close the transport once the queue has drained
  std::string abortReason_;

  // In-flight gather write (strand only).
  std::vector<FramePtr> inflight_;
  std::vector<boost::asio::const_buffer> buffers_;
  size_t inflightBytes_ = 0;
  size_t inflightOwnBytes_ = 0;
  std::unique_ptr<boost::asio::steady_timer> closeTimer_;
};

}  // namespace vostrel::net
