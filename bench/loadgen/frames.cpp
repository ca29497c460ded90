/*
 * Turns payloads into masked client frames and picks whole server frames out of received bytes.
 * The parser keeps no state: while a frame is incomplete it returns nothing, and the caller tries
 * again with more bytes, then drops `size` bytes before asking for the next frame.
 */
#include "loadgen/frames.h"

namespace loadgen {

std::string maskedFrame(std::string_view payload, size_t* payloadAt, uint8_t opcode) {
  std::string f;
  // The longest header is 14 bytes: 2 fixed, 8 of extended length, 4 of mask.
  f.reserve(payload.size() + 14);
  f.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xFF));
  }
  f.append(reinterpret_cast<const char*>(kMask), 4);
  if (payloadAt) *payloadAt = f.size();
  for (size_t i = 0; i < payload.size(); ++i)
    f.push_back(static_cast<char>(payload[i] ^ static_cast<char>(kMask[i & 3])));
  return f;
}

std::optional<ServerFrame> nextFrame(const char* data, size_t len) {
  if (len < 2) return std::nullopt;
  auto b0 = static_cast<uint8_t>(data[0]);
  auto b1 = static_cast<uint8_t>(data[1]);
  size_t header = 2;
  uint64_t plen = b1 & 0x7F;
  if (plen == 126) {
    header = 4;
    if (len < header) return std::nullopt;
    plen =
        (static_cast<uint64_t>(static_cast<uint8_t>(data[2])) << 8) | static_cast<uint8_t>(data[3]);
  } else if (plen == 127) {
    header = 10;
    if (len < header) return std::nullopt;
    plen = 0;
    for (int i = 0; i < 8; ++i) plen = (plen << 8) | static_cast<uint8_t>(data[2 + i]);
  }
  if (b1 & 0x80) header += 4;  // servers do not mask; tolerate it anyway
  // The length is compared by subtraction because header + plen could wrap for a 64-bit length
  // near the maximum.
  if (len < header || len - header < plen) return std::nullopt;
  ServerFrame f;
  f.opcode = b0 & 0x0F;
  // The view points into `data`, so it lasts only as long as the caller's buffer stays unchanged.
  f.payload = std::string_view(data + header, plen);
  f.size = header + plen;
  return f;
}

}  // namespace loadgen
