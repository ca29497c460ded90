#include "server/peer_id.h"

namespace vostrel::server {

std::optional<PeerId> PeerId::parse(std::string_view text) {
  if (text.size() != kDigits) return std::nullopt;
  PeerId id;
  for (size_t i = 0; i < kDigits; ++i) {
    char c = text[i];
    uint8_t v;
    if (c >= '0' && c <= '9') {
      v = static_cast<uint8_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = static_cast<uint8_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v = static_cast<uint8_t>(c - 'A' + 10);
      id.raw_[20 + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    } else {
      return std::nullopt;
    }
    id.raw_[i / 2] |= static_cast<uint8_t>(i % 2 == 0 ? v << 4 : v);
  }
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
  for (size_t i = 0; i < kDigits; ++i) out[at + i] = digit(i);
}

std::string PeerId::str() const {
  std::string s;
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
