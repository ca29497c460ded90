// Small text helpers shared across the hub.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::util {

// `s` without leading and trailing Unicode white space (the White_Space property: space, tab,
// LF, VT, FF, CR, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). Bytes that are not valid UTF-8 are never white space.
std::string_view trimSpace(std::string_view s);

// The first of `a`, `b` whose trimmed form is not empty, returned untrimmed; `b` otherwise.
std::string_view firstNonEmpty(std::string_view a, std::string_view b);

// Cuts `s` at every `sep`, trims each piece and keeps the non-empty ones in order.
std::vector<std::string> splitNonEmpty(std::string_view s, std::string_view sep);

// An optional '+' or '-' followed by decimal digits and nothing else; anything else gives 0,
// and a value beyond the signed 64-bit range gives the nearest limit.
int64_t parseInt64(std::string_view s);

// ASCII lower case.
std::string toLowerAscii(std::string_view s);

}  // namespace vostrel::util
