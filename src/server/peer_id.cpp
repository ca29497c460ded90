#include "server/peer_id.h"

#include <array>

namespace vostrel::server {

namespace {

// Per byte of text: its digit value, 0x10 set for an upper-case letter, 0xFF when it is no
// hexadecimal digit.
constexpr std::array<uint8_t, 256> kDigitOf = [] {
  std::array<uint8_t, 256> t{};
  t.fill(0xFF);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<uint8_t>(0x10 | (c - 'A' + 10));
  return t;
}();

// Per byte of the id: its two digits as lower-case text.
constexpr std::array<std::array<char, 2>, 256> kTextOf = [] {
  std::array<std::array<char, 2>, 256> t{};
  const char* hex = "0123456789abcdef";
  for (int b = 0; b < 256; ++b) t[b] = {hex[b >> 4], hex[b & 0xF]};
  return t;
}();

}  // namespace

std::optional<PeerId> PeerId::parse(std::string_view text) {
  if (text.size() != kDigits) return std::nullopt;
  PeerId id;
  uint8_t bad = 0;
  for (size_t i = 0; i < kDigits; i += 2) {
    uint8_t hi = kDigitOf[static_cast<uint8_t>(text[i])];
    uint8_t lo = kDigitOf[static_cast<uint8_t>(text[i + 1])];
    bad |= (hi | lo) & 0xE0;  // 0xFF has these bits; a digit's value and case bit do not
    id.raw_[i / 2] = static_cast<uint8_t>((hi & 0xF) << 4 | (lo & 0xF));
    if ((hi | lo) & 0x10) {
      if (hi & 0x10) id.raw_[20 + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      if (lo & 0x10) id.raw_[20 + (i + 1) / 8] |= static_cast<uint8_t>(1u << ((i + 1) % 8));
    }
  }
  if (bad) return std::nullopt;
  return id;
}

char PeerId::digit(size_t i) const {
  uint8_t v = i % 2 == 0 ? raw_[i / 2] >> 4 : raw_[i / 2] & 0xF;
  if (v < 10) return static_cast<char>('0' + v);
  bool upper = raw_[20 + i / 8] & (1u << (i % 8));
  return static_cast<char>((upper ? 'A' : 'a') + v - 10);
}

void PeerId::appendTo(std::string& out) const {
  size_t at = out.size();
  out.resize(at + kDigits);
  char* p = out.data() + at;
  for (size_t i = 0; i < 20; ++i) {
    p[2 * i] = kTextOf[raw_[i]][0];
    p[2 * i + 1] = kTextOf[raw_[i]][1];
  }
  // Upper-case letters are rare: only then are the case bits looked at digit by digit.
  if (raw_[20] | raw_[21] | raw_[22] | raw_[23] | raw_[24]) {
    for (size_t i = 0; i < kDigits; ++i)
      if ((raw_[20 + i / 8] & (1u << (i % 8))) && p[i] >= 'a') p[i] = static_cast<char>(p[i] - 32);
  }
}

std::string PeerId::str() const {
  std::string s;
  s.reserve(kDigits);
  appendTo(s);
  return s;
}

bool operator<(const PeerId& a, const PeerId& b) {
  for (size_t i = 0; i < PeerId::kDigits; ++i) {
    char x = a.digit(i), y = b.digit(i);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return false;
}

}  // namespace vostrel::server
