/*
 * Checks the configured STUN and TURN URIs and builds the JSON that hands them to a peer with a
 * credential that expires. iceServersData fixes the expiry, makeTurnCredential puts it into the
 * username, and turnPassword derives the password from that username and the shared secret.
 * Nothing is stored per peer: whoever holds the secret can compute the password again from the
 * username.
 */
#include "server/turn_credentials.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>

#include "wire/json.h"

namespace vostrel::server {

// Base64 of the HMAC-SHA1 of the username, keyed with the secret; empty when the HMAC fails.
std::string turnPassword(std::string_view secret, std::string_view username) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (!HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac, &macLen))
    return {};
  // Base64 gives 4 characters for every 3 bytes begun: the 20 bytes of a SHA-1 MAC need 4 * (22 /
  // 3) = 28. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator
  // and is not in the length it returns.
  std::string out(4 * ((macLen + 2) / 3), '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(macLen));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

TurnCredential makeTurnCredential(std::string_view secret, std::string_view peerId,
                                  int64_t expiresAtS) {
  TurnCredential c;
  c.expiresAtS = expiresAtS;
  // Expiry 1700000000 and peer "ab" give "1700000000:ab". The expiry is part of the signed text,
  // so changing it makes the password wrong.
  c.username = std::to_string(expiresAtS);
  c.username += ':';
  c.username += peerId;
  c.credential = turnPassword(secret, c.username);
  return c;
}

namespace {

bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// host [":" port], the host a name or IPv4 address, or an IPv6 address in brackets.
bool validHostPort(std::string_view s) {
  size_t hostEnd;
  if (!s.empty() && s.front() == '[') {
    hostEnd = s.find(']');
    // At least two characters must stand between the brackets: "[::]" has its end at 3 and passes,
    // "[]" at 1 does not. Only the characters are checked, not the form of the address.
    if (hostEnd == std::string_view::npos || hostEnd < 3) return false;
    for (char c : s.substr(1, hostEnd - 1))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    ++hostEnd;
  } else {
    // The first colon ends the host, so an IPv6 address without brackets fails: "fe80::1" leaves
    // "::1", which is no port.
    hostEnd = s.find(':');
    if (hostEnd == std::string_view::npos) hostEnd = s.size();
    if (hostEnd == 0) return false;
    for (char c : s.substr(0, hostEnd))
      if (!isHostChar(c)) return false;
    if (s.front() == '.' || s.front() == '-') return false;
  }
  std::string_view rest = s.substr(hostEnd);
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  rest.remove_prefix(1);
  // Length and digits are checked before stoi, which therefore cannot throw; "99999" converts and
  // then fails the range.
  if (rest.empty() || rest.size() > 5 || rest.find_first_not_of("0123456789") != rest.npos)
    return false;
  int port = std::stoi(std::string(rest));
  return port >= 1 && port <= 65535;
}

bool validUri(std::string_view uri) {
  size_t colon = uri.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = uri.substr(0, colon);
  std::string_view rest = uri.substr(colon + 1);
  // A stun URI takes no query: its '?' would reach validHostPort and be refused there.
  if (scheme == "stun") return validHostPort(rest);
  if (scheme != "turn" && scheme != "turns") return false;
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    if (query != "transport=udp" && query != "transport=tcp") return false;
    rest = rest.substr(0, q);
  }
  return validHostPort(rest);
}

}  // namespace

bool parseTurnUris(std::string_view value, std::vector<std::string>& out) {
  out.clear();
  size_t start = 0;
  // With <=, a trailing comma yields one last empty item, which validUri refuses; so does an empty
  // value. On false, out still holds the items accepted before the bad one.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view item = value.substr(start, comma - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!validUri(item)) return false;
    out.emplace_back(item);
    start = comma + 1;
  }
  return !out.empty();
}

std::string iceServersData(const std::vector<std::string>& uris, std::string_view secret,
                           int64_t ttlS, std::string_view peerId, int64_t nowMs) {
  using wire::Value;
  // Whole seconds, the milliseconds dropped: nowMs 1999 with a ttl of 60 gives 61, sent as
  // expiresAt 61000, the same moment the username carries.
  const int64_t expiresAtS = nowMs / 1000 + ttlS;
  TurnCredential c = makeTurnCredential(secret, peerId, expiresAtS);
  wire::Array urls;
  for (const auto& u : uris) urls.push_back(Value::makeString(u));
  auto server = Value::makeObject({{"credential", Value::makeString(c.credential)},
                                   {"urls", Value::makeArray(std::move(urls))},
                                   {"username", Value::makeString(c.username)}});
  auto data = Value::makeObject({{"expiresAt", Value::makeInt(expiresAtS * 1000)},
                                 {"iceServers", Value::makeArray({server})}});
  std::string out;
  wire::encode(data, out);
  return out;
}

}  // namespace vostrel::server
