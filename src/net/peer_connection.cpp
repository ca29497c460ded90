#include "net/peer_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "net/http_util.h"
#include "net/linger.h"
#include "util/fault.h"
#include "util/limits.h"
#include "util/log.h"

namespace vostrel::net {

namespace {
// Marks the connection whose message (or producer) its shard is handling, for as long as this
// lives: what it queues for itself is its own traffic (answers it asked for), never grounds to
// drop it.
struct Handling {
  Handling(PeerConnection& on, PeerConnection* c)
      : scratch(on.shard().scratch()), previous(scratch.handling) {
    scratch.handling = c;
  }
  ~Handling() { scratch.handling = previous; }
  Shard::Scratch& scratch;
  Connection* previous;
};
constexpr size_t kReadBufferBytes = limits::kReadBufferBytes;
constexpr int kMaxIov = limits::kGatherBuffers;
constexpr size_t kMaxGatherBytes = limits::kGatherBytes;

// The steady clock in ns; its ms are Shard::nowMs().
int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const FramePtr& pingFrame() {
  static const FramePtr f =
      std::make_shared<const std::string>(ws::buildFrame(ws::Opcode::Ping, {}));
  return f;
}

std::string addressOf(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r != 0) return "?";
  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  port = ntohs(a->sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
    inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
    return std::string(host) + ":" + std::to_string(port);
  }
  inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

}  // namespace

PeerConnection::PeerConnection(std::unique_ptr<Transport> t, uint64_t maxMessageBytes,
                               Handler* handler, std::unique_ptr<PeerContext> context)
    : transport_(std::move(t)),
      handler_(handler),
      reader_(maxMessageBytes),
      context_(std::move(context)),
      lastSeen_(Shard::nowMs()) {}

PeerConnection::~PeerConnection() {
  if (lingering_) returnLingerSlot();
  if (ref()) shard().stats().queuedBytes.add(-static_cast<int64_t>(queue_.bytes()));
}

// What was queued before the connection had a shard is counted from here on.
void PeerConnection::onAdopted() {
  shard().stats().queuedBytes.add(static_cast<int64_t>(queue_.bytes()));
}

void PeerConnection::countQueued(int64_t delta) {
  if (ref()) shard().stats().queuedBytes.add(delta);
}

void PeerConnection::queueControl(OutFrame f) {
  auto n = static_cast<int64_t>(f.size());
  queue_.pushControl(std::move(f));
  countQueued(n);
  if (queue_.overHighWater()) watchStall();
}

ConnRef PeerConnection::handlingNow() {
  Shard* here = Shard::current();
  return here && here->scratch().handling ? here->scratch().handling->ref() : ConnRef{};
}

void PeerConnection::clearQueue() {
  countQueued(-static_cast<int64_t>(queue_.bytes()));
  queue_.clear();
}

void PeerConnection::start(std::string leftover) {
  const int64_t readAt = shard().scratch().readAtNs = steadyNs();
  lastSeen_ = readAt / 1'000'000;
  readable_ = true;  // whatever arrived before the registration gave no edge
  if (!leftover.empty()) {
    try {
      if (!process(leftover.data(), leftover.size()) || paused_) return;
    } catch (const std::exception& e) {
      return fail("read", e.what());
    } catch (...) {
      return fail("read", "unknown failure");
    }
  }
  readAvailable();
}

bool PeerConnection::send(OutFrame frame) { return queueFrame(std::move(frame), {}); }

bool PeerConnection::queueFrame(OutFrame frame, ConnRef from) {
  if (ended_ || closed_ || closing_) return false;
  bool own = shard().scratch().handling == this;
  const auto n = static_cast<int64_t>(frame.size());
  if (!queue_.push(std::move(frame), own)) {
    // The peer has stopped reading what others send it: drop it rather than let its backlog
    // grow.
    shard().stats().overflows.add();
    end({ws::ReadFailure::Kind::Transport, 0,
         "websocket: outbound queue overflow (the peer stopped reading)"},
        nullptr, util::Departure::Overflow);
    return false;
  }
  countQueued(n);
  // Others' traffic past the mark: whoever sent this reads nothing more until it has drained.
  if (!own && from && queue_.othersBytes() > OutboundQueue::kHoldSendersBytes) holdSender(from);
  if (queue_.overHighWater() || holding_) watchStall();
  wantFlush();
  return true;
}

void PeerConnection::deliver(OutFrame frame, bool own, ConnRef from) {
  if (own) {
    Handling h(*this, this);
    queueFrame(std::move(frame), from);
  } else {
    Handling h(*this, nullptr);
    queueFrame(std::move(frame), from);
  }
}

namespace {
// Runs `f` on the connection at `ref` in its shard's next turn (a task, also on this shard, so
// that nothing it starts runs inside the caller); nothing when it has gone.
template <class F>
void later(Shard& here, ConnRef ref, F f) {
  here.postTo(ref.shard, [ref, f] {
    if (auto* c = static_cast<PeerConnection*>(Shard::current()->find(ref))) f(*c);
  });
}
}  // namespace

void PeerConnection::holdSender(ConnRef from) {
  if (from == ref()) return;
  if (!holding_) {
    holding_ = std::make_unique<std::vector<ConnRef>>();
    holdingSince_ = Shard::nowMs();
  }
  if (std::find(holding_->begin(), holding_->end(), from) != holding_->end()) return;
  holding_->push_back(from);
  shard().stats().sendersHeld.add();
  // A sender on this shard is handling the message that sent this: it stops after it. One on
  // another shard stops once the task reaches its shard, a pass or more later (what it reads
  // meanwhile still arrives; the others' queue bound covers it).
  if (from.shard == ref().shard) {
    if (auto* c = static_cast<PeerConnection*>(shard().find(from))) c->hold();
  } else {
    later(shard(), from, [](PeerConnection& c) { c.hold(); });
  }
}

void PeerConnection::releaseSenders() {
  if (!holding_) return;
  auto held = std::move(holding_);
  for (ConnRef r : *held) later(shard(), r, [](PeerConnection& c) { c.unhold(); });
}

void PeerConnection::unhold() {
  if (holds_ == 0) return;
  if (--holds_ == 0 && paused_) resume();
}

void PeerConnection::watchStall() {
  if (stallWatch_ || ended_ || closed_) return;
  stallWatch_ = true;
  lastMoved_ = Shard::nowMs();
  shard().at(lastMoved_ + limits::kStallTime.count(), [&s = shard(), ref = ref()] {
    if (auto* c = static_cast<PeerConnection*>(s.find(ref))) c->checkStall();
  });
}

void PeerConnection::checkStall() {
  stallWatch_ = false;
  // Judged while over the mark, and also between the marks while it still holds senders back
  // or is paused: a queue that drained a little below the mark but not to the low-water mark
  // keeps its senders held and itself unread, and a peer that reads nothing more must not keep
  // them so for ever.
  if (ended_ || closed_ || !stallJudged()) return;
  int64_t due = lastMoved_ + limits::kStallTime.count();
  // Senders held for the whole time, however little trickled out meanwhile, end it too.
  if (holding_) due = std::min(due, holdingSince_ + limits::kStallTime.count());
  if (Shard::nowMs() < due) {
    stallWatch_ = true;
    shard().at(due, [&s = shard(), ref = ref()] {
      if (auto* c = static_cast<PeerConnection*>(s.find(ref))) c->checkStall();
    });
    return;
  }
  // Nothing written for the whole time (paused or not), or senders held for it: the peer has
  // stopped reading.
  shard().stats().overflows.add();
  end({ws::ReadFailure::Kind::Transport, 0,
       "websocket: outbound queue overflow (the peer stopped reading)"},
      nullptr, util::Departure::Overflow);
}

void PeerConnection::endHungUp() {
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(transport_->fd(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
  if (error != 0) {
    end({ws::ReadFailure::Kind::Transport, 0, transportError(error, false)}, nullptr,
        util::Departure::TransportError);
  } else {
    end({ws::ReadFailure::Kind::Eof, 0, {}}, nullptr, util::Departure::Eof);
  }
}

void PeerConnection::sendControl(FramePtr bytes) {
  if (closed_ || lingering_) return;
  queueControl(OutFrame(std::move(bytes)));
  wantFlush();
}

void PeerConnection::ping() {
  // Queued even behind a backlog: a peer that reads slowly answers once it gets there (the sweep
  // sends one every third of the time limit, so a dead peer's queue grows by a few bytes only).
  if (ended_ || closed_ || closing_) return;
  queueControl(OutFrame(pingFrame()));
  wantFlush();
}

PeerConnection::Paused& PeerConnection::pausedState() {
  if (!paused_state_) paused_state_ = std::make_unique<Paused>();
  return *paused_state_;
}

void PeerConnection::produce(Producer p) { pausedState().producer = std::move(p); }

void PeerConnection::abort(std::string reason, util::Departure cause) {
  if (ended_) {
    closeNow();
    return;
  }
  end({ws::ReadFailure::Kind::Transport, 0, std::move(reason)}, nullptr, cause);
}

void PeerConnection::replace() {
  if (ended_) return;
  // What the older connection had not written no longer matters.
  const auto queued = static_cast<int64_t>(queue_.bytes());
  queue_.dropUnsent();
  countQueued(static_cast<int64_t>(queue_.bytes()) - queued);
  static const FramePtr closeFrame =
      std::make_shared<const std::string>(ws::buildCloseFrame(4001, "replaced"));
  end({ws::ReadFailure::Kind::Transport, 0, transportError(0, true)}, closeFrame,
      util::Departure::Replaced);
}

void PeerConnection::goAway(int64_t closeByMs) {
  closeByMs = std::max<int64_t>(closeByMs, 1);
  if (ended_) {
    // Already closing, or refused: it goes on its own, but a linger (its close is out) ends at
    // the bound like the others'.
    if (!closed_)
      shard().at(closeByMs, [&s = shard(), ref = ref()] {
        if (auto* c = static_cast<PeerConnection*>(s.find(ref)); c && c->lingering_) c->closeNow();
      });
    return;
  }
  static const FramePtr closeFrame =
      std::make_shared<const std::string>(ws::buildCloseFrame(1001, "going away"));
  end({ws::ReadFailure::Kind::Closed, 1001, {}}, closeFrame, util::Departure::Shutdown, closeByMs);
}

void PeerConnection::closeWith(FramePtr closeFrame, uint16_t code, util::Departure cause) {
  if (ended_) return;
  end({ws::ReadFailure::Kind::Closed, code, {}}, std::move(closeFrame), cause);
}

void PeerConnection::refuse(FramePtr closeFrame) {
  ended_ = true;  // never read, and nobody is told
  queueControl(OutFrame(std::move(closeFrame)));
  closing_ = true;
  wantFlush();
  shard().at(Shard::nowMs() + kCloseWriteTime.count(), [&s = shard(), ref = ref()] {
    if (auto* c = static_cast<PeerConnection*>(s.find(ref)); c && c->closing_) c->closeNow();
  });
}

void PeerConnection::onReady(uint32_t events) {
  if (closed_) return;
  bool in = events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR);
  if (events & EPOLLOUT) {
    writable_ = true;
    if (readWaitsOut_) {  // a read that had to send first can go on now
      readWaitsOut_ = false;
      in = true;
    }
    if (!queue_.empty() || transport_->pendingOutput()) wantFlush();
  }
  if (in) {
    if (writeWaitsIn_) {  // a write that had to receive first can go on now
      writeWaitsIn_ = false;
      writable_ = true;
      wantFlush();
    }
    readable_ = true;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) hangup_ = true;
    if (lingering_) return drainLinger();
    if (ended_) return;
    // A connection that is not being read would never read the failure: it ends now. (A half
    // close alone may still be followed by reading; the stall rule bounds it.)
    if (readingHeld() && (events & (EPOLLHUP | EPOLLERR))) return endHungUp();
    if (!paused_) readAvailable();
  }
}

void PeerConnection::onReadAgain() {
  if (closed_ || lingering_ || ended_ || paused_ || !readable_) return;
  readAvailable();
}

void PeerConnection::readAvailable() {
  char* const buf = shard().scratch().readBuffer;
  while (readable_ && !ended_ && !paused_) {
    // Held back by a target's queue: nothing more is read until it is let go.
    if (holds_ > 0) {
      paused_ = true;
      if (!queue_.belowLowWater()) watchStall();  // its own queue must still move
      break;
    }
    // Past its share of the pass, or while another shard is behind with what this one handed
    // it, the rest waits in the kernel for a later pass.
    const size_t budget = readBudget();
    if (budget == 0 || !shard().mayRead()) {
      shard().readLater(*this);
      break;
    }
    auto r = transport_->read(buf, std::min(budget, kReadBufferBytes));
    switch (r.status) {
      case Transport::Status::Again:
        readable_ = false;
        readWaitsOut_ = r.otherWay;
        break;
      case Transport::Status::End:
        readable_ = false;
        end({ws::ReadFailure::Kind::Eof, 0, {}}, nullptr, util::Departure::Eof);
        return;
      case Transport::Status::Failed:
        readable_ = false;
        end({ws::ReadFailure::Kind::Transport, 0, transportError(r.error, false)}, nullptr,
            util::Departure::TransportError);
        return;
      case Transport::Status::Done:
        // One clock reading per read serves the liveness stamp and the handling times.
        const int64_t readAt = shard().scratch().readAtNs = steadyNs();
        lastSeen_ = readAt / 1'000'000;
        shard().stats().bytesIn.add(r.bytes);
        spendReadBudget(r.bytes);
        try {
          if (!process(buf, r.bytes)) return;
        } catch (const std::exception& e) {
          return fail("read", e.what());
        } catch (...) {
          return fail("read", "unknown failure");
        }
        // Nothing more waits (a plain socket's short read emptied it): more data comes with a
        // new edge. Only when the far end has also hung up (which gives no further edge) is
        // the end still to be read.
        if (!r.more && !paused_ && !hangup_) readable_ = false;
        break;
    }
  }
  if (!reader_.holdsData()) reader_.shrink();
}

bool PeerConnection::process(char* data, size_t len) {
  using Kind = ws::ReadEvent::Kind;
  while (true) {
    ws::ReadEvent ev;
    size_t used = reader_.next(data, len, ev);
    data += used;
    len -= used;
    switch (ev.kind) {
      case Kind::None:
        return true;
      case Kind::Message: {
        {
          Handling h(*this, this);
          util::faultPoint(util::FaultPoint::PeerMessage);
          handler_->onMessage(*this, ev.payload);
        }
        shard().stats().handling.observe(
            static_cast<uint64_t>(steadyNs() - shard().scratch().readAtNs));
        if (ended_) return false;
        if (producing()) runProducer();
        if (ended_) return false;
        if (producing() || queue_.overHighWater() || holds_ > 0) {
          pause(data, len);
          return true;
        }
        break;
      }
      case Kind::Ping:
        sendControl(std::make_shared<const std::string>(ws::replyFrame(ev)));
        // A pong is this peer's own traffic: a peer that pings without reading is paused like
        // one whose messages are answered without reading.
        if (queue_.overHighWater()) {
          pause(data, len);
          return true;
        }
        break;
      case Kind::Pong:
        break;
      case Kind::Close:
      case Kind::Violation:
      case Kind::TooBig: {
        auto reply = std::make_shared<const std::string>(ws::replyFrame(ev));
        ws::ReadFailure f;
        util::Departure cause;
        if (ev.kind == Kind::Close) {
          f = {ws::ReadFailure::Kind::Closed, ev.closeCode, std::string(ev.payload)};
          cause = util::Departure::Closed;
        } else if (ev.kind == Kind::Violation) {
          f = {ws::ReadFailure::Kind::Violation, 0, ev.violation};
          cause = util::Departure::ProtocolError;
        } else {
          f = {ws::ReadFailure::Kind::TooBig, 0, {}};
          cause = util::Departure::TooBig;
        }
        end(std::move(f), std::move(reply), cause);
        return false;
      }
    }
  }
}

void PeerConnection::runProducer() {
  Handling h(*this, this);
  while (producing() && !ended_ && !queue_.overHighWater()) {
    // Called out of its slot: what it sends may end the connection, which clears the slot.
    Producer p = std::move(paused_state_->producer);
    paused_state_->producer = nullptr;
    bool more = p(*this);
    if (more && !ended_ && paused_state_) paused_state_->producer = std::move(p);
  }
}

void PeerConnection::pause(const char* rest, size_t len) {
  paused_ = true;
  pausedState().pending.assign(rest, len);
  // Read again only once its queue is below the low-water mark: that queue must move.
  if (!queue_.belowLowWater()) watchStall();
}

void PeerConnection::resume() {
  if (ended_ || !paused_) return;
  try {
    if (producing()) {
      runProducer();
      if (producing() || ended_) return;  // the next drained write resumes us
    }
    if (queue_.overHighWater() || holds_ > 0) return;
    paused_ = false;
    // Time spent paused does not count against the peer's liveness, nor in handling times
    // (the peer's own backlog held it).
    const int64_t readAt = shard().scratch().readAtNs = steadyNs();
    lastSeen_ = readAt / 1'000'000;
    std::string bytes;
    if (paused_state_) bytes = std::move(paused_state_->pending);
    paused_state_.reset();
    if (!bytes.empty() && !process(bytes.data(), bytes.size())) return;
    if (paused_) return;
  } catch (const std::exception& e) {
    return fail("read", e.what());
  } catch (...) {
    return fail("read", "unknown failure");
  }
  readAvailable();
}

void PeerConnection::flush() {
  if (closed_) return;
  while ((!queue_.empty() || transport_->pendingOutput()) && writable_) {
    iovec iov[kMaxIov];
    size_t n = queue_.gather(iov, kMaxIov, kMaxGatherBytes);
    size_t want = 0;
    for (size_t i = 0; i < n; ++i) want += iov[i].iov_len;
    auto r = transport_->writev(iov, static_cast<int>(n));
    if (r.status == Transport::Status::Failed) {
      // A failed write is not reported to senders; the read fails next and ends the peer. A
      // connection that is not being read would never get there: it ends now.
      clearQueue();
      if (ended_) return closeNow();
      if (readingHeld())
        return end({ws::ReadFailure::Kind::Transport, 0, transportError(r.error, false)}, nullptr,
                   util::Departure::TransportError);
      transport_->shutdownWrite();
      return;
    }
    if (r.status == Transport::Status::Again) {
      writable_ = false;
      writeWaitsIn_ = r.otherWay;
      break;
    }
    queue_.consume(r.bytes);
    countQueued(-static_cast<int64_t>(r.bytes));
    if (stallWatch_ && r.bytes > 0) lastMoved_ = Shard::nowMs();
    shard().stats().bytesOut.add(r.bytes);
    if (r.bytes < want) writable_ = false;  // the socket is full: EPOLLOUT will say when not
  }
  try {
    util::faultPoint(util::FaultPoint::PeerWrite);
  } catch (const std::exception& e) {
    return fail("write", e.what());
  }
  if (queue_.empty() && !transport_->pendingOutput() && closing_) return startLinger();
  if (holding_ && queue_.othersBytes() < OutboundQueue::kLowWaterBytes) releaseSenders();
  if (paused_ && queue_.belowLowWater()) resume();
}

void PeerConnection::fail(const char* where, const char* what) {
  util::logLine(context_->name() + ": " + where + ": " + what + " (connection ended)");
  paused_state_.reset();
  if (ended_) return closeNow();
  static const FramePtr closeFrame =
      std::make_shared<const std::string>(ws::buildCloseFrame(1011, {}));
  end({ws::ReadFailure::Kind::Closed, 1011, {}}, closeFrame, util::Departure::InternalError);
}

void PeerConnection::end(ws::ReadFailure why, FramePtr closeFrame, util::Departure cause,
                         int64_t closeByMs) {
  if (ended_) return;
  ended_ = true;
  endCause_ = cause;
  paused_state_.reset();
  releaseSenders();  // it takes no more frames
  try {
    handler_->onEnd(*this, why);
  } catch (const std::exception& e) {
    util::logLine(context_->name() + ": departure: " + e.what());
  } catch (...) {
    util::logLine(context_->name() + ": departure: unknown failure");
  }
  if (!closeFrame) return closeNow();
  queueControl(OutFrame(std::move(closeFrame)));
  closing_ = true;
  wantFlush();
  // A bound of the caller's (the hub going away) also ends the linger that follows a delivered
  // close: what the peer was owed is out, and nothing may outlast the bound. Not counted as
  // cut (closeNow tells onCloseCut only while the close is still queued).
  const bool bound = closeByMs > 0;
  if (!bound) closeByMs = Shard::nowMs() + kCloseWriteTime.count();
  shard().at(closeByMs, [&s = shard(), ref = ref(), bound] {
    auto* c = static_cast<PeerConnection*>(s.find(ref));
    if (c && (c->closing_ || (bound && c->lingering_))) c->closeNow();
  });
}

void PeerConnection::startLinger() {
  closing_ = false;
  if (!takeLingerSlot()) return closeNow();
  lingering_ = true;
  transport_->shutdownWrite();
  shard().at(Shard::nowMs() + LingerLimits::kTime.count(), [&s = shard(), ref = ref()] {
    if (auto* c = static_cast<PeerConnection*>(s.find(ref)); c && c->lingering_) c->closeNow();
  });
  drainLinger();
}

void PeerConnection::drainLinger() {
  char* const sink = shard().scratch().lingerSink;
  while (true) {
    auto r = transport_->read(sink, limits::kLingerReadBytes);
    if (r.status == Transport::Status::Again) {
      readWaitsOut_ = r.otherWay;
      return;
    }
    if (r.status != Transport::Status::Done) return closeNow();  // the far end is done (or gone)
    lingerBytes_ += static_cast<uint32_t>(r.bytes);
    if (lingerBytes_ > LingerLimits::kBytes) return closeNow();
  }
}

void PeerConnection::closeNow() {
  if (closed_) return;
  closed_ = true;
  if (closing_ && endCause_ != util::Departure::Eof) {
    // Closed with its close frame still queued (refusals excepted: nobody was told of those).
    try {
      handler_->onCloseCut(*this);
    } catch (...) {
    }
  }
  closing_ = false;
  paused_state_.reset();
  clearQueue();
  transport_->close();
  shard().release(*this);
}

std::string PeerConnection::transportError(int error, bool closedByHub) {
  int fd = transport_->fd();
  std::string local = addressOf(fd, false), remote = addressOf(fd, true);
  std::string cause =
      closedByHub ? "use of closed network connection" : "read: " + transport_->errorText(error);
  for (auto& c : cause) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "read tcp " + local + "->" + remote + ": " + cause;
}

}  // namespace vostrel::net
