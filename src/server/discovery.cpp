// Announcement and discovery: a peer joins a network, hubs among peers are registered, and
// "peer-discovered" tells each member of a network of the others.
#include <algorithm>

#include "server/events.h"
#include "server/server.h"
#include "util/clock.h"
#include "util/limits.h"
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

void Server::handleAnnounce(net::PeerConnection& c, const wire::inboundMessage& m) {
  Peer& p = peerOf(c);
  std::string network(util::firstNonEmpty(m.NetworkName, "global"));
  if (p.allowedNetworks && !announceAllowed(c, network)) return;
  bool hubFlag = dataHubFlag(m.DataJson);
  JsonText newData;
  if (!m.DataJson.empty() && m.DataJson.front() == '{')
    newData = std::make_shared<const std::string>(m.DataJson);
  auto rec = peerData.announce(p.id, p.rank, network, std::move(newData), hubFlag,
                               network == opts.HubMeshNamespace, util::nowMs());
  // A connection whose record is gone (after its "goodbye") announces nothing.
  if (!rec) return;
  p.isHub = rec->isHub;
  if (rec->isHub) hubs.registerHub(p.id, network, rec->data, p.rank);
  networkPeers.join(network, p.id, p.rank);
  // The networks this connection is in, latest announce last; past the bound the oldest
  // membership goes.
  if (!p.networks) p.networks = std::make_unique<std::vector<std::string>>();
  auto& joined = *p.networks;
  std::erase(joined, network);
  joined.push_back(network);
  // Bounded by count and by the names' bytes (a name may be as long as a message, and it is
  // kept in the membership registry too); the network just joined always stays.
  const auto most = static_cast<size_t>(std::max<int64_t>(1, opts.MaxNetworksPerConnection));
  size_t bytes = 0;
  for (const auto& name : joined) bytes += name.size();
  while (joined.size() > 1 &&
         (joined.size() > most || bytes > limits::kNetworkNameBytesPerConnection)) {
    bytes -= joined.front().size();
    leaveNetwork(p, joined.front());
    for (Mesh* mesh : meshes_) mesh->leftNetwork(p.id, p.rank, joined.front());
    if (events_) events_->leftNetwork(p.id, p.rank, joined.front(), "limit");
    joined.erase(joined.begin());
  }
  for (Mesh* mesh : meshes_) mesh->announced(p.id, p.rank, network, rec->data, rec->isHub, hubFlag);
  if (events_)
    events_->announced(p.id, p.rank, network, rec->data ? std::string_view(*rec->data) : "null");
  broadcastPeerDiscovered(p, network, hubFlag, rec->data);
  sendExistingPeersToNew(c, network);
}

void Server::handleLeave(net::PeerConnection& c, std::string_view network) {
  Peer& p = peerOf(c);
  if (!p.networks) return;
  auto& joined = *p.networks;
  auto it = std::find(joined.begin(), joined.end(), network);
  if (it == joined.end()) return;  // not a member: nothing to leave
  const std::string name = std::move(*it);
  joined.erase(it);
  // Signals naming the network no longer reach the peer; its latest remaining network's do.
  const std::string latest = joined.empty() ? std::string() : joined.back();
  if (!peerData.leaveNetwork(p.id, p.rank, name, latest)) return;
  leaveNetwork(p, name);
  wire::outboundMessage m;
  m.Type = "peer-disconnected";
  m.Data = Value::makeObject({{"isHub", Value::makeBool(p.isHub)},
                              {"peerId", Value::makeString(p.id.str())},
                              {"reason", Value::makeString("left the network")},
                              {"timestamp", Value::makeInt(util::nowMs())}});
  m.FromPeerId = "system";
  m.NetworkName = name;
  m.Timestamp = util::nowMs();
  // Told as a departure from that one network: to its members only, each addressed.
  auto members = networkPeers.members(name);
  tellEach(members, m);
  for (Mesh* mesh : meshes_) mesh->leftNetwork(p.id, p.rank, name, &m);
  if (events_) events_->leftNetwork(p.id, p.rank, name, "leave");
}

std::vector<std::string> Server::getActivePeers(const std::string& excluded,
                                                const std::string& network) {
  auto ex = PeerId::parse(excluded);
  std::vector<std::string> ids;
  for (auto& m : activeMembers(ex ? &*ex : nullptr, network)) ids.push_back(std::move(m.text));
  return ids;
}

std::vector<Server::Member> Server::activeMembers(const PeerId* excluded,
                                                  const std::string& network) {
  auto ids = networkPeers.members(network);
  if (excluded) std::erase(ids, *excluded);
  std::vector<Member> members;
  for (auto& f : wsConns.findAll(ids)) members.push_back({f.id, f.conn, f.id.str()});
  // Ascending by the ids' text (their byte order), each written out once.
  std::sort(members.begin(), members.end(),
            [](const Member& a, const Member& b) { return a.text < b.text; });
  return members;
}

void Server::broadcastPeerDiscovered(const Peer& p, const std::string& network, bool hubFlag,
                                     const JsonText& data) {
  auto members = activeMembers(&p.id, network);
  if (members.empty()) return;
  // Every member gets the same message but for the target: encoded once, held once.
  std::string listed;
  appendListing(data, hubFlag, p.id.str(), listed);
  wire::outboundMessage m = discovered(nullptr, std::string(), network);
  m.DataJson = listed;
  FrameParts parts(m);
  for (const auto& member : members) sendTo(member.ref, parts.frameFor(member.text));
}

struct Server::Listing {
  std::string peerId, network;
  std::vector<PeerId> members;  // connected members at the announce, ascending
  size_t nextMember = 0;
  // The members the meshes know elsewhere, one mesh after the other.
  std::vector<std::unique_ptr<RemoteMembers>> remote;
  size_t nextRemote = 0;
};

void Server::sendExistingPeersToNew(net::PeerConnection& c, const std::string& network) {
  Peer& p = peerOf(c);
  auto l = std::make_shared<Listing>();
  l->peerId = p.id.str();
  l->network = network;
  for (auto& member : activeMembers(&p.id, network)) l->members.push_back(member.id);
  for (Mesh* mesh : meshes_)
    if (auto r = mesh->remoteMembers(p.id, network)) l->remote.push_back(std::move(r));
  if (l->members.empty() && l->remote.empty()) return;
  c.produce([this, l](net::PeerConnection& self) { return produceListing(self, *l); });
}

bool Server::produceListing(net::PeerConnection& c, Listing& l) {
  // A batch per call: the connection calls again while its queue is below the high-water
  // mark, so one announce never queues more than that (plus one batch) at once.
  size_t sent = 0, bytes = 0;
  wire::outboundMessage m = discovered(nullptr, l.peerId, l.network);
  if (l.nextMember < l.members.size()) {
    // Each member as its record stands now; a batch stops at its byte bound too, since one
    // member's data may be a mebibyte.
    std::vector<PeerRecords::Listed> batch;
    std::string listed;
    while (l.nextMember < l.members.size() && sent < limits::kListingBatchFrames &&
           bytes < limits::kListingBatchBytes) {
      batch.clear();
      peerData.listing(&l.members[l.nextMember++], 1, batch);
      if (batch.empty()) continue;  // gone meanwhile
      const auto& b = batch.front();
      listed.clear();
      appendListing(b.data, b.isHub, b.id.str(), listed);
      m.DataJson = listed;
      m.Timestamp = util::nowMs();
      auto frame = encodeFrame(m);
      bytes += frame->size();
      c.send(std::move(frame));
      ++sent;
    }
    return true;
  }
  std::string id;
  JsonText listed;
  while (l.nextRemote < l.remote.size() && sent < limits::kListingBatchFrames &&
         bytes < limits::kListingBatchBytes) {
    if (!l.remote[l.nextRemote]->next(id, listed)) {
      ++l.nextRemote;
      continue;
    }
    // Connected here: listed among the members instead.
    if (auto pid = PeerId::parse(id); pid && wsConns.find(*pid)) continue;
    m.DataJson = *listed;
    m.Timestamp = util::nowMs();
    auto frame = encodeFrame(m);
    bytes += frame->size();
    c.send(std::move(frame));
    ++sent;
  }
  return l.nextRemote < l.remote.size();
}

void Server::forwardToLocalPeers(const std::string& network, const wire::outboundMessage& m) {
  // Every member gets the same bytes: encode them once.
  auto members = activeMembers(nullptr, network);
  if (members.empty()) return;
  net::FramePtr frame = encodeFrame(m);
  for (const auto& member : members) sendTo(member.ref, frame);
}

}  // namespace vostrel::server
