/*
 * Trims, splits, parses and lower-cases text without using the locale. Trimming rests on runeAt
 * and isSpaceRune, and splitting and choosing rest on trimming. Trimmed and chosen texts are views
 * into the caller's bytes, which must outlive them; split pieces are copies.
 */
#include "util/text.h"

#include <limits>

namespace vostrel::util {

namespace {

bool isSpaceRune(uint32_t r) {
  switch (r) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Decodes the well-formed UTF-8 rune at s[i]; returns its length, or 0 when the bytes there are
// not valid UTF-8.
size_t runeAt(std::string_view s, size_t i, uint32_t& r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
  // Keeps the lead byte's payload bits: the mask is 0x1F, 0x0F or 0x07 for two, three or four
  // bytes.
  r = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(k) & 0x3F);
  }
  // Refuses surrogates and overlong forms; otherwise E0 82 A0 would pass as U+00A0 and be trimmed.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) ||
      (r >= 0xD800 && r <= 0xDFFF))
    return 0;
  return n;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    uint32_t r;
    size_t n = runeAt(s, start, r);
    if (n == 0 || !isSpaceRune(r)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last rune (at most 4 bytes).
    size_t k = end - 1;
    while (k > start && end - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    uint32_t r;
    size_t n = runeAt(s, k, r);
    // The rune must end exactly at `end`: in "a \x80" the step back lands on the blank, which
    // stops one byte short, so nothing is trimmed.
    if (n == 0 || k + n != end || !isSpaceRune(r)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string_view firstNonEmpty(std::string_view a, std::string_view b) {
  // A text that starts with a printable ASCII character is not all white space.
  if (!a.empty() && static_cast<unsigned char>(a[0]) > 0x20 &&
      static_cast<unsigned char>(a[0]) < 0x7F)
    return a;
  return trimSpace(a).empty() ? b : a;
}

std::vector<std::string> splitNonEmpty(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t pos = 0;
  while (true) {
    // An empty separator makes the whole text one piece; find would match it at `pos` forever.
    size_t at = sep.empty() ? std::string_view::npos : s.find(sep, pos);
    std::string_view piece = trimSpace(s.substr(pos, at == std::string_view::npos ? at : at - pos));
    if (!piece.empty()) out.emplace_back(piece);
    if (at == std::string_view::npos) break;
    pos = at + sep.size();
  }
  return out;
}

int64_t parseInt64(std::string_view s) {
  bool neg = false;
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return 0;
  // Accumulate as a negative number so INT64_MIN is reachable.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t v = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return 0;
    int d = c - '0';
    if (!overflow) {
      // Tests before multiplying, since signed overflow is undefined. For a last digit of 8 the
      // bound is -922337203685477580, for 9 it is -922337203685477579. After an overflow the loop
      // still runs on, so a later non-digit gives 0.
      if (v < (kMin + d) / 10) {
        overflow = true;
      } else {
        v = v * 10 - d;
      }
    }
  }
  if (overflow) return neg ? kMin : std::numeric_limits<int64_t>::max();
  if (neg) return v;
  // Unsigned 9223372036854775808 ends at kMin, which has no positive counterpart.
  return v == kMin ? std::numeric_limits<int64_t>::max() : -v;
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace vostrel::util
