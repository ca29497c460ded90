// Which web origins may open a peer WebSocket: patterns of ALLOWED_ORIGINS and the test of a
// request's Origin header against them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vostrel::auth {

// Whether `pattern` is an origin the setting accepts: scheme "://" host [":" port], no path,
// where the host may begin with "*." (any subdomain of what follows, at any depth, but not
// that host itself).
bool validOriginPattern(std::string_view pattern);

// Whether `origin` (an Origin header's value) is one that `allowed` (valid patterns in lower
// case) admits. Scheme and host compare without regard to case; the port must be the same
// (none in the pattern: none in the origin). "null" and anything malformed are never allowed.
bool originAllowed(const std::vector<std::string>& allowed, std::string_view origin);

}  // namespace vostrel::auth
