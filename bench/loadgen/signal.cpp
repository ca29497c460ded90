/*
 * Builds the two kinds of signal text and handles the number inside them. A sender puts `before`,
 * the digits from appendSeq and `after` together; on arrival findSeq looks for the shape's marker
 * and reads the digits behind it. This works only while `before` ends with the marker and both
 * sides use the same fixed width.
 */
#include "loadgen/signal.h"

#include <stdexcept>

namespace loadgen {

SignalShape shapeFor(const std::string& payload) {
  if (payload == "ice") {
    return {"ice-candidate", R"({"candidate":"candidate:)",
            R"( 1 udp 2122260223 10.0.0.7 9 typ host","sdpMid":"0","sdpMLineIndex":0})",
            "candidate:"};
  }
  if (payload != "sdp") throw std::runtime_error("--payload is ice or sdp");
  // A data-channel offer as browsers make it, with host candidates up to about 1 KB.
  std::string tail =
      R"( 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\na=extmap-allow-mixed\r\n)"
      R"(a=msid-semantic: WMS\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n)"
      R"(c=IN IP4 0.0.0.0\r\na=ice-ufrag:sXq4\r\na=ice-pwd:4zkjJyJ1AEYUfUbsOSXcBxKx\r\n)"
      R"(a=ice-options:trickle\r\na=fingerprint:sha-256 7B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:)"
      R"(3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08\r\na=setup:actpass\r\n)"
      R"(a=mid:0\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n)";
  // Whole candidate lines are added until the tail reaches 820 characters. The \r\n are literal
  // backslash escapes, as this text goes inside a JSON string.
  const char* cand = R"(a=candidate:1 1 udp 2122260223 10.0.0.7 56143 typ host generation 0\r\n)";
  while (tail.size() < 820) tail += cand;
  return {"offer", R"({"type":"offer","sdp":"v=0\r\no=- )", tail + "\"}", "o=- "};
}

// Fills the digits from the right with leading zeros, so 42 becomes 0000000042.
void appendSeq(std::string& out, uint64_t seq) {
  char digits[kSeqDigits];
  for (size_t i = kSeqDigits; i-- > 0;) {
    digits[i] = static_cast<char>('0' + seq % 10);
    seq /= 10;
  }
  out.append(digits, kSeqDigits);
}

std::optional<uint64_t> findSeq(std::string_view msg, std::string_view marker) {
  auto at = msg.find(marker);
  // A message cut off within the number is refused rather than read short.
  if (at == std::string_view::npos || msg.size() < at + marker.size() + kSeqDigits)
    return std::nullopt;
  uint64_t v = 0;
  for (size_t i = 0; i < kSeqDigits; ++i) {
    char c = msg[at + marker.size() + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

}  // namespace loadgen
