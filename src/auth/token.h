// Signed access tokens (JWT, RFC 7519, in the JWS compact form of RFC 7515): the keys that
// verify them and the checks that admit a peer by one.
//
// A key fixes the one algorithm it verifies: the shared secret HS256, an RSA public key RS256,
// a P-256 key ES256, an Ed25519 key EdDSA. A token's "alg" only chooses among the keys held;
// "none" and every other name are refused, and a public key is never used as an HMAC secret.
// The signature is checked before anything the payload says is looked at.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/limits.h"

namespace vostrel::auth {

// Tokens longer than this are refused unread (util/limits.h says why).
constexpr size_t kMaxTokenBytes = limits::kMaxTokenBytes;
// Clock skew allowed between the token's issuer and the hub, in seconds, on exp, nbf and iat.
constexpr int64_t kLeewaySeconds = limits::kTokenLeewaySeconds;
// The latest time a token's exp, nbf or iat may name: 9999-12-31T23:59:59Z, in seconds since the
// epoch. Later (or negative) times make the token's claims bad.
constexpr double kLatestClaimTime = 253402300799;
// Most network names or prefixes a token may list.
constexpr size_t kMaxTokenNetworks = limits::kMaxTokenNetworks;

enum class TokenError {
  None,
  Malformed,      // not three base64url parts of strict JSON objects, or too long
  Algorithm,      // "alg" names no algorithm a key held here verifies (none, HS512, ...)
  UnknownKey,     // "kid" names no key held here
  BadSignature,   // no key of the algorithm verifies the signature
  BadClaims,      // exp missing, a claim of the wrong type, a time out of range, no sub
  Expired,        // exp passed
  NotYetValid,    // nbf or iat in the future
  WrongIssuer,    // iss is not AUTH_JWT_ISSUER
  WrongAudience,  // aud does not name AUTH_JWT_AUDIENCE
};

// Short text for each, as the hub sends it in a refusal's close reason.
const char* describe(TokenError e);

struct TokenClaims {
  std::string sub;
  // The networks the holder may announce into: exact names, and prefixes ending in '*'.
  // Absent: every network.
  std::optional<std::vector<std::string>> networks;
  double exp = 0;  // seconds since the epoch
};

struct TokenResult {
  TokenError error = TokenError::None;
  TokenClaims claims;  // when error is None
};

struct VerifierSettings {
  std::string secret;    // HS256; empty: none
  std::string keysText;  // PEM public keys or a JWKS document; empty: none
  std::string issuer;    // checked against iss when not empty
  std::string audience;  // must be named by aud when not empty
};

class Verifier {
 public:
  // The verifier of `s`; null with `error` set when a key does not read or a secret is too
  // short (the hub refuses to start then).
  static std::unique_ptr<Verifier> create(const VerifierSettings& s, std::string& error);
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // Checks `token` at `nowSeconds` (seconds since the epoch). Thread-safe.
  TokenResult verify(std::string_view token, double nowSeconds) const;

  size_t keyCount() const;

 private:
  struct Key;
  Verifier();
  std::vector<std::unique_ptr<Key>> keys_;
  std::string issuer_;
  std::string audience_;
};

// A token signed with HS256 under `secret` carrying `claimsJson` (a JSON object's text), as
// this hub's own bootstrap links present to hubs that share the secret.
std::string signHs256(std::string_view secret, std::string_view claimsJson);

// Byte-for-byte equality of two secrets that takes as long whatever the bytes are.
bool sameSecret(std::string_view a, std::string_view b);

// Whether `network` is one that `allowed` names: equal to an entry, or starting with what
// precedes the '*' of an entry ending in one ("*" alone: every network).
bool networkAllowed(const std::vector<std::string>& allowed, std::string_view network);

}  // namespace vostrel::auth
