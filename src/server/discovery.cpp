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
  {
    std::lock_guard<std::mutex> lk(networkMu);
    auto it = networkPeers.find(network);
    if (it == networkPeers.end()) return ids;
    ids.reserve(it->second.size());
    for (const auto& [id, conn] : it->second) ids.push_back(id);
  }
  std::erase_if(ids, [&](const std::string& id) {
    if (!excluded.empty() && id == excluded) return true;
    std::lock_guard<std::mutex> lk(wsMu);
    return wsConns.find(id) == wsConns.end();
  });
  std::sort(ids.begin(), ids.end());
  return ids;
}

void Server::broadcastPeerDiscovered(const std::string& peerId, const std::string& network,
                                     bool hubFlag, const ValuePtr& data) {
  auto members = getActivePeers("", network);
  // Every member gets the same payload; only the target differs.
  ValuePtr payload;
  for (const auto& member : members) {
    if (member == peerId) continue;
    if (!payload)
      payload = mergeMap(data, {{"isHub", Value::makeBool(hubFlag)},
                                {"peerId", Value::makeString(peerId)}});
    forwardToLocalTarget(member, discovered(payload, member, network));
  }
}

void Server::sendExistingPeersToNew(const std::string& peerId, const std::string& network) {
  auto members = getActivePeers(peerId, network);
  Conn conn = getConn(peerId);
  for (const auto& member : members) {
    bool found = false, isHub = false;
    ValuePtr data;
    {
      std::lock_guard<std::mutex> lk(peersMu);
      auto it = peerData.find(member);
      if (it != peerData.end()) {
        found = true;
        isHub = it->second.IsHub;
        data = it->second.Data;
      }
    }
    if (!conn || !found) continue;
    auto payload = mergeMap(data, {{"isHub", Value::makeBool(isHub)},
                                   {"peerId", Value::makeString(member)}});
    sendToConn(conn, discovered(std::move(payload), peerId, network));
  }
}

void Server::sendCachedCrossHubPeersToNew(const std::string& peerId, const std::string& network) {
  std::vector<std::pair<std::string, ValuePtr>> cached;
  {
    std::lock_guard<std::mutex> lk(bootstrapMu);
    auto it = crossHubCache.find(network);
    if (it == crossHubCache.end()) return;
    cached.assign(it->second.begin(), it->second.end());
  }
  Conn conn = getConn(peerId);
  for (const auto& [id, data] : cached) {
    if (getConn(id) || !conn) continue;
    auto payload = mergeMap(data, {{"peerId", Value::makeString(id)}});
    sendToConn(conn, discovered(std::move(payload), peerId, network));
  }
}

void Server::forwardToLocalPeers(const std::string& network, const wire::outboundMessage& m) {
  // Every member gets the same bytes: encode them once.
  net::FramePtr frame;
  for (const auto& id : getActivePeers("", network)) {
    Conn conn = getConn(id);
    if (!conn) continue;
    if (!frame) frame = encodeFrame(m);
    conn->send(frame);
  }
}

}  // namespace vostrel::server
