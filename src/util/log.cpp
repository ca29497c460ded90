#include "util/log.h"

#include <unistd.h>

#include <string>

#include "util/clock.h"

namespace vostrel::util {

void logLine(std::string_view message) {
  std::string line = logTimePrefix();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // One write(2) per line keeps concurrent lines whole.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace vostrel::util
