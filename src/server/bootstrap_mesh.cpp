#include "server/bootstrap_mesh.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/parse.hpp>

#include "net/http_util.h"
#include "server/cross_hub_cache.h"
#include "server/relay_ledger.h"
#include "util/clock.h"
#include "util/fault.h"
#include "util/limits.h"
#include "util/log.h"

namespace vostrel::server {

namespace asio = boost::asio;
using boost::system::error_code;
using wire::Value;
using wire::ValuePtr;

namespace {

std::shared_ptr<const std::string> linkText(const ValuePtr& v) {
  auto text = std::make_shared<std::string>();
  wire::encode(v, *text);
  text->push_back('\n');  // every message on a link ends with one line feed
  return text;
}

// A member's text as a JSON string's contents; nothing when it is no string.
std::optional<std::string> stringMember(std::string_view object, std::string_view key) {
  auto v = wire::memberJson(object, key);
  if (!v || v->empty() || v->front() != '"') return std::nullopt;
  wire::Reader r(*v);
  std::string out;
  if (!r.readString(out)) return std::nullopt;
  return out;
}

// The newest cached peers of one network, as a newcomer is told of them.
class CachedMembers final : public RemoteMembers {
 public:
  explicit CachedMembers(std::vector<CrossHubCache::Listed> l) : listed_(std::move(l)) {}
  bool next(std::string& id, JsonText& data) override {
    if (next_ >= listed_.size()) return false;
    id = std::move(listed_[next_].peerId);
    data = std::move(listed_[next_].listed);
    ++next_;
    return true;
  }

 private:
  std::vector<CrossHubCache::Listed> listed_;
  size_t next_ = 0;
};

}  // namespace

BootstrapMesh::BootstrapMesh(const Options& opts, LinkHost& hub, MeshListener& listener,
                             RelayLedger& relayed, CrossHubCache& crossHubCache)
    : opts_(opts),
      hub_(hub),
      listener_(listener),
      relayed_(relayed),
      crossHubCache_(crossHubCache) {
  dialOptions_.proxy = net::ProxyEnv::fromEnvironment();
  dialOptions_.timeout = limits::kDialTimeout;
  dialOptions_.readLimit = limits::kLinkReadLimitBytes;
  dialOptions_.idleTimeout =
      std::chrono::milliseconds(std::max<int64_t>(0, opts_.LinkIdleTimeoutMs));
}

BootstrapMesh::~BootstrapMesh() { shutdown(); }

void BootstrapMesh::shutdown() {
  util::Lock lk(mu_);
  // A reading link holds its record, which holds the link: undo that while nothing runs.
  for (auto& weak : liveLinks_)
    if (auto link = weak.lock()) link->detach();
  liveLinks_.clear();
  bootstrapConns_.clear();
  kickoffTimer_.reset();
}

void BootstrapMesh::start() { connectToBootstrapHubs(); }

void BootstrapMesh::connectToBootstrapHubs() {
  const Options& opts = opts_;
  if (!opts.IsHub || opts.BootstrapHubs.empty()) return;
  kickoffTimer_ = std::make_unique<asio::steady_timer>(hub_.controlContext());
  kickoffTimer_->expires_after(limits::kKickoffDelay);
  kickoffTimer_->async_wait([this](const error_code& ec) {
    if (!ec) dialBootstrapFrom(0);
  });
}

void BootstrapMesh::dialBootstrapFrom(size_t index) {
  // One URI after the other: the next dial starts once this one's opening exchange is written.
  const auto& uris = opts_.BootstrapHubs;
  if (index >= uris.size()) return;
  connectToHub(uris[index], 0, [this, index] { dialBootstrapFrom(index + 1); });
}

void BootstrapMesh::connectToHub(const std::string& uri, int64_t attempt,
                                 std::function<void()> done) {
  try {
    const Options& opts = opts_;
    auto parsed = boost::urls::parse_uri_reference(uri);
    if (!parsed) return done();
    // Never dial ourselves: same host text and same port text.
    std::string host = parsed->host_address();
    if (host == opts.Host && parsed->has_port() && parsed->port() == std::to_string(hub_.port()))
      return done();

    std::string dialUrl = uri + "?peerId=" + hub_.hubPeerId();
    // A hub that owns ids presents its id's secret, so that a bootstrap hub that owns ids too
    // admits the link (and its redials) under this hub's id and nobody else.
    if (opts.PeerIdOwnership) dialUrl += "&peerSecret=" + hub_.hubSecret();
    net::DialOptions options = dialOptions_;
    options.bearer = hub_.dialToken();
    net::asyncDial(
        asio::make_strand(hub_.controlContext()), dialUrl, options,
        [this, uri, attempt, done](error_code ec, std::unique_ptr<net::ClientConnection> conn) {
          onDialed(uri, attempt, ec, std::move(conn));
          done();
        });
  } catch (const std::exception& e) {
    // Nothing was dialled: as a failed dial, and the next URI's turn comes all the same.
    util::logLine("bootstrap dial " + net::redactedTarget(uri) + ": " + e.what());
    done();
  }
}

void BootstrapMesh::onDialed(const std::string& uri, int64_t attempt, error_code ec,
                             std::unique_ptr<net::ClientConnection> conn) {
  std::shared_ptr<bootstrapConn> record;
  try {
    util::faultPoint(util::FaultPoint::Dial);
    if (ec || !conn) {
      // No trace, nothing scheduled.
      hub_.statsHere().count(util::Dial::Failed);
      util::logEvent(util::LogLevel::Info, "link_dial_failed",
                     {{"uri", net::redactedTarget(uri)},
                      {"attempt", attempt},
                      {"error", ec ? ec.message() : std::string("no connection")}});
      return;
    }
    hub_.statsHere().count(util::Dial::Connected);
    record = std::make_shared<bootstrapConn>();
    record->uri = uri;
    record->ws = std::make_shared<net::LinkSession>(std::move(conn), net::redactedTarget(uri));
    record->connected = true;
    record->lastAttempt = util::nowMs();
    record->attemptNum = attempt;
    // The reader starts before anything else can fail, so that a failure below ends the link
    // through it, as a drop. It reads only once this handler is done, after the opening
    // exchange is queued. It holds the record: the record lives while the link reads.
    record->ws->start(
        [this, uri](std::string_view message) { handleBootstrapMessage(uri, message); },
        [this, record] { handleBootstrapClose(record); });
    {
      util::Lock lk(mu_);
      bootstrapConns_[uri] = record;
      std::erase_if(liveLinks_, [](const auto& w) { return w.expired(); });
      liveLinks_.push_back(record->ws);
    }
    handleBootstrapOpen(record);
  } catch (const std::exception& e) {
    util::logLine("bootstrap dial " + net::redactedTarget(uri) + ": " + e.what());
    // Before the reader started nothing is registered and the record takes the connection
    // with it; after, the reader's end runs the drop handling and the redial rules.
    if (record && record->ws) record->ws->close();
  }
}

void BootstrapMesh::handleBootstrapOpen(const std::shared_ptr<bootstrapConn>& record) {
  util::logEvent(util::LogLevel::Info, "link_up",
                 {{"uri", net::redactedTarget(record->uri)}, {"attempt", record->attemptNum}});
  emitBootstrapConnected(record->uri);
  sendAnnouncementToBootstrap(*record->ws);
  scheduleTokenRefresh(record);
}

void BootstrapMesh::scheduleTokenRefresh(const std::shared_ptr<bootstrapConn>& record) {
  const Options& opts = opts_;
  if (!opts.BootstrapToken.empty() || opts.AuthJwtSecret.empty()) return;
  auto timer = std::make_shared<asio::steady_timer>(asio::make_strand(hub_.controlContext()));
  // The tokens last an hour (Server::dialToken).
  timer->expires_after(limits::kLinkTokenRefresh);
  {
    util::Lock lk(mu_);
    record->refreshTimer = timer;
  }
  std::weak_ptr<bootstrapConn> weak = record;
  timer->async_wait([this, weak, timer](const error_code& ec) {
    auto r = weak.lock();
    if (ec || !r) return;
    {
      util::Lock lk(mu_);
      if (!r->connected) return;
    }
    r->ws->write(linkText(Value::makeObject(
        {{"type", Value::makeString("refresh-token")},
         {"data", Value::makeObject({{"token", Value::makeString(hub_.dialToken())}})}})));
    scheduleTokenRefresh(r);
  });
}

void BootstrapMesh::emitBootstrapConnected(const std::string& uri) {
  if (opts_.VerboseLogging) util::logLine("bootstrap connected: " + uri);
}

void BootstrapMesh::sendAnnouncementToBootstrap(net::LinkSession& link) {
  const Options& opts = opts_;
  auto data = Value::makeObject({
      {"isHub", Value::makeBool(true)},
      {"port", Value::makeInt(hub_.port())},
      {"host", Value::makeString(opts.Host)},
      {"capabilities",
       Value::makeArray({Value::makeString("signaling"), Value::makeString("relay")})},
      {"timestamp", Value::makeInt(util::nowMs())},
  });
  link.write(linkText(Value::makeObject({{"type", Value::makeString("announce")},
                                         {"networkName", Value::makeString(opts.HubMeshNamespace)},
                                         {"data", data}})));
  announceLocalPeersToBootstrap(link);
}

void BootstrapMesh::announceLocalPeersToBootstrap(net::LinkSession& link) {
  // Collected first, then written: no registry lock is held while the link's queue is.
  std::vector<std::pair<std::string, PeerId>> members = hub_.memberships();
  const std::string& ns = opts_.HubMeshNamespace;
  for (const auto& [network, id] : members) {
    if (!hub_.announced(id)) continue;
    link.write(linkText(Value::makeObject({
        {"type", Value::makeString("peer-discovered")},
        {"data", Value::makeObject({{"peerId", Value::makeString(id.str())},
                                    {"isHub", Value::makeBool(network == ns)}})},
        {"networkName", Value::makeString(network)},
        {"fromPeerId", Value::makeString("system")},
        {"timestamp", Value::makeInt(util::nowMs())},
    })));
  }
}

void BootstrapMesh::handleBootstrapClose(const std::shared_ptr<bootstrapConn>& record) {
  const Options& opts = opts_;
  {
    util::Lock lk(mu_);
    record->connected = false;
  }
  hub_.statsHere().linkDrops.add();
  const bool redial = hub_.isRunning() && record->attemptNum < opts.MaxReconnectAttempts;
  util::logEvent(util::LogLevel::Info, "link_down",
                 {{"uri", net::redactedTarget(record->uri)},
                  {"attempt", record->attemptNum},
                  {"redial", redial},
                  {"redialInMs", redial ? opts.ReconnectIntervalMs : 0}});
  if (redial) {
    auto timer = std::make_shared<asio::steady_timer>(asio::make_strand(hub_.controlContext()));
    timer->expires_after(std::chrono::milliseconds(std::max<int64_t>(0, opts.ReconnectIntervalMs)));
    {
      util::Lock lk(mu_);
      record->reconnectTimer = timer;
    }
    // The timer holds the record (not the other way round) until it fires or is cancelled.
    timer->async_wait([this, record, timer](const error_code& ec) {
      if (!ec) connectToHub(record->uri, record->attemptNum + 1, [] {});
    });
    return;
  }
  util::Lock lk(mu_);
  auto it = bootstrapConns_.find(record->uri);
  if (it != bootstrapConns_.end()) bootstrapConns_.erase(it);
}

void BootstrapMesh::stop() {
  util::Lock lk(mu_);
  for (const auto& [uri, record] : bootstrapConns_) {
    for (const auto& timer : {record->reconnectTimer, record->refreshTimer})
      if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    if (record->ws) record->ws->close();
  }
  bootstrapConns_.clear();
}

void BootstrapMesh::deliver(const RemoteSignal& s) {
  // Recorded before any link is written, whatever the writes do: a repeat within the window on
  // the same connection for the same target is dropped.
  std::string from = s.connection->str();
  util::Counters& stats = hub_.statsHere();
  if (!relayed_.record(RelayLedger::keyOf(s.type, from, s.target, s.dataJson), util::nowMs())) {
    stats.count(util::SignalDrop::Duplicate);
    return;
  }
  if (forwardSignalToBootstrap(*s.envelope) > 0) {
    stats.count(util::SignalRoute::Links);
  } else {
    stats.count(util::SignalDrop::NoTarget);  // nothing here, and no link to take it
  }
}

size_t BootstrapMesh::forwardSignalToBootstrap(const wire::outboundMessage& envelope) {
  auto text = std::make_shared<std::string>();
  wire::encodeOutbound(envelope, *text);
  text->push_back('\n');
  util::Lock lk(mu_);
  size_t written = 0;
  for (const auto& [uri, link] : bootstrapConns_) {
    if (link->connected && link->ws) {
      link->ws->write(text);
      ++written;
    }
  }
  return written;
}

std::unique_ptr<RemoteMembers> BootstrapMesh::remoteMembers(const PeerId&,
                                                            const std::string& network) {
  // The newest few cached peers only: the cache holds what other hubs reported, and one
  // announce must not tell a newcomer of all of it.
  auto listed = crossHubCache_.newest(
      network, static_cast<size_t>(std::max<int64_t>(0, opts_.MaxCrossHubPeersListed)));
  if (listed.empty()) return nullptr;
  return std::make_unique<CachedMembers>(std::move(listed));
}

std::vector<BootstrapMesh::LinkStatus> BootstrapMesh::links() {
  util::Lock lk(mu_);
  std::vector<LinkStatus> out;
  for (const auto& [uri, link] : bootstrapConns_)
    out.push_back({uri, link->connected, link->attemptNum, link->lastAttempt});
  return out;
}

int64_t BootstrapMesh::connectedLinks() {
  util::Lock lk(mu_);
  int64_t n = 0;
  for (const auto& [uri, link] : bootstrapConns_)
    if (link->connected) ++n;
  return n;
}

void BootstrapMesh::handleBootstrapMessage(const std::string& uri, std::string_view bytes) {
  util::faultPoint(util::FaultPoint::LinkMessage);
  wire::inboundMessage m;
  if (!wire::decodeInbound(bytes, m, false)) return;
  const std::string& type = m.Type;

  if (type == "offer" || type == "answer" || type == "ice-candidate") {
    if (m.TargetPeer.empty()) return;
    // Delivered as received: no default network, no network test, no relay onwards.
    wire::outboundMessage out;
    out.Type = m.Type;
    out.DataJson = m.DataJson;
    out.FromPeerId = m.FromPeerId;
    out.TargetPeer = m.TargetPeer;
    out.NetworkName = m.NetworkName;
    out.Timestamp = util::nowMs();
    listener_.deliverLocal(m.TargetPeer, out);
    return;
  }
  if (type != "peer-discovered") return;  // "connected" and everything else: nothing
  std::string network = m.NetworkName.empty() ? "global" : m.NetworkName;
  // Too large to be cached, so not worth reading either: it is dropped, hub or not.
  if (crossHubCache_.dropIfOversized(network, m.DataJson.size())) return;
  if (m.DataJson.empty() || m.DataJson.front() != '{') return;  // data that is no object

  auto id = stringMember(m.DataJson, "peerId");
  std::string peerId = id ? *id : std::string();
  auto hub = wire::memberJson(m.DataJson, "isHub");
  if (hub && *hub == "true") {
    emitHubDiscovered(peerId, uri);
    return;
  }
  // A repeat of what the cache already holds is not passed on: two hubs that list each other
  // would otherwise pass one report back and forth for ever through each other's links.
  if (!cacheCrossHubPeer(network, peerId, m.DataJson, id.has_value())) return;
  wire::outboundMessage out;
  out.Type = "peer-discovered";
  out.DataJson = m.DataJson;
  out.FromPeerId = "system";
  out.NetworkName = network;
  out.Timestamp = util::nowMs();
  listener_.tellMembers(network, out);
}

bool BootstrapMesh::cacheCrossHubPeer(const std::string& network, const std::string& peerId,
                                      std::string_view dataJson, bool idIsString) {
  auto text = std::make_shared<const std::string>(dataJson);
  // A newcomer is told the data with "peerId" set to the cache key: the data itself whenever
  // the report named its peer with a string, built here for the odd report that did not.
  std::shared_ptr<const std::string> listed;
  if (!idIsString) {
    auto own = std::make_shared<std::string>();
    std::string id;
    wire::encodeString(peerId, id);
    wire::mergeMembers(dataJson, {{"peerId", id}}, *own);
    listed = std::move(own);
  }
  auto outcome = crossHubCache_.put(network, peerId, std::move(text), std::move(listed));
  return outcome == CrossHubCache::Outcome::Added || outcome == CrossHubCache::Outcome::Changed;
}

void BootstrapMesh::emitHubDiscovered(const std::string& peerId, const std::string& uri) {
  if (opts_.VerboseLogging) util::logLine("hub discovered: " + peerId + " via " + uri);
}

}  // namespace vostrel::server
