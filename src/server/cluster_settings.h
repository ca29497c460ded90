// The cluster's settings and their checks. A hub with no NATS URL is in no cluster and behaves
// as a single hub; with one, every setting here must read cleanly or the hub does not start.
//
// Plain settings, read and checked with the others (config.h) and handed to the cluster by the
// entry point: independent of the NATS client library, so that a hub built without cluster
// support still reads, checks and refuses them with a clear message, and of the cluster's code,
// which reads them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/limits.h"

namespace vostrel::server {

struct ClusterSettings {
  // CLUSTER_NATS_URL as given: one or more comma-separated nats:// or tls:// URLs. Empty: no
  // cluster.
  std::string NatsUrl;
  // The first token of every subject, so that several clusters can share one NATS.
  std::string Name = "vostrel";
  // A NATS credentials file (user JWT and seed), read at start and on every reconnect.
  std::string CredsFile;
  // When set, every cluster message is encrypted and authenticated under a key derived from
  // it (mac.h); receivers drop those that do not verify.
  std::string Secret;
  // How often a node says it is alive, and how long without a word before the others take it
  // for dead. The timeout must outlast a NATS client's failover to another server.
  int64_t HeartbeatMs = limits::kClusterHeartbeatMs;
  int64_t NodeTimeoutMs = limits::kClusterNodeTimeoutMs;

  bool configured() const { return !NatsUrl.empty(); }
};

// The NATS URLs of a CLUSTER_NATS_URL value, trimmed, in order.
struct NatsUrls {
  std::vector<std::string> urls;
  bool tls = false;  // tls:// (then every URL is)
};

// Checks every cluster setting. Returns the first problem as the fatal line says it
// ("CLUSTER_NAME: ..."), or empty text when all is well. With no NATS URL only the forms of the
// other values are checked. `haveClusterSupport`: whether this build can join a cluster at all.
std::string checkClusterSettings(const ClusterSettings& s, bool haveClusterSupport);

// The URLs of `value`; empty with `err` set when one does not read.
NatsUrls parseNatsUrls(const std::string& value, std::string& err);

// `url` with its user information (a password or a token) replaced by "***".
std::string redactedUrl(const std::string& url);

// True when `name` can be a subject token of its own: 1 to 64 of A-Z a-z 0-9 '_' '-'.
bool validSubjectToken(const std::string& name);

}  // namespace vostrel::server
