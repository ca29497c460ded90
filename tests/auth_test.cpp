// Signed tokens as the hub verifies them, against tokens that an independent JWT library
// (jose) signed with keys made by openssl (tests/data/tokens, made by
// tests/e2e/lib/make-token-vectors.mjs); the strict JSON and base64url readers they rest on;
// allowed origins and network patterns.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "auth/base64url.h"
#include "auth/origin.h"
#include "auth/strict_json.h"
#include "auth/token.h"

namespace vostrel::auth {
namespace {

// A file that can't be opened gives an empty string and no failure here. For vectors.json,
// loadVectors then reports that nothing could be read; for key files, the verifier would see the
// same text as when no keys are set. Binary mode keeps the bytes as stored.
std::string readFile(const std::string& name) {
  std::ifstream in(std::string(VOSTREL_SOURCE_DIR) + "/tests/data/tokens/" + name,
                   std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Ties the verdict words used in vectors.json to the enum. The lookup uses at(), which throws on a
// word that isn't listed, so a new word in the fixture needs an entry here first.
const std::map<std::string, TokenError> kErrors = {
    {"none", TokenError::None},
    {"malformed", TokenError::Malformed},
    {"algorithm", TokenError::Algorithm},
    {"unknown key", TokenError::UnknownKey},
    {"bad signature", TokenError::BadSignature},
    {"bad claims", TokenError::BadClaims},
    {"expired", TokenError::Expired},
    {"not yet valid", TokenError::NotYetValid},
    {"wrong issuer", TokenError::WrongIssuer},
    {"wrong audience", TokenError::WrongAudience},
};

struct Vectors {
  // The time handed to verify in place of the wall clock, so the fixture's tokens never age.
  double now = 0;
  std::string sub, secret, issuer, audience;
  struct Case {
    std::string name, token, expect;
    bool withIssuer = false;
  };
  std::vector<Case> cases;
};

Vectors loadVectors() {
  // The strict reader under test reads its own fixture: a failure here shows as no vectors.
  auto doc = parseStrictJson(readFile("vectors.json"));
  Vectors v;
  if (!doc) {
    ADD_FAILURE() << "vectors.json does not read";
    return v;
  }
  v.now = doc->get("now")->number;
  v.sub = doc->get("sub")->text;
  v.secret = doc->get("secret")->text;
  v.issuer = doc->get("issuer")->text;
  v.audience = doc->get("audience")->text;
  for (const auto& c : doc->get("vectors")->items) {
    Vectors::Case one;
    one.name = c.items[0].text;
    one.token = c.items[1].text;
    one.expect = c.items[2].text;
    // The fourth item is optional. The size is checked first, so a three-item vector goes to the
    // verifier that has no issuer or audience set.
    one.withIssuer = c.items.size() > 3 && c.items[3].text == "issuer";
    v.cases.push_back(one);
  }
  return v;
}

// EXPECT is used because gtest's ASSERT macros return without a value and so can't stand in a
// function that returns one. On a refused setting the failure is recorded with its text and a null
// pointer comes back.
std::unique_ptr<Verifier> make(VerifierSettings s) {
  std::string error;
  auto v = Verifier::create(s, error);
  EXPECT_TRUE(v) << error;
  return v;
}

TEST(Tokens, JoseVectorsEachGetTheirOwnVerdict) {
  Vectors vs = loadVectors();
  // Without this floor, an unreadable or shortened fixture would let the loop below pass after
  // checking little or nothing.
  ASSERT_GE(vs.cases.size(), 30u);
  auto plain = make({vs.secret, readFile("jwks.json"), "", ""});
  auto strict = make({vs.secret, readFile("jwks.json"), vs.issuer, vs.audience});
  for (const auto& c : vs.cases) {
    SCOPED_TRACE(c.name);
    auto want = kErrors.at(c.expect);
    auto r = (c.withIssuer ? strict : plain)->verify(c.token, vs.now);
    // The verdicts are compared as text, so a failure prints the words rather than enum values.
    EXPECT_EQ(describe(r.error), std::string(describe(want)));
    if (want == TokenError::None) {
      EXPECT_EQ(r.claims.sub, vs.sub);
    }
  }
}

TEST(Tokens, ClaimsReadFromAVerifiedToken) {
  Vectors vs = loadVectors();
  auto v = make({vs.secret, "", "", ""});
  // Relies on the fixture's order: its first vector must stay the HS256 token that carries
  // networks and expires 600 seconds after now.
  auto r = v->verify(vs.cases.front().token, vs.now);  // HS256, with networks
  ASSERT_EQ(r.error, TokenError::None);
  EXPECT_EQ(r.claims.exp, vs.now + 600);
  // Must be an ASSERT, since the next line dereferences the optional claim.
  ASSERT_TRUE(r.claims.networks);
  EXPECT_EQ(*r.claims.networks, (std::vector<std::string>{"room-1", "team-*"}));
  // Expiry is exact at the leeway's edge: valid one second before, expired at it.
  EXPECT_EQ(v->verify(vs.cases.front().token, vs.now + 600 + kLeewaySeconds - 1).error,
            TokenError::None);
  // Expiry counts from exp plus the leeway, that moment included. With now at 1000, exp is 1600,
  // and the token is refused from 1600 + kLeewaySeconds onwards.
  EXPECT_EQ(v->verify(vs.cases.front().token, vs.now + 600 + kLeewaySeconds).error,
            TokenError::Expired);
}

TEST(Tokens, PemKeysVerifyTheirOwnAlgorithmOnly) {
  Vectors vs = loadVectors();
  // Three PEM blocks joined in one setting; the key count below shows that each block was read,
  // not just the first.
  std::string pem = readFile("rsa.pub.pem") + readFile("ec.pub.pem") + readFile("ed.pub.pem");
  auto v = make({"", pem, "", ""});
  EXPECT_EQ(v->keyCount(), 3u);
  std::map<std::string, TokenError> want = {
      {"RS256", TokenError::None},
      {"ES256", TokenError::None},
      {"EdDSA", TokenError::None},
      {"ES256 by kid", TokenError::None},  // PEM keys have no kid: every one is tried
      {"HS256", TokenError::Algorithm},    // no secret held
      // The classic confusion: HMAC over the public key's PEM text. No key here is a secret.
      {"HS256 with the public key as secret", TokenError::Algorithm},
      {"another key", TokenError::BadSignature},
  };
  for (const auto& c : vs.cases) {
    auto it = want.find(c.name);
    // Vectors not named in the table are passed over here; the test above covers them.
    if (it == want.end()) continue;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(v->verify(c.token, vs.now).error), std::string(describe(it->second)));
    // Each vector found is struck off, so the check after the loop fails if a name in the table no
    // longer occurs in the fixture. The erase comes last because it invalidates the iterator used
    // just above.
    want.erase(it);
  }
  EXPECT_TRUE(want.empty());
}

TEST(Tokens, KeySettingsThatDoNotStart) {
  // The "d" member is what makes this JWK private; the same "x" without it appears in the "alg"
  // case below.
  const std::string jwksPrivate =
      R"({"keys":[{"kty":"OKP","crv":"Ed25519","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo","d":"nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A"}]})";
  const std::string privatePem =
      "-----BEGIN PRIVATE "
      "KEY-----\nMC4CAQAwBQYDK2VwBCIEIJ+DYvh6SEqVTm50DFtMDoQikTmiCqirVv9mWG9qfSnF\n-----END "
      "PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    VerifierSettings s;
    // A fragment that the error text must contain. It shows that the setting was refused for the
    // intended reason and not for some other one.
    const char* says;
  } cases[] = {
      {"nothing", {}, "no signing key"},
      {"short secret", {std::string(31, 'k'), "", "", ""}, "shorter than 32 bytes"},
      {"secret holding a key", {readFile("ec.pub.pem"), "", "", ""}, "key's text"},
      {"P-384 key", {"", readFile("p384.pub.pem"), "", ""}, "not on P-256"},
      {"RSA 1024", {"", readFile("rsa1024.pub.pem"), "", ""}, "shorter than 2048"},
      {"private PEM", {"", privatePem, "", ""}, "private key"},
      {"private JWK", {"", jwksPrivate, "", ""}, "private key"},
      {"no PEM block", {"", "not a key", "", ""}, "no PEM public key"},
      {"JWKS without keys", {"", R"({"kid":"x"})", "", ""}, "not a JWKS"},
      {"JWK of another kind", {"", R"({"keys":[{"kty":"oct","k":"AAAA"}]})", "", ""}, "not an RSA"},
      {"JWK alg not its type's",
       {"",
        R"({"keys":[{"kty":"OKP","crv":"Ed25519","alg":"ES256","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"}]})",
        "", ""},
       "\"alg\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(Verifier::create(c.s, error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

TEST(Tokens, OversizedAndGarbageRefusedUnread) {
  auto v = make({std::string(40, 's'), "", "", ""});
  // In turn: empty, one byte past the limit, too many dots, three parts that are each one
  // character long and so not base64url, and a mebibyte of dots. All must give Malformed, not a
  // signature or time error.
  for (std::string t : {std::string(), std::string(kMaxTokenBytes + 1, 'a'), std::string("...."),
                        std::string("a.b.c"), std::string(1 << 20, '.')})
    EXPECT_EQ(v->verify(t, 0).error, TokenError::Malformed) << t.substr(0, 20);
}

TEST(Base64url, StrictDecoding) {
  struct Case {
    const char* in;
    // Holding nullopt means refused, which differs from an empty string: empty input decodes
    // successfully to no bytes.
    std::optional<std::string> out;
  } cases[] = {
      {"", std::string()},
      {"Zg", std::string("f")},
      {"Zm8", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"_-8", std::string("\xff\xef")},
      {"Zh", std::nullopt},      // set bits past the last byte
      {"Zm9", std::nullopt},     // the same, two bits
      {"Z", std::nullopt},       // no encoding is 4n+1 long
      {"Zg==", std::nullopt},    // padding
      {"Zm+v", std::nullopt},    // the standard alphabet
      {"Zm9v\n", std::nullopt},  // white space
  };
  // The last character's spare bits must be zero. "Zg" ends in 100000, of which two bits finish
  // the byte "f" and four zeros remain; "Zh" ends in 100001, leaves 0001, and is refused.
  for (const auto& c : cases) EXPECT_EQ(base64urlDecode(c.in), c.out) << c.in;
  // Lengths 0 to 4 cover each remainder modulo 3. The last string is given its length because it
  // starts with a NUL, where a plain literal would end.
  for (std::string s : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                        std::string("foob"), std::string("\0\xff\x80", 3)})
    EXPECT_EQ(base64urlDecode(base64urlEncode(s)), s);
}

TEST(StrictJson, RefusesWhatThePeerCodecForgives) {
  // The raw literals pass their backslashes on for the parser to interpret, while the ordinary
  // ones put the offending bytes into the text directly.
  const char* bad[] = {
      R"({"a":1,"a":2})",          // duplicate key
      "{\"a\":\"\xff\"}",          // invalid UTF-8
      "{\"a\":\"\xed\xa0\x80\"}",  // an encoded surrogate
      "{\"a\":\"\xc0\xaf\"}",      // overlong
      R"({"a":"\ud800"})",         // lone high surrogate
      R"({"a":"\udc00"})",         // lone low surrogate
      "{\"a\":\"\t\"}",            // raw control character
      R"({"a":01})",
      R"({"a":1.})",
      R"({"a":.5})",
      R"({"a":1e})",
      R"({"a":+1})",
      R"({"a":1e400})",  // not finite
      R"({"a":NaN})",
      R"({"a":tru})",
      R"({"a":1,})",
      R"([1,])",
      R"({"a":1} x)",
      R"({'a':1})",
      R"({"a":"\x"})",
      "",
  };
  for (const char* t : bad) EXPECT_FALSE(parseStrictJson(t)) << t;
  // One level too deep. Cutting a bracket off each end leaves exactly kMaxJsonDepth levels, which
  // must still be read: were the limit 3, "[[[[]]]]" is refused and "[[[]]]" accepted.
  std::string deep = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  EXPECT_FALSE(parseStrictJson(deep));
  EXPECT_TRUE(parseStrictJson(deep.substr(1, deep.size() - 2)));

  auto v = parseStrictJson(
      R"( {"Sub":"x","sub":"a\u00e9\ud83d\ude00\/","n":-1.5e2,"t":[true,false,null]} )");
  ASSERT_TRUE(v);
  // The surrogate pair d83d, de00 joins into U+1F600 and comes out as the single four-byte
  // sequence f0 9f 98 80, not as two encoded halves.
  EXPECT_EQ(v->get("sub")->text, "a\xc3\xa9\xf0\x9f\x98\x80/");
  EXPECT_EQ(v->get("Sub")->text, "x");  // keys are exact
  EXPECT_EQ(v->get("n")->number, -150);
  EXPECT_EQ(v->get("t")->items.size(), 3u);
  // An absent key gives a null pointer, so callers can tell it from a key whose value is empty.
  EXPECT_EQ(v->get("SUB"), nullptr);
}

TEST(Origins, PatternsAndMatches) {
  // A pattern is a scheme, a host and an optional port. A star may stand only as the whole first
  // label with more labels after it, and not even a trailing slash may follow the host.
  for (const char* ok : {"https://app.example.com", "http://localhost:8080",
                         "https://*.example.com", "http://[::1]:5111", "chrome-extension://abc"})
    EXPECT_TRUE(validOriginPattern(ok)) << ok;
  for (const char* bad :
       {"app.example.com", "https://", "https://a.com/", "https://a.com/path", "https://a.*.com",
        "https://*", "*://a.com", "https://a.com:", "null", "https://a.com:123456"})
    EXPECT_FALSE(validOriginPattern(bad)) << bad;

  std::vector<std::string> allowed = {"https://app.example.com", "https://*.example.org",
                                      "http://localhost:8080"};
  struct Case {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"https://app.example.com", true},
      {"HTTPS://APP.EXAMPLE.COM", true},
      {"http://app.example.com", false},       // another scheme
      {"https://app.example.com:444", false},  // another port
      {"https://evil-app.example.com", false},
      {"https://app.example.com.evil.net", false},
      {"https://a.example.org", true},
      {"https://a.b.example.org", true},
      {"https://example.org", false},  // the wildcard is for subdomains
      {"https://evilexample.org", false},
      {"http://localhost:8080", true},
      {"http://localhost", false},
      {"null", false},
      {"", false},
      {"https://*.example.org", false},
  };
  // The wildcard matches one or more labels before ".example.org", dot included, so
  // "evilexample.org" and the bare domain both fail. Case is ignored, scheme and port must agree,
  // and an origin that merely repeats a pattern's text, star and all, is refused.
  for (const auto& c : cases) EXPECT_EQ(originAllowed(allowed, c.origin), c.allowed) << c.origin;
}

// An entry ending in a star matches names that begin with the text before it; other entries must
// equal the whole name.
TEST(Networks, ExactNamesAndPrefixes) {
  std::vector<std::string> allowed = {"room-1", "team-*"};
  EXPECT_TRUE(networkAllowed(allowed, "room-1"));
  EXPECT_FALSE(networkAllowed(allowed, "room-10"));
  EXPECT_FALSE(networkAllowed(allowed, "room-"));
  // The star may stand for nothing, but the hyphen before it is still required, so "team" alone
  // fails below.
  EXPECT_TRUE(networkAllowed(allowed, "team-"));
  EXPECT_TRUE(networkAllowed(allowed, "team-blue"));
  EXPECT_FALSE(networkAllowed(allowed, "team"));
  EXPECT_FALSE(networkAllowed(allowed, "global"));
  // An empty list allows nothing; allowing every network takes an explicit "*", whose prefix is
  // empty.
  EXPECT_FALSE(networkAllowed({}, "global"));
  EXPECT_TRUE(networkAllowed({"*"}, "anything"));
}

}  // namespace
}  // namespace vostrel::auth
