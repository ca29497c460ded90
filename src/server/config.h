// Reading the hub's settings from the process environment.
#pragma once

#include <functional>
#include <string>

#include "server/options.h"

namespace vostrel::server {

using EnvLookup = std::function<const char*(const char*)>;

// The value of variable `key`, or `def` when it is unset or empty.
std::string getenv(const EnvLookup& env, const char* key, const std::string& def);

// Builds the settings from PORT, HOST, MAX_CONNECTIONS, CORS_ORIGIN, HUB_MESH_NAMESPACE,
// IS_HUB, BOOTSTRAP_HUBS, AUTH_TOKEN, PEER_TIMEOUT_MS, MAX_NETWORKS_PER_CONNECTION,
// REQUEST_TIMEOUT_MS and KEEPALIVE_TIMEOUT_MS, with the fixed values for everything else.
Options optionsFromEnv(const EnvLookup& env);

}  // namespace vostrel::server
