// Server lifecycle: construction, the port probe, the shards, serving, the cleanup task, the
// liveness sweep and Stop.
#include "server/server.h"

#include <openssl/rand.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "auth/token.h"
#include "net/http_session.h"
#include "net/tls_context.h"
#include "server/bootstrap_mesh.h"
#include "server/events.h"
#include "util/clock.h"
#include "util/fault.h"
#include "util/limits.h"
#include "util/log.h"
#include "util/prometheus.h"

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
std::optional<tcp::endpoint> listenEndpoint(const std::string& host, int64_t port, std::string& err,
                                            bool& dualStack) {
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
net::HttpTimeouts httpTimeouts(const Options& o) {
  auto pick = [](int64_t v, std::chrono::milliseconds def) {
    return v > 0 ? std::chrono::milliseconds(std::min(v, limits::kLongestTimeMs)) : def;
  };
  net::HttpTimeouts t;
  t.request = pick(o.RequestTimeoutMs, t.request);
  t.keepAlive = pick(o.KeepAliveTimeoutMs, t.keepAlive);
  return t;
}

// Runs `f`; what it throws goes no further than one line on standard error: `prefix` and the
// failure's text ("http: panic serving 127.0.0.1:5000: ...").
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

// How many shards: the setting, or one per core.
uint32_t shardCount(const Options& o) {
  if (o.Shards > 0) return static_cast<uint32_t>(std::min<int64_t>(o.Shards, limits::kMaxShards));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

namespace {

// What the bootstrap links see of the hub.
class HubLinkHost final : public LinkHost {
 public:
  explicit HubLinkHost(Server& hub) : hub_(hub) {}
  boost::asio::io_context& controlContext() override { return hub_.controlContext(); }
  int64_t port() const override { return hub_.port(); }
  const std::string& hubPeerId() const override { return hub_.hubPeerId(); }
  const std::string& hubSecret() const override { return hub_.hubSecret(); }
  std::string dialToken() const override { return hub_.dialToken(); }
  bool isRunning() const override { return hub_.isRunning(); }
  util::Counters& statsHere() override { return hub_.statsHere(); }
  std::vector<std::pair<std::string, PeerId>> memberships() override {
    std::vector<std::pair<std::string, PeerId>> members;
    hub_.networkPeers.forEach(
        [&](const std::string& network, const PeerId& id) { members.emplace_back(network, id); });
    return members;
  }
  bool announced(const PeerId& id) override { return hub_.peerData.announced(id); }

 private:
  Server& hub_;
};

}  // namespace

std::unique_ptr<BootstrapMesh> makeBootstrapLinks(Server& hub) {
  return std::make_unique<BootstrapMesh>(hub.options(), hub.linkHost(), hub.meshListener(),
                                         hub.relayed, hub.crossHubCache);
}

std::unique_ptr<Server> NewServer(Options opts) {
  auto s = std::make_unique<Server>(std::move(opts));
  s->attachMeshes(makeBootstrapLinks(*s));
  return s;
}

Server::Server(Options o)
    : relayed(static_cast<size_t>(std::max<int64_t>(1, o.RelayLedgerMaxEntries))),
      crossHubCache(cacheLimits(o)),
      opts(std::move(o)),
      port_(opts.Port),
      ioc_(1),
      engine_(std::make_unique<net::Router>()),
      httpTimeouts_(std::make_unique<net::HttpTimeouts>(httpTimeouts(opts))) {
  if (opts.IsHub) {
    hubPeerId_ = generatePeerId();
    // The owner's secret of that id at bootstrap hubs that own ids (PEER_ID_OWNERSHIP): as
    // random and as short-lived as the id, so the links' redials get it back and nobody else
    // can take it.
    hubSecret_ = generatePeerId();
  }
  linkHost_ = std::make_unique<HubLinkHost>(*this);
  identityOn_ = !opts.AuthJwtSecret.empty() || !opts.AuthJwtKeysFile.empty() ||
                opts.PeerIdOwnership || !opts.AllowedOrigins.empty();
  if (auto target = parseEventsUrl(opts.EventsUrl)) {
    EventSink::Limits limits;
    limits.maxEvents = static_cast<size_t>(std::max<int64_t>(1, opts.EventsMaxQueued));
    events_ = std::make_unique<EventSink>(std::move(*target), opts.EventsSecret, limits);
  }
  uint32_t n = shardCount(opts);
  for (uint32_t i = 0; i < n; ++i) shards_.push_back(std::make_unique<net::Shard>(i, n));
  for (auto& s : shards_) shardPtrs_.push_back(s.get());
  for (auto& s : shards_) s->link(shardPtrs_);
  for (auto& s : shards_) s->setGateKeeper(static_cast<net::Shard::GateKeeper*>(this));
  wsConns.attach(shardPtrs_);
  buildRoutes();
}

void Server::attachMeshes(std::unique_ptr<BootstrapMesh> links, std::unique_ptr<MeshNode> node) {
  bootstrap_ = std::move(links);
  cluster_ = std::move(node);
  // The cluster knows where its peers are, so it is asked before the bootstrap links, which
  // take whatever nobody knows.
  meshes_.clear();
  if (cluster_) meshes_.push_back(&cluster_->mesh());
  meshes_.push_back(bootstrap_.get());
}

Server::~Server() {
  Shutdown();
  stopShards();
  // No shard runs its tasks any more; the cluster's threads end before the shards go.
  cluster_.reset();
  events_.reset();
  // The links hold sessions of ioc_: let them go while it still exists.
  if (bootstrap_) bootstrap_->shutdown();
  reloadSignal_.reset();
  cleanupTicker_.reset();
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
    if (!ep) {
      if (candidate > 65535) continue;  // past the last port: none is free
      // Not a busy port but the host: no other port would do better.
      err = "HOST: \"" + opts.Host + "\" cannot be listened on (" + why + ")";
      return 0;
    }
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
    util::Lock lk(stateMu_);
    serveState_ = -1;
    serveError_ = err;
    stateCv_.notifyAll();
    return err;
  };
  std::string err = loadTls();
  if (!err.empty()) return failed(err);
  err = loadIdentity();
  if (!err.empty()) return failed(err);
  const int64_t requested = port_.load();
  int64_t chosen = tryPort(requested, opts.MaxPortRetries, err);
  if (!err.empty()) return failed(err);
  port_ = chosen;
  // At the default level: an operator must see that the hub is not where it was told to be.
  if (chosen != requested)
    util::logEvent(util::LogLevel::Error, "port_moved",
                   {{"requested", requested}, {"port", chosen}, {"why", "busy"}});

  std::string addrText = opts.Host + ":" + std::to_string(chosen);
  bool dualStack;
  auto ep = listenEndpoint(opts.Host, chosen, err, dualStack);
  if (!ep) return failed(err);
  acceptor_.emplace(ioc_);
  if (!openAcceptor(*acceptor_, *ep, dualStack, addrText, err)) return failed(err);
  listeningPort_ = acceptor_->local_endpoint().port();
  listenerPanic_ = "http: panic serving " + addrText + ": ";
  util::logEvent(util::LogLevel::Info, "serving",
                 {{"host", opts.Host},
                  {"port", listeningPort_.load()},
                  {"mode", opts.IsHub ? "hub" : "standalone"},
                  {"tls", tls_ != nullptr},
                  {"shards", shards_.size()},
                  {"maxConnections", opts.MaxConnections},
                  {"auth", opts.AuthToken.empty() ? "none" : "token"},
                  {"bootstrapHubs", opts.BootstrapHubs.size()},
                  {"peerTimeoutMs", opts.PeerTimeoutMs},
                  {"maxMessageBytes", opts.MaxMessageBytes},
                  {"queueLimitBytes", limits::kQueueLimitBytes},
                  {"maxNetworksPerConnection", opts.MaxNetworksPerConnection},
                  {"requestTimeoutMs", httpTimeouts_->request.count()},
                  {"keepAliveTimeoutMs", httpTimeouts_->keepAlive.count()},
                  {"shutdownDrainMs", opts.ShutdownDrainMs},
                  {"shutdownTimeoutMs", opts.ShutdownTimeoutMs}});

  auto guard = asio::make_work_guard(ioc_);
  if (events_) events_->start();
  startShards();
  startCleanupTask();
  if (tls_) watchReloadSignal();
  asio::post(ioc_, [this] {
    for (Mesh* m : meshes_) recovered("hub: mesh start: ", [m] { m->start(); });
  });
  acceptLoop();
  if (util::logEnabled(util::LogLevel::Info)) asio::post(ioc_, [this] { scheduleLogFlush(); });
  {
    util::Lock lk(stateMu_);
    serveState_ = 1;
    stateCv_.notifyAll();
  }
  // Every handler catches what it may throw; should one still let something through, the
  // thread reports it and goes on running the loop instead of ending the process.
  while (true) {
    bool stopped = false;
    recovered("panic in the event loop: ", [&] {
      ioc_.run();
      stopped = true;
    });
    if (stopped || ioc_.stopped()) break;
  }
  stopShards();
  // The peers' departures are among the events: the receiver gets what is left of the time
  // bound to take them.
  if (events_ && phase_ == Phase::Done) eventsUndelivered_ = events_->finish(shutdownDeadline_);
  // A clean end (beginShutdown) returns nothing to report; Shutdown and failures say why.
  return phase_ == Phase::Done ? std::string() : std::string(kServerClosed);
}

void Server::startShards() {
  for (auto& s : shards_) {
    net::Shard* shard = s.get();
    shardThreads_.emplace_back([shard] { shard->run(); });
    if (opts.PeerTimeoutMs > 0) shard->post([this, shard] { scheduleSweep(*shard); });
  }
}

int Server::driveShards() {
  int work = 0;
  for (auto& s : shards_) work += std::max(0, s->runPass(0));
  return work;
}

void Server::stopShards() {
  for (auto& s : shards_) s->stop();
  for (auto& t : shardThreads_)
    if (t.joinable()) t.join();
  shardThreads_.clear();
}

void Server::Shutdown() {
  ioc_.stop();
  for (auto& s : shards_) s->stop();
  util::Lock lk(stateMu_);
  if (serveState_ == 0) {
    serveState_ = -1;
    serveError_ = kServerClosed;
    stateCv_.notifyAll();
  }
}

bool Server::waitServing(std::chrono::milliseconds timeout) {
  util::UniqueLock lk(stateMu_);
  stateCv_.waitFor(lk, timeout, [this] {
    stateMu_.assertHeld();
    return serveState_ != 0;
  });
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
      std::max<std::chrono::milliseconds>(acceptBackoff_ * 2, limits::kAcceptBackoffMin),
      limits::kAcceptBackoffMax);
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
    if (!tls_) {
      std::make_shared<net::HttpSession>(std::move(socket), *engine_, *httpTimeouts_)->start();
      return;
    }
    net::SslPtr ssl = tls_->newConnection(socket.native_handle());
    if (!ssl) throw std::runtime_error("no TLS session for the connection");  // it closes
    std::make_shared<net::HttpSession>(net::HttpStream(std::move(socket), std::move(ssl)), *engine_,
                                       *httpTimeouts_)
        ->start();
  });
}

void Server::startCleanupTask() {
  asio::post(ioc_, [this] {
    running = true;
    startTime = util::nowMs();
    if (cleanupStopped_ || opts.CleanupIntervalMs <= 0) return;
    cleanupTicker_ = std::make_unique<asio::steady_timer>(ioc_);
    nextTick_ = std::chrono::steady_clock::now();
    scheduleCleanupTick();
  });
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
    recovered("hub: cleanup: ", [this] {
      util::faultPoint(util::FaultPoint::Cleanup);
      performCleanup();
      // Owned ids whose hold has ended (only with PEER_ID_OWNERSHIP: otherwise there are none).
      if (opts.PeerIdOwnership) wsConns.pruneOwners(net::Shard::nowMs());
    });
    scheduleCleanupTick();
  });
}

void Server::scheduleSweep(net::Shard& shard) {
  shard.at(net::Shard::nowMs() + std::max<int64_t>(1, opts.PeerTimeoutMs / 3), [this, &shard] {
    recovered("hub: liveness sweep: ", [this, &shard] { sweepPeers(shard); });
    scheduleSweep(shard);
  });
}

void Server::sweepPeers(net::Shard& shard) {
  util::faultPoint(util::FaultPoint::Sweep);
  const int64_t now = net::Shard::nowMs();
  const std::string reason =
      "websocket: no frame for " + std::to_string(opts.PeerTimeoutMs) + " ms";
  std::vector<net::PeerConnection*> expired;
  shard.forEach([&](net::Connection& c) {
    auto& pc = static_cast<net::PeerConnection&>(c);
    if (pc.ended()) return;
    // A connection the hub is not reading says nothing by its silence (its queue is judged
    // instead: see PeerConnection's stall rule).
    if (!pc.paused() && pc.holds() == 0 && now - pc.lastSeenMs() > opts.PeerTimeoutMs) {
      expired.push_back(&pc);
    } else {
      pc.ping();
    }
  });
  for (auto* pc : expired) pc->abort(reason, util::Departure::Timeout);
}

void Server::Stop() {
  running = false;
  asio::post(ioc_, [this] {
    cleanupStopped_ = true;
    if (cleanupTicker_) cleanupTicker_->cancel();
  });
  disconnectBootstrap();
}

void Server::disconnectBootstrap() {
  for (Mesh* m : meshes_) m->stop();
}

void Server::handleBootstrapMessage(const std::string& uri, std::string_view bytes) {
  bootstrap_->handleBootstrapMessage(uri, bytes);
}

void Server::buildRoutes() {
  engine_->get("/health", [this](net::HttpExchange& ex) { writeStatus(ex, healthJSON()); });
  engine_->get("/hubs", [this](net::HttpExchange& ex) { writeStatus(ex, hubsJSON()); });
  engine_->get("/stats", [this](net::HttpExchange& ex) { writeStatus(ex, statsJSON()); });
  engine_->get("/hubstats", [this](net::HttpExchange& ex) { writeStatus(ex, hubStatsJSON()); });
  engine_->get("/cluster", [this](net::HttpExchange& ex) { writeStatus(ex, clusterJSON()); });
  // For load balancers: 503 from the moment shutdown begins.
  engine_->get("/ready", [this](net::HttpExchange& ex) {
    bool ready = !shutdownRequested_.load();
    writeStatus(ex, ready ? "{\"status\":\"ready\"}\n" : "{\"status\":\"shutting down\"}\n",
                ready ? 200 : 503);
  });
  engine_->get("/metrics", [this](net::HttpExchange& ex) {
    net::HttpResponse r;
    r.headers = {{"Content-Type", util::PrometheusText::kContentType}};
    r.body = metricsText();
    ex.respond(std::move(r));
  });
  engine_->get("/ws", [this](net::HttpExchange& ex) { handleWS(ex); });
  engine_->get("/", [this](net::HttpExchange& ex) { handleWS(ex); });
}

void Server::writeStatus(net::HttpExchange& ex, std::string body, unsigned status) {
  net::HttpResponse r;
  r.status = status;
  r.headers = {{"Access-Control-Allow-Origin", opts.CORSOrigin},
               {"Content-Type", "application/json"}};
  r.body = std::move(body);
  ex.respond(std::move(r));
}

}  // namespace vostrel::server
