// The four status endpoints: "/health", "/hubs", "/stats" and "/hubstats". Each count is taken
// under its own registry's lock; encoding happens after every lock is released.
#include "server/bootstrap_mesh.h"
#include "server/server.h"
#include "util/clock.h"

namespace vostrel::server {

using wire::Value;

namespace {

ValuePtr num(int64_t v) { return Value::makeInt(v); }

// A hub record keeps its field order: PeerId, RegisteredAt, LastActivity, NetworkName, Data.
void appendHubRecord(const hubInfo& h, std::string& out) {
  out += "{\"PeerId\":";
  wire::encodeString(h.PeerId, out);
  out += ",\"RegisteredAt\":";
  out += std::to_string(h.RegisteredAt);
  out += ",\"LastActivity\":";
  out += std::to_string(h.LastActivity);
  out += ",\"NetworkName\":";
  wire::encodeString(h.NetworkName, out);
  out += ",\"Data\":";
  // Data is appended as it stands, so it must already be JSON text: {"a":1} comes out as an
  // object, not as a quoted string. A null pointer is written as null, which keeps the field
  // present in each record.
  out += h.Data ? std::string_view(*h.Data) : std::string_view("null");
  out += '}';
}

// The comma goes before each record but the first, so an empty list gives [] and no comma trails.
void appendHubList(const std::vector<hubInfo>& list, std::string& out) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    appendHubRecord(list[i], out);
  }
  out += ']';
}

// Ends the body with a newline; the bodies put together by hand below add their own.
std::string finish(const ValuePtr& v) {
  std::string out;
  wire::encode(v, out);
  out += '\n';
  return out;
}

}  // namespace

// Returned by value, so callers encode from a vector of their own and not from the registry.
std::vector<hubInfo> Server::getConnectedHubs() { return hubs.list(); }

// The counts are read one after another, not as one snapshot: a peer that joins between two reads
// may show in one count and not yet in another.
std::string Server::healthJSON() {
  return finish(Value::makeObject({
      {"status", Value::makeString("healthy")},
      {"timestamp", Value::makeString(util::rfc3339Now())},
      {"uptime", num(uptime())},
      {"isHub", Value::makeBool(opts.IsHub)},
      {"connections", num(static_cast<int64_t>(connectionsSize()))},
      {"peers", num(static_cast<int64_t>(peerData.size()))},
      {"hubs", num(static_cast<int64_t>(hubs.size()))},
      {"networks", num(static_cast<int64_t>(networkPeers.networks()))},
  }));
}

std::string Server::hubsJSON() {
  std::string timestamp = util::rfc3339Now();
  size_t total = hubs.size();
  auto list = getConnectedHubs();
  std::string out = "{\"hubs\":";
  appendHubList(list, out);
  out += ",\"timestamp\":";
  wire::encodeString(timestamp, out);
  out += ",\"totalHubs\":" + std::to_string(total) + "}\n";
  return out;
}

// Returns the value tree, not text; statsJSON encodes it. bootstrap_ is used without a check, so
// it must be set before the first call, unlike cluster_, which may be null. Under bootstrapHubs,
// total is the number configured and connected the number linked now: three configured with one
// down gives 2 and 3.
ValuePtr Server::getStats() {
  int64_t linked = bootstrap_->connectedLinks();
  return Value::makeObject({
      {"isRunning", Value::makeBool(running.load())},
      {"isHub", Value::makeBool(opts.IsHub)},
      {"hubPeerId", Value::makeString(hubPeerId_)},
      {"hubMeshNamespace", Value::makeString(opts.HubMeshNamespace)},
      {"connections", num(static_cast<int64_t>(connectionsSize()))},
      {"peers", num(static_cast<int64_t>(peerData.size()))},
      {"hubs", num(static_cast<int64_t>(hubs.size()))},
      {"networks", num(static_cast<int64_t>(networkPeers.networks()))},
      {"bootstrapHubs",
       Value::makeObject({{"connected", num(linked)},
                          {"total", num(static_cast<int64_t>(opts.BootstrapHubs.size()))}})},
      {"maxConnections", num(opts.MaxConnections)},
      {"uptime", num(uptime())},
      {"host", Value::makeString(opts.Host)},
      {"port", num(port_.load())},
  });
}

std::string Server::statsJSON() { return finish(getStats()); }

// Splices two pieces of JSON text: the bootstrap links, encoded from values, and the hub records,
// which appendHubList writes by hand to keep their field order. Both counts come from the size of
// the list being written, so they match the records shown even if a hub registers meanwhile: two
// records give connectedHubs 2 and totalHubs 2.
std::string Server::hubStatsJSON() {
  wire::Array entries;
  for (const auto& link : bootstrap_->links())
    entries.push_back(Value::makeObject({{"attemptNumber", num(link.attemptNum)},
                                         {"connected", Value::makeBool(link.connected)},
                                         {"lastAttempt", num(link.lastAttempt)},
                                         {"uri", Value::makeString(link.uri)}}));
  std::string links;
  wire::encode(Value::makeArray(std::move(entries)), links);
  auto list = getConnectedHubs();
  std::string n = std::to_string(list.size());
  std::string out = "{\"bootstrapHubs\":" + links + ",\"connectedHubs\":" + n + ",\"hubs\":";
  appendHubList(list, out);
  out += ",\"totalHubs\":" + n + "}\n";
  return out;
}

// Without a cluster the answer is still a JSON object, so a client can parse it either way.
std::string Server::clusterJSON() {
  if (cluster_) return cluster_->statusJSON();
  return "{\"inCluster\":false}\n";
}

}  // namespace vostrel::server
