#include "net/peer_session.h"

#include "net/http_util.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>

namespace vostrel::net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
std::atomic<uint64_t> nextSessionId{1};

// The io_context under the socket's executor; sessions are served by an io_context only.
asio::io_context::executor_type contextExecutor(asio::ip::tcp::socket& socket) {
  auto* ex = socket.get_executor().target<asio::io_context::executor_type>();
  if (!ex) throw std::logic_error("a peer session needs a socket of an io_context");
  return *ex;
}
// The session whose message this thread is handling: what it queues for itself is its own
// traffic (answers it asked for), never grounds to drop it.
thread_local PeerSession* handlingSession = nullptr;
// Read buffer shared by all sessions of a thread; a session keeps only unfinished frames.
constexpr size_t kReadBufferBytes = 64 * 1024;

}  // namespace

FramePtr makeTextFrame(std::string_view payload) {
  auto s = std::make_shared<std::string>();
  size_t h = ws::frameHeaderSize(payload.size());
  s->resize(h + payload.size());
  ws::writeFrameHeader(s->data(), ws::Opcode::Text, payload.size());
  std::copy(payload.begin(), payload.end(), s->data() + h);
  return s;
}

PeerSession::PeerSession(asio::ip::tcp::socket socket, std::string leftover,
                         uint64_t maxMessageBytes, Handler* handler, std::string remote)
    : socket_(std::move(socket)),
      strand_(asio::make_strand(contextExecutor(socket_))),
      handler_(handler),
      reader_(maxMessageBytes),
      leftover_(std::move(leftover)),
      remote_(std::move(remote)),
      id_(nextSessionId.fetch_add(1)) {
  error_code ec;
  if (remote_.empty()) {
    auto re = socket_.remote_endpoint(ec);
    if (!ec) remote_ = endpointText(re.address(), re.port());
  }
  socket_.non_blocking(true, ec);
}

PeerSession::~PeerSession() = default;

bool PeerSession::send(FramePtr frame) {
  bool own = handlingSession == this;
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return false;
  if (!own && queued_ - ownQueued_ > kQueueLimitBytes) {
    // The peer has stopped reading what others send it: drop it rather than hold the sender
    // up or let its backlog grow.
    closed_ = true;
    abortReason_ = "websocket: outbound queue overflow (the peer stopped reading)";
    asio::post(strand_, [self = shared_from_this()] {
      if (!self->ended_) self->end({ws::ReadFailure::Kind::Transport, 0, self->abortReason_}, false);
      self->closeTransport();
    });
    return false;
  }
  pushLocked(std::move(frame), own);
  return true;
}

void PeerSession::sendRaw(FramePtr bytes) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!closed_) pushLocked(std::move(bytes), true);
}

void PeerSession::pushLocked(FramePtr f, bool own) {
  queued_ += f->size();
  if (own) ownQueued_ += f->size();
  queue_.push_back({std::move(f), own});
  if (!writing_) {
    writing_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->startWrite(); });
  }
}

void PeerSession::start() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->ended_) return;  // replaced before it started
    if (!self->leftover_.empty()) {
      std::string bytes = std::move(self->leftover_);
      self->leftover_.clear();
      if (!self->process(bytes.data(), bytes.size())) return;
    }
    self->readSome();
  });
}

void PeerSession::abort(std::string reason) {
  asio::post(strand_, [self = shared_from_this(), reason = std::move(reason)]() mutable {
    {
      std::lock_guard<std::mutex> lk(self->mu_);
      self->closed_ = true;
      if (reason.empty()) reason = self->transportError(asio::error::operation_aborted);
      if (self->abortReason_.empty()) self->abortReason_ = std::move(reason);
    }
    self->closeTransport();
    if (!self->ended_ && !self->reading_)
      self->end({ws::ReadFailure::Kind::Transport, 0, self->abortReason_}, false);
  });
}

void PeerSession::refuse(FramePtr closeFrame) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    pushLocked(std::move(closeFrame), true);
    closed_ = true;
    closeWhenIdle_ = true;
  }
  asio::post(strand_, [self = shared_from_this()] {
    self->ended_ = true;  // a refused connection is never read
    self->closeTimer_ = std::make_unique<asio::steady_timer>(self->strand_);
    self->closeTimer_->expires_after(std::chrono::seconds(1));
    self->closeTimer_->async_wait([self](const error_code& ec) {
      if (!ec) self->closeTransport();
    });
  });
}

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
    end(transportFailure(ec), false);
    return;
  }
  thread_local std::unique_ptr<char[]> buf(new char[kReadBufferBytes]);
  error_code rec;
  size_t n = socket_.read_some(asio::buffer(buf.get(), kReadBufferBytes), rec);
  if (rec == asio::error::would_block || rec == asio::error::try_again) {
    readSome();
    return;
  }
  if (rec == asio::error::eof) {
    end({ws::ReadFailure::Kind::Eof, 0, {}}, false);
    return;
  }
  if (rec) {
    end(transportFailure(rec), false);
    return;
  }
  if (!process(buf.get(), n)) return;
  if (!reader_.holdsData()) reader_.shrink();
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (queued_ > kHighWaterBytes) paused_ = true;
  }
  readSome();
}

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
        handlingSession = this;
        handler_->onMessage(*this, ev.payload);
        handlingSession = nullptr;
        if (ended_) return false;
        break;
      case Kind::Ping:
        sendRaw(std::make_shared<const std::string>(ws::replyFrame(ev)));
        break;
      case Kind::Pong:
        break;
      case Kind::Close:
      case Kind::Violation:
      case Kind::TooBig: {
        sendRaw(std::make_shared<const std::string>(ws::replyFrame(ev)));
        ws::ReadFailure f;
        if (ev.kind == Kind::Close) {
          f = {ws::ReadFailure::Kind::Closed, ev.closeCode, std::string(ev.payload)};
        } else if (ev.kind == Kind::Violation) {
          f = {ws::ReadFailure::Kind::Violation, 0, ev.violation};
        } else {
          f = {ws::ReadFailure::Kind::TooBig, 0, {}};
        }
        end(std::move(f), true);
        return false;
      }
    }
  }
}

void PeerSession::end(ws::ReadFailure why, bool flushFirst) {
  if (ended_) return;
  ended_ = true;
  handler_->onEnd(*this, why);
  bool closeNow;
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    closeNow = !flushFirst || !writing_;
    if (!closeNow) closeWhenIdle_ = true;
  }
  if (closeNow) {
    closeTransport();
    return;
  }
  // The answer to a close or a violation gets one second to leave, as any control frame.
  closeTimer_ = std::make_unique<asio::steady_timer>(strand_);
  closeTimer_->expires_after(std::chrono::seconds(1));
  closeTimer_->async_wait([self = shared_from_this()](const error_code& ec) {
    if (!ec) self->closeTransport();
  });
}

void PeerSession::startWrite() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (queue_.empty()) {
      writing_ = false;
      if (closeWhenIdle_) {
        asio::post(strand_, [self = shared_from_this()] { self->closeTransport(); });
      }
      return;
    }
    inflightBytes_ = 0;
    inflightOwnBytes_ = 0;
    // One gather write takes everything queued, up to a bound that keeps a single write short.
    while (!queue_.empty() && inflight_.size() < 512 && inflightBytes_ < (1u << 20)) {
      auto& e = queue_.front();
      inflightBytes_ += e.bytes->size();
      if (e.own) inflightOwnBytes_ += e.bytes->size();
      inflight_.push_back(std::move(e.bytes));
      queue_.pop_front();
    }
  }
  buffers_.clear();
  for (auto& f : inflight_) buffers_.emplace_back(asio::buffer(*f));
  asio::async_write(socket_, buffers_,
                    asio::bind_executor(strand_, [self = shared_from_this()](
                                                     const error_code& ec, size_t n) {
                      self->onWritten(ec, n);
                    }));
}

void PeerSession::onWritten(const error_code& ec, size_t) {
  inflight_.clear();
  buffers_.clear();
  bool more = false, closeNow = false, resume = false;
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
      closeNow = closeWhenIdle_;
    } else {
      more = true;
    }
    resume = paused_ && queued_ < kLowWaterBytes;
  }
  if (ec) {
    error_code ig;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ig);
    paused_ = false;
    readSome();
    return;
  }
  if (closeNow) {
    closeTransport();
    return;
  }
  if (more) startWrite();
  if (resume) {
    paused_ = false;
    readSome();
  }
}

void PeerSession::closeTransport() {
  error_code ig;
  if (closeTimer_) closeTimer_->cancel();
  socket_.close(ig);
}

ws::ReadFailure PeerSession::transportFailure(const error_code& ec) {
  std::lock_guard<std::mutex> lk(mu_);
  return {ws::ReadFailure::Kind::Transport, 0, abortReason_.empty() ? transportError(ec) : abortReason_};
}

std::string PeerSession::transportError(const error_code& ec) {
  // The local address is asked for only here, while the socket is still open: an ordinary
  // session never needs it.
  if (local_.empty()) {
    error_code lec;
    auto le = socket_.local_endpoint(lec);
    if (!lec) local_ = endpointText(le.address(), le.port());
  }
  std::string cause = ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor
                          ? "use of closed network connection"
                          : "read: " + ec.message();
  for (auto& c : cause) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "read tcp " + local_ + "->" + remote_ + ": " + cause;
}

}  // namespace vostrel::net
