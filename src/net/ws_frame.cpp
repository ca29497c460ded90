#include "net/ws_frame.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vostrel::net::ws {

namespace {

constexpr uint8_t kFin = 0x80;
constexpr uint8_t kRsv1 = 0x40;
constexpr uint8_t kRsv2 = 0x20;
constexpr uint8_t kRsv3 = 0x10;
constexpr uint8_t kMaskBit = 0x80;
constexpr size_t kMaxControlPayload = 125;
constexpr size_t kMaxCloseReason = kMaxControlPayload - 2;

bool isControl(uint8_t op) { return op >= 0x8; }

// Bytes of extended length that follow the first two header bytes: 0, 2 or 8.
size_t extendedLengthSize(uint8_t b1) {
  uint8_t len7 = b1 & 0x7F;
  return len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
}

// The protocol violations visible in a client frame's first two bytes, joined with ", ", or an
// empty string. `underway` tells whether a fragmented message is in progress.
std::string headerViolations(uint8_t b0, uint8_t b1, bool underway) {
  std::string v;
  auto add = [&v](std::string_view text) {
    if (!v.empty()) v += ", ";
    v += text;
  };
  if (b0 & kRsv1) add("RSV1 set");
  if (b0 & kRsv2) add("RSV2 set");
  if (b0 & kRsv3) add("RSV3 set");
  uint8_t op = b0 & 0x0F;
  switch (op) {
    case 0x8:
    case 0x9:
    case 0xA:
      if ((b1 & 0x7F) > kMaxControlPayload) add("len > 125 for control");
      if (!(b0 & kFin)) add("FIN not set on control");
      break;
    case 0x1:
    case 0x2:
      if (underway) add("data before FIN");
      break;
    case 0x0:
      if (!underway) add("continuation after FIN");
      break;
    default:
      add("bad opcode " + std::to_string(op));
  }
  if (!(b1 & kMaskBit)) add("bad MASK");
  return v;
}

// XORs p[0, n) with the key, p[0] being byte `offset` of the frame's payload. Works a 64-bit
// word at a time; 8 is a multiple of the key's length, so one word of key fits every word.
void unmask(char* p, size_t n, const uint8_t key[4], uint64_t offset) {
  uint8_t k[8];
  for (size_t i = 0; i < 8; ++i) k[i] = key[(offset + i) & 3];
  size_t i = 0;
  if (n >= 8) {
    uint64_t k64;
    std::memcpy(&k64, k, 8);
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      w ^= k64;
      std::memcpy(p + i, &w, 8);
    }
  }
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ k[i & 7]);
}

// Status codes a peer may send in a close frame.
bool validCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t more;
    uint32_t cp, min;
    if ((c & 0xE0) == 0xC0) {
      more = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (s.size() - i - 1 < more) return false;
    for (size_t k = 1; k <= more; ++k) {
      uint8_t b = static_cast<uint8_t>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

const char* closeCodeName(int code) {
  static constexpr std::pair<int, const char*> kNames[] = {
      {1000, "normal"},
      {1001, "going away"},
      {1002, "protocol error"},
      {1003, "unsupported data"},
      {1005, "no status"},
      {1006, "abnormal closure"},
      {1007, "invalid payload data"},
      {1008, "policy violation"},
      {1009, "message too big"},
      {1010, "mandatory extension missing"},
      {1011, "internal server error"},
      {1015, "TLS handshake error"},
  };
  for (auto [c, name] : kNames) {
    if (c == code) return name;
  }
  return nullptr;
}

}  // namespace

size_t frameHeaderSize(uint64_t payloadLen) {
  return payloadLen < 126 ? 2 : payloadLen < 65536 ? 4 : 10;
}

void writeFrameHeader(char* dst, Opcode op, uint64_t payloadLen) {
  dst[0] = static_cast<char>(kFin | static_cast<uint8_t>(op));
  if (payloadLen < 126) {
    dst[1] = static_cast<char>(payloadLen);
  } else if (payloadLen < 65536) {
    dst[1] = 126;
    dst[2] = static_cast<char>(payloadLen >> 8);
    dst[3] = static_cast<char>(payloadLen);
  } else {
    dst[1] = 127;
    for (int i = 0; i < 8; ++i) dst[2 + i] = static_cast<char>(payloadLen >> (56 - 8 * i));
  }
}

std::string buildFrame(Opcode op, std::string_view payload) {
  char header[10];
  size_t n = frameHeaderSize(payload.size());
  writeFrameHeader(header, op, payload.size());
  std::string frame;
  frame.reserve(n + payload.size());
  frame.append(header, n);
  frame.append(payload);
  return frame;
}

std::string buildCloseFrame(uint16_t code, std::string_view reason) {
  char payload[kMaxControlPayload];
  payload[0] = static_cast<char>(code >> 8);
  payload[1] = static_cast<char>(code);
  size_t n = reason.copy(payload + 2, kMaxCloseReason);
  return buildFrame(Opcode::Close, std::string_view(payload, 2 + n));
}

FrameReader::FrameReader(uint64_t maxMessageBytes) : maxMessageBytes_(maxMessageBytes) {}

size_t FrameReader::next(char* data, size_t len, ReadEvent& ev) {
  ev.kind = ReadEvent::Kind::None;
  ev.payload = {};
  ev.closeCode = 0;
  ev.violation.clear();
  if (finished_) return 0;
  if (delivered_) {
    message_.clear();
    delivered_ = false;
  }
  if (len == 0) return 0;  // a frame held or under way needs at least one more byte
  size_t used = 0;
  for (;;) {
    if (!inFrame_) {
      used += readHeader(data + used, len - used, ev);
      if (!inFrame_) return used;  // an event that ends the reader, or more input needed
    }
    char* p = data + used;
    size_t avail = len - used;
    bool control = isControl(opcode_);
    std::string_view payload;
    bool copied = false;  // payload is in message_ (or control_) rather than in data
    if (remaining_ == frameLen_ && remaining_ <= avail && (control || (fin_ && opcode_ != 0))) {
      // The whole frame is here and is a message or control frame by itself: no copy.
      unmask(p, remaining_, mask_, 0);
      payload = std::string_view(p, remaining_);
      used += remaining_;
    } else {
      size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, avail));
      uint64_t offset = frameLen_ - remaining_;
      unmask(p, take, mask_, offset);
      if (control) {
        if (!control_) control_.reset(new char[kMaxControlPayload]);
        std::memcpy(control_.get() + offset, p, take);
      } else {
        message_.append(p, take);
      }
      used += take;
      remaining_ -= take;
      if (remaining_ > 0) return used;
      payload = control ? std::string_view(control_.get(), frameLen_) : std::string_view(message_);
      copied = true;
    }
    remaining_ = 0;
    inFrame_ = false;
    switch (static_cast<Opcode>(opcode_)) {
      case Opcode::Ping:
        ev.kind = ReadEvent::Kind::Ping;
        ev.payload = payload;
        return used;
      case Opcode::Pong:
        ev.kind = ReadEvent::Kind::Pong;
        ev.payload = payload;
        return used;
      case Opcode::Close:
        readClose(payload, ev);
        return used;
      default:
        if (!fin_) continue;  // the message goes on in the next frame
        messageBytes_ = 0;
        delivered_ = copied;
        ev.kind = ReadEvent::Kind::Message;
        ev.payload = payload;
        return used;
    }
  }
}

// Takes header bytes from in[0, len) into header_, and returns how many it took. When the
// header is whole it starts the frame (inFrame_); a header that breaks the protocol or the size
// limit finishes the reader instead.
size_t FrameReader::readHeader(const char* in, size_t len, ReadEvent& ev) {
  size_t used = 0;
  auto fill = [&](size_t upto) {
    size_t n = std::min(upto - headerLen_, len - used);
    std::memcpy(header_ + headerLen_, in + used, n);
    headerLen_ = static_cast<uint8_t>(headerLen_ + n);
    used += n;
    return headerLen_ >= upto;
  };
  if (headerLen_ < 2) {
    if (!fill(2)) return used;
    std::string violations = headerViolations(header_[0], header_[1], messageUnderway_);
    if (!violations.empty()) {
      finish(ev, ReadEvent::Kind::Violation, std::move(violations));
      return used;
    }
  }
  // Every frame that got here is masked, so a 4-byte key ends the header.
  if (!fill(2 + extendedLengthSize(header_[1]) + 4)) return used;
  startFrame(ev);
  return used;
}

// Starts the frame whose whole header is in header_, or finishes the reader with TooBig.
void FrameReader::startFrame(ReadEvent& ev) {
  size_t ext = extendedLengthSize(header_[1]);
  uint64_t len = header_[1] & 0x7F;
  if (ext > 0) {
    len = 0;
    for (size_t i = 0; i < ext; ++i) len = (len << 8) | header_[2 + i];
  }
  uint8_t op = header_[0] & 0x0F;
  bool fin = header_[0] & kFin;
  if (!isControl(op)) {
    // messageBytes_ is 0 between messages and never above the limit, so this cannot overflow.
    if (len >> 63 || len > maxMessageBytes_ - messageBytes_) {
      finish(ev, ReadEvent::Kind::TooBig);
      return;
    }
    messageBytes_ += len;
    messageUnderway_ = !fin;
  }
  std::memcpy(mask_, header_ + 2 + ext, 4);
  opcode_ = op;
  fin_ = fin;
  frameLen_ = remaining_ = len;
  headerLen_ = 0;
  inFrame_ = true;
}

// Reports a whole close frame's payload as Close, or as the violation it holds.
void FrameReader::readClose(std::string_view payload, ReadEvent& ev) {
  if (payload.size() < 2) {
    finish(ev, ReadEvent::Kind::Close);
    ev.closeCode = 1005;
    return;
  }
  int code = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
  std::string_view reason = payload.substr(2);
  if (!validCloseCode(code)) {
    finish(ev, ReadEvent::Kind::Violation, "bad close code " + std::to_string(code));
  } else if (!validUtf8(reason)) {
    finish(ev, ReadEvent::Kind::Violation, "invalid utf8 payload in close frame");
  } else {
    finish(ev, ReadEvent::Kind::Close);
    ev.closeCode = code;
    ev.payload = reason;
  }
}

// Ends the reader with a final event and lets go of everything it held.
void FrameReader::finish(ReadEvent& ev, ReadEvent::Kind kind, std::string violation) {
  finished_ = true;
  inFrame_ = false;
  headerLen_ = 0;
  messageUnderway_ = false;
  std::string().swap(message_);
  ev.kind = kind;
  ev.violation = std::move(violation);
}

bool FrameReader::holdsData() const {
  return !finished_ && (headerLen_ > 0 || inFrame_ || messageUnderway_);
}

void FrameReader::shrink() {
  if (delivered_ || message_.empty()) {
    std::string().swap(message_);
    delivered_ = false;
  }
}

std::string replyFrame(const ReadEvent& ev) {
  switch (ev.kind) {
    case ReadEvent::Kind::Ping:
      return buildFrame(Opcode::Pong, ev.payload);
    case ReadEvent::Kind::Close:
      if (ev.closeCode == 1005) return buildFrame(Opcode::Close, {});
      return buildCloseFrame(static_cast<uint16_t>(ev.closeCode), {});
    case ReadEvent::Kind::Violation:
      return buildCloseFrame(1002, ev.violation);
    case ReadEvent::Kind::TooBig:
      return buildCloseFrame(1009, {});
    default:
      return {};
  }
}

std::string readErrorText(const ReadFailure& f) {
  switch (f.kind) {
    case ReadFailure::Kind::Closed: {
      std::string text = "websocket: close " + std::to_string(f.code);
      if (const char* name = closeCodeName(f.code)) {
        text += " (";
        text += name;
        text += ")";
      }
      if (!f.text.empty()) text += ": " + f.text;
      return text;
    }
    case ReadFailure::Kind::Violation:
      return "websocket: " + f.text;
    case ReadFailure::Kind::TooBig:
      return "websocket: read limit exceeded";
    case ReadFailure::Kind::Eof:
      return "websocket: close 1006 (abnormal closure): unexpected EOF";
    case ReadFailure::Kind::Transport:
      return f.text;
  }
  return f.text;
}

}  // namespace vostrel::net::ws
