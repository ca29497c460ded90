/*
 * Judges the cluster settings and answers with one line naming the variable at fault, or with
 * empty text. checkClusterSettings tests the name, the secret and the two times whether or not a
 * cluster is configured, and goes on to the build, the URL list and the credentials file only when
 * a NATS URL is set. There it calls parseNatsUrls just for its error text and drops the list.
 * Messages quote values through inQuotes, and those about URLs pass them through redactedUrl
 * first. Nothing is kept between calls.
 */
#include "server/cluster_settings.h"

#include <boost/url/parse.hpp>
#include <fstream>

#include "util/text.h"

namespace vostrel::server {

namespace {

// Not named `quoted`: an unqualified call with a std::string also finds std::quoted
// (argument-dependent lookup) wherever <iomanip> is reachable, as it is from GCC 14's <chrono>.
std::string inQuotes(const std::string& s) {
  // Enough of the value to recognise it, never a whole megabyte of it.
  std::string v = s.size() > 200 ? s.substr(0, 200) + "..." : s;
  return "\"" + v + "\"";
}

std::string withoutSecrets(const std::string& url) { return redactedUrl(url); }

}  // namespace

std::string redactedUrl(const std::string& url) {
  // A URL is named without its user information: it may hold a password or a token.
  auto at = url.rfind('@');
  auto scheme = url.find("://");
  if (at == std::string::npos || scheme == std::string::npos || at < scheme) return url;
  return url.substr(0, scheme + 3) + "***" + url.substr(at);
}

// In a NATS subject the dot separates tokens, and * and > are wildcards, so none of them may stand
// in a name.
bool validSubjectToken(const std::string& name) {
  if (name.empty() || name.size() > limits::kClusterNameMaxChars) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

NatsUrls parseNatsUrls(const std::string& value, std::string& err) {
  NatsUrls out;
  err.clear();
  bool plain = false;
  std::string_view rest = value;
  while (true) {
    size_t comma = rest.find(',');
    std::string item(util::trimSpace(rest.substr(0, comma)));
    // Each refusal returns a fresh, empty result, so the URLs read before the bad one are dropped
    // with it.
    auto bad = [&](const std::string& why) {
      err = "CLUSTER_NATS_URL: " + inQuotes(withoutSecrets(item)) + " " + why;
      return NatsUrls{};
    };
    if (item.empty()) {
      err = "CLUSTER_NATS_URL: an empty URL in the list " + inQuotes(withoutSecrets(value));
      return {};
    }
    auto parsed = boost::urls::parse_absolute_uri(item);
    if (!parsed) return bad("is not a URL");
    std::string scheme = util::toLowerAscii(parsed->scheme());
    if (scheme != "nats" && scheme != "tls") return bad("is not a nats:// or tls:// URL");
    if (!parsed->has_authority() || parsed->host().empty()) return bad("names no host");
    if (parsed->has_port()) {
      auto port = parsed->port();
      // Checked before std::stoi, which throws on text without digits and on numbers too large for
      // an int; five digits give 99999 at most. A colon with nothing behind it counts as a port
      // and is refused.
      bool digits = !port.empty() && port.size() <= 5 &&
                    port.find_first_not_of("0123456789") == std::string_view::npos;
      if (!digits || std::stoi(std::string(port)) < 1 || std::stoi(std::string(port)) > 65535)
        return bad("has no port between 1 and 65535");
    }
    if (!parsed->encoded_path().empty() && parsed->encoded_path() != "/")
      return bad("has a path; a NATS URL has none");
    if (parsed->has_query() || parsed->has_fragment())
      return bad("has a query or a fragment; a NATS URL has neither");
    (scheme == "tls" ? out.tls : plain) = true;
    out.urls.push_back(item);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (out.tls && plain) {
    err = "CLUSTER_NATS_URL: mixes nats:// and tls:// URLs; use tls:// for every server or none";
    return {};
  }
  return out;
}

std::string checkClusterSettings(const ClusterSettings& s, bool haveClusterSupport) {
  if (!validSubjectToken(s.Name))
    return "CLUSTER_NAME: " + inQuotes(s.Name) + " is not a subject token (1 to " +
           std::to_string(limits::kClusterNameMaxChars) + " of A-Z, a-z, 0-9, '_' and '-')";
  using namespace limits;
  if (!s.Secret.empty() && s.Secret.size() < kClusterSecretMinBytes)
    return "CLUSTER_SECRET: shorter than " + std::to_string(kClusterSecretMinBytes) +
           " bytes; use a long random value";
  if (s.HeartbeatMs < kClusterHeartbeatMinMs || s.HeartbeatMs > kClusterHeartbeatMaxMs)
    return "CLUSTER_HEARTBEAT_MS: " + std::to_string(s.HeartbeatMs) + " is not between " +
           std::to_string(kClusterHeartbeatMinMs) + " and " +
           std::to_string(kClusterHeartbeatMaxMs);
  // The heartbeat has passed its range check by now, so the product is taken from a bounded value.
  // With four beats, a heartbeat of 2000 ms needs a timeout of at least 8000 ms.
  const int64_t shortest = kClusterNodeTimeoutMinBeats * s.HeartbeatMs;
  if (s.NodeTimeoutMs < shortest || s.NodeTimeoutMs > kClusterNodeTimeoutMaxMs)
    return "CLUSTER_NODE_TIMEOUT_MS: " + std::to_string(s.NodeTimeoutMs) + " is not between " +
           std::to_string(kClusterNodeTimeoutMinBeats) + " heartbeats (" +
           std::to_string(shortest) + ") and " + std::to_string(kClusterNodeTimeoutMaxMs);
  if (!s.configured()) return {};
  if (!haveClusterSupport)
    return "CLUSTER_NATS_URL: this build has no cluster support (built with "
           "-DVOSTREL_CLUSTER=OFF)";
  std::string err;
  parseNatsUrls(s.NatsUrl, err);
  if (!err.empty()) return err;
  if (!s.CredsFile.empty()) {
    // Opened only to see that it can be; its contents are not looked at here.
    std::ifstream f(s.CredsFile);
    if (!f) return "CLUSTER_CREDS: cannot read " + inQuotes(s.CredsFile);
  }
  return {};
}

}  // namespace vostrel::server
