// The hub mesh: bootstrap links dialled in hub mode, their opening exchange, redials, and the
// intake of what bootstrap hubs send (signals for local peers, reports of their peers, which
// are kept in the cross-hub cache).
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/parse.hpp>

#include "server/server.h"
#include "util/clock.h"
#include "util/fault.h"
#include "util/log.h"

namespace vostrel::server {

namespace asio = boost::asio;
using boost::system::error_code;
using wire::Value;

namespace {

std::shared_ptr<const std::string> linkText(const ValuePtr& v) {
  auto text = std::make_shared<std::string>();
  wire::encode(v, *text);
  text->push_back('\n');  // every message on a link ends with one line feed
  return text;
}

}  // namespace

void Server::connectToBootstrapHubs() {
  if (!opts.IsHub || opts.BootstrapHubs.empty()) return;
  kickoffTimer_ = std::make_unique<asio::steady_timer>(timerStrand_);
  kickoffTimer_->expires_after(std::chrono::seconds(1));
  kickoffTimer_->async_wait([this](const error_code& ec) {
    if (!ec) dialBootstrapFrom(0);
  });
}

void Server::dialBootstrapFrom(size_t index) {
  // One URI after the other: the next dial starts once this one's opening exchange is written.
  if (index >= opts.BootstrapHubs.size()) return;
  connectToHub(opts.BootstrapHubs[index], 0, [this, index] { dialBootstrapFrom(index + 1); });
}

void Server::connectToHub(const std::string& uri, int64_t attempt, std::function<void()> done) {
  try {
    auto parsed = boost::urls::parse_uri_reference(uri);
    if (!parsed) return done();
    // Never dial ourselves: same host text and same port text.
    std::string host = parsed->host_address();
    if (host == opts.Host && parsed->has_port() && parsed->port() == std::to_string(port_.load()))
      return done();

    std::string dialUrl = uri + "?peerId=" + hubPeerId_;
    net::asyncDial(
        asio::make_strand(ioc_), dialUrl, dialOptions_,
        [this, uri, attempt, done](error_code ec, std::unique_ptr<net::ClientConnection> conn) {
          onDialed(uri, attempt, ec, std::move(conn));
          done();
        });
  } catch (const std::exception& e) {
    // Nothing was dialled: as a failed dial, and the next URI's turn comes all the same.
    util::logLine("bootstrap dial " + uri + ": " + e.what());
    done();
  }
}

void Server::onDialed(const std::string& uri, int64_t attempt, error_code ec,
                      std::unique_ptr<net::ClientConnection> conn) {
  std::shared_ptr<bootstrapConn> record;
  try {
    util::faultPoint(util::FaultPoint::Dial);
    if (ec || !conn) return;  // no trace, nothing scheduled
    record = std::make_shared<bootstrapConn>();
    record->uri = uri;
    record->ws = std::make_shared<net::LinkSession>(std::move(conn), uri);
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
      std::lock_guard<std::mutex> lk(bootstrapMu);
      bootstrapConns[uri] = record;
      std::erase_if(liveLinks_, [](const auto& w) { return w.expired(); });
      liveLinks_.push_back(record->ws);
    }
    handleBootstrapOpen(record);
  } catch (const std::exception& e) {
    util::logLine("bootstrap dial " + uri + ": " + e.what());
    // Before the reader started nothing is registered and the record takes the connection
    // with it; after, the reader's end runs the drop handling and the redial rules.
    if (record && record->ws) record->ws->close();
  }
}

void Server::handleBootstrapOpen(const std::shared_ptr<bootstrapConn>& record) {
  emitBootstrapConnected(record->uri);
  sendAnnouncementToBootstrap(*record->ws);
}

void Server::emitBootstrapConnected(const std::string& uri) {
  if (opts.VerboseLogging) util::logLine("bootstrap connected: " + uri);
}

void Server::sendAnnouncementToBootstrap(net::LinkSession& link) {
  auto data = Value::makeObject({
      {"isHub", Value::makeBool(true)},
      {"port", Value::makeInt(port_.load())},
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

void Server::announceLocalPeersToBootstrap(net::LinkSession& link) {
  std::lock_guard<std::mutex> networks(networkMu);
  for (const auto& [network, members] : networkPeers) {
    bool hubNetwork = network == opts.HubMeshNamespace;
    for (const auto& [peerId, conn] : members) {
      bool announced = false;
      {
        std::lock_guard<std::mutex> lk(peersMu);
        auto it = peerData.find(peerId);
        announced = it != peerData.end() && it->second.Announced;
      }
      if (!announced) continue;
      link.write(linkText(Value::makeObject({
          {"type", Value::makeString("peer-discovered")},
          {"data", Value::makeObject({{"peerId", Value::makeString(peerId)},
                                      {"isHub", Value::makeBool(hubNetwork)}})},
          {"networkName", Value::makeString(network)},
          {"fromPeerId", Value::makeString("system")},
          {"timestamp", Value::makeInt(util::nowMs())},
      })));
    }
  }
}

void Server::handleBootstrapClose(const std::shared_ptr<bootstrapConn>& record) {
  {
    std::lock_guard<std::mutex> lk(bootstrapMu);
    record->connected = false;
  }
  if (running.load() && record->attemptNum < opts.MaxReconnectAttempts) {
    auto timer = std::make_shared<asio::steady_timer>(asio::make_strand(ioc_));
    timer->expires_after(std::chrono::milliseconds(std::max<int64_t>(0, opts.ReconnectIntervalMs)));
    {
      std::lock_guard<std::mutex> lk(bootstrapMu);
      record->reconnectTimer = timer;
    }
    // The timer holds the record (not the other way round) until it fires or is cancelled.
    timer->async_wait([this, record, timer](const error_code& ec) {
      if (!ec) connectToHub(record->uri, record->attemptNum + 1, [] {});
    });
    return;
  }
  std::lock_guard<std::mutex> lk(bootstrapMu);
  bootstrapConns.erase(record->uri);
}

void Server::disconnectBootstrap() {
  std::lock_guard<std::mutex> lk(bootstrapMu);
  for (const auto& [uri, record] : bootstrapConns) {
    if (record->reconnectTimer) {
      auto timer = record->reconnectTimer;
      asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
    if (record->ws) record->ws->close();
  }
  bootstrapConns.clear();
}

void Server::handleBootstrapMessage(const std::string& uri, std::string_view bytes) {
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
    forwardToLocalTarget(m.TargetPeer, out);
    return;
  }
  if (type != "peer-discovered") return;  // "connected" and everything else: nothing
  std::string network = m.NetworkName.empty() ? "global" : m.NetworkName;
  // Too large to be cached, so not worth decoding either: it is dropped, hub or not.
  if (crossHubCache.dropIfOversized(network, m.DataJson.size())) return;

  if (!wire::decode(m.DataJson, m.Data) || !m.Data || !m.Data->isObject()) return;
  const Value* id = m.Data->find("peerId");
  std::string peerId = id && id->isString() ? id->asString() : std::string();
  const Value* hub = m.Data->find("isHub");
  if (hub && hub->isBool() && hub->asBool()) {
    emitHubDiscovered(peerId, uri);
    return;
  }
  // A repeat of what the cache already holds is not passed on: two hubs that list each other
  // would otherwise pass one report back and forth for ever through each other's links.
  if (!cacheCrossHubPeer(network, peerId, m.Data, m.DataJson)) return;
  wire::outboundMessage out;
  out.Type = "peer-discovered";
  out.Data = m.Data;
  out.FromPeerId = "system";
  out.NetworkName = network;
  out.Timestamp = util::nowMs();
  forwardToLocalPeers(network, out);
}

bool Server::cacheCrossHubPeer(const std::string& network, const std::string& peerId,
                               const ValuePtr& data, std::string_view dataJson) {
  auto text = std::make_shared<const std::string>(dataJson);
  // A newcomer is told the data with "peerId" set to the cache key: the data itself whenever
  // the report named its peer with a string, built here for the odd report that did not.
  std::shared_ptr<const std::string> listed;
  const Value* id = data->find("peerId");
  if (!id || !id->isString()) {
    auto own = std::make_shared<std::string>();
    wire::encode(mergeMap(data, {{"peerId", Value::makeString(peerId)}}), *own);
    listed = std::move(own);
  }
  auto outcome = crossHubCache.put(network, peerId, std::move(text), std::move(listed));
  return outcome == CrossHubCache::Outcome::Added || outcome == CrossHubCache::Outcome::Changed;
}

void Server::emitHubDiscovered(const std::string& peerId, const std::string& uri) {
  if (opts.VerboseLogging) util::logLine("hub discovered: " + peerId + " via " + uri);
}

}  // namespace vostrel::server
