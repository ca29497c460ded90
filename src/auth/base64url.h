// Base64url without padding (RFC 4648 section 5), as signed tokens carry their parts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vostrel::auth {

// The bytes `text` encodes; nothing when it holds a byte outside the alphabet, padding, a
// length no encoding has (4n+1), or set bits past the last whole byte: one text per value, so
// that a token cannot be altered without altering what it says.
std::optional<std::string> base64urlDecode(std::string_view text);
std::string base64urlEncode(std::string_view bytes);

}  // namespace vostrel::auth
