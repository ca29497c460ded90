// Server lifecycle: construction, the port probe, serving, the cleanup task and Stop.
#include "server/server.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "util/clock.h"
#include "util/fault.h"
#include "util/log.h"

namespace vostrel::server {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

const char kServerClosed[] = "http: Server closed";

// Where to listen for `host` and `port`, the way an operator expects: "" and "0.0.0.0" mean
// every interface (IPv6 and IPv4), a bracketed IPv6 literal works, a name is resolved and its
// first IPv4 address preferred ("localhost" is loopback only). On failure `err` says why in
// the form "listen tcp HOST:PORT: CAUSE".
std::optional<tcp::endpoint> listenEndpoint(const std::string& host, int64_t port,
                                            std::string& err, bool& dualStack) {
  std::string addrText = host + ":" + std::to_string(port);
  auto fail = [&](const std::string& cause) {
    err = "listen tcp " + addrText + ": " + cause;
    return std::nullopt;
  };
  dualStack = false;
  if (port < 0 || port > 65535) return fail("address " + addrText + ": invalid port");
  auto p = static_cast<uint16_t>(port);
  std::string h = host;
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return fail("address " + addrText + ": missing ']' in address");
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string::npos) {
    return fail("address " + addrText + ": too many colons in address");
  }
  if (h.empty() || h == "0.0.0.0" || h == "::") {
    dualStack = true;
    return tcp::endpoint(asio::ip::address_v6::any(), p);
  }
  error_code ec;
  auto addr = asio::ip::make_address(h, ec);
  if (!ec) return tcp::endpoint(addr, p);
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(h, std::to_string(p), ec);
  if (ec || results.empty()) return fail("lookup " + h + ": no such host");
  for (const auto& r : results)
    if (r.endpoint().address().is_v4()) return r.endpoint();
  return results.begin()->endpoint();
}

// Opens, binds and listens; false with `err` set on failure.
bool openAcceptor(tcp::acceptor& a, const tcp::endpoint& ep, bool dualStack,
                  const std::string& addrText, std::string& err) {
  error_code ec;
  tcp::endpoint target = ep;
  a.open(target.protocol(), ec);
  if (ec && dualStack) {  // no IPv6 on this machine: every IPv4 interface instead
    target = tcp::endpoint(asio::ip::address_v4::any(), ep.port());
    a.open(target.protocol(), ec);
    dualStack = false;
  }
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && dualStack) a.set_option(asio::ip::v6_only(false), ec);
  if (!ec) a.bind(target, ec);
  auto cause = [&ec] {
    std::string m = ec.message();
    for (auto& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return m;
  };
  if (ec) {
    err = "listen tcp " + addrText + ": bind: " + cause();
  } else {
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) err = "listen tcp " + addrText + ": listen: " + cause();
  }
  if (ec) a.close();
  return !ec;
}

// Negative settings count as 0, which turns the cache off.
CrossHubCache::Limits cacheLimits(const Options& o) {
  auto size = [](int64_t v) { return static_cast<size_t>(std::max<int64_t>(0, v)); };
  return {size(o.MaxCrossHubPeersPerNetwork), size(o.MaxCrossHubPeers), size(o.MaxCrossHubBytes),
          size(o.MaxMessageBytes)};
}

// The HTTP time limits in force: a limit that is not positive keeps its default, and none
// reaches where the clock's arithmetic would overflow.
constexpr int64_t kLongestMs = 7LL * 24 * 3600 * 1000;
net::HttpTimeouts httpTimeouts(const Options& o) {
  auto pick = [](int64_t v, std::chrono::milliseconds def) {
    return v > 0 ? std::chrono::milliseconds(std::min(v, kLongestMs)) : def;
  };
  net::HttpTimeouts t;
  t.request = pick(o.RequestTimeoutMs, t.request);
  t.keepAlive = pick(o.KeepAliveTimeoutMs, t.keepAlive);
  return t;
}

// Runs `f`; what it throws goes no further than one line on standard error, `prefix` and
// the failure's text ("http: panic serving 127.0.0.1:5000: ...").
template <class F>
void recovered(const std::string& prefix, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    try {
      util::logLine(prefix + e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      util::logLine(prefix + "unknown failure");
    } catch (...) {
    }
  }
}

}  // namespace

std::unique_ptr<Server> NewServer(Options opts) { return std::make_unique<Server>(std::move(opts)); }

Server::Server(Options o)
    : relayLedger(static_cast<size_t>(std::max<int64_t>(1, o.RelayLedgerMaxEntries))),
      opts(std::move(o)),
      crossHubCache(cacheLimits(opts)),
      port_(opts.Port),
      timerStrand_(asio::make_strand(ioc_)),
      httpTimeouts_(httpTimeouts(opts)) {
  if (opts.IsHub) hubPeerId_ = generatePeerId();
  dialOptions_.proxy = net::ProxyEnv::fromEnvironment();
  dialOptions_.idleTimeout =
      std::chrono::milliseconds(std::max<int64_t>(0, opts.LinkIdleTimeoutMs));
  buildRoutes();
}

Server::~Server() {
  Shutdown();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  // Connections hold sockets of ioc_: release them while it still exists.
  {
    std::lock_guard<std::mutex> lk(wsMu);
    wsConns.clear();
  }
  {
    // A reading link holds its record, which holds the link: undo that while nothing runs.
    std::lock_guard<std::mutex> lk(bootstrapMu);
    for (auto& weak : liveLinks_)
      if (auto link = weak.lock()) link->detach();
    bootstrapConns.clear();
  }
  cleanupTicker_.reset();
  sweepTimer_.reset();
  kickoffTimer_.reset();
  acceptTimer_.reset();
  acceptor_.reset();
}

std::string Server::generatePeerId() {
  // From a cryptographic source: an id that can be guessed can be taken over at a bootstrap hub.
  static const char kHex[] = "0123456789abcdef";
  unsigned char raw[20];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random source for the hub id");
  std::string id;
  id.reserve(40);
  for (unsigned char b : raw) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0xF]);
  }
  return id;
}

int64_t Server::tryPort(int64_t port, int64_t maxRetries, std::string& err) {
  for (int64_t i = 0; i <= maxRetries; ++i) {
    int64_t candidate = port + i;
    std::string why;
    bool dualStack;
    auto ep = listenEndpoint(opts.Host, candidate, why, dualStack);
    if (!ep) continue;
    asio::io_context ioc;
    tcp::acceptor a(ioc);
    if (openAcceptor(a, *ep, dualStack, opts.Host + ":" + std::to_string(candidate), why)) {
      error_code ig;
      a.close(ig);
      err.clear();
      return candidate;
    }
  }
  err = kServerClosed;
  return 0;
}

int64_t Server::uptime() const {
  int64_t st = startTime.load();
  if (!running.load() || st == 0) return 0;
  return util::nowMs() - st;
}

std::string Server::Start() {
  auto failed = [&](std::string err) {
    std::lock_guard<std::mutex> lk(stateMu_);
    serveState_ = -1;
    serveError_ = err;
    stateCv_.notify_all();
    return err;
  };
  std::string err;
  int64_t chosen = tryPort(port_.load(), opts.MaxPortRetries, err);
  if (!err.empty()) return failed(err);
  port_ = chosen;

  std::string addrText = opts.Host + ":" + std::to_string(chosen);
  bool dualStack;
  auto ep = listenEndpoint(opts.Host, chosen, err, dualStack);
  if (!ep) return failed(err);
  acceptor_.emplace(ioc_);
  if (!openAcceptor(*acceptor_, *ep, dualStack, addrText, err)) return failed(err);
  listeningPort_ = acceptor_->local_endpoint().port();
  listenerPanic_ = "http: panic serving " + addrText + ": ";

  auto guard = asio::make_work_guard(ioc_);
  startCleanupTask();
  asio::post(timerStrand_, [this] { connectToBootstrapHubs(); });
  acceptLoop();

  // Every handler catches its own failures; this is the last guard, so that whatever escapes
  // one ends only that handler, never a thread or the process.
  auto run = [this] {
    while (true) {
      try {
        ioc_.run();
        return;
      } catch (const std::exception& e) {
        util::logLine(std::string("hub: unhandled failure: ") + e.what());
      } catch (...) {
        util::logLine("hub: unhandled failure");
      }
    }
  };
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 1; i < threads; ++i) workers_.emplace_back(run);
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    serveState_ = 1;
    stateCv_.notify_all();
  }
  run();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  return kServerClosed;
}

void Server::Shutdown() {
  ioc_.stop();
  std::lock_guard<std::mutex> lk(stateMu_);
  if (serveState_ == 0) {
    serveState_ = -1;
    serveError_ = kServerClosed;
    stateCv_.notify_all();
  }
}

bool Server::waitServing(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(stateMu_);
  stateCv_.wait_for(lk, timeout, [this] { return serveState_ != 0; });
  return serveState_ == 1;
}

void Server::acceptLoop() {
  bool armed = false;
  recovered(listenerPanic_, [&] {
    acceptor_->async_accept(ioc_, [this](const error_code& ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        acceptBackoff_ = std::chrono::milliseconds(0);
        serveConnection(std::move(socket));
        acceptLoop();
        return;
      }
      // Out of descriptors, most likely: wait a little (longer each time) instead of spinning.
      acceptAgainLater();
    });
    armed = true;
  });
  if (!armed) acceptAgainLater();
}

void Server::acceptAgainLater() {
  acceptBackoff_ = std::min<std::chrono::milliseconds>(
      std::max<std::chrono::milliseconds>(acceptBackoff_ * 2, std::chrono::milliseconds(5)),
      std::chrono::seconds(1));
  recovered(listenerPanic_, [&] {
    acceptTimer_ = std::make_unique<asio::steady_timer>(ioc_, acceptBackoff_);
    acceptTimer_->async_wait([this](const error_code& e) {
      if (!e) acceptLoop();
    });
  });
}

void Server::serveConnection(tcp::socket socket) {
  // Once started, the session reports its own failures under the client's address.
  recovered("http: panic serving a new connection: ", [&] {
    std::make_shared<net::HttpSession>(std::move(socket), engine_, httpTimeouts_)->start();
  });
}

template <class F>
void Server::guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    util::logLine(std::string("hub: ") + what + ": " + e.what());
  } catch (...) {
    util::logLine(std::string("hub: ") + what + ": unknown failure");
  }
}

void Server::startCleanupTask() {
  asio::post(timerStrand_, [this] {
    running = true;
    startTime = util::nowMs();
    if (opts.PeerTimeoutMs > 0) {
      sweepTimer_ = std::make_unique<asio::steady_timer>(timerStrand_);
      scheduleSweep();
    }
    if (cleanupStopped_ || opts.CleanupIntervalMs <= 0) return;
    cleanupTicker_ = std::make_unique<asio::steady_timer>(timerStrand_);
    nextTick_ = std::chrono::steady_clock::now();
    scheduleCleanupTick();
  });
}

void Server::scheduleSweep() {
  sweepTimer_->expires_after(std::chrono::milliseconds(std::max<int64_t>(1, opts.PeerTimeoutMs / 3)));
  sweepTimer_->async_wait([this](const error_code& ec) {
    if (ec) return;
    guarded("liveness sweep", [this] { sweepPeers(); });
    scheduleSweep();
  });
}

void Server::sweepPeers() {
  util::faultPoint(util::FaultPoint::Sweep);
  std::vector<std::shared_ptr<net::PeerSession>> live;
  {
    std::lock_guard<std::mutex> lk(sessionsMu_);
    live.reserve(sessions_.size());
    for (const auto& [id, weak] : sessions_)
      if (auto s = weak.lock()) live.push_back(std::move(s));
  }
  const int64_t now = net::PeerSession::steadyNowMs();
  for (const auto& s : live) {
    if (!s->pausedNow() && now - s->lastSeenMs() > opts.PeerTimeoutMs) {
      s->abort("websocket: no frame for " + std::to_string(opts.PeerTimeoutMs) + " ms");
    } else {
      s->ping();
    }
  }
}

void Server::scheduleCleanupTick() {
  // A fixed-rate ticker whose missed ticks are dropped: after a long run at most one tick is
  // due at once.
  auto period = std::chrono::milliseconds(opts.CleanupIntervalMs);
  nextTick_ += period;
  auto now = std::chrono::steady_clock::now();
  while (nextTick_ + period <= now) nextTick_ += period;
  cleanupTicker_->expires_at(nextTick_);
  cleanupTicker_->async_wait([this](const error_code& ec) {
    if (ec || cleanupStopped_) return;
    guarded("cleanup", [this] {
      util::faultPoint(util::FaultPoint::Cleanup);
      performCleanup();
    });
    scheduleCleanupTick();
  });
}

void Server::Stop() {
  running = false;
  asio::post(timerStrand_, [this] {
    cleanupStopped_ = true;
    if (cleanupTicker_) cleanupTicker_->cancel();
  });
  disconnectBootstrap();
}

void Server::buildRoutes() {
  engine_.get("/health", [this](net::HttpExchange& ex) { writeStatus(ex, healthJSON()); });
  engine_.get("/hubs", [this](net::HttpExchange& ex) { writeStatus(ex, hubsJSON()); });
  engine_.get("/stats", [this](net::HttpExchange& ex) { writeStatus(ex, statsJSON()); });
  engine_.get("/hubstats", [this](net::HttpExchange& ex) { writeStatus(ex, hubStatsJSON()); });
  engine_.get("/ws", [this](net::HttpExchange& ex) { handleWS(ex); });
  engine_.get("/", [this](net::HttpExchange& ex) { handleWS(ex); });
}

void Server::writeStatus(net::HttpExchange& ex, std::string body) {
  net::HttpResponse r;
  r.status = 200;
  r.headers = {{"Access-Control-Allow-Origin", opts.CORSOrigin},
               {"Content-Type", "application/json"}};
  r.body = std::move(body);
  ex.respond(std::move(r));
}

}  // namespace vostrel::server
