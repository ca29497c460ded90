#include "server/config.h"

#include "util/text.h"

namespace vostrel::server {

std::string getenv(const EnvLookup& env, const char* key, const std::string& def) {
  const char* v = env(key);
  if (v == nullptr || *v == '\0') return def;
  return v;
}

Options optionsFromEnv(const EnvLookup& env) {
  Options o;
  o.Port = util::parseInt64(getenv(env, "PORT", "5111"));
  o.Host = getenv(env, "HOST", "localhost");
  o.MaxConnections = util::parseInt64(getenv(env, "MAX_CONNECTIONS", "1000"));
  o.CORSOrigin = getenv(env, "CORS_ORIGIN", "*");
  o.HubMeshNamespace = getenv(env, "HUB_MESH_NAMESPACE", "dadurorod-udev");
  o.IsHub = util::toLowerAscii(getenv(env, "IS_HUB", "false")) == "true";
  o.BootstrapHubs = util::splitNonEmpty(getenv(env, "BOOTSTRAP_HUBS", ""), ",");
  o.AuthToken = getenv(env, "AUTH_TOKEN", "");
  o.PeerTimeoutMs = util::parseInt64(getenv(env, "PEER_TIMEOUT_MS", "300000"));
  o.MaxNetworksPerConnection =
      util::parseInt64(getenv(env, "MAX_NETWORKS_PER_CONNECTION", "1000"));
  // A time limit that is not a positive number keeps its default: a typo must not leave the
  // hub open to connections that never finish their request.
  auto positive = [&](const char* key, int64_t def) {
    int64_t v = util::parseInt64(getenv(env, key, ""));
    return v > 0 ? v : def;
  };
  o.RequestTimeoutMs = positive("REQUEST_TIMEOUT_MS", 10000);
  o.KeepAliveTimeoutMs = positive("KEEPALIVE_TIMEOUT_MS", 60000);
  // Fixed settings.
  o.CleanupIntervalMs = 30000;
  o.MaxMessageBytes = 1048576;
  o.MaxPortRetries = 10;
  o.VerboseLogging = false;
  o.ReconnectIntervalMs = 5000;
  o.MaxReconnectAttempts = 10;
  o.MaxCrossHubPeersPerNetwork = 10000;
  o.MaxCrossHubPeers = 100000;
  o.MaxCrossHubBytes = int64_t{64} << 20;
  o.MaxCrossHubPeersListed = 256;
  o.LinkIdleTimeoutMs = 10000;
  return o;
}

}  // namespace vostrel::server
