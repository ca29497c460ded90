/*
 * Derives one 256-bit key from the cluster secret at construction, then uses it to encrypt and
 * decrypt message bodies in place. Sealing leaves the first `from` bytes readable and lays the
 * result out as header, ciphertext, nonce, tag; opening reads that layout back from the end. Both
 * directions feed the subject and header through the same helper, so the two sides compute the tag
 * over identical input. The key does not change after construction and each call makes its own
 * cipher context, so concurrent calls share no mutable state.
 */
#include "cluster/mac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace vostrel::cluster {

namespace {

// Fetched once: fetching per message would cost more than the cipher.
EVP_CIPHER* aesGcm() {
  // A failed fetch leaves null here for good, which is why the constructor checks it before any
  // message is handled.
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return c;
}

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The subject's length and the subject, then the header: the associated data.
bool addAssociated(EVP_CIPHER_CTX* ctx, bool encrypt, std::string_view subject,
                   std::string_view header) {
  // The length prefix fixes where the subject ends: without it, subject "ab" with header "c" would
  // authenticate the same bytes as "a" with "bc".
  uint8_t len[4] = {
      static_cast<uint8_t>(subject.size() >> 24), static_cast<uint8_t>(subject.size() >> 16),
      static_cast<uint8_t>(subject.size() >> 8), static_cast<uint8_t>(subject.size())};
  int n = 0;
  auto update = encrypt ? &EVP_EncryptUpdate : &EVP_DecryptUpdate;
  // A null output pointer makes OpenSSL take the input as associated data, so these calls must
  // come before the body's update.
  return update(ctx, nullptr, &n, len, sizeof len) == 1 &&
         update(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(subject.data()),
                static_cast<int>(subject.size())) == 1 &&
         update(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(header.data()),
                static_cast<int>(header.size())) == 1;
}

}  // namespace

Mac::Mac(const std::string& secret) {
  if (!aesGcm()) throw std::runtime_error("no AES-256-GCM in this OpenSSL");
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        &EVP_KDF_free);
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(
      kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr, &EVP_KDF_CTX_free);
  char digest[] = "SHA256";
  char salt[] = "vostrel cluster";
  char info[] = "message key, format 2";
  // The params only point at the buffers above, which must live until the derive call. `sizeof -
  // 1` leaves out the terminating NUL; changing salt or info changes the key, and nodes could no
  // longer read each other.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt, sizeof salt - 1),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info - 1),
      OSSL_PARAM_construct_end()};
  if (!ctx || EVP_KDF_derive(ctx.get(), key_.data(), key_.size(), params) != 1)
    throw std::runtime_error("no HKDF in this OpenSSL");
}

Mac::~Mac() { OPENSSL_cleanse(key_.data(), key_.size()); }

void Mac::seal(std::string_view subject, std::string& bytes, size_t from) const {
  // A random nonce per message: unique under the one key every node shares, without any
  // coordination (2^48 messages before a repeat becomes likely).
  uint8_t nonce[kNonceSize];
  if (RAND_bytes(nonce, sizeof nonce) != 1) throw std::runtime_error("no random source");
  Ctx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  auto* body = reinterpret_cast<unsigned char*>(bytes.data() + from);
  // `from` must not exceed the size, or the subtraction wraps. GCM keeps the length, so the
  // ciphertext fits exactly over the plaintext.
  int bodyLen = static_cast<int>(bytes.size() - from), n = 0;
  uint8_t tag[kTagSize];
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), aesGcm(), nullptr, key_.data(), nonce) != 1 ||
      !addAssociated(ctx.get(), true, subject, std::string_view(bytes).substr(0, from)) ||
      EVP_EncryptUpdate(ctx.get(), body, &n, body, bodyLen) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1)
    throw std::runtime_error("AES-256-GCM failed");
  // Appending may reallocate the string, so `body` is not valid from here on.
  bytes.append(reinterpret_cast<const char*>(nonce), sizeof nonce);
  bytes.append(reinterpret_cast<const char*>(tag), sizeof tag);
}

bool Mac::open(std::string_view subject, std::string& bytes, size_t from) const {
  // With `from` 29 the shortest accepted message is 57 bytes, with an empty body.
  if (bytes.size() < from + kSize) return false;
  size_t bodyLen = bytes.size() - from - kSize;
  const auto* nonce = reinterpret_cast<const unsigned char*>(bytes.data() + from + bodyLen);
  uint8_t tag[kTagSize];
  std::memcpy(tag, nonce + kNonceSize, kTagSize);
  Ctx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  auto* body = reinterpret_cast<unsigned char*>(bytes.data() + from);
  int n = 0;
  // Decryption overwrites the body before the final call checks the tag, so after a false return
  // the contents must be discarded.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), aesGcm(), nullptr, key_.data(), nonce) == 1 &&
            addAssociated(ctx.get(), false, subject, std::string_view(bytes).substr(0, from)) &&
            EVP_DecryptUpdate(ctx.get(), body, &n, body, static_cast<int>(bodyLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), body + n, &n) == 1;
  if (ok) bytes.resize(from + bodyLen);
  return ok;
}

}  // namespace vostrel::cluster
