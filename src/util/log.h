// The process's standard logger: one line on standard error, prefixed with the local date and
// time ("YYYY/MM/DD HH:MM:SS "). Lines from different threads never interleave.
#pragma once

#include <string_view>

namespace vostrel::util {

void logLine(std::string_view message);

}  // namespace vostrel::util
