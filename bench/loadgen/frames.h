// WebSocket frames as the raw-socket clients of the load generator write and read them: masked
// client frames out, the server's unmasked frames in (RFC 6455).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace loadgen {

// A masked frame of `opcode` (text by default) holding `payload`; `payloadAt` receives where
// the payload starts, for a caller that rewrites part of it in place. Client frames are masked;
// the key needs no secrecy here and is kMask.
inline constexpr uint8_t kMask[4] = {0x37, 0xfa, 0x21, 0x3d};
std::string maskedFrame(std::string_view payload, size_t* payloadAt = nullptr,
                        uint8_t opcode = 0x1);

// One whole frame at the start of `data`: its opcode, its payload and the bytes it takes.
struct ServerFrame {
  uint8_t opcode = 0;
  std::string_view payload;
  size_t size = 0;
};
// Nothing while the frame is not whole yet.
std::optional<ServerFrame> nextFrame(const char* data, size_t len);

}  // namespace loadgen
