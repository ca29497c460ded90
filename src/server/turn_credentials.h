// Short-lived TURN credentials for the peers, in the scheme TURN servers implement for a secret
// they share with the application (coturn's "use-auth-secret"): the user name is
// "<expiry in Unix seconds>:<peer id>" and the password base64(HMAC-SHA1(secret, user name)).
// The TURN server recomputes the password from the user name and refuses names whose time has
// passed, so the hub hands out credentials without telling the TURN server anything.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::server {

struct TurnCredential {
  std::string username;
  std::string credential;
  int64_t expiresAtS = 0;  // Unix seconds
};

// The credential of `peerId` valid until `expiresAtS`.
TurnCredential makeTurnCredential(std::string_view secret, std::string_view peerId,
                                  int64_t expiresAtS);

// base64(HMAC-SHA1(secret, username)), standard alphabet with padding.
std::string turnPassword(std::string_view secret, std::string_view username);

// The URIs of a TURN_URIS value (comma-separated, blanks around each ignored), or nothing when
// one of them is not a stun:, turn: or turns: URI (RFC 7064, RFC 7065): a host name, an IPv4
// address or an IPv6 one in brackets, an optional port from 1 to 65535, and for turn: and
// turns: an optional "?transport=udp" or "?transport=tcp".
bool parseTurnUris(std::string_view value, std::vector<std::string>& out);

// The "data" of the "ice-servers" message for `peerId` at `nowMs`: the URIs with a fresh
// credential, as one RTCIceServer, and when it expires (Unix milliseconds), as JSON text.
std::string iceServersData(const std::vector<std::string>& uris, std::string_view secret,
                           int64_t ttlS, std::string_view peerId, int64_t nowMs);

}  // namespace vostrel::server
