// Signal routing: offers, answers and ICE candidates reach a connected target in the network
// the signal names, or go once to every connected bootstrap link when the target is not here.
// The relay ledger drops a repeat of one signal on one connection for one target until the
// cleanup tick has seen it older than five seconds.
#include "server/server.h"
#include "util/clock.h"
#include "util/sha1.h"
#include "util/text.h"

namespace vostrel::server {

std::string Server::hashSignalData(const ValuePtr& data) {
  std::string json;
  wire::encode(data, json);
  return util::sha1Hex(json);
}

void Server::handleSignaling(const std::string& peerId, const wire::inboundMessage& m,
                             const wire::outboundMessage& envelope) {
  const std::string& target = m.TargetPeer;
  if (target.empty()) return;

  if (Conn conn = getConn(target)) {
    std::string_view signalNetwork = util::firstNonEmpty(m.NetworkName, "global");
    bool sameNetwork;
    {
      std::lock_guard<std::mutex> lk(peersMu);
      auto it = peerData.find(target);
      std::string_view targetNetwork = "global";
      if (it != peerData.end() && !it->second.NetworkName.empty())
        targetNetwork = it->second.NetworkName;
      sameNetwork = signalNetwork == targetNetwork;
    }
    if (sameNetwork) sendToConn(conn, envelope);
    return;
  }

  // The data's encoding is canonical, so this is the same de-duplication as a key made of the
  // type, the connection's id, the target and the data's digest.
  if (!relayLedger.record(RelayLedger::keyOf(m.Type, peerId, target, m.DataJson), util::nowMs()))
    return;
  forwardSignalToBootstrap(target, envelope);
}

void Server::forwardSignalToBootstrap(const std::string&, const wire::outboundMessage& envelope) {
  auto text = std::make_shared<std::string>();
  wire::encodeOutbound(envelope, *text);
  text->push_back('\n');
  std::lock_guard<std::mutex> lk(bootstrapMu);
  for (const auto& [uri, link] : bootstrapConns)
    if (link->connected && link->ws) link->ws->write(text);
}

void Server::performCleanup() { relayLedger.prune(util::nowMs()); }

}  // namespace vostrel::server
