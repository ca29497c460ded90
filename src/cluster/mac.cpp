#include "cluster/mac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <stdexcept>

namespace vostrel::cluster {

namespace {

// The HMAC implementation, fetched once: fetching it per message would cost more than the tag.
EVP_MAC* hmac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

}  // namespace

Mac::Mac(std::string secret) : secret_(std::move(secret)) {
  if (!hmac()) throw std::runtime_error("no HMAC in this OpenSSL");
}

Mac::~Mac() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

Mac::Tag Mac::tag(std::string_view subject, std::string_view bytes) const {
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(hmac()),
                                                                &EVP_MAC_CTX_free);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // The subject's length first, so that no split of subject and bytes gives another's tag.
  uint8_t len[4] = {
      static_cast<uint8_t>(subject.size() >> 24), static_cast<uint8_t>(subject.size() >> 16),
      static_cast<uint8_t>(subject.size() >> 8), static_cast<uint8_t>(subject.size())};
  Tag out{};
  size_t n = 0;
  if (!ctx ||
      !EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(secret_.data()),
                    secret_.size(), params) ||
      !EVP_MAC_update(ctx.get(), len, sizeof len) ||
      !EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(subject.data()),
                      subject.size()) ||
      !EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size()) ||
      !EVP_MAC_final(ctx.get(), out.data(), &n, out.size()) || n != out.size())
    throw std::runtime_error("HMAC failed");
  return out;
}

bool Mac::verify(std::string_view subject, std::string_view bytes, const uint8_t* tag) const {
  Tag expected = this->tag(subject, bytes);
  return CRYPTO_memcmp(expected.data(), tag, expected.size()) == 0;
}

}  // namespace vostrel::cluster
