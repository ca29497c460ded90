// Signed-token parsing: an input is read as a whole token (against a secret and a public key,
// so every path up to the signature check runs), as strict JSON and as base64url. Properties:
// no crash or leak, base64url decoding is canonical (what decodes encodes back to the same
// text), and strict JSON refuses duplicate keys at every level it accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "auth/base64url.h"
#include "auth/strict_json.h"
#include "auth/token.h"

namespace {

const vostrel::auth::Verifier& verifier() {
  static std::unique_ptr<vostrel::auth::Verifier> v = [] {
    vostrel::auth::VerifierSettings s;
    s.secret = "a fuzzing secret of more than thirty-two bytes";
    s.keysText =
        "-----BEGIN PUBLIC KEY-----\n"
        "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
        "-----END PUBLIC KEY-----\n";
    s.issuer = "backend";
    s.audience = "hub";
    std::string error;
    auto out = vostrel::auth::Verifier::create(s, error);
    if (!out) std::abort();
    return out;
  }();
  return *v;
}

void noDuplicates(const vostrel::auth::Json& v) {
  for (size_t i = 0; i < v.members.size(); ++i) {
    for (size_t j = i + 1; j < v.members.size(); ++j)
      if (v.members[i].first == v.members[j].first) std::abort();
    noDuplicates(v.members[i].second);
  }
  for (const auto& item : v.items) noDuplicates(item);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)verifier().verify(in, 1700000000);
  if (auto json = vostrel::auth::parseStrictJson(in)) noDuplicates(*json);
  if (auto bytes = vostrel::auth::base64urlDecode(in))
    if (vostrel::auth::base64urlEncode(*bytes) != in) std::abort();
  return 0;
}
