// Announcement and discovery: a peer joins a network, hubs among peers are registered, and
// "peer-discovered" tells each member of a network of the others.
#include <algorithm>

#include "server/server.h"
#include "util/clock.h"
#include "util/text.h"

namespace vostrel::server {

using wire::Value;

namespace {

bool dataHubFlag(const ValuePtr& data) {
  if (!data || !data->isObject()) return false;
  const Value* v = data->find("isHub");
  return v && v->isBool() && v->asBool();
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

// A member's data as a newcomer is told of it: its announced data with "isHub" and "peerId".
std::shared_ptr<const std::string> listingJson(const ValuePtr& data, bool isHub,
                                               const std::string& peerId) {
  auto listed = std::make_shared<std::string>();
  wire::encode(Server::mergeMap(data, {{"isHub", Value::makeBool(isHub)},
                                       {"peerId", Value::makeString(peerId)}}),
               *listed);
  return listed;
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
  bool hubFlag = dataHubFlag(m.Data);
  bool isHub = false;
  ValuePtr data;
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
    if (m.Data && m.Data->isObject()) rec.Data = m.Data;
    isHub = rec.IsHub;
    data = rec.Data;
    rec.ListedJson = listingJson(data, isHub, peerId);
  }
  s.announced.network = network;
  s.announced.isHub = isHub;
  if (isHub) registerHub(peerId, network, data, s.admission);
  {
    std::lock_guard<std::mutex> lk(networkMu);
    auto [member, added] = networkPeers[network].try_emplace(peerId, s.admission);
    if (!added && member->second < s.admission) member->second = s.admission;
  }
  broadcastPeerDiscovered(peerId, network, hubFlag, data);
  sendExistingPeersToNew(peerId, network);
  sendCachedCrossHubPeersToNew(peerId, network);
}

void Server::registerHub(const std::string& peerId, const std::string& network,
                         const ValuePtr& data, uint64_t admission) {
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
                                     bool hubFlag, const ValuePtr& data) {
  auto members = activeMembers(peerId, network);
  if (members.empty()) return;
  // Every member gets the same message but for the target: encoded once.
  const FrameParts parts = frameParts(
      discovered(mergeMap(data, {{"isHub", Value::makeBool(hubFlag)},
                                 {"peerId", Value::makeString(peerId)}}),
                 std::string(), network));
  for (const auto& [member, conn] : members) conn->send(frameFor(parts, member));
}

void Server::sendExistingPeersToNew(const std::string& peerId, const std::string& network) {
  Conn conn = getConn(peerId);
  if (!conn) return;
  auto members = activeMembers(peerId, network);
  // Each member's listing as its announce left it (made here for a record without one).
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> listings;
  listings.reserve(members.size());
  {
    std::lock_guard<std::mutex> lk(peersMu);
    for (const auto& [member, memberConn] : members) {
      auto it = peerData.find(member);
      if (it == peerData.end()) continue;
      const peerInfo& rec = it->second;
      listings.emplace_back(member, rec.ListedJson ? rec.ListedJson
                                                   : listingJson(rec.Data, rec.IsHub, member));
    }
  }
  wire::outboundMessage m = discovered(nullptr, peerId, network);
  for (const auto& [member, listed] : listings) {
    m.DataJson = *listed;
    conn->send(encodeFrame(m));
  }
}

void Server::sendCachedCrossHubPeersToNew(const std::string& peerId, const std::string& network) {
  // The newest few only: the cache holds what other hubs reported, and one announce must not
  // make the hub queue all of it for one newcomer.
  auto cached = crossHubCache.newest(
      network, static_cast<size_t>(std::max<int64_t>(0, opts.MaxCrossHubPeersListed)));
  if (cached.empty()) return;
  Conn conn = getConn(peerId);
  if (!conn) return;
  wire::outboundMessage m = discovered(nullptr, peerId, network);
  for (const auto& [id, listed] : cached) {
    if (getConn(id)) continue;  // connected here: told as a member instead
    m.DataJson = *listed;
    conn->send(encodeFrame(m));
  }
}

void Server::forwardToLocalPeers(const std::string& network, const wire::outboundMessage& m) {
  // Every member gets the same bytes: encode them once.
  auto members = activeMembers("", network);
  if (members.empty()) return;
  net::FramePtr frame = encodeFrame(m);
  for (const auto& [id, conn] : members) conn->send(frame);
}

}  // namespace vostrel::server
