// The bootstrap intake: what a linked hub sends over a bootstrap link, one message per line
// (each JSON text with its line feed, as hubs write them), handled by a hub in hub mode that
// is not listening and has three local peers: one in "global", one in "lobby", one in the
// hub-mesh namespace.
//
// Besides the harness's checks (what reaches the local peers is well formed and canonical,
// nothing is left registered), a newcomer that then announces into a network that the input
// reported peers in is told of every cached peer that is not connected here.
//
// The input is written in the compact language of expand.h, so that a short input can stand for
// a report of megabytes or thousands of reports.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "expand.h"
#include "hub_harness.h"
#include "util/text.h"

using namespace vostrel;

namespace {

constexpr size_t kMaxMessages = 64;
const std::string kNewcomer = "7777777777777777777777777777777777777777";

fuzz::Harness* meshHub() {
  server::Options o;
  o.Port = 0;
  o.CleanupIntervalMs = 0;
  o.IsHub = true;
  auto* h = new fuzz::Harness(o);  // lives for the whole run
  h->addResident("4444444444444444444444444444444444444444", "global");
  h->addResident("5555555555555555555555555555555555555555", "lobby");
  h->addResident("6666666666666666666666666666666666666666", o.HubMeshNamespace);
  return h;
}

// A peer that joins `network` and leaves; checks that it was told of every one of `cached`.
void newcomer(fuzz::Harness& h, const std::string& network, const std::set<std::string>& cached) {
  std::string announce = "{\"type\":\"announce\",\"networkName\":";
  wire::encodeString(network, announce);
  announce += "}";
  // The newcomer keeps its end open until the hub is idle: a peer whose end closes has gone, and
  // what is still queued for it is dropped with its connection.
  auto client = h.connect();
  client->send(fuzz::upgradeRequest(kNewcomer, "") + fuzz::clientFrame(0x1, announce));
  fuzz::ClientEnd* c = client.get();
  h.settle({c}, [] { return true; });
  std::set<std::string> told;
  for (const auto& text : c->takeFrames(false)) {
    wire::inboundMessage m;
    if (!wire::decodeInbound(text, m) || m.Type != "peer-discovered" || !m.Data) continue;
    const wire::Value* id = m.Data->find("peerId");
    if (id && id->isString()) told.insert(id->asString());
  }
  for (const auto& id : cached)
    fuzz::check(told.count(id) == 1, "a newcomer was not told of a cached cross-hub peer", id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::Harness* h = meshHub();
  auto& hub = h->hub();
  std::string_view input = fuzz::expandedInput(data, size);
  for (size_t n = 0; !input.empty() && n < kMaxMessages; ++n) {
    size_t lf = input.find('\n');
    size_t len = lf == std::string_view::npos ? input.size() : lf + 1;
    hub.handleBootstrapMessage("ws://127.0.0.1:5112/ws", input.substr(0, len));
    input.remove_prefix(len);
  }
  h->settle({}, [] { return true; });

  // The smallest network name that the input left cached peers in, and the peers of it that a
  // newcomer is told of (the newest few). A name of white space only is left out: a peer that
  // announces it joins "global" instead.
  std::string network;
  std::set<std::string> cached;
  for (const auto& name : hub.crossHubCache.networkNames())
    if (!util::trimSpace(name).empty() && (network.empty() || name < network)) network = name;
  if (!network.empty()) {
    const auto listed = static_cast<size_t>(server::Options{}.MaxCrossHubPeersListed);
    for (const auto& entry : hub.crossHubCache.newest(network, listed)) cached.insert(entry.peerId);
  }
  if (!network.empty()) {
    std::erase_if(cached,
                  [&](const std::string& id) { return id == kNewcomer || hub.getConn(id); });
    newcomer(*h, network, cached);
  }
  h->restore();
  h->resetLeftovers();
  return 0;
}
