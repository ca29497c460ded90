// Admission of peers, the connection's WebSocket layer and departure, over real sockets.
#include <gtest/gtest.h>

#include "support/test_client.h"
#include "support/wire_text.h"

namespace vostrel::test {
namespace {

const std::string kHandshake =
    "Upgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

std::string connectedText(const std::string& id) {
  return "{\"type\":\"connected\",\"data\":{\"peerId\":\"" + id +
         "\"},\"fromPeerId\":\"system\",\"networkName\":\"global\",\"timestamp\":T}";
}

std::string disconnectedText(const std::string& id, const std::string& reason,
                             const std::string& to, const std::string& network = "global",
                             bool isHub = false) {
  return std::string("{\"type\":\"peer-disconnected\",\"data\":{\"isHub\":") +
         (isHub ? "true" : "false") + ",\"peerId\":\"" + id + "\",\"reason\":\"" + reason +
         "\",\"timestamp\":T},\"fromPeerId\":\"system\",\"targetPeerId\":\"" + to +
         "\",\"networkName\":\"" + network + "\",\"timestamp\":T}";
}

// A peer admitted and past its "connected" message.
std::unique_ptr<Client> joined(uint16_t port, const std::string& id) {
  auto c = Client::peer(port, id);
  if (!c) return nullptr;
  auto hello = c->nextText();
  if (!hello || stripTimes(*hello) != connectedText(id)) return nullptr;
  return c;
}

TEST(Admission, RefusalsInOrderTokenThenPeerIdThenHandshake) {
  auto opts = Hub::defaults();
  opts.AuthToken = "s3cret";
  Hub hub(opts);
  const std::string good = peerIdOf('a');
  struct Case {
    std::string query, headers;
    int status;
    std::string body;
  } cases[] = {
      {"peerId=" + good, "", 401, "unauthorized\n"},
      {"peerId=" + good + "&token=wrong", "", 401, "unauthorized\n"},
      {"peerId=" + good, "Authorization: bearer s3cret\r\n", 401, "unauthorized\n"},
      {"peerId=" + good, "Authorization: Bearer  s3cret\r\n", 401, "unauthorized\n"},
      {"peerId=" + good, "Authorization: Bearer s3cret x\r\n", 401, "unauthorized\n"},
      {"peerId=bad", "Authorization: Bearer wrong\r\n", 401, "unauthorized\n"},
      {"peerId=" + good.substr(1), "Authorization: Bearer s3cret\r\n", 403, "invalid peerId\n"},
      {"peerId=" + good + "a&token=s3cret", "", 403, "invalid peerId\n"},
      {"peerId=" + good.substr(1) + "g&token=s3cret", "", 403, "invalid peerId\n"},
      {"peerId=" + good + "%0A&token=s3cret", "", 403, "invalid peerId\n"},
      {"token=s3cret", "", 403, "invalid peerId\n"},
  };
  for (const auto& c : cases) {
    auto r = httpGet(hub.port(), "/ws?" + c.query, c.headers + kHandshake);
    ASSERT_TRUE(r) << c.query;
    EXPECT_EQ(r->status, c.status) << c.query << " " << c.headers;
    EXPECT_EQ(r->body, c.body) << c.query;
    EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->header("x-content-type-options"), "nosniff");
  }
  // Accepted: the right header; a wrong header with the right query token; the query alone.
  for (const auto& [query, headers] : std::vector<std::pair<std::string, std::string>>{
           {"", "Authorization: Bearer s3cret\r\n"},
           {"&token=s3cret", "Authorization: Bearer nope\r\n"},
           {"&token=s3cret", ""}}) {
    auto c = Client::peer(hub.port(), good, query, headers);
    EXPECT_TRUE(c) << query << headers;
  }
}

TEST(Admission, NotAWebSocketHandshakeIs400) {
  Hub hub;
  const std::string q = "/?peerId=" + peerIdOf('b');
  for (const std::string& headers :
       {std::string(""), std::string("Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"),
        std::string("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 12\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"),
        std::string("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: short\r\n")}) {
    auto r = httpGet(hub.port(), q, headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << headers;
    EXPECT_EQ(r->body, "Bad Request\n");
    EXPECT_EQ(r->header("sec-websocket-version"), "13");
  }
  EXPECT_EQ(hub.server().connectionsSize(), 0u);
}

TEST(Admission, HandshakeAnswerAndConnectedMessage) {
  Hub hub;
  const std::string id = peerIdOf('c');
  auto c = Client::tcp(hub.port());
  c->sendRaw("GET /?peerId=" + id + " HTTP/1.1\r\nHost: x\r\nOrigin: https://evil.example\r\n" +
             kHandshake +
             "Sec-WebSocket-Protocol: chat\r\n"
             "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n");
  auto r = c->readHttp();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 101 Switching Protocols");
  EXPECT_EQ(r->header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(r->header("server"), "");
  EXPECT_EQ(r->header("sec-websocket-protocol"), "");
  EXPECT_EQ(r->header("sec-websocket-extensions"), "");
  auto hello = c->nextText();
  ASSERT_TRUE(hello);
  EXPECT_EQ(stripTimes(*hello), connectedText(id));
}

TEST(Admission, IdsDifferingInLetterCaseAreTwoPeers) {
  Hub hub;
  auto lower = joined(hub.port(), std::string(40, 'a'));
  auto upper = joined(hub.port(), std::string(40, 'A'));
  ASSERT_TRUE(lower && upper);
  EXPECT_EQ(hub.server().connectionsSize(), 2u);
}

TEST(Admission, NewerConnectionReplacesOlderWithCloseReplacedAndNobodyIsTold) {
  Hub hub;
  const std::string id = peerIdOf('d');
  auto watcher = joined(hub.port(), peerIdOf('e'));
  auto older = joined(hub.port(), id);
  ASSERT_TRUE(watcher && older);
  auto newer = joined(hub.port(), id);
  ASSERT_TRUE(newer);
  // The older connection is told why (close 4001 "replaced", so a client knows not to
  // reconnect and take the id back), then its TCP is closed.
  std::string rest = older->readRaw(2s);
  EXPECT_EQ(rest, std::string("\x88\x0a\x0f\xa1replaced", 12));
  EXPECT_TRUE(older->waitClosed());
  // The peer is still here through its newer connection: the watcher hears nothing.
  EXPECT_TRUE(watcher->drainTexts(300ms).empty());
  EXPECT_EQ(hub.server().connectionsSize(), 2u);
  ASSERT_TRUE(hub.server().getPeerInfo(id));
  EXPECT_EQ(hub.server().getConn(id)->rank, hub.server().getPeerInfo(id)->admission);
  // The newer one works: a ping is answered on it.
  newer->sendText(R"({"type":"ping"})");
  auto pong = newer->nextText();
  ASSERT_TRUE(pong);
  EXPECT_NE(pong->find("\"type\":\"pong\""), std::string::npos);
}

TEST(Admission, SimultaneousAdmissionsUnderOneIdKeepTheWinnersRecords) {
  Hub hub;
  constexpr int kIds = 400, kEach = 4;
  std::vector<std::unique_ptr<Client>> kept;
  for (int i = 0; i < kIds; ++i) {
    // Several handshakes under one id, sent back to back so the hub admits them in parallel.
    std::vector<std::unique_ptr<Client>> batch;
    for (int k = 0; k < kEach; ++k) batch.push_back(Client::tcp(hub.port()));
    for (auto& c : batch)
      c->sendRaw("GET /ws?peerId=" + peerIdN(i) + " HTTP/1.1\r\nHost: x\r\n" + kHandshake + "\r\n");
    for (auto& c : batch)
      if (c->readHttp()) kept.push_back(std::move(c));
  }
  // Every id ends with one registered connection, and its record is that connection's.
  ASSERT_TRUE(eventually([&] { return hub.server().connectionsSize() == kIds; }));
  for (int i = 0; i < kIds; ++i) {
    auto conn = hub.server().getConn(peerIdN(i));
    auto info = hub.server().getPeerInfo(peerIdN(i));
    ASSERT_TRUE(conn && info) << i;
    EXPECT_EQ(conn->rank, info->admission) << i;
  }
  kept.clear();
  // 1,600 departures at once: a sanitized build on a busy machine takes seconds over them.
  EXPECT_TRUE(eventually(
      [&] {
        if (hub.server().connectionsSize() != 0) return false;
        return hub.server().peerData.size() == 0;
      },
      30s));
  EXPECT_EQ(hub.server().connectionsSize(), 0u);
}

TEST(Admission, ConnectionLimit) {
  auto opts = Hub::defaults();
  opts.MaxConnections = 1;
  Hub hub(opts);
  auto first = joined(hub.port(), peerIdOf('1'));
  ASSERT_TRUE(first);
  // A new id is refused after the handshake with close 1008 "max connections".
  auto refused = Client::peer(hub.port(), peerIdOf('2'));
  ASSERT_TRUE(refused);
  auto f = refused->readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 8);
  EXPECT_EQ(f->payload, std::string("\x03\xf0", 2) + "max connections");
  EXPECT_TRUE(refused->waitClosed());
  EXPECT_FALSE(hub.server().getPeerInfo(peerIdOf('2')));
  // The same id as the registered one makes room by replacing it.
  auto again = joined(hub.port(), peerIdOf('1'));
  EXPECT_TRUE(again);
  EXPECT_TRUE(first->waitClosed());

  for (int64_t limit : {0, -5}) {
    auto o = Hub::defaults();
    o.MaxConnections = limit;
    Hub closed(o);
    auto c = Client::peer(closed.port(), peerIdOf('3'));
    ASSERT_TRUE(c);
    auto close = c->readFrame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, 8);
    EXPECT_TRUE(c->waitClosed());
    EXPECT_EQ(closed.server().connectionsSize(), 0u);
  }
}

// How a connection ends -> what the leaving peer gets back and what the others are told.
TEST(Departure, ReasonsAndCloseAnswers) {
  auto opts = Hub::defaults();
  opts.MaxMessageBytes = 1000;
  Hub hub(opts);
  struct Case {
    std::string name;
    std::function<void(Client&)> leave;
    std::string answer;  // payload of the close frame sent back; "-" for none
    std::string reason;
  } cases[] = {
      {"close 1001", [](Client& c) { c.sendFrame(8, std::string("\x03\xe9", 2)); },
       std::string("\x03\xe9", 2), "websocket: close 1001 (going away)"},
      {"close 4000 with reason",
       [](Client& c) { c.sendFrame(8, std::string("\x0f\xa0", 2) + "bye"); },
       std::string("\x0f\xa0", 2), "websocket: close 4000: bye"},
      {"close 1000 with reason",
       [](Client& c) { c.sendFrame(8, std::string("\x03\xe8", 2) + "done"); },
       std::string("\x03\xe8", 2), "websocket: close 1000 (normal): done"},
      {"close without code", [](Client& c) { c.sendFrame(8, ""); }, "",
       "websocket: close 1005 (no status)"},
      {"TCP closed", [](Client& c) { c.close(); }, "-",
       "websocket: close 1006 (abnormal closure): unexpected EOF"},
      {"unmasked frame", [](Client& c) { c.sendFrame(1, "{}", true, false); },
       std::string("\x03\xea", 2) + "bad MASK", "websocket: bad MASK"},
      {"reserved bit", [](Client& c) { c.sendFrame(1, "{}", true, true, 4); },
       std::string("\x03\xea", 2) + "RSV1 set", "websocket: RSV1 set"},
      {"bad opcode", [](Client& c) { c.sendFrame(3, "x"); },
       std::string("\x03\xea", 2) + "bad opcode 3", "websocket: bad opcode 3"},
      {"bad close code", [](Client& c) { c.sendFrame(8, std::string("\x03\xee", 2)); },
       std::string("\x03\xea", 2) + "bad close code 1006", "websocket: bad close code 1006"},
      {"message too big", [](Client& c) { c.sendText(std::string(1001, 'x')); },
       std::string("\x03\xf1", 2), "websocket: read limit exceeded"},
      {"too big in fragments",
       [](Client& c) {
         c.sendFrame(1, std::string(600, 'x'), false);
         c.sendFrame(0, std::string(401, 'x'));
       },
       std::string("\x03\xf1", 2), "websocket: read limit exceeded"},
      {"all reserved bits", [](Client& c) { c.sendFrame(1, "{}", true, true, 7); },
       std::string("\x03\xea", 2) + "RSV1 set, RSV2 set, RSV3 set",
       "websocket: RSV1 set, RSV2 set, RSV3 set"},
      {"control opcode not defined", [](Client& c) { c.sendFrame(0xB, ""); },
       std::string("\x03\xea", 2) + "bad opcode 11", "websocket: bad opcode 11"},
      {"ping over 125 bytes", [](Client& c) { c.sendFrame(9, std::string(126, 'p')); },
       std::string("\x03\xea", 2) + "len > 125 for control",
       "websocket: len \\u003e 125 for control"},  // ">" as the wire writes it
      {"fragmented ping", [](Client& c) { c.sendFrame(9, "p", false); },
       std::string("\x03\xea", 2) + "FIN not set on control", "websocket: FIN not set on control"},
      {"continuation with nothing to continue", [](Client& c) { c.sendFrame(0, "x"); },
       std::string("\x03\xea", 2) + "continuation after FIN", "websocket: continuation after FIN"},
      {"new message inside a fragmented one",
       [](Client& c) {
         c.sendFrame(1, "{", false);
         c.sendFrame(1, "}");
       },
       std::string("\x03\xea", 2) + "data before FIN", "websocket: data before FIN"},
      {"close reason not UTF-8", [](Client& c) { c.sendFrame(8, std::string("\x03\xe8\xff", 3)); },
       std::string("\x03\xea", 2) + "invalid utf8 payload in close frame",
       "websocket: invalid utf8 payload in close frame"},
      {"close code out of range", [](Client& c) { c.sendFrame(8, std::string("\x13\x88", 2)); },
       std::string("\x03\xea", 2) + "bad close code 5000", "websocket: bad close code 5000"},
      {"half a frame, then TCP closed",
       [](Client& c) {
         c.sendRaw(std::string("\x81\x9e\x01\x02\x03\x04", 6) + "abcde");
         c.close();
       },
       "-", "websocket: close 1006 (abnormal closure): unexpected EOF"},
  };
  // Two bystanders negotiate all along: every violation is answered without holding them up.
  auto x = joined(hub.port(), peerIdOf('8')), y = joined(hub.port(), peerIdOf('9'));
  ASSERT_TRUE(x && y);
  SignalLoop bystanders(*x, peerIdOf('8'), *y, peerIdOf('9'));
  int n = 0;
  for (const auto& c : cases) {
    std::string leaverId = peerIdN(++n);
    auto other = joined(hub.port(), peerIdOf('f'));
    auto leaver = joined(hub.port(), leaverId);
    ASSERT_TRUE(other && leaver) << c.name;
    c.leave(*leaver);
    if (c.answer != "-") {
      // The previous case's bystander may still be departing under a slow build: the leaver,
      // already in "global", can be told of it before its own close answer.
      auto f = leaver->readFrame();
      while (f && f->opcode == 1 && f->payload.find("\"peer-disconnected\"") != std::string::npos)
        f = leaver->readFrame();
      ASSERT_TRUE(f) << c.name;
      EXPECT_EQ(f->opcode, 8) << c.name;
      EXPECT_EQ(f->payload, c.answer) << c.name;
      EXPECT_TRUE(leaver->waitClosed()) << c.name;
    }
    auto told = other->nextText();
    ASSERT_TRUE(told) << c.name;
    EXPECT_EQ(stripTimes(*told), disconnectedText(leaverId, c.reason, peerIdOf('f'))) << c.name;
    EXPECT_TRUE(eventually([&] { return !hub.server().getPeerInfo(leaverId); })) << c.name;
  }
  EXPECT_GT(bystanders.stop(), 0);
  EXPECT_EQ(bystanders.failure(), "");
}

TEST(Departure, LastPeerLeavingTellsNobodyAndAnnouncedNetworkIsReported) {
  Hub hub;
  auto a = joined(hub.port(), peerIdOf('a'));
  auto b = joined(hub.port(), peerIdOf('b'));
  ASSERT_TRUE(a && b);
  b->sendText(R"({"type":"announce","networkName":"room","data":{"isHub":true}})");
  EXPECT_TRUE(eventually([&] { return hub.server().getConnectedHubs().size() == 1; }));
  b->close();
  auto told = a->nextText();
  ASSERT_TRUE(told);
  EXPECT_EQ(
      stripTimes(*told),
      disconnectedText(peerIdOf('b'), "websocket: close 1006 (abnormal closure): unexpected EOF",
                       peerIdOf('a'), "room", true));
  EXPECT_TRUE(eventually([&] { return hub.server().getConnectedHubs().empty(); }));
  EXPECT_EQ(hub.server().connectionsSize(), 1u);
  a->close();
  EXPECT_TRUE(eventually([&] { return hub.server().connectionsSize() == 0; }));
}

TEST(WebSocketLayer, PingAnsweredAndFragmentsAssembledTextOrBinary) {
  Hub hub;
  auto c = joined(hub.port(), peerIdOf('a'));
  ASSERT_TRUE(c);
  c->sendFrame(9, "hello");
  auto pong = c->readFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 10);
  EXPECT_EQ(pong->payload, "hello");
  // A "ping" message sent as binary in two fragments with a ping frame between them.
  c->sendFrame(2, R"({"type":)", false);
  c->sendFrame(9, "");
  c->sendFrame(0, R"("ping"})", true);
  auto control = c->readFrame();
  ASSERT_TRUE(control);
  EXPECT_EQ(control->opcode, 10);
  auto answer = c->nextText();
  ASSERT_TRUE(answer);
  EXPECT_EQ(stripTimes(*answer),
            "{\"type\":\"pong\",\"data\":{\"timestamp\":T},\"fromPeerId\":\"system\","
            "\"targetPeerId\":\"" +
                peerIdOf('a') + "\",\"networkName\":\"global\",\"timestamp\":T}");
}

TEST(WebSocketLayer, PeerThatStopsReadingIsDroppedAndOthersKeepBeingServed) {
  Hub hub;
  auto slow = joined(hub.port(), peerIdOf('5'));
  auto sender = joined(hub.port(), peerIdOf('6'));
  ASSERT_TRUE(slow && sender);
  // Offers of 60 KB each to a peer that never reads: well past socket buffers and the queue.
  std::string blob(60000, 'x');
  bool told = false;
  for (int i = 0; i < 600 && !told; ++i) {
    sender->sendText("{\"type\":\"offer\",\"targetPeerId\":\"" + peerIdOf('5') +
                     "\",\"data\":{\"n\":" + std::to_string(i) + ",\"sdp\":\"" + blob + "\"}}");
    if (i % 20 == 19) {
      sender->sendText(R"({"type":"ping"})");
      for (auto& t : sender->drainTexts(50ms))
        if (t.find("peer-disconnected") != std::string::npos) told = true;
    }
  }
  for (auto& t : sender->drainTexts(500ms))
    if (t.find("peer-disconnected") != std::string::npos) told = true;
  EXPECT_TRUE(told);
  EXPECT_TRUE(eventually([&] { return !hub.server().getConn(peerIdOf('5')); }));
  // The sender is still served.
  sender->sendText(R"({"type":"ping"})");
  auto pong = sender->nextText();
  ASSERT_TRUE(pong);
  EXPECT_NE(pong->find("\"pong\""), std::string::npos);
}

TEST(WebSocketLayer, OneLargeMessageThatGrowsWhenEncodedDropsNobody) {
  Hub hub;
  auto sender = joined(hub.port(), peerIdOf('1'));
  auto r1 = joined(hub.port(), peerIdOf('2'));
  auto r2 = joined(hub.port(), peerIdOf('3'));
  ASSERT_TRUE(sender && r1 && r2);
  // Just under 1 MiB in, about 6 MiB out: every "<" is written as \u003c.
  sender->sendText("{\"type\":\"goodbye\",\"data\":\"" + std::string(1000000, '<') + "\"}");
  for (auto* r : {r1.get(), r2.get()}) {
    auto got = r->nextText(10s);
    ASSERT_TRUE(got);
    EXPECT_GT(got->size(), 6000000u);
  }
  EXPECT_TRUE(hub.server().getConn(peerIdOf('2')) && hub.server().getConn(peerIdOf('3')));
}

TEST(WebSocketLayer, FloodOfPingsWhileReadingGetsEveryPongInOrder) {
  Hub hub;
  auto c = joined(hub.port(), peerIdOf('7'));
  ASSERT_TRUE(c);
  constexpr int kPings = 50000;
  std::thread writer([&] {
    std::string batch;
    for (int i = 0; i < kPings; ++i) {
      // Each ping is a masked frame; build them in batches to keep the writer fast.
      std::string payload = R"({"type":"ping"})";
      batch.push_back(static_cast<char>(0x81));
      batch.push_back(static_cast<char>(0x80 | payload.size()));
      batch.append(4, '\0');  // a zero mask key leaves the payload as it is
      batch += payload;
      if (batch.size() > 60000) {
        c->sendRaw(batch);
        batch.clear();
      }
    }
    c->sendRaw(batch);
  });
  int pongs = 0;
  while (pongs < kPings) {
    auto t = c->nextText(5s);
    if (!t) break;
    if (t->find("\"type\":\"pong\"") != std::string::npos) ++pongs;
  }
  writer.join();
  EXPECT_EQ(pongs, kPings);
  EXPECT_TRUE(hub.server().getConn(peerIdOf('7')));
}

// Requests that are not HTTP, or not well-formed HTTP, sent where a handshake is expected: each
// is answered as a plain HTTP/1.1 server answers and its connection closed, while a peer keeps
// negotiating.
TEST(Admission, GarbageRequestsAreAnsweredAndClosed) {
  Hub hub;
  auto x = joined(hub.port(), peerIdOf('8')), y = joined(hub.port(), peerIdOf('9'));
  ASSERT_TRUE(x && y);
  SignalLoop bystanders(*x, peerIdOf('8'), *y, peerIdOf('9'));
  const std::string line = "GET /ws?peerId=" + peerIdOf('a') + " HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"header line without a colon", line + "Upgrade websocket\r\n" + kHandshake + "\r\n", 400},
      {"blank in a header name", line + "Sec-WebSocket Key: x\r\n" + kHandshake + "\r\n", 400},
      {"control byte in a header value", line + "X-A: a\x01b\r\n" + kHandshake + "\r\n", 400},
      {"NUL in a header name", line + std::string("X\0A: b\r\n", 8) + kHandshake + "\r\n", 400},
      {"no method", "/ws HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"unknown protocol version", "GET /ws HTTP/9.Z\r\nHost: x\r\n\r\n", 400},
      {"binary noise", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15),
       400},
      {"length that is no number", line + "Content-Length: ten\r\n" + kHandshake + "\r\n", 400},
      {"headers over 1 MiB",
       line + "X-Pad: " + std::string(1100000, 'p') + "\r\n" + kHandshake + "\r\n", 431},
  };
  for (const auto& c : cases) {
    auto conn = Client::tcp(hub.port());
    conn->sendRaw(c.request);
    auto r = conn->readHttp();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->statusLine;
    EXPECT_EQ(r->header("connection"), "close") << c.name;
    EXPECT_TRUE(conn->waitClosed()) << c.name;
  }
  EXPECT_EQ(hub.server().connectionsSize(), 2u);  // none of them was admitted
  EXPECT_GT(bystanders.stop(), 0);
  EXPECT_EQ(bystanders.failure(), "");
}

// A peer that sends part of a frame (or part of its handshake) and then nothing: no one waits
// for it. It still receives what is sent to it, and the frame is handled whenever it is
// completed; the hub sets no read deadline on a peer (a handshake has the request time limit,
// far longer than this test's pause).
TEST(WebSocketLayer, HalfSentFrameOrHandshakeThenSilenceHoldsNobodyUp) {
  Hub hub;
  const std::string H = peerIdOf('4'), G = peerIdOf('5');
  auto half = joined(hub.port(), H), sender = joined(hub.port(), G);
  ASSERT_TRUE(half && sender);
  auto x = joined(hub.port(), peerIdOf('8')), y = joined(hub.port(), peerIdOf('9'));
  ASSERT_TRUE(x && y);
  SignalLoop bystanders(*x, peerIdOf('8'), *y, peerIdOf('9'));

  // A masked "ping" message whose last bytes are held back.
  const std::string ping = R"({"type":"ping"})";
  std::string frame = {'\x81', static_cast<char>(0x80 | ping.size()), 0, 0, 0, 0};  // zero mask
  frame += ping;
  half->sendRaw(frame.substr(0, 9));
  auto handshake = Client::tcp(hub.port());
  handshake->sendRaw("GET /ws?peerId=" + peerIdOf('6') + " HTTP/1.1\r\nHost: x\r\nUpgr");

  std::this_thread::sleep_for(500ms);
  sender->sendText("{\"type\":\"offer\",\"targetPeerId\":\"" + H + "\",\"data\":{\"sdp\":\"s\"}}");
  auto offer = half->nextText();
  ASSERT_TRUE(offer);
  EXPECT_NE(offer->find("\"type\":\"offer\""), std::string::npos);
  EXPECT_TRUE(hub.server().getConn(H));

  // Completed at last: handled as any other message.
  half->sendRaw(frame.substr(9));
  auto pong = half->nextText();
  ASSERT_TRUE(pong);
  EXPECT_NE(pong->find("\"type\":\"pong\""), std::string::npos);
  handshake->sendRaw(std::string("ade: websocket\r\n") + kHandshake + "\r\n");
  auto upgraded = handshake->readHttp();
  ASSERT_TRUE(upgraded);
  EXPECT_EQ(upgraded->status, 101);

  EXPECT_GT(bystanders.stop(), 0);
  EXPECT_EQ(bystanders.failure(), "");
}

// Incoming messages are limited to 1 MiB, counted over all fragments of one message.
TEST(WebSocketLayer, MessagesUpToOneMebibyteAreReadAndLongerOnesRefused) {
  Hub hub;  // the limit as shipped
  const std::string R = peerIdOf('2');
  auto receiver = joined(hub.port(), R);
  ASSERT_TRUE(receiver);
  // A "goodbye" of exactly 1 MiB, relayed to the others; its data fills the rest.
  const std::string head = R"({"type":"goodbye","data":")", tail = "\"}";
  const std::string exact = head + std::string((1u << 20) - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), 1u << 20);
  {
    auto s = joined(hub.port(), peerIdOf('3'));
    ASSERT_TRUE(s);
    s->sendText(exact);
    auto relayed = receiver->nextText(5s);
    ASSERT_TRUE(relayed);
    EXPECT_NE(relayed->find("\"type\":\"goodbye\""), std::string::npos);
    EXPECT_GT(relayed->size(), 1u << 20);
  }
  EXPECT_TRUE(eventually([&] { return hub.server().connectionsSize() == 1; }));
  receiver->drainTexts(100ms);  // the departure of the sender above

  struct Case {
    std::string name;
    std::function<void(Client&)> send;
  } cases[] = {
      {"one byte more", [&](Client& c) { c.sendText(exact + " "); }},
      {"one byte more in two fragments",
       [&](Client& c) {
         c.sendFrame(1, exact.substr(0, 1000), false);
         c.sendFrame(0, exact.substr(1000) + " ");
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = peerIdN(++n);
    auto s = joined(hub.port(), id);
    ASSERT_TRUE(s) << c.name;
    c.send(*s);
    auto f = s->readFrame(5s);
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->opcode, 8) << c.name;
    EXPECT_EQ(f->payload, std::string("\x03\xf1", 2)) << c.name;
    EXPECT_TRUE(s->waitClosed()) << c.name;
    auto told = receiver->nextText(5s);
    ASSERT_TRUE(told) << c.name;
    EXPECT_EQ(stripTimes(*told), disconnectedText(id, "websocket: read limit exceeded", R))
        << c.name;
  }
}

}  // namespace
}  // namespace vostrel::test
