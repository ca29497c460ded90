// What the floor speaks: just enough HTTP to upgrade a peer, the server side of WebSocket framing
// (RFC 6455) for whole frames, and the two byte searches that stand in for reading JSON.
// Everything here is pure: no sockets, no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vostrel::floor {

// Incoming messages are capped as the hub caps them: a longer one is answered with close 1009.
constexpr uint64_t kMaxMessageBytes = 1u << 20;
// A request head longer than this is refused (431) before it is looked at.
constexpr size_t kMaxRequestBytes = 8 * 1024;
// Peer ids are echoed into "connected"; a bounded id of URL-safe characters keeps that verbatim.
constexpr size_t kMaxPeerIdBytes = 128;

// The outcome of reading one request head.
struct Upgrade {
  enum class Result : uint8_t { Incomplete, Ok, Refused };
  Result result = Result::Incomplete;
  size_t headBytes = 0;  // bytes of the head, its blank line included (when not Incomplete)
  std::string peerId;    // Ok: the raw value of the `peerId` query parameter
  std::string answer;    // Ok: the 101 answer; Refused: the whole plain-text refusal
};

// Looks for a whole request head at the start of `data` and decides on it: a GET on "/ws" or "/"
// with a `peerId` of 1..kMaxPeerIdBytes characters from [A-Za-z0-9._~-] and a
// Sec-WebSocket-Key header is upgraded; anything else is refused: 403 for the peer id, 404 for
// another path, 431 for a head over kMaxRequestBytes, 400 for the rest.
Upgrade readUpgrade(std::string_view data);

// Sec-WebSocket-Accept for a client's key.
std::string acceptKey(std::string_view key);

// Appends the header of an unmasked final frame with opcode `op` carrying `len` bytes.
void appendFrameHeader(std::string& out, uint8_t op, uint64_t len);
size_t frameHeaderSize(uint64_t len);
// Appends a close frame with `code` and no reason (no code at all when code is 0).
void appendClose(std::string& out, uint16_t code);

// One step of reading client frames.
struct FrameEvent {
  enum class Kind : uint8_t {
    NeedMore,   // no whole frame at the start of the input
    Frame,      // one whole frame: op, fin, payload (unmasked in place)
    Violation,  // a frame the protocol forbids from a client: answer 1002 and close
    TooBig,     // a frame longer than kMaxMessageBytes: answer 1009 and close
  };
  Kind kind = Kind::NeedMore;
  uint8_t op = 0;
  bool fin = false;
  std::string_view payload;
  size_t used = 0;  // bytes of input the frame took (Frame only)
};

// Reads the frame at the start of data[0, len), unmasking its payload in place. A frame's
// length is judged from its header alone, so an oversized one is refused before its bytes come.
FrameEvent nextFrame(char* data, size_t len);

// The value of the first "targetPeerId" key: the quoted text after it, taken as it stands
// (peer ids hold no escapes). Empty when there is none.
std::string_view targetOf(std::string_view message);
// Whether the message's "type" is "ping".
bool isPing(std::string_view message);

// The hub's first message on an admitted connection, and its answer to "ping".
void appendConnected(std::string& out, std::string_view peerId, int64_t nowMs);
void appendPong(std::string& out, std::string_view peerId, int64_t nowMs);

}  // namespace vostrel::floor
