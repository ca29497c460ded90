/*
 * Turns configured key material into a list of keys, each bound to one signature algorithm, and
 * checks compact signed tokens against that list. Verifier::create fills the list from the shared
 * secret first, then from a JWKS document or PEM text, and fails as a whole on a key it refuses.
 * Verifier::verify splits the token, picks candidate keys by algorithm and kid, checks the
 * signature over the encoded text, and only then parses the claims. Keys, issuer and audience are
 * set during create and only read afterwards, so verify needs no lock.
 */
#include "auth/token.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cmath>
#include <cstring>

#include "auth/base64url.h"
#include "auth/strict_json.h"

namespace vostrel::auth {

namespace {

enum class Alg { HS256, RS256, ES256, EdDSA };

// The match is exact and case-sensitive: "rs256" and "none" both give nothing. In create, nothing
// compares unequal to whatever algorithm a key has.
std::optional<Alg> algNamed(std::string_view name) {
  if (name == "HS256") return Alg::HS256;
  if (name == "RS256") return Alg::RS256;
  if (name == "ES256") return Alg::ES256;
  if (name == "EdDSA") return Alg::EdDSA;
  return std::nullopt;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The algorithm a public key verifies, or nothing (with `why`) for a key the hub refuses.
std::optional<Alg> algOfKey(EVP_PKEY* k, std::string& why) {
  // The base id separates key types that share mathematics: an RSA-PSS key has its own id and
  // lands in the default case.
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_RSA:
      if (EVP_PKEY_get_bits(k) < 2048) {
        why = "an RSA key shorter than 2048 bits";
        return std::nullopt;
      }
      return Alg::RS256;
    case EVP_PKEY_EC: {
      char group[64] = {};
      size_t len = 0;
      // The call must succeed before the name is compared, so a key that gives no group name is
      // refused like one on another curve.
      if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                         &len) != 1 ||
          std::string_view(group, len) != "prime256v1") {
        why = "an EC key not on P-256";
        return std::nullopt;
      }
      return Alg::ES256;
    }
    case EVP_PKEY_ED25519:
      return Alg::EdDSA;
    default:
      why = "a key that is not RSA, P-256 or Ed25519";
      return std::nullopt;
  }
}

// A null `md` is for Ed25519, which does its own hashing and needs this one-shot call instead of
// update and final. For RSA no padding is set, so OpenSSL's default, PKCS#1 v1.5, applies, as
// RS256 requires. OpenSSL can also return negative values for errors, so only exactly 1 counts as
// verified.
bool verifyDigest(EVP_PKEY* key, const EVP_MD* md, std::string_view data, const unsigned char* sig,
                  size_t sigLen) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, sigLen,
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// JWS carries an ES256 signature as r and s, 32 bytes each; OpenSSL verifies DER.
bool verifyEs256(EVP_PKEY* key, std::string_view data, std::string_view sig) {
  // The two reads of 32 bytes below rely on this length.
  if (sig.size() != 64) return false;
  ECDSA_SIG* s = ECDSA_SIG_new();
  if (!s) return false;
  const auto* raw = reinterpret_cast<const unsigned char*>(sig.data());
  BIGNUM* r = BN_bin2bn(raw, 32, nullptr);
  BIGNUM* ss = BN_bin2bn(raw + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes ownership of both numbers only when it succeeds. On this path they are
  // still ours and are freed one by one; after success, freeing `s` frees them too.
  if (!r || !ss || ECDSA_SIG_set0(s, r, ss) != 1) {
    BN_free(r);
    BN_free(ss);
    ECDSA_SIG_free(s);
    return false;
  }
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer, hence the OPENSSL_free below. The DER
  // length varies: an integer drops leading zero bytes and gains one when its top bit is set, so
  // the result is at most 72 bytes.
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(s, &der);
  ECDSA_SIG_free(s);
  if (derLen <= 0) return false;
  bool ok = verifyDigest(key, EVP_sha256(), data, der, static_cast<size_t>(derLen));
  OPENSSL_free(der);
  return ok;
}

bool verifyHs256(const std::string& secret, std::string_view data, std::string_view sig) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(),
                 reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, sizeof mac,
                 &len))
    return false;
  // The signature is compared with a freshly computed MAC in constant time; one of another length
  // than the 32-byte MAC fails there as well.
  return sameSecret(std::string_view(reinterpret_cast<const char*>(mac), len), sig);
}

// For two spaces, "{a}" and a newline, a is 2 and b is 4, so 3 characters are kept. Text of
// whitespace alone returns early, so b is a real position.
std::string trimmed(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(a, b - a + 1));
}

// The pointer points into `o` and lives no longer than it. A missing member and one of another
// type both give null, so callers that must tell them apart use get() instead.
const std::string* stringMember(const Json& o, std::string_view key) {
  const Json* v = o.get(key);
  return v && v->kind == Json::Kind::String ? &v->text : nullptr;
}

// A big-endian unsigned integer from a JWK member, as OpenSSL wants it.
BIGNUM* jwkNumber(const Json& jwk, std::string_view key) {
  const std::string* text = stringMember(jwk, key);
  if (!text) return nullptr;
  auto bytes = base64urlDecode(*text);
  // Zero bytes would convert to the number 0, so an empty member is treated as unreadable. The
  // caller owns the number returned.
  if (!bytes || bytes->empty()) return nullptr;
  return BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes->data()),
                   static_cast<int>(bytes->size()), nullptr);
}

// The builder stays the caller's; the parameter array made from it is freed here. If any OpenSSL
// step fails, `out` stays null and the result is an empty Pkey.
Pkey fromParams(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  if (!params) return nullptr;
  EVP_PKEY* out = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  if (ctx && EVP_PKEY_fromdata_init(ctx) == 1)
    EVP_PKEY_fromdata(ctx, &out, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  return Pkey(out);
}

Pkey rsaFromJwk(const Json& jwk) {
  BIGNUM* n = jwkNumber(jwk, "n");
  BIGNUM* e = jwkNumber(jwk, "e");
  Pkey out;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (n && e && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1)
    out = fromParams("RSA", bld);
  // The builder holds pointers to n and e, not copies, until fromParams converts it, so they may
  // be freed only now. The free functions accept null, which lets each failure share this exit.
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return out;
}

// The size must match exactly: a coordinate sent as 31 bytes with its leading zero dropped is
// refused, not padded, because ecFromJwk joins coordinates by fixed width.
std::optional<std::string> jwkCoordinate(const Json& jwk, std::string_view key, size_t size) {
  const std::string* text = stringMember(jwk, key);
  if (!text) return std::nullopt;
  auto bytes = base64urlDecode(*text);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

Pkey ecFromJwk(const Json& jwk) {
  const std::string* crv = stringMember(jwk, "crv");
  auto x = jwkCoordinate(jwk, "x", 32);
  auto y = jwkCoordinate(jwk, "y", 32);
  if (!crv || *crv != "P-256" || !x || !y) return nullptr;
  // An uncompressed point: the byte 0x04, then x, then y, 1 + 32 + 32 = 65 bytes.
  std::string point = "\x04" + *x + *y;
  Pkey out;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (bld &&
      OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) ==
          1)
    out = fromParams("EC", bld);
  OSSL_PARAM_BLD_free(bld);
  return out;
}

Pkey okpFromJwk(const Json& jwk) {
  const std::string* crv = stringMember(jwk, "crv");
  auto x = jwkCoordinate(jwk, "x", 32);
  // The curve name is what tells a signing key from an X25519 key, which has the same kty and also
  // 32 bytes.
  if (!crv || *crv != "Ed25519" || !x) return nullptr;
  return Pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(x->data()), x->size()));
}

}  // namespace

// `alg` decides which field is filled: HS256 keys have `secret` and a null `pkey`, the others the
// reverse. The switch in verify relies on this.
struct Verifier::Key {
  Alg alg;
  std::string kid;     // from a JWKS; empty for PEM keys and the secret
  std::string secret;  // HS256
  Pkey pkey;           // the others
};

// Constructor and destructor are defined here because the vector of unique_ptr<Key> needs Key to
// be complete, and the header only declares it.
Verifier::Verifier() = default;
Verifier::~Verifier() = default;
size_t Verifier::keyCount() const { return keys_.size(); }

// The secret and the key file may both be set. Any failure returns null and drops the keys
// gathered so far, so a caller cannot end up with a partly loaded verifier.
std::unique_ptr<Verifier> Verifier::create(const VerifierSettings& s, std::string& error) {
  std::unique_ptr<Verifier> v(new Verifier());
  v->issuer_ = s.issuer;
  v->audience_ = s.audience;
  if (!s.secret.empty()) {
    // The length is taken before trimming, as the secret is also used untrimmed: 31 bytes fail, 32
    // pass.
    if (s.secret.size() < 32) {
      error = "AUTH_JWT_SECRET: shorter than 32 bytes";
      return nullptr;
    }
    // Key text as an HMAC secret is the classic algorithm confusion: never.
    if (s.secret.find("-----BEGIN") != std::string::npos || trimmed(s.secret).starts_with("{")) {
      error = "AUTH_JWT_SECRET: holds a key's text; put public keys in AUTH_JWT_KEYS_FILE";
      return nullptr;
    }
    auto k = std::make_unique<Key>();
    k->alg = Alg::HS256;
    k->secret = s.secret;
    v->keys_.push_back(std::move(k));
  }
  // A public key as held here: it verifies the one algorithm its type fixes, or it is refused
  // (`error` names it by `where`).
  auto publicKey = [&error](Pkey pkey, const std::string& where) -> std::unique_ptr<Key> {
    std::string why;
    auto alg = algOfKey(pkey.get(), why);
    if (!alg) {
      error = where + why;
      return nullptr;
    }
    auto k = std::make_unique<Key>();
    k->alg = *alg;
    k->pkey = std::move(pkey);
    return k;
  };
  std::string text = trimmed(s.keysText);
  // The first character after trimming picks the reader: "{" means JWKS, any other non-empty text
  // means PEM.
  if (text.starts_with("{")) {
    auto doc = parseStrictJson(text);
    const Json* keys = doc ? doc->get("keys") : nullptr;
    if (!keys || keys->kind != Json::Kind::Array) {
      error = "AUTH_JWT_KEYS_FILE: not a JWKS document (an object with a \"keys\" array)";
      return nullptr;
    }
    for (size_t i = 0; i < keys->items.size(); ++i) {
      const Json& jwk = keys->items[i];
      // Entries are numbered from 1, and skipped ones count too, so the number matches the
      // position in the document.
      std::string where = "AUTH_JWT_KEYS_FILE: key " + std::to_string(i + 1) + ": ";
      const std::string* kty = stringMember(jwk, "kty");
      const std::string* use = stringMember(jwk, "use");
      if (use && *use == "enc") continue;  // an encryption key, not ours to use
      // get() is used instead of stringMember so that the mere presence of "d", whatever its type,
      // marks the key as private. RSA, EC and OKP keys all keep their private part under that
      // name.
      if (jwk.get("d")) {
        error = where + "a private key; the hub needs only public keys";
        return nullptr;
      }
      Pkey pkey;
      if (kty && *kty == "RSA")
        pkey = rsaFromJwk(jwk);
      else if (kty && *kty == "EC")
        pkey = ecFromJwk(jwk);
      else if (kty && *kty == "OKP")
        pkey = okpFromJwk(jwk);
      // A missing kty, an unsupported one such as "oct" and members that do not read all leave
      // `pkey` null and share this message.
      if (!pkey) {
        error = where + "not an RSA, P-256 or Ed25519 public key that reads";
        return nullptr;
      }
      auto k = publicKey(std::move(pkey), where);
      if (!k) return nullptr;
      // "alg" is optional. When present it must name the algorithm algOfKey derived, so an RSA key
      // marked "RS512" is refused: algNamed gives nothing, which differs from RS256.
      if (const std::string* named = stringMember(jwk, "alg");
          named && algNamed(*named) != k->alg) {
        error = where + "its \"alg\" is not the one its key type verifies";
        return nullptr;
      }
      if (const std::string* kid = stringMember(jwk, "kid")) k->kid = *kid;
      v->keys_.push_back(std::move(k));
    }
  } else if (!text.empty()) {
    size_t pemKeys = 0;
    // The BIO reads straight from `text` without copying, so `text` must stay unchanged until the
    // loop is done.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
    for (size_t i = 1;; ++i) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
      std::string blockName = name;
      // d2i_PUBKEY advances the pointer it is given, so it gets a copy and `data` still points at
      // the start for OPENSSL_free. The block name was copied for a like reason: the messages
      // below use it after `name` is freed.
      const unsigned char* p = data;
      Pkey pkey(blockName == "PUBLIC KEY" ? d2i_PUBKEY(nullptr, &p, len) : nullptr);
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
      std::string where = "AUTH_JWT_KEYS_FILE: PEM block " + std::to_string(i) + ": ";
      if (!pkey) {
        error = where + (blockName.find("PRIVATE") != std::string::npos
                             ? "a private key; the hub needs only public keys"
                             : "not a \"PUBLIC KEY\" that reads");
        return nullptr;
      }
      auto k = publicKey(std::move(pkey), where);
      if (!k) return nullptr;
      v->keys_.push_back(std::move(k));
      ++pemKeys;
    }
    // The loop ends on a failed read, which leaves an error in OpenSSL's queue even when the text
    // was fine.
    ERR_clear_error();
    if (pemKeys == 0) {
      error = "AUTH_JWT_KEYS_FILE: no PEM public key in it";
      return nullptr;
    }
  }
  // Also reached with a JWKS whose array is empty or holds only encryption keys.
  if (v->keys_.empty()) {
    error = "no signing key: set AUTH_JWT_SECRET or AUTH_JWT_KEYS_FILE";
    return nullptr;
  }
  return v;
}

const char* describe(TokenError e) {
  switch (e) {
    case TokenError::None:
      return "ok";
    case TokenError::Malformed:
      return "malformed token";
    case TokenError::Algorithm:
      return "algorithm not accepted";
    case TokenError::UnknownKey:
      return "unknown key";
    case TokenError::BadSignature:
      return "bad signature";
    case TokenError::BadClaims:
      return "bad claims";
    case TokenError::Expired:
      return "token expired";
    case TokenError::NotYetValid:
      return "token not yet valid";
    case TokenError::WrongIssuer:
      return "wrong issuer";
    case TokenError::WrongAudience:
      return "wrong audience";
  }
  // With no default case above, a compiler can warn about a new TokenError left out of the switch;
  // this line answers for values outside the enum.
  return "unauthorized";
}

TokenResult Verifier::verify(std::string_view token, double now) const {
  // A failed verification leaves OpenSSL errors on this thread, which also runs TLS sessions
  // whose error reporting reads that queue: leave it as it was found, empty.
  struct ClearErrors {
    ~ClearErrors() { ERR_clear_error(); }
  } clearErrors;
  TokenResult r;
  // Returns a copy of `r` as it stands. After a late failure it may already carry networks, which
  // is why claims count only when error is None.
  auto fail = [&r](TokenError e) {
    r.error = e;
    return r;
  };
  if (token.empty() || token.size() > kMaxTokenBytes) return fail(TokenError::Malformed);
  // Exactly two dots are required. For "a.b.c", dot1 is 1 and dot2 is 3: the signed part is "a.b"
  // and the payload is the 1 character from position 2.
  size_t dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return fail(TokenError::Malformed);
  size_t dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return fail(TokenError::Malformed);
  // The signature covers the encoded header and payload as received, so nothing is re-encoded
  // before checking.
  std::string_view signedPart = token.substr(0, dot2);
  auto headerText = base64urlDecode(token.substr(0, dot1));
  auto payloadText = base64urlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  auto sig = base64urlDecode(token.substr(dot2 + 1));
  if (!headerText || !payloadText || !sig) return fail(TokenError::Malformed);
  auto header = parseStrictJson(*headerText);
  if (!header || header->kind != Json::Kind::Object) return fail(TokenError::Malformed);
  const std::string* algName = stringMember(*header, "alg");
  if (!algName) return fail(TokenError::Malformed);
  auto alg = algNamed(*algName);
  // Extensions the token says must be understood: none is.
  if (!alg || header->get("crit")) return fail(TokenError::Algorithm);
  const Json* kidValue = header->get("kid");
  if (kidValue && kidValue->kind != Json::Kind::String) return fail(TokenError::Malformed);

  bool anyOfAlg = false;
  bool verified = false;
  for (const auto& k : keys_) {
    // The comparison is with the algorithm the key was given in create, so a token naming HS256
    // cannot reach a public key.
    if (k->alg != *alg) continue;
    // A kid chooses among the keys that have one; keys without one are tried for any token.
    if (kidValue && !k->kid.empty() && k->kid != kidValue->text) continue;
    anyOfAlg = true;
    switch (k->alg) {
      case Alg::HS256:
        verified = verifyHs256(k->secret, signedPart, *sig);
        break;
      case Alg::RS256:
        verified = verifyDigest(k->pkey.get(), EVP_sha256(), signedPart,
                                reinterpret_cast<const unsigned char*>(sig->data()), sig->size());
        break;
      case Alg::ES256:
        verified = verifyEs256(k->pkey.get(), signedPart, *sig);
        break;
      case Alg::EdDSA:
        verified = verifyDigest(k->pkey.get(), nullptr, signedPart,
                                reinterpret_cast<const unsigned char*>(sig->data()), sig->size());
        break;
    }
    // Several keys may share an algorithm. `verified` holds the latest attempt only, so going on
    // would let a later key's failure overwrite this success.
    if (verified) break;
  }
  if (!anyOfAlg) {
    // Separates two refusals. With one RS256 key of kid "a", an RS256 token with kid "b" gets
    // UnknownKey, while an ES256 token gets Algorithm.
    bool algHeld = false;
    for (const auto& k : keys_) algHeld = algHeld || k->alg == *alg;
    return fail(algHeld ? TokenError::UnknownKey : TokenError::Algorithm);
  }
  if (!verified) return fail(TokenError::BadSignature);

  auto claims = parseStrictJson(*payloadText);
  if (!claims || claims->kind != Json::Kind::Object) return fail(TokenError::Malformed);
  // An absent claim gives nothing and leaves `bad` alone. A claim of the wrong type or range sets
  // `bad` but still returns a number, so `bad` must be tested before any result is used. It is not
  // reset between calls, so one test covers the three claims.
  auto time = [&](std::string_view key, bool& bad) -> std::optional<double> {
    const Json* v = claims->get(key);
    if (!v) return std::nullopt;
    // A time past the year 9999 (or before 1970) is no time any issuer means, and one far
    // enough out would overflow the wait for the expiry: the token is refused.
    if (v->kind != Json::Kind::Number || !(v->number >= 0 && v->number <= kLatestClaimTime))
      bad = true;
    return v->number;
  };
  bool bad = false;
  auto exp = time("exp", bad);
  auto nbf = time("nbf", bad);
  auto iat = time("iat", bad);
  const Json* sub = claims->get("sub");
  if (bad || !exp || !sub || sub->kind != Json::Kind::String || sub->text.empty())
    return fail(TokenError::BadClaims);
  // An absent list leaves claims.networks unset, which means every network, while an empty array
  // sets an empty list, which networkAllowed matches with none.
  const Json* networks = claims->get("networks");
  if (networks) {
    if (networks->kind != Json::Kind::Array || networks->items.size() > kMaxTokenNetworks)
      return fail(TokenError::BadClaims);
    std::vector<std::string> names;
    for (const Json& n : networks->items) {
      if (n.kind != Json::Kind::String || n.text.empty()) return fail(TokenError::BadClaims);
      names.push_back(n.text);
    }
    r.claims.networks = std::move(names);
  }
  // The two limits differ at the edge. If the leeway were 60, exp 1000 would pass at 1059 and fail
  // at 1060, while nbf 1000 would fail at 939 and pass at 940.
  if (*exp + kLeewaySeconds <= now) return fail(TokenError::Expired);
  if ((nbf && *nbf - kLeewaySeconds > now) || (iat && *iat - kLeewaySeconds > now))
    return fail(TokenError::NotYetValid);
  // An empty setting skips the check. Once set, a token whose iss is missing or not a string fails
  // like one with another issuer.
  if (!issuer_.empty()) {
    const std::string* iss = stringMember(*claims, "iss");
    if (!iss || *iss != issuer_) return fail(TokenError::WrongIssuer);
  }
  if (!audience_.empty()) {
    const Json* aud = claims->get("aud");
    // aud may be one string or an array. One exact match is enough, and array items that are not
    // strings are passed over.
    bool named = false;
    if (aud && aud->kind == Json::Kind::String) named = aud->text == audience_;
    if (aud && aud->kind == Json::Kind::Array)
      for (const Json& a : aud->items)
        named = named || (a.kind == Json::Kind::String && a.text == audience_);
    if (!named) return fail(TokenError::WrongAudience);
  }
  r.claims.sub = sub->text;
  r.claims.exp = *exp;
  return r;
}

// The MAC is taken over header, dot and payload, the same span verify cuts out as signedPart. An
// empty string means the MAC could not be computed.
std::string signHs256(std::string_view secret, std::string_view claimsJson) {
  std::string token =
      base64urlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + base64urlEncode(claimsJson);
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(),
                 reinterpret_cast<const unsigned char*>(token.data()), token.size(), mac,
                 sizeof mac, &len))
    return {};
  return token + "." + base64urlEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// CRYPTO_memcmp reads a.size() bytes from both sides, so the sizes must match first. It does not
// stop at the first difference.
bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool networkAllowed(const std::vector<std::string>& allowed, std::string_view network) {
  for (const auto& a : allowed) {
    // "room-*" admits "room-1" and also "room-" itself. A star elsewhere, as in "a*b", is an
    // ordinary character. The emptiness test guards back(), and an empty list admits nothing.
    if (!a.empty() && a.back() == '*') {
      if (network.starts_with(std::string_view(a).substr(0, a.size() - 1))) return true;
    } else if (a == network) {
      return true;
    }
  }
  return false;
}

}  // namespace vostrel::auth
