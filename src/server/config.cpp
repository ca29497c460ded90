/*
 * Reads the hub's settings from an environment lookup into Options, and prints their help, from
 * one table, kSettings. optionsFromEnv walks the table in order: it takes the variable's text or
 * the default's, runs the entry's check if it has one, and applies the value only when the check
 * returned null. Refusals gather in Options::Problems instead of ending the walk, so checkSettings
 * has to be called on the result before the options are used. It reports the first of them, then
 * tests the settings that depend on each other and last the cluster's. settingsHelp prints the
 * same names, defaults and meanings, so a new table entry is read and documented at once.
 */
#include "server/config.h"

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <cstdio>
#include <deque>
#include <optional>

#include "auth/origin.h"
#include "server/events.h"
#include "server/turn_credentials.h"
#include "util/limits.h"
#include "util/text.h"

namespace vostrel::server {

namespace {

// How values read. Every setting goes through one of the checks below, so a typo stops the
// start with one line naming the variable and the value (optionsFromEnv) instead of being taken
// as 0, as the default or as false: a port the system chooses, a hub that refuses everyone or
// liveness turned off are not what anyone meant. A check returns null for a value it takes and
// otherwise what it takes instead; `apply` runs only on a value its check took.

// Decimal digits only (no sign, no space, no unit), from `min` to `max`.
std::optional<int64_t> wholeIn(const std::string& v, int64_t min, int64_t max) {
  // Eighteen digits stay below 2^63 (about 9.2 * 10^18), so the number fits an int64_t before its
  // range is tested. Leading zeros count towards the length: nineteen zeros are refused although
  // they spell 0.
  if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  int64_t n = util::parseInt64(v);
  if (n < min || n > max) return std::nullopt;
  return n;
}

// A count from Min to Max.
template <int64_t Min, int64_t Max>
const char* whole(const std::string& v) {
  // Static, one for each pair of bounds, because the caller is handed a bare pointer into it and
  // uses that after the return. whole<0, 65535> answers "a whole number from 0 to 65535", which
  // optionsFromEnv puts behind "is not".
  static const std::string want =
      "a whole number from " + std::to_string(Min) + " to " + std::to_string(Max);
  return wholeIn(v, Min, Max) ? nullptr : want.c_str();
}

// A time from Min milliseconds to a week.
template <int64_t Min>
const char* millis(const std::string& v) {
  // Static for the same reason as in whole. Min is only the first hurdle for some settings:
  // CLUSTER_HEARTBEAT_MS goes through millis<0> and is held to its narrower range later, by
  // checkClusterSettings.
  static const std::string want = "a whole number of milliseconds from " + std::to_string(Min) +
                                  " to " + std::to_string(limits::kLongestTimeMs) + " (a week)";
  return wholeIn(v, Min, limits::kLongestTimeMs) ? nullptr : want.c_str();
}

// The value of a number its check took.
int64_t number(const std::string& v) { return util::parseInt64(v); }

// true or false, in any letter case.
const char* boolean(const std::string& v) {
  // Only the two words pass, so "1", "yes" and "on" are refused. That is what lets truth compare
  // with "true" alone: whatever else reaches it after this check can only be "false".
  std::string b = util::toLowerAscii(v);
  return b == "true" || b == "false" ? nullptr : "true or false";
}
bool truth(const std::string& v) { return util::toLowerAscii(v) == "true"; }

// A host name (letters, digits and hyphens in dot-separated labels of at most 63, the last not
// all digits), an IPv4 address, or an IPv6 address in brackets. Whether a name resolves is
// known only when the hub starts to listen, which says so in the same words.
const char* host(const std::string& v) {
  // The order of the tests matters: brackets mean IPv6 and nothing else, then IPv4 is tried, and
  // only what is neither is read as a name. An IPv6 address without brackets fails at its colons,
  // which no label may hold.
  static constexpr const char* kWant =
      "a host name, an IPv4 address or an IPv6 address in brackets ([::1])";
  boost::system::error_code ec;
  if (v.size() > 2 && v.front() == '[' && v.back() == ']') {
    boost::asio::ip::make_address_v6(v.substr(1, v.size() - 2), ec);
    return ec ? kWant : nullptr;
  }
  boost::asio::ip::make_address_v4(v, ec);
  if (!ec) return nullptr;
  std::string_view name = v;
  // One trailing dot, as in "example.com.", marks a fully qualified name and is not counted in the
  // 253 characters. A lone "." is left empty and refused by the next line.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return kWant;
  bool lastAllDigits = false;
  // The bound is inclusive so that an empty last label is still seen. "a.." loses one dot above
  // and becomes "a."; after the label "a" the position is 2, equal to the size, and the empty
  // label found there is refused. After a proper last label the position is size + 1 and the loop
  // ends.
  for (size_t at = 0; at <= name.size();) {
    size_t dot = std::min(name.find('.', at), name.size());
    std::string_view label = name.substr(at, dot - at);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return kWant;
    // The cast is needed because std::isalnum is undefined for negative values, which a plain char
    // holds for bytes from 0x80 up where char is signed.
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return kWant;
    // Overwritten for each label, so after the loop it speaks of the last one.
    lastAllDigits = label.find_first_not_of("0123456789") == std::string_view::npos;
    at = dot + 1;
  }
  return lastAllDigits ? kWant : nullptr;
}

// The ceiling for settings that are counts. It has ten digits, well inside the eighteen that
// wholeIn reads, and still fits a 32-bit signed integer.
constexpr int64_t kMaxCount = 1'000'000'000;

// The TURN credentials' lifetime: whole seconds, from one second to 30 days.
std::optional<int64_t> eventsMaxQueued(const std::string& v) {
  // Eight digits are as many as the upper bound 10000000 has, so longer text is refused before it
  // is parsed. The EVENTS_MAX_QUEUED entry calls this twice, once to check the value and once to
  // apply it, so both see the same rule.
  if (v.empty() || v.size() > 8 || v.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  int64_t n = util::parseInt64(v);
  if (n < 1 || n > 10000000) return std::nullopt;
  return n;
}

std::optional<int64_t> turnTtl(const std::string& v) {
  // Seven digits, the length of the upper bound 2592000, which is 30 * 24 * 3600 seconds. Text
  // such as "3600s" or "-1" fails on its non-digits, and "0" on the range.
  if (v.empty() || v.size() > 7 || v.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  int64_t s = util::parseInt64(v);
  if (s < 1 || s > 2592000) return std::nullopt;
  return s;
}

// What an unset variable stands for and --help prints: Options' own defaults (options.h and
// cluster_settings.h), the one place they are written.
const Options kDefaults;

// The pointer is into the argument, which must therefore outlive the table: the fields of
// kDefaults do, a temporary string would not.
const char* def(const std::string& v) { return v.c_str(); }
// Pass no string literal to def: a const char* converts to bool sooner than to std::string, so it
// would come out as "true". The entries that already have a literal, such as LOG_FORMAT, use it
// directly. A plain int would not compile, being equally close to bool and int64_t.
const char* def(bool v) { return v ? "true" : "false"; }
const char* def(int64_t v) {
  // A deque, because adding to its end leaves the earlier elements where they are. A vector would
  // move its strings as it grew, and the pointers already stored in the table would dangle, above
  // all for short texts that usually live inside the string object itself.
  static std::deque<std::string> texts;  // filled while the table below is made, then read only
  return texts.emplace_back(std::to_string(v)).c_str();
}
// Joins a list back into the comma-separated form its variable is written in, because
// optionsFromEnv feeds default texts through the same check and apply as given values. Two items
// "a" and "b" give "a,b"; an empty list gives empty text, which the help shows as no default.
const char* def(const std::vector<std::string>& v) {
  static std::deque<std::string> texts;
  std::string joined;
  for (const auto& item : v) joined += (joined.empty() ? "" : ",") + item;
  return texts.emplace_back(std::move(joined)).c_str();
}

// Each entry holds the name, the default as text, the meaning for the help, the apply step and,
// for some, a check. An entry without a check takes any text. The table has to stand below
// kDefaults: within one source file such objects are initialised in the order they are written,
// and the def calls read kDefaults while the table is made. Apply functions that dereference a
// parse result rely on the check beside them having taken the same text.
const std::array kSettings = {
    Setting{"PORT", def(kDefaults.Port),
            "First port to try; if busy, the next 10 are tried in turn (a line says where the "
            "hub moved). 0 to 65535; 0: a port the system chooses.",
            [](Options& o, const std::string& v) { o.Port = number(v); }, whole<0, 65535>},
    Setting{"HOST", def(kDefaults.Host),
            "Listening host. localhost serves loopback only; 0.0.0.0 serves every interface; "
            "IPv6 literals in brackets ([::1]). A name that does not resolve stops the start.",
            [](Options& o, const std::string& v) { o.Host = v; }, host},
    Setting{"MAX_CONNECTIONS", def(kDefaults.MaxConnections),
            "Most peer connections at once; beyond it a peer is closed with 1008 \"max "
            "connections\". 0 refuses everyone.",
            [](Options& o, const std::string& v) { o.MaxConnections = number(v); },
            whole<0, kMaxCount>},
    Setting{"CORS_ORIGIN", def(kDefaults.CORSOrigin),
            "Access-Control-Allow-Origin of the status endpoints.",
            [](Options& o, const std::string& v) { o.CORSOrigin = v; }},
    Setting{"HUB_MESH_NAMESPACE", def(kDefaults.HubMeshNamespace),
            "The network in which hubs announce themselves.",
            [](Options& o, const std::string& v) { o.HubMeshNamespace = v; }},
    Setting{"IS_HUB", def(kDefaults.IsHub),
            "true turns hub mode on: a hub peer id is made and the bootstrap hubs are dialled. "
            "true or false (any letter case).",
            [](Options& o, const std::string& v) { o.IsHub = truth(v); }, boolean},
    Setting{
        "BOOTSTRAP_HUBS", def(kDefaults.BootstrapHubs),
        "Comma-separated ws:// or wss:// URIs of bootstrap hubs (dialled in hub mode only).",
        [](Options& o, const std::string& v) { o.BootstrapHubs = util::splitNonEmpty(v, ","); }},
    Setting{"AUTH_TOKEN", def(kDefaults.AuthToken),
            "When set, peers must present it as \"Authorization: Bearer <token>\" or "
            "?token=<token>.",
            [](Options& o, const std::string& v) { o.AuthToken = v; }},
    Setting{"PEER_TIMEOUT_MS", def(kDefaults.PeerTimeoutMs),
            "A peer connection from which no byte at all arrives for this long is ended; every "
            "peer is sent a WebSocket ping every third of it (clients answer those by "
            "themselves). 0 turns it off.",
            [](Options& o, const std::string& v) { o.PeerTimeoutMs = number(v); }, millis<0>},
    Setting{"MAX_NETWORKS_PER_CONNECTION", def(kDefaults.MaxNetworksPerConnection),
            "Most networks one connection is a member of; an announce into one more leaves the "
            "connection's oldest network.",
            [](Options& o, const std::string& v) { o.MaxNetworksPerConnection = number(v); },
            whole<1, kMaxCount>},
    // The mesh's bounds: a positive number, so that no value leaves the cache unbounded.
    Setting{"MAX_CROSS_HUB_PEERS_PER_NETWORK", def(kDefaults.MaxCrossHubPeersPerNetwork),
            "Most peers the bootstrap hubs' reports keep known in one network; past it the "
            "oldest report goes.",
            [](Options& o, const std::string& v) { o.MaxCrossHubPeersPerNetwork = number(v); },
            whole<1, kMaxCount>},
    Setting{"MAX_CROSS_HUB_PEERS", def(kDefaults.MaxCrossHubPeers),
            "Most peers known from the bootstrap hubs' reports in all networks together. Not a "
            "positive number.",
            [](Options& o, const std::string& v) { o.MaxCrossHubPeers = number(v); },
            whole<1, kMaxCount>},
    Setting{"MAX_CROSS_HUB_BYTES", def(kDefaults.MaxCrossHubBytes),
            "Most bytes the bootstrap hubs' reports may hold in all (their data, network names "
            "and bookkeeping); past it the oldest reports go.",
            [](Options& o, const std::string& v) { o.MaxCrossHubBytes = number(v); },
            whole<1, int64_t{1} << 40>},
    Setting{"MAX_CROSS_HUB_PEERS_LISTED", def(kDefaults.MaxCrossHubPeersListed),
            "Most peers known from the bootstrap hubs that one announce is told of, newest "
            "first.",
            [](Options& o, const std::string& v) { o.MaxCrossHubPeersListed = number(v); },
            whole<1, kMaxCount>},
    Setting{"LINK_IDLE_TIMEOUT_MS", def(kDefaults.LinkIdleTimeoutMs),
            "A bootstrap link on which nothing arrives for this long is dropped and dialled "
            "again (it is pinged after half of it); after a close, the far end gets half of it "
            "to end TCP.",
            [](Options& o, const std::string& v) { o.LinkIdleTimeoutMs = number(v); }, millis<1>},
    Setting{"SHARDS", def(kDefaults.Shards),
            "Event loops (threads) that carry the peers' traffic; each peer connection lives on "
            "one. 0: one per core; at most 256.",
            [](Options& o, const std::string& v) { o.Shards = number(v); },
            whole<0, limits::kMaxShards>},
    // The HTTP time limits are positive: no value leaves the hub open to connections that never
    // finish their request.
    Setting{"REQUEST_TIMEOUT_MS", def(kDefaults.RequestTimeoutMs),
            "Time for an HTTP request to arrive whole (head and body; for a new connection "
            "counted from the accept), and again for its answer to be written; past it the "
            "connection is closed.",
            [](Options& o, const std::string& v) { o.RequestTimeoutMs = number(v); }, millis<1>},
    Setting{"KEEPALIVE_TIMEOUT_MS", def(kDefaults.KeepAliveTimeoutMs),
            "Time a kept-alive HTTP connection may wait for the first byte of its next request. "
            "Neither limit applies to a peer once admitted.",
            [](Options& o, const std::string& v) { o.KeepAliveTimeoutMs = number(v); }, millis<1>},
    Setting{"SCOPED_DEPARTURES", def(kDefaults.ScopedDepartures),
            "true: \"peer-disconnected\" and \"goodbye\" go only to the peers that share a "
            "network with the peer that leaves (in a cluster, on every node), instead of to "
            "every peer. true or false (any letter case).",
            [](Options& o, const std::string& v) { o.ScopedDepartures = truth(v); }, boolean},
    // The cluster (see "Running a cluster" in the README).
    Setting{"CLUSTER_NATS_URL", def(kDefaults.Cluster.NatsUrl),
            "One or more comma-separated nats:// or tls:// URLs of NATS servers (user and "
            "password, or a token, may stand in a URL). Set: this hub is a node of the cluster "
            "named CLUSTER_NAME on that NATS. Unset: no cluster.",
            [](Options& o, const std::string& v) { o.Cluster.NatsUrl = v; }},
    Setting{"CLUSTER_NAME", def(kDefaults.Cluster.Name),
            "The cluster's name, the first token of its NATS subjects, so that several "
            "clusters can share one NATS: 1 to 64 of A-Z a-z 0-9 _ -.",
            [](Options& o, const std::string& v) { o.Cluster.Name = v; }},
    Setting{"CLUSTER_CREDS", def(kDefaults.Cluster.CredsFile),
            "A NATS credentials file (user JWT and NKey seed) for the cluster's connection.",
            [](Options& o, const std::string& v) { o.Cluster.CredsFile = v; }},
    Setting{"CLUSTER_SECRET", def(kDefaults.Cluster.Secret),
            "A shared secret of at least 16 bytes: every cluster message is then encrypted and "
            "authenticated (AES-256-GCM under a key derived from it), and nodes drop messages "
            "that do not verify. Every node of a cluster must have the same.",
            [](Options& o, const std::string& v) { o.Cluster.Secret = v; }},
    Setting{"CLUSTER_HEARTBEAT_MS", def(kDefaults.Cluster.HeartbeatMs),
            "How often a node tells the cluster it is alive (50 to 60000).",
            [](Options& o, const std::string& v) { o.Cluster.HeartbeatMs = number(v); }, millis<0>},
    Setting{"CLUSTER_NODE_TIMEOUT_MS", def(kDefaults.Cluster.NodeTimeoutMs),
            "A node not heard from for this long is taken for dead: its peers are told gone. "
            "At least 4 heartbeats, so that a NATS failover is not taken for a death.",
            [](Options& o, const std::string& v) { o.Cluster.NodeTimeoutMs = number(v); },
            millis<0>},
    Setting{"SHUTDOWN_DRAIN_MS", def(kDefaults.ShutdownDrainMs),
            "On SIGTERM or SIGINT, /ready answers 503 at once and the hub goes on serving this "
            "long (time for load balancers to stop sending), then stops accepting and closes "
            "every peer with 1001 \"going away\". Digits only; anything else stops the start.",
            [](Options& o, const std::string& v) { o.ShutdownDrainMs = number(v); }, millis<0>},
    Setting{"SHUTDOWN_TIMEOUT_MS", def(kDefaults.ShutdownTimeoutMs),
            "Time after the drain for the peers' closes to finish; the process then exits 0, "
            "or 1 when the time ran out first. A second signal exits at once (128 + its "
            "number). Digits only.",
            [](Options& o, const std::string& v) { o.ShutdownTimeoutMs = number(v); }, millis<0>},
    Setting{"LOG_LEVEL", util::levelName(kDefaults.LogLevel),
            "error: start errors, failure reports and a moved port only; info: also one line "
            "at start, per refused admission class and dropped slow peer (at most one a "
            "second each, with a count of the rest), per link up or down and at shutdown; "
            "debug: also one per peer connection. Anything else stops the start.",
            [](Options& o, const std::string& v) { o.LogLevel = *util::parseLogLevel(v); },
            [](const std::string& v) {
              // The same parser decides here and in the apply step above, so the value
              // dereferenced there is known to be present.
              return util::parseLogLevel(v) ? nullptr : "error, info or debug";
            }},
    Setting{
        "LOG_FORMAT", kDefaults.LogFormat == util::LogFormat::Json ? "json" : "text",
        "text: lines behind the local date and time; json: one JSON object a line (time, "
        "level, event and its fields). Anything else stops the start.",
        [](Options& o, const std::string& v) { o.LogFormat = *util::parseLogFormat(v); },
        [](const std::string& v) { return util::parseLogFormat(v) ? nullptr : "text or json"; }},
    Setting{"TLS_CERT_FILE", def(kDefaults.TlsCertFile),
            "PEM file with the server certificate (then any intermediates). With TLS_KEY_FILE, "
            "the port serves HTTPS and WSS only; both are read again on SIGHUP.",
            [](Options& o, const std::string& v) { o.TlsCertFile = v; }},
    Setting{"TLS_KEY_FILE", def(kDefaults.TlsKeyFile),
            "PEM file with the certificate's private key, not encrypted. Set both TLS files or "
            "neither.",
            [](Options& o, const std::string& v) { o.TlsKeyFile = v; }},
    Setting{"TURN_SECRET", def(kDefaults.TurnSecret),
            "The secret shared with the TURN server (coturn: use-auth-secret, "
            "static-auth-secret): every admitted peer is then sent TURN credentials for "
            "TURN_URIS (\"ice-servers\"). Set it and TURN_URIS, or neither.",
            [](Options& o, const std::string& v) { o.TurnSecret = v; }},
    Setting{"TURN_URIS", def(kDefaults.TurnUris),
            "Comma-separated stun:, turn: or turns: URIs handed to the peers with their "
            "credentials, e.g. turn:turn.example.org:3478?transport=udp. Anything else stops "
            "the start.",
            [](Options& o, const std::string& v) {
              // Empty text stands for unset and is not given to the parser, so the list is left as
              // it was.
              if (!v.empty()) parseTurnUris(v, o.TurnUris);
            },
            [](const std::string& v) -> const char* {
              // A scratch list: the check runs before apply and has no Options to write to, so the
              // text is parsed once here for the verdict and again in apply for the result.
              std::vector<std::string> uris;
              return v.empty() || parseTurnUris(v, uris)
                         ? nullptr
                         : "a comma-separated list of stun:, turn: or turns: URIs (host, "
                           "optional port, optional ?transport=udp or tcp)";
            }},
    Setting{"TURN_TTL_S", def(kDefaults.TurnTtlS),
            "Lifetime of the TURN credentials in seconds (1 to 2592000); peers ask for new "
            "ones before they expire. Digits only.",
            [](Options& o, const std::string& v) { o.TurnTtlS = *turnTtl(v); },
            [](const std::string& v) {
              // Goes through turnTtl, as apply does, so the limits in the code stand in one place;
              // the words here repeat them and must be changed along with them.
              return turnTtl(v) ? nullptr : "a whole number of seconds from 1 to 2592000";
            }},
    Setting{"EVENTS_URL", def(kDefaults.EventsUrl),
            "An http:// or https:// URL to which the hub POSTs what happens to its peers "
            "(admitted, announced, left a network, goodbye, departed) as signed JSON batches. "
            "Needs EVENTS_SECRET. Anything but such a URL stops the start.",
            [](Options& o, const std::string& v) { o.EventsUrl = v; },
            [](const std::string& v) -> const char* {
              // Empty means no events are sent, so it is accepted here. Whether a secret goes with
              // the URL cannot be seen from one value and is left to checkSettings.
              return v.empty() || parseEventsUrl(v) ? nullptr
                                                    : "an http:// or https:// URL with a host";
            }},
    Setting{"EVENTS_SECRET", def(kDefaults.EventsSecret),
            "The secret (at least 16 bytes) under which every batch of events is signed "
            "(HMAC-SHA256 in the X-Vostrel-Signature header).",
            [](Options& o, const std::string& v) { o.EventsSecret = v; }},
    Setting{"EVENTS_MAX_QUEUED", def(kDefaults.EventsMaxQueued),
            "Most events waiting for the receiver (1 to 10000000; they also hold at most 64 "
            "MiB); past it the oldest are dropped and counted. Digits only.",
            [](Options& o, const std::string& v) { o.EventsMaxQueued = *eventsMaxQueued(v); },
            [](const std::string& v) {
              return eventsMaxQueued(v) ? nullptr : "a whole number from 1 to 10000000";
            }},
    // Identity and access. A value that does not read stops the start: a typo must never
    // leave a hub open that was meant to be closed.
    Setting{"AUTH_JWT_SECRET", def(kDefaults.AuthJwtSecret),
            "Shared secret (at least 32 bytes) for HS256-signed peer tokens. Set (or "
            "AUTH_JWT_KEYS_FILE set): every peer must present a signed token whose sub is its "
            "peerId, and AUTH_TOKEN no longer admits peers.",
            [](Options& o, const std::string& v) {
              // Its length and form are checked where its key is made (auth::Verifier), and the
              // value itself never goes into a message.
              o.AuthJwtSecret = v;
            }},
    Setting{"AUTH_JWT_KEYS_FILE", def(kDefaults.AuthJwtKeysFile),
            "File of public keys for signed peer tokens: PEM (one or more PUBLIC KEY blocks) "
            "or a JWKS document. RSA keys verify RS256, P-256 keys ES256, Ed25519 keys EdDSA.",
            [](Options& o, const std::string& v) { o.AuthJwtKeysFile = v; }},
    Setting{"AUTH_JWT_ISSUER", def(kDefaults.AuthJwtIssuer),
            "When set, a peer token's iss must equal it.",
            [](Options& o, const std::string& v) { o.AuthJwtIssuer = v; }},
    Setting{"AUTH_JWT_AUDIENCE", def(kDefaults.AuthJwtAudience),
            "When set, a peer token's aud must name it.",
            [](Options& o, const std::string& v) { o.AuthJwtAudience = v; }},
    Setting{"PEER_ID_OWNERSHIP", def(kDefaults.PeerIdOwnership),
            "true: without signed tokens, a peer id belongs to the secret (peerSecret) its "
            "first connection presented; another secret is refused (close 4409 \"id taken\") "
            "while the id is connected and for 60 s after. true or false.",
            [](Options& o, const std::string& v) { o.PeerIdOwnership = truth(v); }, boolean},
    Setting{"ALLOWED_ORIGINS", def(kDefaults.AllowedOrigins),
            "Comma-separated web origins whose pages may open a peer WebSocket "
            "(https://app.example.com, or https://*.example.com for its subdomains). A "
            "request without Origin (not a browser) is unaffected. Unset: every origin.",
            [](Options& o, const std::string& v) {
              // Cleared first, so that applying the setting replaces the list instead of adding to
              // it.
              o.AllowedOrigins.clear();
              for (const auto& origin : util::splitNonEmpty(v, ",")) {
                // The patterns are judged one by one in apply instead of in a check, so that the
                // message can name the single bad origin, cut to 80 characters, and not the whole
                // list. Such a message goes straight into Problems, where checkSettings finds it;
                // the error text of optionsFromEnv holds only what the checks refused.
                if (!auth::validOriginPattern(origin))
                  o.Problems.push_back("ALLOWED_ORIGINS: \"" + origin.substr(0, 80) +
                                       "\" is not an origin (scheme://host[:port])");
                // Added even when the line above found it bad, since the entry in Problems already
                // makes checkSettings refuse the options.
                o.AllowedOrigins.push_back(util::toLowerAscii(origin));
              }
            }},
    Setting{"BOOTSTRAP_TOKEN", def(kDefaults.BootstrapToken),
            "Token the bootstrap links present (Authorization: Bearer) to bootstrap hubs that "
            "require one, such as their AUTH_TOKEN. Unset with AUTH_JWT_SECRET set: each dial "
            "carries an HS256 token signed with that secret for this hub's peer id, valid one "
            "hour and handed over afresh every half hour.",
            [](Options& o, const std::string& v) { o.BootstrapToken = v; }},
};

// `v` in double quotes, with what could break the line escaped.
// Not named `quoted`: an unqualified call with a std::string also finds std::quoted
// (argument-dependent lookup) wherever <iomanip> is reachable, as it is from GCC 14's <chrono>.
std::string inQuotes(const std::string& v) {
  // Keeps a refused value on one line and its end recognisable: a quote or backslash gets a
  // backslash before it, and a newline becomes \x0a. The value is not shortened.
  std::string out = "\"";
  // Unsigned on purpose: with a signed char, bytes from 0x80 up would be negative, count as below
  // 0x20 and be escaped. As it is, UTF-8 text passes unchanged.
  for (unsigned char c : v) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      // Four characters and the ending null are written, so eight bytes are enough.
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
  // The column reached on the current line, indent included; 0 means that nothing has been written
  // on it yet, not even the indent.
  size_t col = 0;
  while (!text.empty()) {
    size_t wordEnd = text.find(' ');
    std::string_view word = text.substr(0, wordEnd);
    text = wordEnd == std::string_view::npos ? std::string_view{} : text.substr(wordEnd + 1);
    // Two spaces in a row yield an empty word, which is skipped, so runs of spaces shrink to one.
    if (word.empty()) continue;
    // The 1 is the space before the word. At width 80 and column 70, a word of 9 letters ends
    // exactly at 80 and stays, while one of 10 moves to the next line. A word is never split, so
    // one longer than the line stands alone and runs past the width.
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

// A view of the table itself, not a copy; it stays valid as long as the program runs.
std::span<const Setting> settings() { return kSettings; }

// A variable set to empty text counts as unset, so a default cannot be overridden with nothing.
// The result is a copy and does not depend on the pointer the lookup returned.
std::string getenv(const EnvLookup& env, const char* key, const std::string& def) {
  const char* v = env(key);
  if (v == nullptr || *v == '\0') return def;
  return v;
}

// Goes through the whole table even after a refusal, so that one run collects every value a check
// refused. PORT=80a gives: PORT: "80a" is not a whole number from 0 to 65535. The error pointer
// may be null; otherwise it is cleared first and receives those lines joined by "; ".
Options optionsFromEnv(const EnvLookup& env, std::string* error) {
  Options o;
  if (error) error->clear();
  for (const Setting& s : kSettings) {
    // Defaults take the same way as given values, so the default text of an entry must satisfy
    // that entry's own check, or every start without the variable would be refused.
    std::string v = getenv(env, s.name, s.def);
    if (s.check) {
      if (const char* want = s.check(v)) {
        std::string line = std::string(s.name) + ": " + inQuotes(v) + " is not " + want;
        if (error) {
          if (!error->empty()) *error += "; ";
          *error += line;
        }
        // The line is moved away only here, after it was copied into the error text. Skipping
        // apply leaves the field at its default from Options, so the result looks usable; the
        // entry in Problems is what tells that it is not.
        o.Problems.push_back(std::move(line));
        continue;
      }
    }
    s.apply(o, v);
  }
  // The settings no variable reads (CleanupIntervalMs, MaxMessageBytes, MaxPortRetries,
  // VerboseLogging, ReconnectIntervalMs, MaxReconnectAttempts) keep Options' defaults.
  return o;
}

bool haveClusterSupport() {
  // The build says: the cluster's code is linked with the NATS client or not at all.
#ifdef VOSTREL_HAVE_CLUSTER
  return true;
#else
  // With this answer checkClusterSettings refuses a set CLUSTER_NATS_URL, while a hub without one
  // passes as before.
  return false;
#endif
}

// Returns the first problem found, or empty text when there is none. Of several faults only one is
// told per call.
std::string checkSettings(const Options& o) {
  // Comes first because a refused value left its field at the default: the tests below would then
  // judge a value nobody had set.
  if (!o.Problems.empty()) return o.Problems.front();
  // Unequal means that exactly one of the two is empty. Both set and both empty pass.
  if (o.TurnSecret.empty() != o.TurnUris.empty())
    return o.TurnSecret.empty() ? "TURN_URIS: set without TURN_SECRET"
                                : "TURN_SECRET: set without TURN_URIS";
  // An empty secret has size 0 and is caught here as well, so a URL without any secret gets this
  // message too.
  if (!o.EventsUrl.empty() && o.EventsSecret.size() < 16)
    return "EVENTS_SECRET: EVENTS_URL needs a secret of at least 16 bytes";
  if (o.EventsUrl.empty() && !o.EventsSecret.empty())
    return "EVENTS_SECRET: set without EVENTS_URL";
  // Last, because it may open the credentials file, while the tests above only look at values
  // already in memory.
  return checkClusterSettings(o.Cluster, haveClusterSupport());
}

std::string settingsHelp() {
  std::string out;
  for (const Setting& s : kSettings) {
    out += "  ";
    out += s.name;
    // An empty default is shown as "none", since empty brackets would tell the reader nothing.
    out +=
        *s.def != '\0' ? std::string(" (default ") + s.def + ")" : std::string(" (default: none)");
    out += '\n';
    // Indented by 6, deeper than the name's 2, so that the names stand out, and wrapped to fit a
    // terminal of 80 columns.
    appendWrapped(out, s.meaning, 6, 80);
  }
  return out;
}

}  // namespace vostrel::server
