// The operator's lines about refused admissions and dropped slow peers. Each class (401, 403,
// 400, 1008; a dropped peer) writes at most one line a second, which counts the events held
// back since the previous one; once a second the control thread writes what a burst that has
// stopped held back, so no count is lost. Only called with "info" logging on.
#include <boost/asio/steady_timer.hpp>

#include "net/http_util.h"
#include "server/server.h"
#include "util/limits.h"
#include "util/log.h"

namespace vostrel::server {

namespace {

// The index into refusalLog_ for a refusal: each class has its own limiter, so a burst of one kind
// does not hold back the first line of another. A value without a case of its own shares index 3
// with Full.
size_t refusalClass(util::Admission a) {
  switch (a) {
    case util::Admission::Unauthorized:
      return 0;
    case util::Admission::InvalidPeerId:
      return 1;
    case util::Admission::BadRequest:
      return 2;
    default:
      return 3;
  }
}

// The cases must group values as refusalClass() does, since the flush writes one reason for a
// whole class.
const char* refusalReason(util::Admission a) {
  switch (a) {
    case util::Admission::Unauthorized:
      return "unauthorized";
    case util::Admission::InvalidPeerId:
      return "invalid peerId";
    case util::Admission::BadRequest:
      return "not a WebSocket handshake";
    default:
      return "max connections";
  }
}

// One value for each index from 0 to 3, which scheduleLogFlush() walks to empty the limiters. A
// new class needs an entry here too, or the count left by its last burst would wait for the next
// refusal of that class.
constexpr util::Admission kRefusals[] = {util::Admission::Unauthorized,
                                         util::Admission::InvalidPeerId,
                                         util::Admission::BadRequest, util::Admission::Full};

}  // namespace

// The limiter is asked first, so a refusal that is held back costs no redaction or formatting. Ten
// refusals of one class within a second give one line; the other nine show up as "suppressed" in a
// later one.
void Server::logRefusal(util::Admission what, const std::string& remote, std::string_view target,
                        std::string_view peer) {
  uint64_t heldBack = 0;
  if (!refusalLog_[refusalClass(what)].allow(heldBack)) return;
  std::string redacted = net::redactedTarget(target);
  if (peer.empty()) {
    util::logEvent(util::LogLevel::Info, "admission_refused",
                   {{"status", util::name(what)},
                    {"reason", refusalReason(what)},
                    {"remote", remote},
                    {"target", redacted},
                    {"suppressed", heldBack}});
  } else {
    // With a peer id at hand the line names the peer and leaves the target out.
    util::logEvent(util::LogLevel::Info, "admission_refused",
                   {{"status", util::name(what)},
                    {"reason", refusalReason(what)},
                    {"remote", remote},
                    {"peer", peer},
                    {"suppressed", heldBack}});
  }
}

// One limiter serves all peers, so the line names the peer that got through and merely counts the
// others.
void Server::logDroppedPeer(const Peer& p) {
  uint64_t heldBack = 0;
  if (!droppedLog_.allow(heldBack)) return;
  util::logEvent(util::LogLevel::Info, "peer_dropped",
                 {{"peer", p.id.str()},
                  {"reason", "outbound queue overflow (the peer stopped reading)"},
                  {"queueLimitBytes", limits::kQueueLimitBytes},
                  {"suppressed", heldBack}});
}

// One call is enough: the handler arms the same timer again after each flush.
void Server::scheduleLogFlush() {
  if (!logFlushTimer_) logFlushTimer_ = std::make_unique<boost::asio::steady_timer>(ioc_);
  logFlushTimer_->expires_after(limits::kLogFlushInterval);
  logFlushTimer_->async_wait([this](const boost::system::error_code& ec) {
    // The wait was cancelled, as happens when the timer is destroyed; returning without arming it
    // again ends the chain.
    if (ec) return;
    for (util::Admission what : kRefusals) {
      // A count of zero writes nothing. The line carries no remote or peer, because it stands for
      // several events.
      if (uint64_t n = refusalLog_[refusalClass(what)].takeHeldBack())
        util::logEvent(
            util::LogLevel::Info, "admission_refused",
            {{"status", util::name(what)}, {"reason", refusalReason(what)}, {"suppressed", n}});
    }
    if (uint64_t n = droppedLog_.takeHeldBack())
      util::logEvent(
          util::LogLevel::Info, "peer_dropped",
          {{"reason", "outbound queue overflow (the peer stopped reading)"}, {"suppressed", n}});
    scheduleLogFlush();
  });
}

}  // namespace vostrel::server
