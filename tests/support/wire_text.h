// Helpers for asserting on the exact text the hub writes.
#pragma once

#include <string>

namespace vostrel::test {

// `text` with every time stamp value ("timestamp":<digits> and "timestamp":"<text>") and every
// "uptime" value replaced by T, so whole messages can be compared exactly.
inline std::string stripTimes(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    bool matched = false;
    for (const char* key : {"\"timestamp\":", "\"uptime\":", "\"RegisteredAt\":",
                            "\"LastActivity\":", "\"lastAttempt\":"}) {
      std::string k = key;
      if (text.compare(i, k.size(), k) != 0) continue;
      out += k;
      i += k.size();
      if (i < text.size() && text[i] == '"') {
        size_t end = text.find('"', i + 1);
        i = end == std::string::npos ? text.size() : end + 1;
      } else {
        while (i < text.size() && (isdigit(static_cast<unsigned char>(text[i])) || text[i] == '-'))
          ++i;
      }
      out += "T";
      matched = true;
      break;
    }
    if (!matched) out += text[i++];
  }
  return out;
}

}  // namespace vostrel::test
