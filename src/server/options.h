// The hub's settings. The entry point fills them from the environment; tests build them by
// hand with short intervals and small limits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vostrel::server {

struct Options {
  int64_t Port = 5111;
  std::string Host = "localhost";
  int64_t MaxConnections = 1000;
  std::string CORSOrigin = "*";
  bool IsHub = false;
  std::string HubMeshNamespace = "dadurorod-udev";
  std::vector<std::string> BootstrapHubs;
  int64_t CleanupIntervalMs = 30000;
  int64_t PeerTimeoutMs = 300000;  // kept for operators' reference; no peer is timed out
  int64_t MaxMessageBytes = 1048576;
  int64_t MaxPortRetries = 10;
  bool VerboseLogging = false;
  int64_t ReconnectIntervalMs = 5000;
  int64_t MaxReconnectAttempts = 10;
  std::string AuthToken;
  // HTTP time limits: reading a request (and writing its answer), and a kept-alive connection
  // waiting for its next request. Peers, once admitted, have neither.
  int64_t RequestTimeoutMs = 10000;
  int64_t KeepAliveTimeoutMs = 60000;
};

}  // namespace vostrel::server
