#include "server/config.h"

#include <array>
#include <cstdio>
#include <optional>

#include "auth/origin.h"
#include "cluster/cluster.h"
#include "util/limits.h"
#include "util/text.h"

namespace vostrel::server {

namespace {

// A cluster time setting: milliseconds as plain digits; anything else is a problem the entry
// point refuses to start with (a typo must not leave a node declaring its peers dead early).
void readMs(Options& o, const char* name, const std::string& v, int64_t& into) {
  if (v.empty() || v.size() > 12 || v.find_first_not_of("0123456789") != std::string::npos) {
    o.Problems.push_back(std::string(name) + ": \"" + v.substr(0, 40) +
                         "\" is not a whole number of milliseconds");
    return;
  }
  into = util::parseInt64(v);
}

int64_t positiveOr(const std::string& v, int64_t def) {
  int64_t n = util::parseInt64(v);
  return n > 0 ? n : def;
}

// A time setting that must be well-formed: decimal digits only, at most a week.
std::optional<int64_t> wholeMs(const std::string& v) {
  if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  int64_t ms = util::parseInt64(v);
  if (ms > limits::kLongestTimeMs) return std::nullopt;
  return ms;
}
constexpr const char* kWholeMs = "a whole number of milliseconds from 0 to 604800000 (a week)";

const std::array kSettings = {
    Setting{"PORT", "5111",
            "First port to try; if busy, the next 10 are tried in turn. An optional sign and "
            "digits; anything else reads as 0 (a port the system chooses).",
            [](Options& o, const std::string& v) { o.Port = util::parseInt64(v); }},
    Setting{"HOST", "localhost",
            "Listening host. localhost serves loopback only; 0.0.0.0 serves every interface; "
            "IPv6 literals in brackets ([::1]).",
            [](Options& o, const std::string& v) { o.Host = v; }},
    Setting{"MAX_CONNECTIONS", "1000",
            "Most peer connections at once; beyond it a peer is closed with 1008 \"max "
            "connections\". 0 or less refuses everyone. Read as PORT is.",
            [](Options& o, const std::string& v) { o.MaxConnections = util::parseInt64(v); }},
    Setting{"CORS_ORIGIN", "*", "Access-Control-Allow-Origin of the status endpoints.",
            [](Options& o, const std::string& v) { o.CORSOrigin = v; }},
    Setting{"HUB_MESH_NAMESPACE", "dadurorod-udev",
            "The network in which hubs announce themselves.",
            [](Options& o, const std::string& v) { o.HubMeshNamespace = v; }},
    Setting{"IS_HUB", "false",
            "true (any letter case) turns hub mode on: a hub peer id is made and the bootstrap "
            "hubs are dialled.",
            [](Options& o, const std::string& v) { o.IsHub = util::toLowerAscii(v) == "true"; }},
    Setting{
        "BOOTSTRAP_HUBS", "",
        "Comma-separated ws:// or wss:// URIs of bootstrap hubs (dialled in hub mode only).",
        [](Options& o, const std::string& v) { o.BootstrapHubs = util::splitNonEmpty(v, ","); }},
    Setting{"AUTH_TOKEN", "",
            "When set, peers must present it as \"Authorization: Bearer <token>\" or "
            "?token=<token>.",
            [](Options& o, const std::string& v) { o.AuthToken = v; }},
    Setting{"PEER_TIMEOUT_MS", "300000",
            "A peer connection from which no byte at all arrives for this long is ended; every "
            "peer is sent a WebSocket ping every third of it (clients answer those by "
            "themselves). 0 turns it off.",
            [](Options& o, const std::string& v) { o.PeerTimeoutMs = util::parseInt64(v); }},
    Setting{
        "MAX_NETWORKS_PER_CONNECTION", "1000",
        "Most networks one connection is a member of; an announce into one more leaves the "
        "connection's oldest network.",
        [](Options& o, const std::string& v) { o.MaxNetworksPerConnection = util::parseInt64(v); }},
    // The mesh's bounds: like the time limits below, anything but a positive number keeps the
    // default, so a typo never leaves the cache unbounded.
    Setting{"MAX_CROSS_HUB_PEERS_PER_NETWORK", "10000",
            "Most peers the bootstrap hubs' reports keep known in one network; past it the "
            "oldest report goes. Not a positive number: the default.",
            [](Options& o, const std::string& v) {
              o.MaxCrossHubPeersPerNetwork = positiveOr(v, 10000);
            }},
    Setting{"MAX_CROSS_HUB_PEERS", "100000",
            "Most peers known from the bootstrap hubs' reports in all networks together. Not a "
            "positive number: the default.",
            [](Options& o, const std::string& v) { o.MaxCrossHubPeers = positiveOr(v, 100000); }},
    Setting{"MAX_CROSS_HUB_BYTES", "67108864",
            "Most bytes the bootstrap hubs' reports may hold in all (their data, network names "
            "and bookkeeping); past it the oldest reports go. Not a positive number: the "
            "default.",
            [](Options& o, const std::string& v) {
              o.MaxCrossHubBytes = positiveOr(v, int64_t{64} << 20);
            }},
    Setting{
        "MAX_CROSS_HUB_PEERS_LISTED", "256",
        "Most peers known from the bootstrap hubs that one announce is told of, newest "
        "first. Not a positive number: the default.",
        [](Options& o, const std::string& v) { o.MaxCrossHubPeersListed = positiveOr(v, 256); }},
    Setting{"LINK_IDLE_TIMEOUT_MS", "10000",
            "A bootstrap link on which nothing arrives for this long is dropped and dialled "
            "again (it is pinged after half of it); after a close, the far end gets half of it "
            "to end TCP. Not a positive number: the default.",
            [](Options& o, const std::string& v) { o.LinkIdleTimeoutMs = positiveOr(v, 10000); }},
    Setting{"SHARDS", "0",
            "Event loops (threads) that carry the peers' traffic; each peer connection lives on "
            "one. 0 or less: one per core.",
            [](Options& o, const std::string& v) { o.Shards = util::parseInt64(v); }},
    // A time limit that is not a positive number keeps its default: a typo must not leave the
    // hub open to connections that never finish their request.
    Setting{"REQUEST_TIMEOUT_MS", "10000",
            "Time for an HTTP request to arrive whole (head and body; for a new connection "
            "counted from the accept), and again for its answer to be written; past it the "
            "connection is closed. Not a positive number: the default.",
            [](Options& o, const std::string& v) {
              int64_t ms = util::parseInt64(v);
              o.RequestTimeoutMs = ms > 0 ? ms : 10000;
            }},
    Setting{"KEEPALIVE_TIMEOUT_MS", "60000",
            "Time a kept-alive HTTP connection may wait for the first byte of its next request. "
            "Not a positive number: the default. Neither limit applies to a peer once admitted.",
            [](Options& o, const std::string& v) {
              int64_t ms = util::parseInt64(v);
              o.KeepAliveTimeoutMs = ms > 0 ? ms : 60000;
            }},
    Setting{"SCOPED_DEPARTURES", "false",
            "true: \"peer-disconnected\" and \"goodbye\" go only to the peers that share a "
            "network with the peer that leaves (in a cluster, on every node), instead of to "
            "every peer. true or false (any letter case); anything else does not start.",
            [](Options& o, const std::string& v) {
              std::string b = util::toLowerAscii(v);
              if (b != "true" && b != "false")
                o.Problems.push_back("SCOPED_DEPARTURES: \"" + v.substr(0, 40) +
                                     "\" is neither true nor false");
              o.ScopedDepartures = b == "true";
            }},
    // The cluster (see "Running a cluster" in the README). Unlike the settings above, each
    // must read cleanly: a hub that silently left its cluster would split it.
    Setting{"CLUSTER_NATS_URL", "",
            "One or more comma-separated nats:// or tls:// URLs of NATS servers (user and "
            "password, or a token, may stand in a URL). Set: this hub is a node of the cluster "
            "named CLUSTER_NAME on that NATS. Unset: no cluster.",
            [](Options& o, const std::string& v) { o.Cluster.NatsUrl = v; }},
    Setting{"CLUSTER_NAME", "vostrel",
            "The cluster's name, the first token of its NATS subjects, so that several "
            "clusters can share one NATS: 1 to 64 of A-Z a-z 0-9 _ -.",
            [](Options& o, const std::string& v) { o.Cluster.Name = v; }},
    Setting{"CLUSTER_CREDS", "",
            "A NATS credentials file (user JWT and NKey seed) for the cluster's connection.",
            [](Options& o, const std::string& v) { o.Cluster.CredsFile = v; }},
    Setting{"CLUSTER_SECRET", "",
            "A shared secret of at least 16 bytes: every cluster message then carries an "
            "HMAC-SHA256 under it, and nodes drop messages that do not verify. Every node of a "
            "cluster must have the same.",
            [](Options& o, const std::string& v) { o.Cluster.Secret = v; }},
    Setting{"CLUSTER_HEARTBEAT_MS", "1000",
            "How often a node tells the cluster it is alive (50 to 60000).",
            [](Options& o, const std::string& v) {
              readMs(o, "CLUSTER_HEARTBEAT_MS", v, o.Cluster.HeartbeatMs);
            }},
    Setting{"CLUSTER_NODE_TIMEOUT_MS", "6000",
            "A node not heard from for this long is taken for dead: its peers are told gone. "
            "At least 4 heartbeats, so that a NATS failover is not taken for a death.",
            [](Options& o, const std::string& v) {
              readMs(o, "CLUSTER_NODE_TIMEOUT_MS", v, o.Cluster.NodeTimeoutMs);
            }},
    Setting{"SHUTDOWN_DRAIN_MS", "0",
            "On SIGTERM or SIGINT, /ready answers 503 at once and the hub goes on serving this "
            "long (time for load balancers to stop sending), then stops accepting and closes "
            "every peer with 1001 \"going away\". Digits only; anything else stops the start.",
            [](Options& o, const std::string& v) { o.ShutdownDrainMs = *wholeMs(v); },
            [](const std::string& v) { return wholeMs(v) ? nullptr : kWholeMs; }},
    Setting{"SHUTDOWN_TIMEOUT_MS", "5000",
            "Time after the drain for the peers' closes to finish; the process then exits 0, "
            "or 1 when the time ran out first. A second signal exits at once (128 + its "
            "number). Digits only.",
            [](Options& o, const std::string& v) { o.ShutdownTimeoutMs = *wholeMs(v); },
            [](const std::string& v) { return wholeMs(v) ? nullptr : kWholeMs; }},
    Setting{"LOG_LEVEL", "error",
            "error: start errors and failure reports only; info: also one line at start, when "
            "the port moved, per refused admission class and dropped slow peer (at most one a "
            "second each, with a count of the rest), per link up or down and at shutdown; "
            "debug: also one per peer connection. Anything else stops the start.",
            [](Options& o, const std::string& v) { o.LogLevel = *util::parseLogLevel(v); },
            [](const std::string& v) {
              return util::parseLogLevel(v) ? nullptr : "error, info or debug";
            }},
    Setting{
        "LOG_FORMAT", "text",
        "text: lines behind the local date and time; json: one JSON object a line (time, "
        "level, event and its fields). Anything else stops the start.",
        [](Options& o, const std::string& v) { o.LogFormat = *util::parseLogFormat(v); },
        [](const std::string& v) { return util::parseLogFormat(v) ? nullptr : "text or json"; }},
    Setting{"TLS_CERT_FILE", "",
            "PEM file with the server certificate (then any intermediates). With TLS_KEY_FILE, "
            "the port serves HTTPS and WSS only; both are read again on SIGHUP.",
            [](Options& o, const std::string& v) { o.TlsCertFile = v; }},
    Setting{"TLS_KEY_FILE", "",
            "PEM file with the certificate's private key, not encrypted. Set both TLS files or "
            "neither.",
            [](Options& o, const std::string& v) { o.TlsKeyFile = v; }},
    // Identity and access. A value that does not read stops the start: a typo must never
    // leave a hub open that was meant to be closed.
    Setting{"AUTH_JWT_SECRET", "",
            "Shared secret (at least 32 bytes) for HS256-signed peer tokens. Set (or "
            "AUTH_JWT_KEYS_FILE set): every peer must present a signed token whose sub is its "
            "peerId, and AUTH_TOKEN no longer admits peers.",
            [](Options& o, const std::string& v) {
              // The value itself never goes into a message.
              if (!v.empty() && v.size() < 32)
                o.Problems.push_back("AUTH_JWT_SECRET: shorter than 32 bytes");
              o.AuthJwtSecret = v;
            }},
    Setting{"AUTH_JWT_KEYS_FILE", "",
            "File of public keys for signed peer tokens: PEM (one or more PUBLIC KEY blocks) "
            "or a JWKS document. RSA keys verify RS256, P-256 keys ES256, Ed25519 keys EdDSA.",
            [](Options& o, const std::string& v) { o.AuthJwtKeysFile = v; }},
    Setting{"AUTH_JWT_ISSUER", "", "When set, a peer token's iss must equal it.",
            [](Options& o, const std::string& v) { o.AuthJwtIssuer = v; }},
    Setting{"AUTH_JWT_AUDIENCE", "", "When set, a peer token's aud must name it.",
            [](Options& o, const std::string& v) { o.AuthJwtAudience = v; }},
    Setting{"PEER_ID_OWNERSHIP", "false",
            "true: without signed tokens, a peer id belongs to the secret (peerSecret) its "
            "first connection presented; another secret is refused (close 4409 \"id taken\") "
            "while the id is connected and for 60 s after. true or false.",
            [](Options& o, const std::string& v) {
              std::string b = util::toLowerAscii(v);
              if (b != "true" && b != "false")
                o.Problems.push_back("PEER_ID_OWNERSHIP: \"" + v.substr(0, 40) +
                                     "\" is neither true nor false");
              o.PeerIdOwnership = b == "true";
            }},
    Setting{"ALLOWED_ORIGINS", "",
            "Comma-separated web origins whose pages may open a peer WebSocket "
            "(https://app.example.com, or https://*.example.com for its subdomains). A "
            "request without Origin (not a browser) is unaffected. Unset: every origin.",
            [](Options& o, const std::string& v) {
              o.AllowedOrigins.clear();
              for (const auto& origin : util::splitNonEmpty(v, ",")) {
                if (!auth::validOriginPattern(origin))
                  o.Problems.push_back("ALLOWED_ORIGINS: \"" + origin.substr(0, 80) +
                                       "\" is not an origin (scheme://host[:port])");
                o.AllowedOrigins.push_back(util::toLowerAscii(origin));
              }
            }},
    Setting{"BOOTSTRAP_TOKEN", "",
            "Token the bootstrap links present (Authorization: Bearer) to bootstrap hubs that "
            "require one, such as their AUTH_TOKEN. Unset with AUTH_JWT_SECRET set: each dial "
            "carries an HS256 token signed with that secret for this hub's peer id, valid one "
            "hour and handed over afresh every half hour.",
            [](Options& o, const std::string& v) { o.BootstrapToken = v; }},
};

// `v` in double quotes, with what could break the line escaped.
std::string quoted(const std::string& v) {
  std::string out = "\"";
  for (unsigned char c : v) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Appends `text` to `out` in lines of at most `width` columns, each starting with `indent`.
void appendWrapped(std::string& out, std::string_view text, size_t indent, size_t width) {
  size_t col = 0;
  while (!text.empty()) {
    size_t wordEnd = text.find(' ');
    std::string_view word = text.substr(0, wordEnd);
    text = wordEnd == std::string_view::npos ? std::string_view{} : text.substr(wordEnd + 1);
    if (word.empty()) continue;
    if (col > 0 && col + 1 + word.size() > width) {
      out += '\n';
      col = 0;
    }
    if (col == 0) {
      out.append(indent, ' ');
      col = indent;
    } else {
      out += ' ';
      ++col;
    }
    out += word;
    col += word.size();
  }
  out += '\n';
}

}  // namespace

std::span<const Setting> settings() { return kSettings; }

std::string getenv(const EnvLookup& env, const char* key, const std::string& def) {
  const char* v = env(key);
  if (v == nullptr || *v == '\0') return def;
  return v;
}

Options optionsFromEnv(const EnvLookup& env, std::string* error) {
  Options o;
  if (error) error->clear();
  for (const Setting& s : kSettings) {
    std::string v = getenv(env, s.name, s.def);
    if (s.check) {
      if (const char* want = s.check(v)) {
        if (error) {
          if (!error->empty()) *error += "; ";
          *error += std::string(s.name) + ": " + quoted(v) + " is not " + want;
        }
        continue;
      }
    }
    s.apply(o, v);
  }
  // Fixed settings.
  o.CleanupIntervalMs = 30000;
  o.MaxMessageBytes = 1048576;
  o.MaxPortRetries = 10;
  o.VerboseLogging = false;
  o.ReconnectIntervalMs = 5000;
  o.MaxReconnectAttempts = 10;
  return o;
}

bool haveClusterSupport() { return cluster::supported(); }

std::string checkSettings(const Options& o) {
  if (!o.Problems.empty()) return o.Problems.front();
  // An owner's secret is known to the node that admitted it only, so another node could not
  // hold a takeover back: in a cluster, ids are owned through signed tokens (whose sub every
  // node checks) or not at all.
  if (o.PeerIdOwnership && !o.Cluster.NatsUrl.empty() && o.AuthJwtSecret.empty() &&
      o.AuthJwtKeysFile.empty())
    return "PEER_ID_OWNERSHIP: not available in a cluster; use signed tokens (AUTH_JWT_SECRET "
           "or AUTH_JWT_KEYS_FILE), whose sub every node checks";
  return cluster::checkClusterSettings(o.Cluster, haveClusterSupport());
}

std::string settingsHelp() {
  std::string out;
  for (const Setting& s : kSettings) {
    out += "  ";
    out += s.name;
    out +=
        *s.def != '\0' ? std::string(" (default ") + s.def + ")" : std::string(" (default: none)");
    out += '\n';
    appendWrapped(out, s.meaning, 6, 80);
  }
  return out;
}

}  // namespace vostrel::server
