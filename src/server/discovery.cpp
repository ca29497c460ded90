// Announcement and discovery: a peer joins a network, hubs among peers are registered, and
// "peer-discovered" tells each member of a network of the others.
#include <algorithm>

#include "server/server.h"
#include "util/clock.h"
#include "util/text.h"

namespace vostrel::server {

using wire::Value;

namespace {

// True when the announce's data is an object whose "isHub" is the literal true.
bool dataHubFlag(std::string_view dataJson) {
  auto v = wire::memberJson(dataJson, "isHub");
  return v && *v == "true";
}

wire::outboundMessage discovered(ValuePtr payload, const std::string& target,
                                 const std::string& network) {
  wire::outboundMessage m;
  m.Type = "peer-discovered";
  m.Data = std::move(payload);
  m.FromPeerId = "system";
  m.TargetPeer = target;
  m.NetworkName = network;
  m.Timestamp = util::nowMs();
  return m;
}

// What a peer's "peer-discovered" carries: its announced data with "isHub" and "peerId".
void appendListing(const JsonText& data, bool isHub, const std::string& peerId, std::string& out) {
  std::string id;
  wire::encodeString(peerId, id);
  wire::mergeMembers(data ? std::string_view(*data) : std::string_view(),
                     {{"isHub", isHub ? "true" : "false"}, {"peerId", id}}, out);
}

}  // namespace

ValuePtr Server::mergeMap(const ValuePtr& a, const wire::Object& b) {
  wire::Object out;
  if (a && a->isObject()) {
    const auto& members = a->asObject();
    out.reserve(members.size() + b.size());
    out.insert(out.end(), members.begin(), members.end());
  }
  out.insert(out.end(), b.begin(), b.end());  // later members win in makeObject
  return Value::makeObject(std::move(out));
}

void Server::handleAnnounce(net::PeerSession& s, const std::string& peerId,
                            const wire::inboundMessage& m) {
  std::string network(util::firstNonEmpty(m.NetworkName, "global"));
  bool hubFlag = dataHubFlag(m.DataJson);
  bool isHub = false;
  JsonText data;
  {
    std::lock_guard<std::mutex> lk(peersMu);
    auto it = peerData.find(peerId);
    // A connection whose record is gone (after its "goodbye") announces nothing.
    if (it == peerData.end() || it->second.admission != s.admission) return;
    peerInfo& rec = it->second;
    rec.Announced = true;
    rec.AnnouncedAt = util::nowMs();
    rec.NetworkName = network;
    rec.IsHub = hubFlag || network == opts.HubMeshNamespace;
    if (!m.DataJson.empty() && m.DataJson.front() == '{')
      rec.Data = std::make_shared<const std::string>(m.DataJson);
    isHub = rec.IsHub;
    data = rec.Data;
  }
  s.announced.isHub = isHub;
  if (isHub) registerHub(peerId, network, data, s.admission);
  {
    std::lock_guard<std::mutex> lk(networkMu);
    auto [member, added] = networkPeers[network].try_emplace(peerId, s.admission);
    if (!added && member->second < s.admission) member->second = s.admission;
  }
  // The networks this connection is in, latest announce last; past the bound the oldest
  // membership goes.
  auto& joined = s.announced.networks;
  std::erase(joined, network);
  joined.push_back(network);
  const auto most = static_cast<size_t>(std::max<int64_t>(1, opts.MaxNetworksPerConnection));
  while (joined.size() > most) {
    leaveNetwork(s, peerId, joined.front());
    joined.erase(joined.begin());
  }
  broadcastPeerDiscovered(peerId, network, hubFlag, data);
  sendExistingPeersToNew(s, peerId, network);
}

void Server::registerHub(const std::string& peerId, const std::string& network,
                         const JsonText& data, uint64_t admission) {
  std::lock_guard<std::mutex> lk(hubsMu);
  auto existing = hubs.find(peerId);
  if (existing != hubs.end() && existing->second.admission > admission) return;  // a newer one's
  hubInfo h;
  h.PeerId = peerId;
  h.RegisteredAt = util::nowMs();
  h.LastActivity = util::nowMs();
  h.NetworkName = network;
  h.Data = data;
  h.admission = admission;
  hubs[peerId] = std::move(h);
}

std::vector<std::string> Server::getActivePeers(const std::string& excluded,
                                                const std::string& network) {
  std::vector<std::string> ids;
  for (auto& [id, conn] : activeMembers(excluded, network)) ids.push_back(std::move(id));
  return ids;
}

std::vector<std::pair<std::string, Conn>> Server::activeMembers(const std::string& excluded,
                                                                const std::string& network) {
  std::vector<std::pair<std::string, Conn>> members;
  {
    std::lock_guard<std::mutex> lk(networkMu);
    auto it = networkPeers.find(network);
    if (it == networkPeers.end()) return members;
    members.reserve(it->second.size());
    for (const auto& [id, rank] : it->second)
      if (excluded.empty() || id != excluded) members.emplace_back(id, nullptr);
  }
  {
    std::lock_guard<std::mutex> lk(wsMu);
    for (auto& [id, conn] : members) {
      auto c = wsConns.find(id);
      if (c != wsConns.end()) conn = c->second;
    }
  }
  std::erase_if(members, [](const auto& m) { return !m.second; });
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return members;
}

void Server::broadcastPeerDiscovered(const std::string& peerId, const std::string& network,
                                     bool hubFlag, const JsonText& data) {
  auto members = activeMembers(peerId, network);
  if (members.empty()) return;
  // Every member gets the same message but for the target: encoded once, held once.
  std::string listed;
  appendListing(data, hubFlag, peerId, listed);
  wire::outboundMessage m = discovered(nullptr, std::string(), network);
  m.DataJson = listed;
  FrameParts parts(m);
  for (const auto& [member, conn] : members) conn->send(parts.frameFor(member));
}

struct Server::Listing {
  std::string peerId, network;
  std::vector<std::string> members;  // connected members at the announce, ascending
  size_t nextMember = 0;
  std::vector<CrossHubCache::Listed> cached;  // the network's newest cross-hub peers
  size_t nextCached = 0;
};

void Server::sendExistingPeersToNew(net::PeerSession& s, const std::string& peerId,
                                    const std::string& network) {
  auto l = std::make_shared<Listing>();
  l->peerId = peerId;
  l->network = network;
  for (auto& [member, conn] : activeMembers(peerId, network)) l->members.push_back(std::move(member));
  // The newest few cached peers only: the cache holds what other hubs reported, and one
  // announce must not tell a newcomer of all of it.
  l->cached = crossHubCache.newest(
      network, static_cast<size_t>(std::max<int64_t>(0, opts.MaxCrossHubPeersListed)));
  if (l->members.empty() && l->cached.empty()) return;
  s.produce([this, l](net::PeerSession& self) { return produceListing(self, *l); });
}

bool Server::produceListing(net::PeerSession& s, Listing& l) {
  // A few frames per call: the session calls again while its queue is below the high-water
  // mark, so one announce never queues more than that (plus one batch) at once.
  constexpr size_t kBatch = 16;
  constexpr size_t kBatchBytes = 64 * 1024;
  size_t sent = 0, bytes = 0;
  if (l.nextMember < l.members.size()) {
    // Each member as its record stands now.
    struct Listed {
      const std::string* id;
      JsonText data;
      bool isHub;
    };
    std::vector<Listed> batch;
    {
      std::lock_guard<std::mutex> lk(peersMu);
      for (; l.nextMember < l.members.size() && batch.size() < kBatch && bytes < kBatchBytes;
           ++l.nextMember) {
        const std::string& member = l.members[l.nextMember];
        auto it = peerData.find(member);
        if (it == peerData.end()) continue;  // gone meanwhile
        batch.push_back({&member, it->second.Data, it->second.IsHub});
        bytes += it->second.Data ? it->second.Data->size() : 0;
      }
    }
    wire::outboundMessage m = discovered(nullptr, l.peerId, l.network);
    std::string listed;
    for (const auto& b : batch) {
      listed.clear();
      appendListing(b.data, b.isHub, *b.id, listed);
      m.DataJson = listed;
      m.Timestamp = util::nowMs();
      s.send(encodeFrame(m));
    }
    sent = batch.size();
  }
  for (; l.nextMember >= l.members.size() && l.nextCached < l.cached.size() && sent < kBatch &&
         bytes < kBatchBytes;
       ++l.nextCached) {
    const auto& [id, listed] = l.cached[l.nextCached];
    if (getConn(id)) continue;  // connected here: listed among the members instead
    wire::outboundMessage m = discovered(nullptr, l.peerId, l.network);
    m.DataJson = *listed;
    auto frame = encodeFrame(m);
    bytes += frame->size();
    s.send(std::move(frame));
    ++sent;
  }
  return l.nextMember < l.members.size() || l.nextCached < l.cached.size();
}

void Server::forwardToLocalPeers(const std::string& network, const wire::outboundMessage& m) {
  // Every member gets the same bytes: encode them once.
  auto members = activeMembers("", network);
  if (members.empty()) return;
  net::FramePtr frame = encodeFrame(m);
  for (const auto& [id, conn] : members) conn->send(frame);
}

}  // namespace vostrel::server
