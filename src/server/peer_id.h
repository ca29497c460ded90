// A peer's id: 40 hexadecimal digits in either letter case, held in 25 bytes instead of a
// 40-character heap string. The digits' values take 20 bytes; the letter case of each digit
// takes one bit more, because ids that differ only in letter case are different peers.
//
// Ids compare, hash and print as the text they were read from; order is the text's byte order.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vostrel::server {

class PeerId {
 public:
  static constexpr size_t kDigits = 40;

  PeerId() = default;
  // The id written as `text`, or nothing when it is not exactly 40 hexadecimal digits.
  static std::optional<PeerId> parse(std::string_view text);
  // True when `text` is a valid peer id.
  static bool valid(std::string_view text) { return parse(text).has_value(); }

  // The id's text, as it was read.
  std::string str() const;
  void appendTo(std::string& out) const;
  char digit(size_t i) const;

  friend bool operator==(const PeerId& a, const PeerId& b) {
    // Three words and a byte, inline: no call to memcmp on every look-up.
    uint64_t x[3], y[3];
    std::memcpy(x, a.raw_.data(), 24);
    std::memcpy(y, b.raw_.data(), 24);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2])) == 0 && a.raw_[24] == b.raw_[24];
  }
  friend bool operator!=(const PeerId& a, const PeerId& b) { return !(a == b); }
  // The text's byte order: digits before upper-case letters before lower-case letters.
  friend bool operator<(const PeerId& a, const PeerId& b);

  size_t hash() const noexcept {
    // Every byte counts: ids a client makes from a counter differ in their last digits only.
    uint64_t w[3];
    std::memcpy(w, raw_.data(), 24);
    uint64_t h = (w[0] * 0x9E3779B97F4A7C15ull) ^ (w[1] * 0xC2B2AE3D27D4EB4Full) ^
                 (w[2] * 0x165667B19E3779F9ull) ^ raw_[24];
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    return static_cast<size_t>(h ^ (h >> 29));
  }

 private:
  // raw_[0..19]: two digits' values a byte, high nibble first; raw_[20..24]: bit i set when
  // digit i is an upper-case letter.
  std::array<uint8_t, 25> raw_{};
};

// Fast and noexcept, so hash tables keyed by PeerId do not store each key's hash beside it.
struct PeerIdHash {
  size_t operator()(const PeerId& id) const noexcept { return id.hash(); }
};

}  // namespace vostrel::server
