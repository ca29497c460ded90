/*
 * Hashes with OpenSSL's one-shot SHA1 and spells each byte as two digits, high half first.
 */
#include "util/sha1.h"

#include <openssl/sha.h>

namespace vostrel::util {

std::string sha1Raw(std::string_view data) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<const char*>(md), SHA_DIGEST_LENGTH);
}

std::string sha1Hex(std::string_view data) {
  static const char kHex[] = "0123456789abcdef";
  std::string raw = sha1Raw(data);
  std::string out(2 * raw.size(), '0');
  for (size_t i = 0; i < raw.size(); ++i) {
    // Unsigned before the shift: a negative char would give a negative index into kHex.
    auto b = static_cast<unsigned char>(raw[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 0xF];
  }
  return out;
}

}  // namespace vostrel::util
