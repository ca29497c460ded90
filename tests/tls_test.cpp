// TLS on the hub's port: the status endpoints over HTTPS and peers over WSS, through one
// handshake and one session from the request to the WebSocket; what a client that does not
// speak TLS gets; the credentials (what cannot be loaded is a fatal start error, a reload
// serves the new certificate to new connections and keeps the peers that are open).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "net/tls_context.h"
#include "support/hub_process.h"
#include "support/test_ca.h"
#include "support/test_client.h"
#include "util/limits.h"

namespace vostrel::test {
namespace {

namespace fs = std::filesystem;

// Exercises TLS in three settings: credential loading called directly, a hub run inside the test
// process, and hubs spawned as child processes. One CA, made on first use and kept for the whole
// run, supplies the default certificate, key and trust file; tests that need a mismatch or a
// change of certificate make further ones and write only into the directories of those. Most peers
// come from tlsPeer, which leaves a connection just past its greeting, so the next text read is
// something the test caused. The hub works asynchronously, so tests wait on a barrier (settle), a
// departure message or a polled condition before they assert.
const TestCa& testCa() {
  static const TestCa ca = TestCa::make();
  return ca;
}

// A file that cannot be opened gives an empty string, not an error, so a wrong path shows up only
// later, as credentials that do not load.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content, so a shorter file leaves no tail of the longer one before it. The
// stream is flushed and closed on return, which lets a caller ask for a reload straight
// afterwards.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The default arguments are evaluated at each call, so the first call without arguments also
// creates the shared CA. Everything but the two file names stays as in Hub::defaults().
server::Options tlsOptions(const std::string& cert = testCa().certFile,
                           const std::string& key = testCa().keyFile) {
  auto o = Hub::defaults();
  o.TlsCertFile = cert;
  o.TlsKeyFile = key;
  return o;
}

// A peer admitted over TLS, past its "connected"; null when refused.
std::unique_ptr<Client> tlsPeer(uint16_t port, const std::string& id,
                                const std::string& ca = testCa().caFile) {
  // Null covers only a refused WebSocket upgrade. A TLS connection that cannot be made throws from
  // Client::tls, so it ends the test as an exception and not as a null peer.
  auto c = Client::upgrade(Client::tls(port, ca), id);
  if (c) c->nextText();
  return c;
}

// A short masked client text frame with a zero key (the payload goes as it is).
std::string clientFrame(const std::string& payload) {
  // 0x81 is a final text frame; in the next byte 0x80 is the mask bit and the low 7 bits hold the
  // length. The payload must therefore stay at or below 125 bytes, as 126 and 127 announce a
  // longer length field. {"type":"ping"} has 15 bytes, so its length byte is 0x8f and the whole
  // frame takes 2 + 4 + 15 = 21 bytes.
  return "\x81" + std::string(1, static_cast<char>(0x80 | payload.size())) + std::string(4, '\0') +
         payload;
}

// Raw text, so that a test can send it over plain TCP or join other bytes to it. The blank line
// ends the request: whatever is appended is already WebSocket data.
std::string upgradeRequest(const std::string& id) {
  return "GET /ws?peerId=" + id +
         " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The "reason" of the next "peer-disconnected" that `c` receives about `id`.
std::string departureReason(Client& c, const std::string& id) {
  // Other messages, and departures of other peers, are consumed on the way. The 5 s wait starts
  // afresh with each message. A departure without a "reason" comes back as its whole text, so that
  // a failed comparison shows it; "(none)" means that a wait ran out or a frame other than text
  // arrived.
  while (auto t = c.nextText(5s)) {
    if (!has(*t, "\"peer-disconnected\"") || !has(*t, id)) continue;
    std::smatch m;
    std::regex reason("\"reason\":\"([^\"]*)\"");
    return std::regex_search(*t, m, reason) ? m[1].str() : *t;
  }
  return "(none)";
}

// ---------------------------------------------------------------------------------------------
// Credentials.

// Writes the key of `keyFile` to `to`, encrypted with a passphrase.
void writeEncryptedKey(const std::string& keyFile, const std::string& to) {
  // The ASSERT macros return from the function they stand in, so they need a void function, and a
  // failure here ends this helper but not the test that called it.
  FILE* in = std::fopen(keyFile.c_str(), "r");
  ASSERT_TRUE(in);
  EVP_PKEY* key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  ASSERT_TRUE(key);
  FILE* out = std::fopen(to.c_str(), "w");
  ASSERT_TRUE(out);
  // With no callback given, OpenSSL takes the last argument itself as the NUL-terminated
  // passphrase. That parameter is a non-const void*, hence an array and not a string literal.
  static char pass[] = "secret";
  EXPECT_EQ(PEM_write_PrivateKey(out, key, EVP_aes_256_cbc(), nullptr, 0, nullptr, pass), 1);
  std::fclose(out);
  EVP_PKEY_free(key);
}

TEST(TlsCredentials, FilesThatCannotServeAreRefusedWithTheFileAndTheReason) {
  const TestCa& ca = testCa();
  const TestCa other = TestCa::make();
  const std::string dir = other.dir;
  writeFile(dir + "/empty.pem", "");
  writeEncryptedKey(ca.keyFile, dir + "/encrypted.key");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here: a
  // loader that opened it like an ordinary file would hang the test.
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  // The first certificate in this file is good and only the second block cannot be decoded. The
  // load must fail as a whole and not go on with the part that parsed.
  writeFile(dir + "/broken-chain.pem", readFile(ca.certFile) +
                                           "-----BEGIN CERTIFICATE-----\nnot base64 at all\n"
                                           "-----END CERTIFICATE-----\n");
  // `want` is a part of the error text, not all of it. Rows give the full message where the
  // wording is fixed, and only the file or the reason elsewhere.
  struct Case {
    std::string cert, key, want;
  };
  // Each row spoils one thing and keeps the other file usable, so the error can only come from the
  // intended cause. The last row has two good files that merely do not belong together, which
  // shows only once both have been read.
  const Case cases[] = {
      {"/nonexistent/cert.pem", ca.keyFile,
       "tls: certificate file \"/nonexistent/cert.pem\": no such file or directory"},
      {ca.certFile, "/nonexistent/key.pem",
       "tls: key file \"/nonexistent/key.pem\": no such file or directory"},
      {dir, ca.keyFile, "tls: certificate file \"" + dir + "\": is a directory"},
      {"/dev/null", ca.keyFile, "tls: certificate file \"/dev/null\": not a regular file"},
      {ca.certFile, "/dev/zero", "tls: key file \"/dev/zero\": not a regular file"},
      {dir + "/fifo", ca.keyFile, "tls: certificate file \"" + dir + "/fifo\": not a regular file"},
      {dir + "/empty.pem", ca.keyFile, "no PEM certificate in it"},
      {ca.keyFile, ca.keyFile, "no PEM certificate in it"},
      {ca.certFile, ca.certFile, "tls: key file \"" + ca.certFile + "\": no PEM private key in it"},
      {ca.certFile, dir + "/encrypted.key", "the key is encrypted"},
      {dir + "/broken-chain.pem", ca.keyFile,
       "tls: certificate file \"" + dir + "/broken-chain.pem\""},
      {ca.certFile, other.keyFile,
       "tls: the key in \"" + other.keyFile + "\" does not belong to the certificate in \"" +
           ca.certFile + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert + " + " + c.key);
    std::string err;
    EXPECT_FALSE(net::TlsServerContext::load(c.cert, c.key, err));
    EXPECT_TRUE(has(err, c.want)) << err;
  }
  // The counterpart of the refusals: the same certificate and key load when paired with each
  // other, so the rows above failed because of what they replaced.
  std::string err;
  EXPECT_TRUE(net::TlsServerContext::load(ca.certFile, ca.keyFile, err)) << err;
}

TEST(TlsCredentials, AFileIsReadUpToItsLimitAndNoFurther) {
  const TestCa& ca = testCa();
  const size_t limit = limits::kMaxTlsFileBytes;
  const std::string cert = readFile(ca.certFile);
  // Only the path is kept and the CA object is gone after this line, so the directory has to
  // outlast the object.
  const std::string dir = TestCa::make().dir;
  // Text before the PEM block is allowed (a comment, a bundle's explanations).
  auto padded = [&](size_t total) {
    // Fills up with comment lines of 64 bytes, newline included, and a shorter last one: 130
    // missing bytes become lines of 64, 64 and 2. The loop condition keeps `line` at 1 or more, so
    // `line - 1` cannot wrap around. The padding ends in a newline, so the PEM header still starts
    // a line of its own. A total below the certificate's size returns the certificate unpadded.
    std::string pad;
    while (pad.size() + cert.size() < total) {
      size_t line = std::min<size_t>(64, total - cert.size() - pad.size());
      pad += std::string(line - 1, '#') + "\n";
    }
    return pad + cert;
  };
  writeFile(dir + "/at.pem", padded(limit));
  writeFile(dir + "/past.pem", padded(limit + 1));
  // Checks the test's own files: if the padding were off by one byte, the two sides of the limit
  // would not be tested.
  ASSERT_EQ(fs::file_size(dir + "/at.pem"), limit);
  ASSERT_EQ(fs::file_size(dir + "/past.pem"), limit + 1);
  {
    // Far past: a sparse file of 64 GiB costs no disk, and must cost no time either.
    int fd = ::open((dir + "/far.pem").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // The shift is done in off_t because 64 << 30 (68,719,476,736) does not fit in an int.
    ASSERT_EQ(::ftruncate(fd, off_t{64} << 30), 0);
    ::close(fd);
  }
  std::string err;
  EXPECT_TRUE(net::TlsServerContext::load(dir + "/at.pem", ca.keyFile, err)) << err;
  for (const char* name : {"/past.pem", "/far.pem"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(net::TlsServerContext::load(dir + name, ca.keyFile, err));
    // The limit is written out in the expected text, so a change of kMaxTlsFileBytes must be made
    // here as well.
    EXPECT_EQ(err, "tls: certificate file \"" + dir + name + "\": larger than 1048576 bytes");
  }
}

// ---------------------------------------------------------------------------------------------
// The hub over TLS.

class TlsHub : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each one has a hub of its own and peer ids
  // can be used again from test to test.
  Hub hub{tlsOptions()};
};

TEST_F(TlsHub, StatusEndpointsAnswerOverHttpsOnOneKeptAliveConnection) {
  auto c = Client::tls(hub.port(), testCa().caFile);
  EXPECT_EQ(c->serverName(), "localhost");
  struct Case {
    const char* path;
    int status;
    const char* body;
  };
  // All four requests share one connection, and each reply is read to the end of its body before
  // the next request goes out. The 404 comes third on purpose of order: /hubs after it shows that
  // an error reply does not end the connection.
  for (const Case& k : {Case{"/health", 200, "\"status\":\"healthy\""},
                        Case{"/stats", 200, "\"maxConnections\":1000"},
                        Case{"/nope", 404, "404 page not found"}, Case{"/hubs", 200, "[]"}}) {
    SCOPED_TRACE(k.path);
    c->sendRaw(std::string("GET ") + k.path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    auto r = c->readHttp();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_TRUE(has(r->body, k.body)) << r->body;
  }
}

TEST_F(TlsHub, PeersAdmittedOverWssDiscoverAndSignalEachOther) {
  const std::string A = peerIdOf('a'), B = peerIdOf('b');
  auto a = tlsPeer(hub.port(), A);
  auto b = tlsPeer(hub.port(), B);
  ASSERT_TRUE(a && b);
  a->sendText(R"({"type":"announce","networkName":"n","data":{"name":"a"}})");
  // Makes sure that the hub has handled a's announcement before b sends its own. Without this
  // barrier the two could be handled in either order, and b might not be told of a by the time it
  // settles.
  settle(*a);
  b->sendText(R"({"type":"announce","networkName":"n","data":{"name":"b"}})");
  auto toB = settle(*b);
  ASSERT_EQ(toB.size(), 1u);
  EXPECT_TRUE(has(toB[0], "\"peer-discovered\"") && has(toB[0], A));
  b->sendText(R"({"type":"offer","networkName":"n","targetPeerId":")" + A +
              R"(","data":{"sdp":"v=0"}})");
  // Nothing before the pong means that the hub sent b no error for the offer.
  EXPECT_TRUE(settle(*b).empty());
  // settle is a barrier only for the messages of its own connection. What a receives here was
  // caused by b, so it is collected until 300 ms pass in silence: first the discovery of b, then
  // the offer.
  auto toA = a->drainTexts(300ms);
  ASSERT_EQ(toA.size(), 2u);
  EXPECT_TRUE(has(toA[0], "\"peer-discovered\"") && has(toA[0], B));
  EXPECT_TRUE(has(toA[1], "\"offer\"") && has(toA[1], "\"fromPeerId\":\"" + B + "\""));
}

TEST_F(TlsHub, TheMessageLimitHoldsOverTls) {
  const size_t limit = 1u << 20;
  const std::string A = peerIdOf('a'), B = peerIdOf('b');
  auto b = tlsPeer(hub.port(), B);
  ASSERT_TRUE(b);
  // 65,536 and 1,048,576 bytes must pass; 1,048,577 and 3,145,728 must not. The limit itself is
  // thus still allowed.
  for (size_t size : {size_t{64} << 10, limit, limit + 1, 3 * limit}) {
    SCOPED_TRACE(size);
    auto a = tlsPeer(hub.port(), A);
    ASSERT_TRUE(a);
    std::string head = R"({"type":"offer","targetPeerId":")" + B + R"(","data":")";
    // The 2 taken off is the closing quote and brace, so that the whole JSON text, and not just
    // its filler, has exactly `size` bytes.
    std::string msg = head + std::string(size - head.size() - 2, 'y') + "\"}";
    ASSERT_EQ(msg.size(), size);
    a->sendText(msg);
    if (size <= limit) {
      auto got = b->nextText(10s);
      ASSERT_TRUE(got);
      EXPECT_TRUE(has(*got, "\"offer\"") && has(*got, std::string(size - head.size() - 2, 'y')));
      // A close frame's payload starts with its code in big-endian order: 0x03e8 is 1000, a normal
      // closure.
      a->sendFrame(8, std::string("\x03\xe8", 2));
      EXPECT_EQ(departureReason(*b, A), "websocket: close 1000 (normal)");
    } else {
      std::optional<Frame> f;
      // Skips whatever precedes the close frame. The loop also ends with an empty `f` when nothing
      // arrives in time, which the assertion below catches.
      while ((f = a->readFrame(10s)) && f->opcode != 8) {
      }
      ASSERT_TRUE(f);
      // 0x03f1 is 1009, the WebSocket code for a message that is too big.
      EXPECT_EQ(f->payload, std::string("\x03\xf1", 2));
      EXPECT_EQ(departureReason(*b, A), "websocket: read limit exceeded");
    }
    // The next round connects under the same id, so the old connection must be gone first;
    // otherwise the newcomer would replace it and b would see a different departure.
    EXPECT_TRUE(eventually([&] { return !hub.server().getConn(A); }));
  }
}

TEST_F(TlsHub, AClientThatDoesNotSpeakTlsIsAnsweredInPlainTextOrClosed) {
  const std::string upgrade = upgradeRequest(peerIdOf('c'));
  for (const std::string& request :
       {std::string("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"),
        std::string("POST /stats HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n"),
        upgrade}) {
    SCOPED_TRACE(request.substr(0, request.find('\r')));
    auto c = Client::tcp(hub.port());
    c->sendRaw(request);
    auto r = c->readHttp();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "Client sent an HTTP request to an HTTPS server.\n");
    EXPECT_TRUE(c->waitClosed());
  }
  {
    SCOPED_TRACE("bytes that are neither TLS nor HTTP");
    auto c = Client::tcp(hub.port());
    // The length is given because the first byte is NUL, where a plain C string would end: 4
    // bytes, a space, "hello" and two line ends make 14.
    c->sendRaw(std::string("\x00\x01\x02\x03 hello\r\n\r\n", 14));
    EXPECT_TRUE(c->waitClosed());
  }
  // The upgrade sent in plain text must not have admitted its peer, and the hub must still serve a
  // proper TLS client after all the refusals.
  EXPECT_FALSE(hub.server().getConn(peerIdOf('c')));
  auto ok = Client::tls(hub.port(), testCa().caFile);
  ok->sendRaw("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
  auto r = ok->readHttp();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(TlsHubTimes, AConnectionThatDoesNotFinishItsHandshakeOrRequestIsClosedInTime) {
  auto opts = tlsOptions();
  // The waits below allow 5 s against this 300 ms, so a slow machine does not fail the test. It
  // shows that the hub closes the connection, not how punctually.
  opts.RequestTimeoutMs = 300;
  Hub hub(opts);
  {
    SCOPED_TRACE("silent");
    auto c = Client::tcp(hub.port());
    EXPECT_TRUE(c->waitClosed(5s));
  }
  {
    SCOPED_TRACE("the start of a handshake record, then silence");
    auto c = Client::tcp(hub.port());
    // A record header alone: type 0x16 (handshake), version 0x0301 and a length of 0x0200, so 512
    // bytes are promised and none follow. The length of 5 is explicit because the last byte is
    // NUL.
    c->sendRaw(std::string("\x16\x03\x01\x02\x00", 5));
    EXPECT_TRUE(c->waitClosed(5s));
  }
  {
    SCOPED_TRACE("a handshake, then no request");
    // Client::tls returns with the handshake done, so what runs out here is the wait for a
    // request.
    auto c = Client::tls(hub.port(), testCa().caFile);
    EXPECT_TRUE(c->waitClosed(5s));
  }
}

TEST_F(TlsHub, BytesThatFollowTheRequestInTheTlsStreamAreHandled) {
  // OpenSSL may have read (and decrypted) the client's first frames along with its request;
  // they move with the session to the shard and are handled with no new readiness.
  const std::string ping = clientFrame(R"({"type":"ping"})");
  // In one record, decrypting the request yields the frame too, and the socket has nothing left to
  // signal. In two records, the second may be read from the socket early or arrive later. The
  // outcome must be the same.
  for (bool oneWrite : {true, false}) {
    SCOPED_TRACE(oneWrite ? "request and frame in one record" : "in two records at once");
    const std::string id = peerIdOf(oneWrite ? 'd' : 'e');
    auto c = Client::tls(hub.port(), testCa().caFile);
    if (oneWrite) {
      c->sendRaw(upgradeRequest(id) + ping);
    } else {
      c->sendRaw(upgradeRequest(id));
      c->sendRaw(ping);
    }
    auto r = c->readHttp();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 101);
    auto hello = c->nextText();
    ASSERT_TRUE(hello);
    EXPECT_TRUE(has(*hello, "\"connected\""));
    // The ping was sent before the greeting could be read, yet its pong must come second. If the
    // hub waited for the socket to become readable again, this read would time out.
    auto pong = c->nextText();
    ASSERT_TRUE(pong);
    EXPECT_TRUE(has(*pong, "\"pong\""));
  }
}

TEST_F(TlsHub, APeerThatFallsBehindReadingGetsEverySignalInOrder) {
  // More than the sockets hold, well under the queue's bound: the hub's writes meet a full
  // socket many times, and every byte must still arrive once, in order.
  const std::string A = peerIdOf('a'), B = peerIdOf('b');
  auto a = tlsPeer(hub.port(), A);
  auto b = tlsPeer(hub.port(), B);
  ASSERT_TRUE(a && b);
  // 300 offers of 10,000 filler bytes are some 3 MB, all sent before b reads anything.
  const int count = 300;
  const std::string payload(10000, 'z');
  for (int n = 0; n < count; ++n)
    a->sendText(R"({"type":"offer","targetPeerId":")" + B + R"(","data":{"n":)" +
                std::to_string(n) + R"(,"p":")" + payload + R"("}})");
  // Once a has its pong, the hub has handled all the offers and answered none of them with an
  // error; only then does b start to read.
  EXPECT_TRUE(settle(*a).empty());
  for (int n = 0; n < count; ++n) {
    auto t = b->nextText(10s);
    ASSERT_TRUE(t) << "offer " << n;
    // The match runs on past the number into the next field, so offer 1 cannot pass for offer 10,
    // and it covers the whole filler, so a lost or repeated stretch of bytes is noticed.
    ASSERT_TRUE(has(*t, "\"n\":" + std::to_string(n) + ",\"p\":\"" + payload + "\"")) << n;
  }
  // No offer is left over or delivered twice.
  EXPECT_TRUE(settle(*b).empty());
}

TEST_F(TlsHub, TheEndsOfATlsPeerReachTheOthersAsAPlainPeersDo) {
  const std::string A = peerIdOf('a'), O = peerIdOf('0');
  auto observer = tlsPeer(hub.port(), O);
  ASSERT_TRUE(observer);
  struct Case {
    const char* what;
    void (*end)(Client&);
    const char* reason;  // the whole reason, or its start when it ends in "*"
  };
  // The second and third rows expect the same reason: without a WebSocket close frame the end
  // counts as abnormal, whether or not the TLS stream was ended properly.
  const Case cases[] = {
      {"close frame 1001", [](Client& c) { c.sendFrame(8, std::string("\x03\xe9", 2)); },
       "websocket: close 1001 (going away)"},
      {"close_notify, then the TCP end",
       [](Client& c) {
         c.sendCloseNotify();
         c.close();
       },
       "websocket: close 1006 (abnormal closure): unexpected EOF"},
      {"the TCP end alone", [](Client& c) { c.close(); },
       "websocket: close 1006 (abnormal closure): unexpected EOF"},
      {"bytes that are not TLS",
       [](Client& c) { ::send(c.fd(), "\x17\x03\x03\x00\x05hello", 10, MSG_NOSIGNAL); },
       "read tcp 127.0.0.1:*"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto a = tlsPeer(hub.port(), A);
    ASSERT_TRUE(a);
    k.end(*a);
    std::string reason = departureReason(*observer, A);
    std::string want = k.reason;
    // This reason contains the client's port, which differs from run to run, so only the text
    // before the "*" and the later marker for a TLS read error are compared.
    if (want.back() == '*') {
      EXPECT_EQ(reason.rfind(want.substr(0, want.size() - 1), 0), 0u) << reason;
      EXPECT_TRUE(has(reason, ": read: tls: ")) << reason;
    } else {
      EXPECT_EQ(reason, want);
    }
    // The next case uses the same id and must not meet the connection that is just ending.
    EXPECT_TRUE(eventually([&] { return !hub.server().getConn(A); }));
  }
}

TEST_F(TlsHub, TheHubEndsATlsConnectionWithItsCloseFrameAndCloseNotify) {
  const std::string A = peerIdOf('a');
  {
    SCOPED_TRACE("replaced by a newer connection");
    auto older = tlsPeer(hub.port(), A);
    auto newer = tlsPeer(hub.port(), A);
    ASSERT_TRUE(older && newer);
    auto f = older->readFrame(5s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, 8);
    // 0x0fa1 is close code 4001, followed by the 8 letters of its reason: 10 bytes in all.
    EXPECT_EQ(f->payload, std::string("\x0f\xa1replaced", 10));
    // The order matters: whether close_notify came is known only after the end of the stream has
    // been read.
    EXPECT_TRUE(older->waitClosed(5s));
    EXPECT_TRUE(older->sawCloseNotify());
  }
  {
    SCOPED_TRACE("answering the peer's close");
    auto c = tlsPeer(hub.port(), peerIdOf('f'));
    ASSERT_TRUE(c);
    c->sendFrame(8, std::string("\x03\xe8", 2));
    auto f = c->readFrame(5s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, 8);
    // The hub answers with the code it was sent, 1000.
    EXPECT_EQ(f->payload, std::string("\x03\xe8", 2));
    EXPECT_TRUE(c->waitClosed(5s));
    EXPECT_TRUE(c->sawCloseNotify());
  }
}

// ---------------------------------------------------------------------------------------------
// Reload.

// Two certificate authorities and the files a hub is started with, which a test rewrites.
struct ReloadFiles {
  // `cert` and `key` are built from first.dir, and members are initialised in the order of their
  // declaration, so `first` must stay ahead of them.
  TestCa first = TestCa::make(), second = TestCa::make();
  std::string cert = first.dir + "/served-cert.pem", key = first.dir + "/served-key.pem";
  ReloadFiles() { serve(first); }
  // The paths stay the same and only the contents change, as a hub keeps the file names it was
  // started with. Between the two writes the certificate and key do not match, so a reload may be
  // requested only after this returns.
  void serve(const TestCa& ca) {
    writeFile(cert, readFile(ca.certFile));
    writeFile(key, readFile(ca.keyFile));
  }
};

// False stands for any failure to connect, even a hub that is gone. A false answer therefore says
// something about the certificate only next to a true one for another CA.
bool handshakeTrusts(uint16_t port, const TestCa& ca) {
  try {
    Client::tls(port, ca.caFile);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// One ping answered by a pong on an open peer connection.
bool answers(Client& c) {
  // The very next text has to be the pong, so this suits only a connection with no other message
  // due.
  c.sendText(R"({"type":"ping"})");
  auto t = c.nextText(5s);
  return t && has(*t, "\"pong\"");
}

TEST(TlsReload, NewConnectionsGetTheNewCertificateOpenOnesStayAndAFailedReloadKeepsTheOld) {
  ReloadFiles files;
  Hub hub(tlsOptions(files.cert, files.key));
  auto open = tlsPeer(hub.port(), peerIdOf('a'), files.first.caFile);
  ASSERT_TRUE(open);

  files.serve(files.second);
  // An empty string means success; otherwise the result is the error text.
  EXPECT_EQ(hub.server().reloadTls(), "");
  EXPECT_TRUE(handshakeTrusts(hub.port(), files.second));
  // The old CA must fail now, which shows that the certificate was replaced.
  EXPECT_FALSE(handshakeTrusts(hub.port(), files.first));
  EXPECT_TRUE(answers(*open));

  struct Broken {
    const char* what;
    std::string cert, key, error;
  };
  // Each row sets both files, so no case depends on what the one before it left on disk.
  const Broken broken[] = {
      {"a key that is not PEM", readFile(files.second.certFile), "not a key",
       "tls: key file \"" + files.key + "\": no PEM private key in it"},
      {"the key of another certificate", readFile(files.second.certFile),
       readFile(files.first.keyFile), "does not belong to the certificate"},
      {"an empty certificate", "", readFile(files.second.keyFile),
       "tls: certificate file \"" + files.cert + "\": no PEM certificate in it"},
  };
  for (const Broken& b : broken) {
    SCOPED_TRACE(b.what);
    writeFile(files.cert, b.cert);
    writeFile(files.key, b.key);
    EXPECT_TRUE(has(hub.server().reloadTls(), b.error));
    // After each failed reload, new connections still get the last pair that loaded, though the
    // files on disk are now unusable, and the peer admitted before the first reload is still
    // served.
    EXPECT_TRUE(handshakeTrusts(hub.port(), files.second));
    EXPECT_TRUE(answers(*open));
  }
}

TEST(TlsReload, WithoutTlsAReloadDoesNothing) {
  Hub hub;
  // Without TLS there is nothing to load, and that counts as success, not as an error; the plain
  // port goes on answering.
  EXPECT_EQ(hub.server().reloadTls(), "");
  auto r = httpGet(hub.port(), "/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// ---------------------------------------------------------------------------------------------
// The real binary.

// Reads the child's standard error until it holds `needle` or `timeout` passes.
bool stderrShows(Process& p, std::string& seen, const std::string& needle,
                 std::chrono::milliseconds timeout = 5s) {
  // `seen` is kept by the caller and grows from call to call, so text from an earlier call also
  // satisfies a search. Successive needles must differ.
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!has(seen, needle) && std::chrono::steady_clock::now() < end) {
    // Waits at most 50 ms at a time, so that the deadline is checked even when the child writes
    // nothing.
    pollfd pfd{p.errFd, POLLIN, 0};
    ::poll(&pfd, 1, 50);
    char buf[4096];
    // The loop below ends only when read returns 0 or less, so errFd must be non-blocking:
    // otherwise it would wait for more output past the deadline.
    ssize_t n;
    while ((n = ::read(p.errFd, buf, sizeof buf)) > 0) seen.append(buf, static_cast<size_t>(n));
  }
  return has(seen, needle);
}

TEST(TlsProcess, TlsFilesThatCannotServeAreAFatalStartErrorAndExit1) {
  const TestCa& ca = testCa();
  const TestCa other = TestCa::make();
  struct Case {
    std::vector<std::string> env;
    std::string error;
  };
  const Case cases[] = {
      {{"TLS_CERT_FILE=" + ca.certFile},
       "tls: TLS_CERT_FILE is set but TLS_KEY_FILE is not (set both, or neither)"},
      {{"TLS_KEY_FILE=" + ca.keyFile},
       "tls: TLS_KEY_FILE is set but TLS_CERT_FILE is not (set both, or neither)"},
      {{"TLS_CERT_FILE=" + ca.certFile, "TLS_KEY_FILE=" + ca.dir + "/missing.key"},
       "tls: key file \"" + ca.dir + "/missing.key\": no such file or directory"},
      {{"TLS_CERT_FILE=" + ca.certFile, "TLS_KEY_FILE=" + other.keyFile},
       "tls: the key in \"" + other.keyFile + "\" does not belong to the certificate in \"" +
           ca.certFile + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> env = c.env;
    env.push_back("PORT=" + std::to_string(freePort()));
    env.push_back("HOST=127.0.0.1");
    auto p = spawn(env);
    std::string err;
    EXPECT_EQ(p->wait(10s, err), 1);
    // regex_match has to cover all of the child's standard error, and "." does not match a
    // newline, so anything beyond one time-stamped line fails the test.
    std::regex line(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d start error: (.*)\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(err, m, line)) << err;
    EXPECT_EQ(m[1].str(), c.error);
  }
}

TEST(TlsProcess, SighupReloadsTheCertificateWithoutDroppingPeers) {
  ReloadFiles files;
  uint16_t port = freePort();
  auto p = startHub(port, {"TLS_CERT_FILE=" + files.cert, "TLS_KEY_FILE=" + files.key});
  ASSERT_TRUE(p);
  auto open = tlsPeer(port, peerIdOf('a'), files.first.caFile);
  ASSERT_TRUE(open);
  std::string log;

  files.serve(files.second);
  ASSERT_EQ(::kill(p->pid, SIGHUP), 0);
  // The signal is handled at some later moment. The log line is the sign that the reload is done,
  // so the handshake is tried only after it.
  EXPECT_TRUE(stderrShows(*p, log, "tls: certificate and key reloaded from \"" + files.cert))
      << log;
  EXPECT_TRUE(handshakeTrusts(port, files.second));
  EXPECT_TRUE(answers(*open));

  // Only the key is emptied; the certificate on disk is still the one in use.
  writeFile(files.key, "");
  ASSERT_EQ(::kill(p->pid, SIGHUP), 0);
  EXPECT_TRUE(stderrShows(*p, log,
                          "tls: key file \"" + files.key +
                              "\": no PEM private key in it (not reloaded: the certificate in "
                              "use stays)"))
      << log;
  EXPECT_TRUE(handshakeTrusts(port, files.second));
  EXPECT_TRUE(answers(*open));
  std::string err;
  // -1 stands for a child that has not exited within the 200 ms: neither signal ended the hub.
  EXPECT_EQ(p->wait(200ms, err), -1) << "the hub exited: " << err;
}

TEST(TlsProcess, AnotherHubLinksToATlsHubOverWssAndSignalsCross) {
  // The bootstrap link's client (Beast over Asio's TLS) against the hub's own TLS, both ways
  // of the signal: a peer at the plain hub reaches a peer at the TLS hub and back.
  const TestCa& ca = testCa();
  uint16_t tlsPort = freePort(), plainPort = freePort();
  auto tlsHub = startHub(tlsPort, {"TLS_CERT_FILE=" + ca.certFile, "TLS_KEY_FILE=" + ca.keyFile});
  ASSERT_TRUE(tlsHub);
  auto plainHub =
      startHub(plainPort, {"IS_HUB=true", "SSL_CERT_FILE=" + ca.caFile,
                           "BOOTSTRAP_HUBS=wss://localhost:" + std::to_string(tlsPort) + "/ws"});
  ASSERT_TRUE(plainHub);
  // The link is set up on its own time after the hub has started, and an offer sent before it
  // stands could not cross, so the test waits for the count of connected links.
  EXPECT_TRUE(eventually(
      [&] {
        auto r = httpGet(plainPort, "/stats");
        return r && has(r->body, "\"bootstrapHubs\":{\"connected\":1,\"total\":1}");
      },
      10s));
  const std::string A = peerIdOf('a'), B = peerIdOf('b');
  auto atTls = tlsPeer(tlsPort, A);
  std::unique_ptr<Client> atPlain;
  ASSERT_TRUE(atTls);
  ASSERT_EQ(announced(plainPort, B, "room", atPlain), "");
  atTls->sendText(R"({"type":"announce","networkName":"room"})");
  // Sees to it that a's announcement has been handled before b's offer names a as its target, and
  // drops the messages that came before the pong.
  settle(*atTls);
  atPlain->sendText(R"({"type":"offer","networkName":"room","targetPeerId":")" + A +
                    R"(","data":{"sdp":"o"}})");
  std::optional<std::string> offer;
  // Discovery messages from the other hub may still arrive first, so all texts up to the offer are
  // skipped.
  while ((offer = atTls->nextText(5s)) && !has(*offer, "\"offer\"")) {
  }
  ASSERT_TRUE(offer);
  // The sender is still the peer b, not the hub that passed the offer on.
  EXPECT_TRUE(has(*offer, "\"fromPeerId\":\"" + B + "\""));
}

}  // namespace
}  // namespace vostrel::test
