// SHA-1 digest printed as 40 lower-case hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

namespace vostrel::util {

std::string sha1Hex(std::string_view data);
// The raw 20-byte digest.
std::string sha1Raw(std::string_view data);

}  // namespace vostrel::util
