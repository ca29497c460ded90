// Server-side WebSocket framing (RFC 6455) for peer connections.
//
// FrameReader turns the bytes a peer sends into whole messages and control events, enforcing
// the protocol the way peers see it: every client frame masked, no reserved bits, known
// opcodes, control frames short and unfragmented, fragments assembled in order, and incoming
// messages capped at a byte limit. Text and binary messages are read alike, with no UTF-8 check.
// The builders make the unmasked frames the hub writes, and readErrorText maps how a read
// ended to the text the other peers are told.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vostrel::net::ws {

enum class Opcode : uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

// Size of the header of an unmasked final frame carrying `payloadLen` bytes (2, 4 or 10).
size_t frameHeaderSize(uint64_t payloadLen);
// Writes that header (FIN set, no mask) into dst, which has room for frameHeaderSize bytes.
void writeFrameHeader(char* dst, Opcode op, uint64_t payloadLen);
// A whole unmasked final frame.
std::string buildFrame(Opcode op, std::string_view payload);
// A close frame with `code` and `reason` (reason cut so the payload stays within 125 bytes).
std::string buildCloseFrame(uint16_t code, std::string_view reason);

struct ReadEvent {
  enum class Kind : uint8_t {
    None,       // all input consumed; more is needed
    Message,    // payload: one whole message (text or binary alike)
    Ping,       // payload: the ping's payload
    Pong,       // payload: the pong's payload
    Close,      // closeCode (1005 when the frame had no code) and payload = the reason
    Violation,  // violation: the protocol violation's text, e.g. "bad MASK"
    TooBig,     // the message under way passed the size limit
  };
  Kind kind = Kind::None;
  std::string_view payload;  // valid until the next call to FrameReader::next
  int closeCode = 0;
  std::string violation;
};

class FrameReader {
 public:
  explicit FrameReader(uint64_t maxMessageBytes);

  // Consumes bytes from data[0, len) until it has one event or has used them all, and returns
  // how many it consumed. It may unmask in place. Bytes of an unfinished frame or message are
  // kept inside the reader. After Close, Violation or TooBig the reader is finished: later calls
  // consume nothing and report None.
  size_t next(char* data, size_t len, ReadEvent& ev);

  // True while the reader keeps bytes of an unfinished frame or message.
  bool holdsData() const;
  // Frees the memory of its buffers when they hold no unfinished message (an idle connection
  // holds none). The payload of the last event is no longer valid afterwards.
  void shrink();

 private:
  size_t readHeader(const char* in, size_t len, ReadEvent& ev);
  void startFrame(ReadEvent& ev);
  void readClose(std::string_view payload, ReadEvent& ev);
  void finish(ReadEvent& ev, ReadEvent::Kind kind, std::string violation = {});

  uint64_t maxMessageBytes_;
  uint64_t messageBytes_ = 0;  // payload of the message under way, the current frame's included
  uint64_t frameLen_ = 0;      // payload length of the current frame
  uint64_t remaining_ = 0;     // bytes of that payload not read yet
  std::string message_;        // fragments of an unfinished message, or the last one delivered
  uint8_t header_[14];         // bytes of an unfinished frame header
  uint8_t headerLen_ = 0;
  uint8_t opcode_ = 0;            // of the current frame
  uint8_t mask_[4] = {};          // the current frame's key
  bool inFrame_ = false;          // header read, payload under way
  bool fin_ = false;              // the current frame's FIN
  bool messageUnderway_ = false;  // the last data frame had FIN=0
  bool delivered_ = false;        // message_ holds the message last returned
  bool finished_ = false;
  // Payload of a control frame split across calls; made the first time one is (rare), so an
  // idle connection's reader stays small.
  std::unique_ptr<char[]> control_;
};

// The frame the hub answers an event with, or an empty string when it answers nothing:
// Ping -> pong with the same payload; Close -> close with the same code and no reason (an
// empty close frame when the peer's had no code); Violation -> close 1002 with the violation's
// text; TooBig -> close 1009 with no reason.
std::string replyFrame(const ReadEvent& ev);

// How a peer connection's read ended, and the text that stands for it.
struct ReadFailure {
  enum class Kind : uint8_t { Closed, Violation, TooBig, Eof, Transport };
  Kind kind = Kind::Eof;
  int code = 0;      // Closed: the peer's status code, 1005 when it sent none
  std::string text;  // Closed: the peer's reason; Violation: its text; Transport: the error text
};
// Closed: "websocket: close 1001 (going away)" / "websocket: close 4000: bye";
// Violation: "websocket: bad MASK"; TooBig: "websocket: read limit exceeded";
// Eof: "websocket: close 1006 (abnormal closure): unexpected EOF"; Transport: the text itself.
std::string readErrorText(const ReadFailure& f);

}  // namespace vostrel::net::ws
