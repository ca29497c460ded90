// Peer-side WebSocket framing against hand-built client frames.
#include "net/ws_frame.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace vostrel::net::ws {
namespace {

using namespace std::string_literals;
using Kind = ReadEvent::Kind;
using Key = std::array<uint8_t, 4>;

// A client frame: first header byte b0 (FIN, RSV bits, opcode), the shortest length form, and
// the payload masked with `key`.
std::string clientFrame(uint8_t b0, std::string_view payload, Key key = {0x37, 0xfa, 0x21, 0x3d}) {
  std::string f(1, static_cast<char>(b0));
  uint64_t n = payload.size();
  // Bit 0x80 of the second byte says that the frame is masked; the low seven bits hold a length up
  // to 125, or 126 or 127 to announce a longer form. A payload of 300 bytes gives fe 01 2c, since
  // the casts keep only the low byte of each shifted value.
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    f += "\xfe"s + static_cast<char>(n >> 8) + static_cast<char>(n);
  } else {
    // Mask bit plus 127, then the length in eight bytes, highest first: 70001 ends in 01 11 71.
    f += '\xff';
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>(n >> shift);
  }
  f.append(key.begin(), key.end());
  // Masking is an XOR with the key byte at the position modulo 4, counted from the start of this
  // frame's payload, so each fragment starts again at key[0].
  for (size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

// The code goes first, high byte first: 1001 becomes 03 e9. Codes a peer must not send can be
// built too, which the refusal cases need.
std::string closePayload(uint16_t code, std::string_view reason = {}) {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code)} + std::string(reason);
}

// An event with its payload copied out of the reader's or the caller's buffer.
struct Ev {
  Kind kind = Kind::None;
  std::string payload;
  int code = 0;
  std::string violation;
  // Compares every field, so an event of the right kind that carries a stray code or text still
  // fails.
  bool operator==(const Ev&) const = default;
};
// GoogleTest finds this by its name and prints events with it when a comparison fails. The payload
// is cut to 40 bytes because some cases carry 70001.
void PrintTo(const Ev& e, std::ostream* os) {
  *os << "{kind " << static_cast<int>(e.kind) << ", payload \"" << e.payload.substr(0, 40) << "\" ("
      << e.payload.size() << " bytes), code " << e.code << ", violation \"" << e.violation << "\"}";
}
Ev event(Kind kind, std::string payload = {}, int code = 0, std::string violation = {}) {
  return {kind, std::move(payload), code, std::move(violation)};
}
Ev message(std::string p) { return event(Kind::Message, std::move(p)); }
Ev ping(std::string p) { return event(Kind::Ping, std::move(p)); }
Ev pong(std::string p) { return event(Kind::Pong, std::move(p)); }
// For a close, `payload` holds the reason without the two code bytes.
Ev closed(int code, std::string reason = {}) { return event(Kind::Close, std::move(reason), code); }
Ev violation(std::string text) { return event(Kind::Violation, {}, 0, std::move(text)); }
Ev tooBig() { return event(Kind::TooBig); }

// Feeds `input` in chunks of `chunk` bytes, each in a buffer of its own that is freed after use
// (so a reader that keeps pointing into a caller's buffer trips the sanitizer), and returns the
// events. Stops when the reader is finished.
std::vector<Ev> feed(FrameReader& r, std::string_view input, size_t chunk = SIZE_MAX) {
  std::vector<Ev> out;
  ReadEvent ev;
  // With the default chunk of SIZE_MAX the first substr takes the whole input, and adding the
  // chunk to 0 then ends the loop without wrapping.
  for (size_t at = 0; at < input.size(); at += chunk) {
    std::string_view part = input.substr(at, chunk);
    std::vector<char> buf(part.begin(), part.end());
    size_t off = 0;
    for (;;) {
      // next() returns how many bytes it consumed and reports at most one event, so a buffer
      // holding several frames needs several calls.
      off += r.next(buf.data() + off, buf.size() - off, ev);
      // None has two meanings, told apart by the offset: with the buffer used up, the reader waits
      // for more input; with bytes left over, it has finished and will take no more.
      if (ev.kind == Kind::None) {
        if (off < buf.size()) return out;  // finished
        break;
      }
      // The payload may point into `buf` or into the reader, so it is copied before the next call
      // and before `buf` goes away.
      out.push_back({ev.kind, std::string(ev.payload), ev.closeCode, ev.violation});
    }
  }
  return out;
}

// Only two bytes of the offending frame are supplied, without masking key or extended length. A
// reader that waited for the full header before judging it would report nothing here.
TEST(WsFrameReader, HeaderViolationsAreFoundOnTheFirstTwoBytes) {
  // FIN is clear, so the message stays open and a following data frame must be a continuation.
  const std::string part = clientFrame(0x01, "part");  // a message under way
  struct Case {
    std::string before;  // frames read first
    std::string header;  // the offending frame's first two bytes, nothing more
    std::string text;
  };
  // Several faults in one header are all reported, joined by commas in a fixed order with the mask
  // last. 48 7f, for instance, has FIN clear, RSV1 set, opcode 8, no mask bit and length 127,
  // which makes four faults.
  const Case cases[] = {
      {"", "\x81\x05"s, "bad MASK"},
      {"", "\xc1\x85"s, "RSV1 set"},
      {"", "\xa2\x80"s, "RSV2 set"},
      {"", "\x91\x80"s, "RSV3 set"},
      {"", "\xf1\x00"s, "RSV1 set, RSV2 set, RSV3 set, bad MASK"},
      {"", "\x83\x80"s, "bad opcode 3"},
      {"", "\x8b\x80"s, "bad opcode 11"},
      {"", "\xcf\x80"s, "RSV1 set, bad opcode 15"},
      {"", "\x89\xfe"s, "len > 125 for control"},
      {"", "\x8a\xff"s, "len > 125 for control"},
      {"", "\x09\x80"s, "FIN not set on control"},
      {"", "\x48\x7f"s, "RSV1 set, len > 125 for control, FIN not set on control, bad MASK"},
      {"", "\x80\x80"s, "continuation after FIN"},
      {clientFrame(0x81, "done"), "\x00\x80"s, "continuation after FIN"},
      {clientFrame(0x01, "a") + clientFrame(0x80, "b"), "\x80\x80"s, "continuation after FIN"},
      {clientFrame(0x89, "p"), "\x80\x80"s, "continuation after FIN"},
      {part, "\x81\x80"s, "data before FIN"},
      {part + clientFrame(0x00, "more"), "\x02\x80"s, "data before FIN"},
      {part + clientFrame(0x89, "p"), "\x81\x80"s, "data before FIN"},
      {part, "\x71\x00"s, "RSV1 set, RSV2 set, RSV3 set, data before FIN, bad MASK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " after " + std::to_string(c.before.size()) + " bytes");
    FrameReader r(1 << 20);
    std::vector<Ev> events = feed(r, c.before + c.header);
    ASSERT_FALSE(events.empty());
    // Only the last event counts, since the frames in `before` may yield messages or pings of
    // their own.
    EXPECT_EQ(events.back(), violation(c.text));
  }
}

TEST(WsFrameReader, CloseFrames) {
  struct Case {
    std::string payload;
    Ev want;
  };
  // A lone byte can't hold a code and reads as 1005, no status, although 1005 sent as a code is
  // refused. The code is judged before the reason: 1004 with a bad byte reports the code. The
  // malformed reasons are a stray byte, an overlong form, a surrogate, a cut-off sequence and a
  // value above U+10FFFF.
  const Case cases[] = {
      {"", closed(1005)},
      {"\x03", closed(1005)},
      {closePayload(1000), closed(1000)},
      {closePayload(1001, "bye"), closed(1001, "bye")},
      {closePayload(1003), closed(1003)},
      {closePayload(1007), closed(1007)},
      {closePayload(1013), closed(1013)},
      {closePayload(3000), closed(3000)},
      {closePayload(4999, "h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"),
       closed(4999, "h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80")},
      {closePayload(0), violation("bad close code 0")},
      {closePayload(999), violation("bad close code 999")},
      {closePayload(1004), violation("bad close code 1004")},
      {closePayload(1005), violation("bad close code 1005")},
      {closePayload(1006), violation("bad close code 1006")},
      {closePayload(1014), violation("bad close code 1014")},
      {closePayload(1015), violation("bad close code 1015")},
      {closePayload(2999), violation("bad close code 2999")},
      {closePayload(5000), violation("bad close code 5000")},
      {closePayload(65535), violation("bad close code 65535")},
      {closePayload(1004, "\xff"), violation("bad close code 1004")},
      {closePayload(1000, "\xff"), violation("invalid utf8 payload in close frame")},
      {closePayload(1000, "\xc0\xaf"), violation("invalid utf8 payload in close frame")},
      {closePayload(1000, "\xed\xa0\x80"), violation("invalid utf8 payload in close frame")},
      {closePayload(1000, "ok\xe2\x82"), violation("invalid utf8 payload in close frame")},
      {closePayload(1000, "\xf4\x90\x80\x80"), violation("invalid utf8 payload in close frame")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.want));
    FrameReader r(1 << 20);
    EXPECT_EQ(feed(r, clientFrame(0x88, c.payload)), std::vector<Ev>{c.want});
  }
}

// Fragments with control frames between them, every length form, a distinct key per frame and
// lengths that are no multiple of 4: the same events however the bytes are split.
TEST(WsFrameReader, SameEventsForAnySplitOfTheInput) {
  std::string binary(300, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
  const std::string big(70001, 'b');
  // The ping and the pong sit between fragments of "Hello, world" but are expected before it,
  // because a message is reported only when its last fragment is complete.
  const std::string input =
      clientFrame(0x01, "Hel", {1, 2, 3, 4}) + clientFrame(0x89, "are you there?", {5, 6, 7, 8}) +
      clientFrame(0x00, "lo", {9, 10, 11, 12}) + clientFrame(0x8a, "") +
      clientFrame(0x80, ", world", {13, 14, 15, 16}) +
      clientFrame(0x82, binary, {0xff, 0x00, 0x80, 0x7f}) + clientFrame(0x81, "") +
      clientFrame(0x82, big) + clientFrame(0x88, closePayload(1001, "bye"));
  const std::vector<Ev> want = {ping("are you there?"), pong(""),    message("Hello, world"),
                                message(binary),        message(""), message(big),
                                closed(1001, "bye")};
  // Chunks of one byte cut inside every header, key and length field; the last size hands over
  // everything at once. Each run starts with a new reader, since the closing frame finishes it.
  for (size_t chunk :
       {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{13}, size_t{4096}, input.size()}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    FrameReader r(1 << 20);
    EXPECT_EQ(feed(r, input, chunk), want);
  }
}

TEST(WsFrameReader, SizeLimitCountsEveryDataFrameOfTheMessage) {
  // The limit applies to the message's data bytes alone: 5 + 5 reaches 10 and passes, and the
  // 20-byte ping neither counts nor is refused.
  FrameReader r(10);
  // Exactly at the limit, with a control frame longer than the limit in between.
  EXPECT_EQ(feed(r, clientFrame(0x01, "Hello") + clientFrame(0x89, std::string(20, 'p')) +
                        clientFrame(0x80, "World")),
            (std::vector<Ev>{ping(std::string(20, 'p')), message("HelloWorld")}));
  // The next message counts from zero, and its header alone is enough to refuse it.
  std::string over = clientFrame(0x80, "abc");
  // 4 + 4 + 3 makes 11. The third frame is cut after its two header bytes and four key bytes, so
  // the refusal must come from the announced length before any payload arrives.
  EXPECT_EQ(feed(r, clientFrame(0x01, "1234") + clientFrame(0x00, "5678") + over.substr(0, 6)),
            std::vector<Ev>{tooBig()});

  FrameReader single(10);
  EXPECT_EQ(feed(single, clientFrame(0x82, "12345678901").substr(0, 6)), std::vector<Ev>{tooBig()});

  // The announced length is 2^63, below this reader's limit, and is still refused: the protocol
  // requires the top bit of a 64-bit length to be zero.
  FrameReader unlimited(std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(feed(unlimited, "\x82\xff\x80\x00\x00\x00\x00\x00\x00\x00\x01\x02\x03\x04"s),
            std::vector<Ev>{tooBig()});
}

// The payload is unmasked inside the caller's buffer, which is why next() needs writable memory
// and why the view is good only as long as that buffer is left alone. The first call uses 2 + 4 +
// 5 = 11 bytes and leaves the ping for the next one.
TEST(WsFrameReader, WholeFrameInTheBufferIsReturnedInPlace) {
  FrameReader r(1 << 20);
  std::string input = clientFrame(0x81, "hello") + clientFrame(0x89, "x");
  std::vector<char> buf(input.begin(), input.end());
  ReadEvent ev;
  EXPECT_EQ(r.next(buf.data(), buf.size(), ev), 11u);
  EXPECT_EQ(ev.kind, Kind::Message);
  EXPECT_EQ(ev.payload, "hello");
  EXPECT_EQ(ev.payload.data(), buf.data() + 6);
}

// The three endings are a close, a violation (no mask bit) and a message of 11 bytes against a
// limit of 10. After each of them a valid frame follows in the buffer, and it must be neither
// consumed nor reported.
TEST(WsFrameReader, FinishedReaderConsumesNothing) {
  const std::string ends[] = {clientFrame(0x88, ""), "\x81\x00"s, clientFrame(0x82, "12345678901")};
  for (const std::string& end : ends) {
    FrameReader r(10);
    std::string input = end + clientFrame(0x81, "after");
    std::vector<char> buf(input.begin(), input.end());
    ReadEvent ev;
    size_t used = r.next(buf.data(), buf.size(), ev);
    EXPECT_NE(ev.kind, Kind::None);
    EXPECT_EQ(r.next(buf.data() + used, buf.size() - used, ev), 0u);
    EXPECT_EQ(ev.kind, Kind::None);
    EXPECT_FALSE(r.holdsData());
  }
}

// Walks one fragmented message through every kind of pause: inside a header, between fragments,
// inside a control frame and inside the last fragment. The order matters, as each step continues
// from the state the previous one left.
TEST(WsFrameReader, HoldsDataOnlyForAnUnfinishedFrameOrMessage) {
  FrameReader r(1 << 20);
  EXPECT_FALSE(r.holdsData());
  const std::string first = clientFrame(0x01, "frag");
  const std::string control = clientFrame(0x89, "p");
  const std::string last = clientFrame(0x80, "ment");

  EXPECT_TRUE(feed(r, first.substr(0, 1)).empty());
  EXPECT_TRUE(r.holdsData());  // part of a header
  EXPECT_TRUE(feed(r, first.substr(1)).empty());
  EXPECT_TRUE(r.holdsData());  // a message under way
  r.shrink();                  // must keep it
  EXPECT_TRUE(feed(r, control.substr(0, 6)).empty());
  EXPECT_TRUE(r.holdsData());  // a control frame's payload to come
  EXPECT_EQ(feed(r, control.substr(6)), std::vector<Ev>{ping("p")});
  // Eight bytes are the header, the key and two of the four payload bytes.
  EXPECT_TRUE(feed(r, last.substr(0, 8)).empty());
  EXPECT_TRUE(r.holdsData());
  EXPECT_EQ(feed(r, last.substr(8)), std::vector<Ev>{message("fragment")});
  EXPECT_FALSE(r.holdsData());
  // Shrinking an idle reader may give memory back but must leave it able to read the next frame.
  r.shrink();
  EXPECT_EQ(feed(r, clientFrame(0x81, "x")), std::vector<Ev>{message("x")});
  EXPECT_FALSE(r.holdsData());
}

TEST(WsFrameBuild, HeadersAndFrames) {
  // The lengths sit on both sides of each change of form: 125 and 126, 65535 and 65536.
  const std::pair<uint64_t, size_t> sizes[] = {{0, 2},     {125, 2},    {126, 4},
                                               {65535, 4}, {65536, 10}, {uint64_t{1} << 40, 10}};
  for (auto [len, size] : sizes) EXPECT_EQ(frameHeaderSize(len), size) << len;

  // Ten bytes is the longest header written, as these frames carry no masking key. The length uses
  // eight different byte values so that a wrong byte order would show.
  char header[10];
  writeFrameHeader(header, Opcode::Ping, 0x0102030405060708);
  EXPECT_EQ(std::string(header, 10), "\x89\x7f\x01\x02\x03\x04\x05\x06\x07\x08"s);

  EXPECT_EQ(buildFrame(Opcode::Text, "hi"), "\x81\x02hi"s);
  EXPECT_EQ(buildFrame(Opcode::Binary, std::string(126, 'x')),
            "\x82\x7e\x00\x7e"s + std::string(126, 'x'));
  EXPECT_EQ(buildFrame(Opcode::Text, std::string(65536, 'x')),
            "\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00"s + std::string(65536, 'x'));
  EXPECT_EQ(buildCloseFrame(1000, ""), "\x88\x02\x03\xe8"s);
  // A control frame's payload ends at 125 bytes (7d); two go to the code, so 123 of the 200 reason
  // bytes remain.
  EXPECT_EQ(buildCloseFrame(4000, std::string(200, 'r')),
            "\x88\x7d\x0f\xa0"s + std::string(123, 'r'));
}

TEST(WsFrameBuild, ReplyFrame) {
  // Hides the helper of the same name above: this one makes a ReadEvent, whose payload is only a
  // view. The literals passed in live as long as the program, so the views stay valid.
  auto event = [](Kind kind, std::string_view payload, int code = 0, std::string text = {}) {
    ReadEvent ev;
    ev.kind = kind;
    ev.payload = payload;
    ev.closeCode = code;
    ev.violation = std::move(text);
    return ev;
  };
  const std::string longText(130, 'v');
  // A close is answered with its code but without its reason; 1005 stands for "no status" and may
  // not be sent, so that reply is empty. Violations go out as 1002 with their text, oversized
  // messages as 1009. Kinds that need no answer give an empty string. "abc" is a separate literal
  // because its letters would otherwise be read as part of the hex escape before them.
  const std::pair<ReadEvent, std::string> cases[] = {
      {event(Kind::Ping, "abc"), "\x8a\x03"s + "abc"},
      {event(Kind::Ping, ""), "\x8a\x00"s},
      {event(Kind::Close, "bye", 1001), "\x88\x02\x03\xe9"s},
      {event(Kind::Close, "", 1005), "\x88\x00"s},
      {event(Kind::Violation, "", 0, "bad MASK"), "\x88\x0a\x03\xea"s + "bad MASK"},
      {event(Kind::Violation, "", 0, longText), "\x88\x7d\x03\xea"s + longText.substr(0, 123)},
      {event(Kind::TooBig, ""), "\x88\x02\x03\xf1"s},
      {event(Kind::Message, "x"), ""},
      {event(Kind::Pong, "x"), ""},
      {event(Kind::None, ""), ""},
  };
  for (const auto& [ev, frame] : cases) {
    EXPECT_EQ(replyFrame(ev), frame) << static_cast<int>(ev.kind) << " " << ev.closeCode;
  }
}

TEST(WsFrameBuild, ReadErrorText) {
  using F = ReadFailure::Kind;
  // A close shows its code, the code's name where there is one (1012 and 4000 have none) and the
  // reason after a colon. An end of input without a close frame is shown as 1006 although its code
  // field is 0. Transport errors pass through without the "websocket: " prefix.
  const std::pair<ReadFailure, std::string> cases[] = {
      {{F::Closed, 1000, ""}, "websocket: close 1000 (normal)"},
      {{F::Closed, 1001, ""}, "websocket: close 1001 (going away)"},
      {{F::Closed, 1002, ""}, "websocket: close 1002 (protocol error)"},
      {{F::Closed, 1003, ""}, "websocket: close 1003 (unsupported data)"},
      {{F::Closed, 1005, ""}, "websocket: close 1005 (no status)"},
      {{F::Closed, 1006, ""}, "websocket: close 1006 (abnormal closure)"},
      {{F::Closed, 1007, ""}, "websocket: close 1007 (invalid payload data)"},
      {{F::Closed, 1008, ""}, "websocket: close 1008 (policy violation)"},
      {{F::Closed, 1009, ""}, "websocket: close 1009 (message too big)"},
      {{F::Closed, 1010, ""}, "websocket: close 1010 (mandatory extension missing)"},
      {{F::Closed, 1011, "oops"}, "websocket: close 1011 (internal server error): oops"},
      {{F::Closed, 1015, ""}, "websocket: close 1015 (TLS handshake error)"},
      {{F::Closed, 1012, ""}, "websocket: close 1012"},
      {{F::Closed, 4000, "bye"}, "websocket: close 4000: bye"},
      {{F::Violation, 0, "bad MASK"}, "websocket: bad MASK"},
      {{F::TooBig, 0, ""}, "websocket: read limit exceeded"},
      {{F::Eof, 0, ""}, "websocket: close 1006 (abnormal closure): unexpected EOF"},
      {{F::Transport, 0, "Connection reset by peer"}, "Connection reset by peer"},
  };
  for (const auto& [f, text] : cases) EXPECT_EQ(readErrorText(f), text);
}

}  // namespace
}  // namespace vostrel::net::ws
