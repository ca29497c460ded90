// The cluster's protection of its messages under the shared secret: AES-256-GCM, an
// authenticated encryption, under a key derived from the secret with HKDF-SHA256. A message's
// header (format, kind, sender, number) stays readable and is authenticated with the subject
// it travels on; everything after it (peer ids, networks, data, signals with their SDP and
// addresses) is encrypted too. So whoever else can publish on the NATS can neither forge a
// message nor move one to another subject, and whoever else can subscribe reads nothing of the
// peers. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vostrel::cluster {

class Mac {
 public:
  // What sealing adds: a random nonce and the tag, after the message.
  static constexpr size_t kNonceSize = 12, kTagSize = 16, kSize = kNonceSize + kTagSize;

  explicit Mac(const std::string& secret);
  ~Mac();
  Mac(const Mac&) = delete;
  Mac& operator=(const Mac&) = delete;

  // Encrypts `bytes` from `from` on in place and appends the nonce and the tag, which cover
  // `subject`, the first `from` bytes and the rest.
  void seal(std::string_view subject, std::string& bytes, size_t from) const;
  // The reverse: true when the tag verifies, and then `bytes` is the message in the clear
  // (without nonce and tag).
  bool open(std::string_view subject, std::string& bytes, size_t from) const;

 private:
  std::array<uint8_t, 32> key_{};
};

}  // namespace vostrel::cluster
