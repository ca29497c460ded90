/*
 * Translates between raw bytes and what a shard works with: it checks and answers the HTTP
 * upgrade, splits input into WebSocket frames, builds outgoing frames, and finds the few JSON
 * members that matter by byte search. No state is kept between calls, so the caller holds
 * unfinished input and passes it again with more bytes added. Output is appended to a string given
 * by the caller. Views returned by the parsers point into the caller's bytes and last only as long
 * as those do.
 */
#include "floor/wire.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

namespace vostrel::floor {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// ASCII only, so the result does not depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// None of these characters needs escaping in JSON or percent-encoding in a URL, so an accepted id
// can be compared raw and pasted unchanged into the messages below.
bool idChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '~' || c == '-';
}

Upgrade refuse(int status, std::string_view reason, std::string_view body, size_t headBytes) {
  Upgrade u;
  u.result = Upgrade::Result::Refused;
  u.headBytes = headBytes;
  u.answer = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
             "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
  return u;
}

// The value of query parameter `name` in `query` (raw, not percent-decoded), if present.
std::string_view queryParam(std::string_view query, std::string_view name, bool& found) {
  found = false;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    // The first match wins: "a=1&peerId=p1&peerId=p2" gives p1. A parameter without "=" counts as
    // found, with an empty value.
    if (pair.substr(0, eq) != name) continue;
    found = true;
    return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
  }
  return {};
}

void appendNumber(std::string& out, int64_t v) { out += std::to_string(v); }

void appendText(std::string& out, std::string_view body) {
  appendFrameHeader(out, 0x1, body.size());
  out += body;
}

}  // namespace

Upgrade readUpgrade(std::string_view data) {
  auto end = data.find("\r\n\r\n");
  // A head whose blank line lies past the limit is refused like one that has none yet, since data
  // is then longer than the limit too. Below the limit, the caller is left to wait for more.
  if (end == std::string_view::npos || end + 4 > kMaxRequestBytes) {
    if (data.size() > kMaxRequestBytes)
      return refuse(431, "Request Header Fields Too Large", "request too large\n", data.size());
    return {};
  }
  size_t headBytes = end + 4;
  std::string_view head = data.substr(0, end);
  auto lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  std::string_view headers =
      lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);

  if (requestLine.substr(0, 4) != "GET ")
    return refuse(400, "Bad Request", "bad request\n", headBytes);
  auto lastSpace = requestLine.rfind(' ');
  // The check above guarantees a space at index 3. "GET /ws" has no later one and is refused, as
  // is an empty target, where the last space is at 4.
  if (lastSpace <= 4) return refuse(400, "Bad Request", "bad request\n", headBytes);
  std::string_view target = requestLine.substr(4, lastSpace - 4);
  auto qmark = target.find('?');
  std::string_view path = target.substr(0, qmark);
  if (path != "/ws" && path != "/") return refuse(404, "Not Found", "not found\n", headBytes);
  std::string_view query =
      qmark == std::string_view::npos ? std::string_view() : target.substr(qmark + 1);

  std::string_view key;
  // Lines without a colon are skipped, and if the key header is repeated the last one counts.
  while (!headers.empty()) {
    auto nl = headers.find("\r\n");
    std::string_view line = headers.substr(0, nl);
    headers = nl == std::string_view::npos ? std::string_view() : headers.substr(nl + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!sameLetters(line.substr(0, colon), "sec-websocket-key")) continue;
    key = line.substr(colon + 1);
    while (!key.empty() && blank(key.front())) key.remove_prefix(1);
    while (!key.empty() && blank(key.back())) key.remove_suffix(1);
  }
  if (key.empty()) return refuse(400, "Bad Request", "not a websocket handshake\n", headBytes);

  bool found = false;
  // A missing peerId gives an empty view and is refused just like an empty one.
  std::string_view id = queryParam(query, "peerId", found);
  bool valid = !id.empty() && id.size() <= kMaxPeerIdBytes;
  for (char c : id) valid = valid && idChar(c);
  if (!valid) return refuse(403, "Forbidden", "invalid peerId\n", headBytes);

  Upgrade u;
  u.result = Upgrade::Result::Ok;
  u.headBytes = headBytes;
  u.peerId.assign(id);
  u.answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      acceptKey(key) + "\r\n\r\n";
  return u;
}

// The handshake proof: SHA-1 over the key and a fixed text, in base64.
std::string acceptKey(std::string_view key) {
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), md);
  // The 20 digest bytes become 28 characters plus a terminating zero, so 32 is enough; n leaves
  // out the zero.
  unsigned char out[32];
  int n = EVP_EncodeBlock(out, md, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

size_t frameHeaderSize(uint64_t len) { return len < 126 ? 2 : len <= 0xFFFF ? 4 : 10; }

// Writes an unfragmented, unmasked header, lengths in big-endian. A length of 125 fits the second
// byte, 300 becomes 126, 0x01, 0x2C, and 65536 takes the 8-byte form.
void appendFrameHeader(std::string& out, uint8_t op, uint64_t len) {
  char h[10];
  h[0] = static_cast<char>(0x80 | op);
  size_t n = 2;
  if (len < 126) {
    h[1] = static_cast<char>(len);
  } else if (len <= 0xFFFF) {
    h[1] = 126;
    h[2] = static_cast<char>(len >> 8);
    h[3] = static_cast<char>(len & 0xFF);
    n = 4;
  } else {
    h[1] = 127;
    for (int i = 0; i < 8; ++i) h[2 + i] = static_cast<char>((len >> (8 * (7 - i))) & 0xFF);
    n = 10;
  }
  out.append(h, n);
}

void appendClose(std::string& out, uint16_t code) {
  if (code == 0) {
    appendFrameHeader(out, 0x8, 0);
    return;
  }
  appendFrameHeader(out, 0x8, 2);
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code & 0xFF));
}

// Looks at one frame at the start of data. The payload is unmasked in place, but only once the
// whole frame is there, so an unfinished frame stays untouched and can be parsed again later.
FrameEvent nextFrame(char* data, size_t len) {
  FrameEvent ev;
  if (len < 2) return ev;
  auto b0 = static_cast<uint8_t>(data[0]);
  auto b1 = static_cast<uint8_t>(data[1]);
  ev.fin = (b0 & 0x80) != 0;
  ev.op = b0 & 0x0F;
  bool control = ev.op >= 0x8;
  bool knownOp = ev.op <= 0x2 || (ev.op >= 0x8 && ev.op <= 0xA);
  uint64_t plen = b1 & 0x7F;
  // Refused from the first two bytes alone: reserved bits, unknown opcodes, frames without a mask,
  // and control frames that are fragmented or longer than 125 bytes.
  if ((b0 & 0x70) != 0 || !knownOp || (b1 & 0x80) == 0 || (control && (plen > 125 || !ev.fin))) {
    ev.kind = FrameEvent::Kind::Violation;
    return ev;
  }
  size_t header = 2;
  if (plen == 126) {
    header = 4;
    if (len < header) return ev;
    plen =
        (static_cast<uint64_t>(static_cast<uint8_t>(data[2])) << 8) | static_cast<uint8_t>(data[3]);
  } else if (plen == 127) {
    header = 10;
    if (len < header) return ev;
    plen = 0;
    for (int i = 0; i < 8; ++i) plen = (plen << 8) | static_cast<uint8_t>(data[2 + i]);
  }
  // Judged by the announced length, before the payload has to be buffered.
  if (plen > kMaxMessageBytes) {
    ev.kind = FrameEvent::Kind::TooBig;
    return ev;
  }
  header += 4;
  // The first test keeps the subtraction from wrapping below zero.
  if (len < header || len - header < plen) return ev;
  char* payload = data + header;
  uint8_t mask[4];
  std::memcpy(mask, data + header - 4, 4);
  // Eight bytes at a time, then the tail.
  uint64_t wide = 0;
  // The mask repeated twice, with byte i at bit 8*i, to match a little-endian load of the payload.
  for (int i = 0; i < 8; ++i) wide |= static_cast<uint64_t>(mask[i & 3]) << (8 * i);
  size_t i = 0;
  for (; i + 8 <= plen; i += 8) {
    uint64_t w;
    std::memcpy(&w, payload + i, 8);
    w ^= wide;
    std::memcpy(payload + i, &w, 8);
  }
  // i is a multiple of 8 here, so the mask continues in step: 13 bytes take one wide step and five
  // single ones.
  for (; i < plen; ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i & 3]);
  ev.kind = FrameEvent::Kind::Frame;
  ev.payload = std::string_view(payload, plen);
  ev.used = header + plen;
  return ev;
}

// The first occurrence of the key decides, and the value runs to the next quote with no regard for
// escapes. Absent, not a string and empty all give an empty view, which the caller treats as no
// target.
std::string_view targetOf(std::string_view msg) {
  constexpr std::string_view key = "\"targetPeerId\"";
  auto at = msg.find(key);
  if (at == std::string_view::npos) return {};
  size_t i = at + key.size();
  while (i < msg.size() && blank(msg[i])) ++i;
  if (i >= msg.size() || msg[i] != ':') return {};
  ++i;
  while (i < msg.size() && blank(msg[i])) ++i;
  if (i >= msg.size() || msg[i] != '"') return {};
  size_t start = ++i;
  auto end = msg.find('"', start);
  if (end == std::string_view::npos) return {};
  return msg.substr(start, end - start);
}

bool isPing(std::string_view msg) {
  constexpr std::string_view key = "\"type\"";
  auto at = msg.find(key);
  if (at == std::string_view::npos) return false;
  size_t i = at + key.size();
  while (i < msg.size() && blank(msg[i])) ++i;
  if (i >= msg.size() || msg[i] != ':') return false;
  ++i;
  while (i < msg.size() && blank(msg[i])) ++i;
  // The closing quote is part of the comparison, so "pingx" does not match. At the end of msg
  // substr yields an empty view.
  return msg.substr(i, 6) == "\"ping\"";
}

// The body is built first, because the frame header in front of it needs its length.
void appendConnected(std::string& out, std::string_view peerId, int64_t nowMs) {
  std::string body = R"({"type":"connected","data":{"peerId":")";
  body += peerId;
  body += R"("},"fromPeerId":"system","networkName":"global","timestamp":)";
  appendNumber(body, nowMs);
  body += '}';
  appendText(out, body);
}

void appendPong(std::string& out, std::string_view peerId, int64_t nowMs) {
  std::string body = R"({"type":"pong","data":{"timestamp":)";
  appendNumber(body, nowMs);
  body += R"(},"fromPeerId":"system","targetPeerId":")";
  body += peerId;
  body += R"(","networkName":"global","timestamp":)";
  appendNumber(body, nowMs);
  body += '}';
  appendText(out, body);
}

}  // namespace vostrel::floor
