// The clean end of the hub, in this order: "/ready" answers 503; the drain delay passes while
// the hub serves as before (load balancers stop sending); accepting stops; the meshes are told
// the hub is leaving; every peer connection is closed with 1001 "going away" after what was
// queued for it, without a departure told to the others (that would be one message per pair
// of peers); the bootstrap links close and the cleanup task stops; Start returns once every
// connection has closed, or when the time bound has passed.
#include <boost/asio/post.hpp>

#include "server/server.h"
#include "util/limits.h"
#include "util/log.h"

namespace vostrel::server {

namespace asio = boost::asio;
using boost::system::error_code;

void Server::beginShutdown(std::string why) {
  if (shutdownRequested_.exchange(true)) return;
  asio::post(ioc_, [this, why = std::move(why)] {
    if (phase_ != Phase::Serving) return;
    phase_ = Phase::Draining;
    shutdownStarted_ = std::chrono::steady_clock::now();
    util::logEvent(util::LogLevel::Info, "shutdown_started",
                   {{"signal", why},
                    {"drainMs", opts.ShutdownDrainMs},
                    {"timeoutMs", opts.ShutdownTimeoutMs},
                    {"connections", connectionsSize()}});
    shutdownTimer_ = std::make_unique<asio::steady_timer>(ioc_);
    shutdownTimer_->expires_after(
        std::chrono::milliseconds(std::max<int64_t>(0, opts.ShutdownDrainMs)));
    shutdownTimer_->async_wait([this](const error_code& ec) {
      if (!ec) closeForShutdown();
    });
  });
}

void Server::closeForShutdown() {
  phase_ = Phase::Closing;
  closingPeers_ = true;
  error_code ig;
  if (acceptor_) acceptor_->close(ig);
  if (acceptTimer_) acceptTimer_->cancel();
  util::logEvent(util::LogLevel::Info, "shutdown_closing",
                 {{"connections", connectionsSize()}, {"peers", peerData.size()}});
  for (Mesh* m : meshes_) {
    try {
      m->leaving();
    } catch (const std::exception& e) {
      util::logLine(std::string("hub: mesh leaving: ") + e.what());
    }
  }
  // Each shard closes its own connections. A handshake that reached a shard before this task
  // is adopted first (tasks from one thread run in the order posted) and closed with the rest;
  // a later one is refused by handleWS.
  // What is queued for each peer, and its close, have until the time bound to be delivered.
  // The shards cut what is still undelivered a little before the bound, so that the count
  // taken at the bound finds each such connection once, closed and counted as undelivered,
  // not also as still open.
  const int64_t timeoutMs = std::max<int64_t>(0, opts.ShutdownTimeoutMs);
  const int64_t closeByMs = net::Shard::nowMs() + timeoutMs -
                            std::min<int64_t>(timeoutMs / 10, limits::kShutdownCutEarlyMs);
  for (auto& s : shards_) {
    net::Shard* shard = s.get();
    shard->post([shard, closeByMs] {
      shard->forEach([closeByMs](net::Connection& c) {
        static_cast<net::PeerConnection&>(c).goAway(closeByMs);
      });
    });
  }
  Stop();
  shutdownDeadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  pollShutdown();
}

void Server::pollShutdown() {
  size_t open = 0;
  for (auto& s : shards_) open += s->connectionsNow();
  bool late = std::chrono::steady_clock::now() >= shutdownDeadline_;
  if (open == 0 || late) {
    shutdownOpen_ = open;
    phase_ = Phase::Done;
    ioc_.stop();
    return;
  }
  shutdownTimer_->expires_after(limits::kShutdownPoll);
  shutdownTimer_->async_wait([this](const error_code& ec) {
    if (!ec) pollShutdown();
  });
}

}  // namespace vostrel::server
