/*
 * Carries one WebSocket peer over a Boost.Asio socket, with reading, writing and ending serialized
 * on the session's strand. Bytes go from onReadable through the frame reader in process to the
 * handler, and frames go from send through the queue to startWrite and onWritten, which loop until
 * the queue is empty. Senders on other threads touch just the queue, its byte counts and the
 * closing flags, under mu_, and post the rest to the strand. A full queue pauses reading, and a
 * completed write resumes it. Endings with something to report go through end, which tells the
 * handler once and then closes the socket, after a close frame if one can still be sent.
 */
#include "net/peer_session.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <stdexcept>

#include "net/http_util.h"
#include "net/linger.h"
#include "util/fault.h"
#include "util/log.h"

namespace vostrel::net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
std::atomic<uint64_t> nextSessionId{1};

// The io_context under the socket's executor; sessions are served by an io_context only.
asio::io_context::executor_type contextExecutor(asio::ip::tcp::socket& socket) {
  // target() gives null unless the socket's executor is exactly this type, so another kind of
  // executor is refused when the session is constructed.
  auto* ex = socket.get_executor().target<asio::io_context::executor_type>();
  if (!ex) throw std::logic_error("a peer session needs a socket of an io_context");
  return *ex;
}
// The session whose message this thread is handling: what it queues for itself is its own
// traffic (answers it asked for), never grounds to drop it.
thread_local PeerSession* handlingSession = nullptr;
// Marks the session for the length of a scope, also when the handler throws. The destructor resets
// to null, not to an earlier value, so scopes must not nest: handleMessage's is gone before
// process calls runProducer.
struct Handling {
  explicit Handling(PeerSession* s) { handlingSession = s; }
  ~Handling() { handlingSession = nullptr; }
};
// Read buffer shared by all sessions of a thread; a session keeps only unfinished frames.
constexpr size_t kReadBufferBytes = 64 * 1024;
// One gather write takes at most this much, so a single write stays short.
constexpr size_t kMaxGatherFrames = 512;
constexpr size_t kMaxGatherBytes = 1u << 20;

// Built once and shared by the sessions of all threads, which works because the bytes are const.
const FramePtr& pingFrame() {
  static const FramePtr f = std::make_shared<const std::string>(ws::buildFrame(ws::Opcode::Ping, {}));
  return f;
}

}  // namespace

// Sizes the string for header and payload together, then fills both in place: with a 2-byte header
// and a 5-byte payload it is 7 bytes long and the payload starts at offset 2.
FramePtr makeTextFrame(std::string_view payload) {
  auto s = std::make_shared<std::string>();
  size_t h = ws::frameHeaderSize(payload.size());
  s->resize(h + payload.size());
  ws::writeFrameHeader(s->data(), ws::Opcode::Text, payload.size());
  std::copy(payload.begin(), payload.end(), s->data() + h);
  return s;
}

// Milliseconds on the monotonic clock, so a change of the wall clock cannot make a peer look
// silent. The values mean nothing as dates.
int64_t PeerSession::steadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The strand is made from the member socket_, since the parameter has been moved from by then;
// socket_ must therefore stay declared before strand_.
PeerSession::PeerSession(asio::ip::tcp::socket socket, std::string leftover,
                         uint64_t maxMessageBytes, Handler* handler, std::string remote)
    : socket_(std::move(socket)),
      strand_(asio::make_strand(contextExecutor(socket_))),
      handler_(handler),
      reader_(maxMessageBytes),
      leftover_(std::move(leftover)),
      remote_(std::move(remote)),
      id_(nextSessionId.fetch_add(1)),
      lastSeen_(steadyNowMs()) {
  error_code ec;
  // A name given by the caller wins over the socket's own address. If the lookup fails, remote_
  // stays empty and the session goes on.
  if (remote_.empty()) {
    auto re = socket_.remote_endpoint(ec);
    if (!ec) remote_ = endpointText(re.address(), re.port());
  }
  // onReadable calls read_some directly on the strand; in blocking mode a false readiness would
  // stall the thread there.
  socket_.non_blocking(true, ec);
}

PeerSession::~PeerSession() = default;

// May be called from any thread. Whether the frame is the session's own traffic depends on what
// the calling thread is handling, not on who asks.
bool PeerSession::send(OutFrame frame) {
  bool own = handlingSession == this;
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return false;
  // The check comes before the new frame is added, so a backlog of exactly the limit still takes
  // one more frame, whatever its size.
  if (!own && queued_ - ownQueued_ > kQueueLimitBytes) {
    // The peer has stopped reading what others send it: drop it rather than hold the sender
    // up or let its backlog grow.
    closed_ = true;
    abortReason_ = "websocket: outbound queue overflow (the peer stopped reading)";
    // Posted, because end belongs on the strand and locks mu_, which is held here and is not
    // recursive.
    asio::post(strand_, [self = shared_from_this()] {
      self->end({ws::ReadFailure::Kind::Transport, 0, self->abortReason_}, nullptr);
    });
    return false;
  }
  pushLocked(std::move(frame), own);
  return true;
}

// Counted as own traffic, so it never adds to the overflow check in send, though it does count
// toward the high-water mark.
void PeerSession::sendRaw(FramePtr bytes) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!closed_) pushLocked(OutFrame(std::move(bytes)), true);
}

// Skipped while anything is queued or being written: a ping would only wait behind those frames.
void PeerSession::ping() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!closed_ && queue_.empty() && !writing_) pushLocked(OutFrame(pingFrame()), true);
}

// The caller holds mu_ and has checked closed_ itself. writing_ is set from the moment a write is
// posted until the queue is found empty, so one chain of writes runs at a time and frames leave in
// queue order.
void PeerSession::pushLocked(OutFrame f, bool own) {
  size_t n = f.size();
  queued_ += n;
  if (own) ownQueued_ += n;
  queue_.push_back({std::move(f), own});
  if (!writing_) {
    writing_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->startWrite(); });
  }
}

void PeerSession::start() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->ended_) return;  // replaced before it started
    self->lastSeen_ = steadyNowMs();
    // These bytes came before anything still in the socket, so they are handled before the first
    // read. If that pauses the session, resume does the first readSome.
    if (!self->leftover_.empty()) {
      std::string bytes = std::move(self->leftover_);
      self->leftover_.clear();
      try {
        if (!self->process(bytes.data(), bytes.size()) || self->paused_) return;
      } catch (const std::exception& e) {
        return self->fail("read", e.what());
      } catch (...) {
        return self->fail("read", "unknown failure");
      }
    }
    self->readSome();
  });
}

// closed_ is set at once, so senders are refused before the posted end runs. The first recorded
// reason is kept when several calls compete.
void PeerSession::abort(std::string reason) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    if (abortReason_.empty()) abortReason_ = std::move(reason);
  }
  asio::post(strand_, [self = shared_from_this()] {
    self->end({ws::ReadFailure::Kind::Transport, 0, self->abortReason_}, nullptr);
  });
}

void PeerSession::replace() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->ended_) return;
    {
      // What the older connection had not written yet no longer matters to anybody.
      std::lock_guard<std::mutex> lk(self->mu_);
      // Only frames still in queue_ are subtracted. Those already handed to the socket stay
      // counted until onWritten takes them off; subtracting them here too would make the counts
      // wrap below zero.
      for (const auto& e : self->queue_) {
        self->queued_ -= e.frame.size();
        if (e.own) self->ownQueued_ -= e.frame.size();
      }
      self->queue_.clear();
      if (self->abortReason_.empty())
        self->abortReason_ = self->transportError(asio::error::operation_aborted);
    }
    static const FramePtr closeFrame =
        std::make_shared<const std::string>(ws::buildCloseFrame(4001, "replaced"));
    // If an abort or overflow has already set closed_, end drops this close frame and closes the
    // socket directly.
    self->end({ws::ReadFailure::Kind::Transport, 0, self->abortReason_}, closeFrame);
  });
}

void PeerSession::refuse(FramePtr closeFrame) {
  asio::post(strand_, [self = shared_from_this(), closeFrame = std::move(closeFrame)] {
    // A refused connection is never read, and nobody is told of its end.
    self->ended_ = true;
    {
      std::lock_guard<std::mutex> lk(self->mu_);
      if (!self->closed_) {
        // Queued before closed_ is set below, under one lock, so no sender can slip a frame in
        // behind the close.
        self->pushLocked(OutFrame(closeFrame), true);
        self->closeWhenIdle_ = true;
      }
      self->closed_ = true;
    }
    if (!self->closeWhenIdle_) return self->closeTransport();
    self->armCloseDeadline();
  });
}

// Only stores the producer; process runs it once onMessage has returned. A second call for the
// same message replaces the first.
void PeerSession::produce(Producer p) { producer_ = std::move(p); }

// Waits for readiness without a buffer, so an idle session ties up none. The guards allow one wait
// at a time and let callers call this without checking the state first.
void PeerSession::readSome() {
  if (ended_ || paused_ || reading_) return;
  reading_ = true;
  socket_.async_wait(asio::ip::tcp::socket::wait_read,
                     asio::bind_executor(strand_, [self = shared_from_this()](const error_code& ec) {
                       self->reading_ = false;
                       self->onReadable(ec);
                     }));
}

void PeerSession::onReadable(const error_code& ec) {
  if (ended_) return;
  if (ec) {
    end(transportFailure(ec), nullptr);
    return;
  }
  // Sharing the buffer works because process finishes with it before returning; pause copies
  // whatever must outlive the call.
  thread_local std::unique_ptr<char[]> buf(new char[kReadBufferBytes]);
  error_code rec;
  size_t n = socket_.read_some(asio::buffer(buf.get(), kReadBufferBytes), rec);
  // Readiness can be reported with nothing to read; wait again.
  if (rec == asio::error::would_block || rec == asio::error::try_again) {
    readSome();
    return;
  }
  if (rec == asio::error::eof) {
    end({ws::ReadFailure::Kind::Eof, 0, {}}, nullptr);
    return;
  }
  if (rec) {
    end(transportFailure(rec), nullptr);
    return;
  }
  lastSeen_.store(steadyNowMs(), std::memory_order_relaxed);
  try {
    // True can also mean that process paused the session; readSome below then does nothing.
    if (!process(buf.get(), n)) return;
  } catch (const std::exception& e) {
    return fail("read", e.what());
  } catch (...) {
    return fail("read", "unknown failure");
  }
  if (!reader_.holdsData()) reader_.shrink();
  readSome();
}

// Takes frames out of the bytes until they run out or the session pauses (true), or until it ends
// (false). The reader keeps an unfinished frame for the next call.
bool PeerSession::process(char* data, size_t len) {
  using Kind = ws::ReadEvent::Kind;
  while (true) {
    ws::ReadEvent ev;
    size_t used = reader_.next(data, len, ev);
    data += used;
    len -= used;
    switch (ev.kind) {
      case Kind::None:
        return true;
      case Kind::Message:
        handleMessage(ev.payload);
        if (ended_) return false;
        if (producer_) runProducer();
        if (ended_) return false;
        // data and len already point past the handled message: if it took 120 of 300 bytes, pause
        // keeps the other 180.
        if (producer_ || overHighWater()) {
          pause(data, len);
          return true;
        }
        break;
      case Kind::Ping:
        sendRaw(std::make_shared<const std::string>(ws::replyFrame(ev)));
        break;
      case Kind::Pong:
        break;
      case Kind::Close:
      case Kind::Violation:
      case Kind::TooBig: {
        auto reply = std::make_shared<const std::string>(ws::replyFrame(ev));
        ws::ReadFailure f;
        if (ev.kind == Kind::Close) {
          f = {ws::ReadFailure::Kind::Closed, ev.closeCode, std::string(ev.payload)};
        } else if (ev.kind == Kind::Violation) {
          f = {ws::ReadFailure::Kind::Violation, 0, ev.violation};
        } else {
          f = {ws::ReadFailure::Kind::TooBig, 0, {}};
        }
        end(std::move(f), std::move(reply));
        return false;
      }
    }
  }
}

// Exceptions pass through to the caller of process, which turns them into fail.
void PeerSession::handleMessage(std::string_view payload) {
  Handling h(this);
  util::faultPoint(util::FaultPoint::PeerMessage);
  handler_->onMessage(*this, payload);
}

// Stops as soon as the queue goes over the high-water mark, leaving producer_ set so that resume
// can continue it. A producer that returns false is discarded.
void PeerSession::runProducer() {
  Handling h(this);
  while (producer_ && !ended_ && !overHighWater()) {
    if (!producer_(*this)) producer_ = nullptr;
  }
}

bool PeerSession::overHighWater() {
  std::lock_guard<std::mutex> lk(mu_);
  return queued_ > kHighWaterBytes;
}

// Must copy the rest, since it may lie in the thread's shared read buffer.
void PeerSession::pause(const char* rest, size_t len) {
  paused_ = true;
  pausedFlag_.store(true, std::memory_order_relaxed);
  pending_.assign(rest, len);
  // The queue may have drained while the message was handled: then nothing would resume us.
  bool idle;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // onWritten also runs on the strand, so it cannot fall between this check and the return: if
    // writing_ is set, a completion is still to come and will see paused_.
    idle = !writing_;
  }
  if (idle) asio::post(strand_, [self = shared_from_this()] { self->resume(); });
}

// Keeps the order of work: first the rest of the current answer, then the bytes kept by pause,
// then the socket.
void PeerSession::resume() {
  if (ended_ || !paused_) return;
  try {
    if (producer_) {
      runProducer();
      if (producer_ || ended_) {
        bool idle;
        {
          std::lock_guard<std::mutex> lk(mu_);
          idle = !writing_;
        }
        // The producer has more but no write is under way to call back, so another turn is posted;
        // looping here would keep other work off the strand.
        if (idle && producer_ && !ended_)
          asio::post(strand_, [self = shared_from_this()] { self->resume(); });
        return;
      }
    }
    if (overHighWater()) return;  // the next completed write resumes us
    paused_ = false;
    pausedFlag_.store(false, std::memory_order_relaxed);
    // Time spent paused does not count against the peer's liveness.
    lastSeen_.store(steadyNowMs(), std::memory_order_relaxed);
    // Moved to a local because process may pause again and assign to pending_ from a pointer into
    // these very bytes.
    std::string bytes = std::move(pending_);
    pending_.clear();
    if (!bytes.empty() && !process(bytes.data(), bytes.size())) return;
    if (paused_) return;
  } catch (const std::exception& e) {
    return fail("read", e.what());
  } catch (...) {
    return fail("read", "unknown failure");
  }
  readSome();
}

// If the end was already under way, the socket is closed without waiting for the close frame.
// Otherwise end reports 1011 and sends it.
void PeerSession::fail(const char* where, const char* what) {
  util::logLine("peer " + peerId + " " + remote_ + ": " + where + ": " + what +
                " (connection ended)");
  producer_ = nullptr;
  if (ended_) {
    closeTransport();
    return;
  }
  static const FramePtr closeFrame =
      std::make_shared<const std::string>(ws::buildCloseFrame(1011, {}));
  end({ws::ReadFailure::Kind::Closed, 1011, {}}, closeFrame);
}

// Runs on the strand, and only its first call has effect. The handler is told before closed_ is
// set here, so frames it still queues from onEnd go out ahead of the close frame. An exception
// from it is logged and does not stop the closing.
void PeerSession::end(ws::ReadFailure why, FramePtr closeFrame) {
  if (ended_) return;
  ended_ = true;
  producer_ = nullptr;
  pending_.clear();
  pending_.shrink_to_fit();
  try {
    handler_->onEnd(*this, why);
  } catch (const std::exception& e) {
    util::logLine("peer " + peerId + " " + remote_ + ": departure: " + e.what());
  } catch (...) {
    util::logLine("peer " + peerId + " " + remote_ + ": departure: unknown failure");
  }
  bool graceful;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // After a failed write or a dropped queue there is nobody to send a frame to.
    graceful = closeFrame && !closed_;
    closed_ = true;
    if (graceful) {
      // Queued under the same lock that sets closed_, so the close frame is the last one in the
      // queue.
      pushLocked(OutFrame(std::move(closeFrame)), true);
      closeWhenIdle_ = true;
    }
  }
  if (!graceful) {
    closeTransport();
    return;
  }
  armCloseDeadline();
}

// The time covers everything queued ahead of the close frame as well. A cancelled timer arrives
// with an error and does nothing.
void PeerSession::armCloseDeadline() {
  closeTimer_ = std::make_unique<asio::steady_timer>(strand_);
  closeTimer_->expires_after(kCloseWriteTime);
  closeTimer_->async_wait([self = shared_from_this()](const error_code& ec) {
    if (!ec) self->closeTransport();
  });
}

// Entered with writing_ set and inflight_ empty. Takes a batch off the queue under the lock, then
// writes it without the lock so that senders are not held up.
void PeerSession::startWrite() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The queue can be empty here because replace cleared it after this call was posted.
    if (transportClosed_ || queue_.empty()) {
      writing_ = false;
      if (closeWhenIdle_ && !transportClosed_)
        asio::post(strand_, [self = shared_from_this()] { self->finishGracefully(); });
      return;
    }
    inflightBytes_ = 0;
    inflightOwnBytes_ = 0;
    // The byte cap is tested before each frame, so the last one may overshoot it: with one byte of
    // room left, a frame of any size still joins.
    while (!queue_.empty() && inflight_.size() < kMaxGatherFrames &&
           inflightBytes_ < kMaxGatherBytes) {
      auto& e = queue_.front();
      size_t n = e.frame.size();
      inflightBytes_ += n;
      if (e.own) inflightOwnBytes_ += n;
      inflight_.push_back(std::move(e.frame));
      queue_.pop_front();
    }
  }
  buffers_.clear();
  for (auto& f : inflight_) {
    // The buffers only point at the frames' bytes, so inflight_ must keep the frames until
    // onWritten.
    buffers_.emplace_back(asio::buffer(*f.head));
    if (!f.middle.empty()) buffers_.emplace_back(asio::buffer(f.middle));
    if (f.tail) buffers_.emplace_back(asio::buffer(*f.tail));
  }
  asio::async_write(socket_, buffers_,
                    asio::bind_executor(strand_, [self = shared_from_this()](
                                                     const error_code& ec, size_t n) {
                      self->onWritten(ec, n);
                    }));
}

// Bytes leave the counts only here, after the write, so the water marks also cover what is in
// flight.
void PeerSession::onWritten(const error_code& ec, size_t) {
  inflight_.clear();
  buffers_.clear();
  bool more = false, drainedForClose = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    queued_ -= inflightBytes_;
    ownQueued_ -= inflightOwnBytes_;
    inflightBytes_ = inflightOwnBytes_ = 0;
    if (ec) {
      // A failed write is not reported to senders; the read fails next and ends the peer.
      closed_ = true;
      queue_.clear();
      queued_ = ownQueued_ = 0;
      writing_ = false;
    } else if (queue_.empty()) {
      writing_ = false;
      drainedForClose = closeWhenIdle_;
    } else {
      more = true;
    }
  }
  if (ec) {
    // Once ended_ is set no read will report the failure, so the socket is closed here.
    if (closeWhenIdle_ || ended_) {
      closeTransport();
      return;
    }
    error_code ig;
    // Wakes a pending wait for readability; the read that follows then ends the session and tells
    // the handler. The pause has to be lifted first, or readSome would return without waiting.
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ig);
    if (paused_) {
      paused_ = false;
      pausedFlag_.store(false, std::memory_order_relaxed);
      pending_.clear();
    }
    readSome();
    return;
  }
  if (drainedForClose) return finishGracefully();
  // Called outside the lock above, because startWrite takes mu_ itself.
  if (more) startWrite();
  try {
    util::faultPoint(util::FaultPoint::PeerWrite);
  } catch (const std::exception& e) {
    return fail("write", e.what());
  }
  // Resuming below the low-water mark, not just under the high one, keeps the session from
  // flipping between the two states on every write.
  if (paused_) {
    bool low;
    {
      std::lock_guard<std::mutex> lk(mu_);
      low = queued_ < kLowWaterBytes;
    }
    if (low) resume();
  }
}

// transportClosed_ is set before the socket is moved away, so a later startWrite or closeTransport
// does not touch it. The cancelled wait returns early from onReadable because ended_ is set.
void PeerSession::finishGracefully() {
  if (transportClosed_) return;
  transportClosed_ = true;
  if (closeTimer_) closeTimer_->cancel();
  error_code ig;
  socket_.cancel(ig);  // a pending wait for readability completes as aborted
  lingerClose(std::move(socket_));
}

void PeerSession::closeTransport() {
  if (transportClosed_) return;
  transportClosed_ = true;
  error_code ig;
  if (closeTimer_) closeTimer_->cancel();
  socket_.close(ig);
}

// A reason recorded by abort, replace or an overflow wins over the socket's error, which would
// only be its after-effect.
ws::ReadFailure PeerSession::transportFailure(const error_code& ec) {
  std::lock_guard<std::mutex> lk(mu_);
  return {ws::ReadFailure::Kind::Transport, 0, abortReason_.empty() ? transportError(ec) : abortReason_};
}

// Must not lock mu_, since replace and transportFailure call it with the mutex held.
std::string PeerSession::transportError(const error_code& ec) {
  // The local address is asked for only here, while the socket is still open: an ordinary
  // session never needs it.
  if (local_.empty()) {
    error_code lec;
    auto le = socket_.local_endpoint(lec);
    if (!lec) local_ = endpointText(le.address(), le.port());
  }
  // These two codes mean that this side cancelled or closed the socket. For others the system's
  // text is used, lowercased: "Connection reset by peer" gives "read: connection reset by peer".
  std::string cause = ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor
                          ? "use of closed network connection"
                          : "read: " + ec.message();
  for (auto& c : cause) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "read tcp " + local_ + "->" + remote_ + ": " + cause;
}

}  // namespace vostrel::net
