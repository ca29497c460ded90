// The cluster's message authentication: HMAC-SHA256 under the shared secret, over the subject
// a message travels on and its bytes, so a message can be neither forged nor moved to another
// subject by whoever else can publish on the NATS. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vostrel::cluster {

class Mac {
 public:
  static constexpr size_t kSize = 32;
  using Tag = std::array<uint8_t, kSize>;

  explicit Mac(std::string secret);
  ~Mac();
  Mac(const Mac&) = delete;
  Mac& operator=(const Mac&) = delete;

  Tag tag(std::string_view subject, std::string_view bytes) const;
  // True when `tag` is the tag of `subject` and `bytes` (compared in constant time).
  bool verify(std::string_view subject, std::string_view bytes, const uint8_t* tag) const;

 private:
  std::string secret_;
};

}  // namespace vostrel::cluster
