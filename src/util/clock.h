// Wall-clock readings used for every time stamp the hub writes.
#pragma once

#include <cstdint>
#include <string>

namespace vostrel::util {

// Unix time in whole milliseconds (sub-millisecond part dropped).
int64_t nowMs();
// Unix time in nanoseconds.
int64_t nowNs();
// The current local time in RFC 3339 form with whole seconds: 2026-12-15T04:16:12Z when the
// local offset is zero, otherwise with "+hh:mm" / "-hh:mm".
std::string rfc3339Now();
// The current local time as "YYYY/MM/DD HH:MM:SS " (the log line prefix, blank included).
std::string logTimePrefix();

}  // namespace vostrel::util
