// The hub's settings. The entry point fills them from the environment; tests build them by
// hand with short intervals and small limits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/cluster_settings.h"
#include "util/limits.h"
#include "util/log.h"

namespace vostrel::server {

// Defaults that something besides Options starts from too (the cross-hub cache's and the events
// sink's own Limits, cross_hub_cache.h and events.h), written here once.
namespace defaults {
inline constexpr int64_t kMaxMessageBytes = 1048576;
inline constexpr int64_t kMaxCrossHubPeersPerNetwork = 10000;
inline constexpr int64_t kMaxCrossHubPeers = 100000;
inline constexpr int64_t kMaxCrossHubBytes = int64_t{64} << 20;
inline constexpr int64_t kEventsMaxQueued = 10000;
}  // namespace defaults

// Each setting's default is its initialiser here (the cluster's in cluster_settings.h): what an
// unset variable stands for and what --help prints (config.cpp) are read from these.
struct Options {
  // Event loops that carry the peers' traffic, each on a thread of its own; 0: one per core.
  int64_t Shards = 0;
  int64_t Port = 5111;
  std::string Host = "localhost";
  int64_t MaxConnections = 1000;
  std::string CORSOrigin = "*";
  bool IsHub = false;
  std::string HubMeshNamespace = "dadurorod-udev";
  std::vector<std::string> BootstrapHubs;
  int64_t CleanupIntervalMs = 30000;
  // A peer connection from which nothing at all has arrived for this long is ended; each is
  // pinged every third of it. 0 or less turns liveness off.
  int64_t PeerTimeoutMs = 300000;
  int64_t MaxMessageBytes = defaults::kMaxMessageBytes;
  int64_t MaxPortRetries = 10;
  bool VerboseLogging = false;
  int64_t ReconnectIntervalMs = 5000;
  int64_t MaxReconnectAttempts = 10;
  std::string AuthToken;
  // Most signals the relay ledger remembers at once; the oldest go first beyond it.
  int64_t RelayLedgerMaxEntries = 100000;
  // Most networks one connection is a member of; an announce into one more leaves the oldest.
  int64_t MaxNetworksPerConnection = 1000;
  // Limits of the hub mesh. What bootstrap hubs report is kept in a bounded cache (the oldest
  // entries go first; a report whose data and network name exceed MaxMessageBytes is dropped),
  // and one announce is told of at most the newest MaxCrossHubPeersListed of its network.
  int64_t MaxCrossHubPeersPerNetwork = defaults::kMaxCrossHubPeersPerNetwork;
  int64_t MaxCrossHubPeers = defaults::kMaxCrossHubPeers;
  int64_t MaxCrossHubBytes = defaults::kMaxCrossHubBytes;
  int64_t MaxCrossHubPeersListed = 256;
  // A bootstrap link with no frame from the far end for this long is dropped; it is pinged once
  // half of it has passed in silence. A close that the hub answers or sends on a link waits at
  // most half of it for the far end to end the connection. 0 turns both off.
  int64_t LinkIdleTimeoutMs = 10000;
  // HTTP time limits: reading a request (and writing its answer), and a kept-alive connection
  // waiting for its next request. Peers, once admitted, have neither.
  int64_t RequestTimeoutMs = limits::kRequestTimeout.count();
  int64_t KeepAliveTimeoutMs = limits::kKeepAliveTimeout.count();

  // "peer-disconnected" and "goodbye" go only to the peers that share a network with the peer
  // that leaves, instead of to every peer (here and, in a cluster, on every node).
  bool ScopedDepartures = false;
  // The cluster over NATS; in no cluster while its URL is empty.
  ClusterSettings Cluster;
  // Settings that did not read, each in the words of the fatal line; the entry point refuses to
  // start while any is here.
  std::vector<std::string> Problems;
  // Shutdown (SIGTERM, SIGINT): "/ready" answers 503 at once; serving goes on for
  // ShutdownDrainMs (time for load balancers to notice); then accepting stops, every peer is
  // closed with 1001 "going away", and the process exits once they are closed, or when
  // ShutdownTimeoutMs has passed since the drain ended.
  int64_t ShutdownDrainMs = 0;
  int64_t ShutdownTimeoutMs = 5000;
  // What the process logs (util/log.h); the entry point applies them.
  util::LogLevel LogLevel = util::LogLevel::Error;
  util::LogFormat LogFormat = util::LogFormat::Text;
  // TLS on the hub's own port (HTTPS and WSS): a PEM certificate chain and its PEM private key.
  // Both or neither; neither serves plain HTTP and WebSocket.
  std::string TlsCertFile;
  std::string TlsKeyFile;
  // TURN credentials handed to every admitted peer ("ice-servers"), made with the secret the
  // TURN server shares (turn_credentials.h); none while TurnSecret is empty.
  std::string TurnSecret;
  std::vector<std::string> TurnUris;
  int64_t TurnTtlS = 86400;
  // Events for the application's backend (events.h): POSTed to EventsUrl, signed with
  // EventsSecret, at most EventsMaxQueued waiting; none while EventsUrl is empty.
  std::string EventsUrl;
  std::string EventsSecret;
  int64_t EventsMaxQueued = defaults::kEventsMaxQueued;

  // Identity and access (see "Identity and access" in the README). Each is off when empty or
  // false, and the hub then admits exactly as it would without them.
  // Signed tokens: an HS256 secret and/or a file of public keys (PEM or JWKS); iss and aud
  // are checked when set.
  std::string AuthJwtSecret;
  std::string AuthJwtKeysFile;
  std::string AuthJwtIssuer;
  std::string AuthJwtAudience;
  // Without signed tokens: a peer id belongs to the secret its first connection presented.
  bool PeerIdOwnership = false;
  // Web origins whose pages may open a peer WebSocket: exact, or "https://*.example.com".
  std::vector<std::string> AllowedOrigins;
  // What this hub's bootstrap links present to a bootstrap hub that requires a token.
  std::string BootstrapToken;
};

}  // namespace vostrel::server
