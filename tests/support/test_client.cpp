/*
 * Gives tests a raw TCP or TLS client that speaks HTTP and WebSocket by hand, a hub running on a
 * thread of the test process, and a loop that passes signals between two clients. Incoming bytes
 * flow from readSome through fill into buf_, from which readHttp, readFrame and readRaw each take
 * what they need and leave the rest for the next call. A client starts as a plain connection, may
 * gain TLS, and after a 101 reply is read frame by frame. Its reads share one buffer and one
 * end-of-stream flag without a lock, so one thread at a time may use it.
 */
#include "support/test_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <stdexcept>

namespace vostrel::test {

using Clock = std::chrono::steady_clock;

// Names must be given in lower case, as readHttp stores them; a header that is absent gives an
// empty string.
std::string HttpReply::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

Client::~Client() { close(); }

// May be called repeatedly. SSL_free sends no close_notify, so a TLS peer sees a bare TCP close
// unless sendCloseNotify was called before. The descriptor is closed separately because SSL_set_fd
// does not pass its ownership to the SSL object.
void Client::close() {
  if (ssl_) SSL_free(ssl_);
  ssl_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::unique_ptr<Client> Client::tls(uint16_t port, const std::string& caFile) {
  auto c = tcp(port);
  struct CtxFree {
    void operator()(SSL_CTX* x) const { SSL_CTX_free(x); }
  };
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  auto fail = [](const std::string& what) {
    // Takes the oldest queued error as the reason and clears the others, so they cannot be
    // mistaken for the result of a later call.
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    const char* reason = e ? ERR_reason_error_string(e) : nullptr;
    throw std::runtime_error("TLS client: " + what + (reason ? std::string(": ") + reason : ""));
  };
  if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1)
    fail("CA file");
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // The SSL object keeps its own reference to the context, so ctx may be released when this
  // function returns.
  c->ssl_ = SSL_new(ctx.get());
  if (!c->ssl_) fail("SSL_new");
  SSL_set_tlsext_host_name(c->ssl_, "localhost");
  // SSL_VERIFY_PEER checks the chain only; this adds the check that the certificate is valid for
  // localhost. The line above merely tells the server which name is wanted.
  SSL_set1_host(c->ssl_, "localhost");
  SSL_set_fd(c->ssl_, c->fd_);
  // The handshake blocks, with a time limit; afterwards the socket is non-blocking, so a read
  // that finds only TLS's own messages (session tickets) never hangs.
  timeval tv{10, 0};
  setsockopt(c->fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(c->fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (SSL_connect(c->ssl_) != 1) fail("handshake");
  fcntl(c->fd_, F_SETFL, fcntl(c->fd_, F_GETFL) | O_NONBLOCK);
  return c;
}

void Client::sendCloseNotify() {
  // One call sends our close_notify without waiting for the peer's, and the socket stays open for
  // reading.
  if (ssl_) SSL_shutdown(ssl_);
  ERR_clear_error();
}

std::string Client::serverName() const {
  if (!ssl_) return {};
  X509* cert = SSL_get1_peer_certificate(ssl_);
  if (!cert) return {};
  char cn[256] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  // The get1 call returned a reference of its own, which has to be given back.
  X509_free(cert);
  return cn;
}

std::unique_ptr<Client> Client::tcp(uint16_t port, int rcvBufBytes, int maxSegBytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  // Both options are set before connect, because the window scale and the segment size are settled
  // in the TCP handshake. Zero keeps the system's default.
  if (rcvBufBytes) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvBufBytes, sizeof rcvBufBytes);
  if (maxSegBytes) setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &maxSegBytes, sizeof maxSegBytes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
  int one = 1;
  // Small writes go out at once instead of waiting to be merged with later ones.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto c = std::unique_ptr<Client>(new Client());
  c->fd_ = fd;
  return c;
}

std::unique_ptr<Client> Client::peer(uint16_t port, const std::string& peerId,
                                     const std::string& extraQuery,
                                     const std::string& extraHeaders) {
  return upgrade(tcp(port), peerId, extraQuery, extraHeaders);
}

// Works on plain and TLS connections alike. extraQuery is appended directly after the peer id, so
// it has to begin with "&", and each line in extraHeaders must end in CRLF. Any status but 101
// gives null and closes the connection.
std::unique_ptr<Client> Client::upgrade(std::unique_ptr<Client> c, const std::string& peerId,
                                        const std::string& extraQuery,
                                        const std::string& extraHeaders) {
  c->sendRaw("GET /ws?peerId=" + peerId + extraQuery +
             " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
             extraHeaders + "\r\n");
  // Only the reply's head is taken from buf_, so a frame that arrived together with it is kept for
  // readFrame.
  auto reply = c->readHttp();
  if (!reply || reply->status != 101) return nullptr;
  return c;
}

// A failed connection ends the send silently; the caller learns of it when reading.
void Client::sendRaw(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    if (ssl_) {
      size_t n = 0;
      ERR_clear_error();
      if (SSL_write_ex(ssl_, bytes.data() + off, bytes.size() - off, &n) == 1) {
        off += n;
        continue;
      }
      int e = SSL_get_error(ssl_, 0);
      ERR_clear_error();
      // TLS may need to read before it can go on writing, so both directions are waited for. off
      // has not moved, so the retry passes the same bytes, as OpenSSL requires after an unfinished
      // write.
      if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return;
      pollfd p{fd_, static_cast<short>(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE that would end the
    // test process.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// False means that the stream has ended or failed. A wait that brought nothing still returns true,
// and fill decides by its deadline whether to go on.
bool Client::readSome(int ms) {
  char tmp[65536];
  if (!ssl_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return true;
    ssize_t r = ::recv(fd_, tmp, sizeof tmp, 0);
    if (r <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(r));
    return true;
  }
  size_t n = 0;
  ERR_clear_error();
  // Reads before polling, because OpenSSL may already hold decrypted bytes that poll on the socket
  // would not show.
  if (SSL_read_ex(ssl_, tmp, sizeof tmp, &n) == 1) {
    buf_.append(tmp, n);
    return true;
  }
  int e = SSL_get_error(ssl_, 0);
  ERR_clear_error();
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    pollfd p{fd_, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    ::poll(&p, 1, ms);
    return true;
  }
  // Tells an orderly TLS close from a connection that was just cut.
  closeNotify_ = e == SSL_ERROR_ZERO_RETURN;
  return false;
}

// n is the total wanted in buf_, not the number of additional bytes. On false, whatever did arrive
// stays buffered, and bytes received before the end of the stream can still be consumed
// afterwards.
bool Client::fill(size_t n, Clock::time_point deadline) {
  while (buf_.size() < n) {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (!readSome(static_cast<int>(left.count()))) {
      eof_ = true;
      return false;
    }
  }
  return true;
}

std::string Client::readRaw(std::chrono::milliseconds timeout, size_t want) {
  // The result is ignored on purpose: the caller gets everything buffered, which can be less than
  // `want` after a timeout or more than it.
  fill(want, Clock::now() + timeout);
  std::string out = std::move(buf_);
  // A moved-from string has no guaranteed content, so it is emptied explicitly.
  buf_.clear();
  return out;
}

std::optional<HttpReply> Client::readHttp(std::chrono::milliseconds timeout, bool headOnly) {
  auto deadline = Clock::now() + timeout;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(buf_.size() + 1, deadline)) return std::nullopt;
  std::string head = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  HttpReply r;
  size_t lineEnd = head.find("\r\n");
  r.statusLine = head.substr(0, lineEnd);
  // In "HTTP/1.1 200 OK" the code is the three characters from index 9, so the line needs at least
  // 12.
  if (r.statusLine.size() >= 12) r.status = std::stoi(r.statusLine.substr(9, 3));
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace(name, value);
    }
    pos = e + 2;
  }
  std::string cl = r.header("content-length");
  // A reply to HEAD can state a length without sending a body; headOnly keeps this from waiting
  // for one.
  if (!cl.empty() && !headOnly) {
    size_t len = std::stoul(cl);
    if (!fill(len, deadline)) return std::nullopt;
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
  }
  return r;
}

// Nothing is checked against the protocol, so a caller can also send unmasked frames, reserved
// bits or unusual opcodes.
void Client::sendFrame(int opcode, const std::string& payload, bool fin, bool masked, uint8_t rsv) {
  std::string f;
  // A final text frame starts with 0x81; with rsv 4 it is 0xC1.
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | (opcode & 0xF)));
  uint8_t maskBit = masked ? 0x80 : 0;
  size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(maskBit | n));
  } else if (n < 65536) {
    // Lengths from 126 to 65535 follow in two bytes, high byte first: 300 is sent as 126, 0x01,
    // 0x2C.
    f.push_back(static_cast<char>(maskBit | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(static_cast<char>(maskBit | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((uint64_t(n) >> (8 * i)) & 0xFF));
  }
  if (masked) {
    // The fixed seed gives each thread the same sequence of mask keys in every run.
    static thread_local std::mt19937 rng(12345);
    char key[4];
    for (auto& k : key) k = static_cast<char>(rng() & 0xFF);
    f.append(key, 4);
    for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  } else {
    f += payload;
  }
  sendRaw(f);
}

std::optional<Frame> Client::readFrame(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Nothing is removed from buf_ until the whole frame is there, so after a timeout a later call
  // can start again at the same header.
  if (!fill(2, deadline)) return std::nullopt;
  auto b0 = static_cast<uint8_t>(buf_[0]);
  auto b1 = static_cast<uint8_t>(buf_[1]);
  size_t hdr = 2;
  uint64_t len = b1 & 0x7F;
  if (len == 126) {
    hdr = 4;
    if (!fill(hdr, deadline)) return std::nullopt;
    len = (uint64_t(uint8_t(buf_[2])) << 8) | uint8_t(buf_[3]);
  } else if (len == 127) {
    hdr = 10;
    if (!fill(hdr, deadline)) return std::nullopt;
    len = 0;
    for (int i = 2; i < 10; ++i) len = (len << 8) | uint8_t(buf_[i]);
  }
  if (b1 & 0x80) hdr += 4;  // the hub never masks, but read it right if it did
  if (!fill(hdr + len, deadline)) return std::nullopt;
  Frame f;
  // Each frame is returned by itself; the pieces of a fragmented message are not joined.
  f.opcode = b0 & 0xF;
  f.fin = (b0 & 0x80) != 0;
  f.payload = buf_.substr(hdr, len);
  buf_.erase(0, hdr + len);
  return f;
}

std::optional<std::string> Client::nextText(std::chrono::milliseconds timeout) {
  auto f = readFrame(timeout);
  // A frame of another kind, such as a ping or close, is consumed and gives nullopt just like a
  // timeout.
  if (!f || f->opcode != 1) return std::nullopt;
  return f->payload;
}

// `quiet` applies anew to each message, so a steady stream can keep this going much longer than
// one interval.
std::vector<std::string> Client::drainTexts(std::chrono::milliseconds quiet) {
  std::vector<std::string> out;
  while (auto t = nextText(quiet)) out.push_back(*t);
  return out;
}

bool Client::waitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!eof_) {
    buf_.clear();
    // fill also returns false at the end of the stream, so only a false without eof_ means that
    // time ran out.
    if (!fill(1, deadline) && !eof_) return false;
  }
  return true;
}

std::optional<HttpReply> httpGet(uint16_t port, const std::string& target,
                                 const std::string& extraHeaders) {
  std::unique_ptr<Client> c;
  try {
    c = Client::tcp(port);
  } catch (const std::exception&) {
    // A refused connection is an ordinary result here, which lets startHub poll a hub that is not
    // listening yet.
    return std::nullopt;
  }
  c->sendRaw("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extraHeaders + "\r\n");
  return c->readHttp();
}

server::Options Hub::defaults() {
  server::Options o;
  o.Host = "127.0.0.1";
  o.Port = 0;
  o.MaxPortRetries = 0;
  return o;
}

Hub::Hub(server::Options opts) {
  server_ = server::NewServer(std::move(opts));
  thread_ = std::thread([this] {
    result_ = server_->Start();
    // Set after result_, so whoever sees ended_ as true finds the result already stored.
    ended_ = true;
  });
  if (!server_->waitServing(std::chrono::seconds(10)))
    throw std::runtime_error("hub did not start");
  port_ = server_->listeningPort();
}

bool Hub::waitEnded(std::chrono::milliseconds timeout) {
  return eventually([this] { return ended_.load(); }, timeout);
}

Hub::~Hub() {
  server_->Shutdown();
  // The thread is still using server_ inside Start, so the server is released only after the join.
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

std::unique_ptr<Client> joined(Hub& hub, const std::string& id) {
  auto c = Client::peer(hub.port(), id);
  if (c) c->nextText();  // "connected"
  return c;
}

// Returns the texts that came before the pong, passed through stripTimes. It also stops when no
// text arrives for two seconds.
std::vector<std::string> settle(Client& c) {
  c.sendText(R"({"type":"ping"})");
  std::vector<std::string> before;
  while (auto t = c.nextText(2s)) {
    if (t->find("\"type\":\"pong\"") != std::string::npos) break;
    before.push_back(stripTimes(*t));
  }
  return before;
}

SignalLoop::SignalLoop(Client& x, const std::string& xId, Client& y, const std::string& yId,
                       const std::string& network, std::chrono::milliseconds patience)
    : x_(x), y_(y), xId_(xId), yId_(yId), network_(network), patience_(patience) {
  // The thread uses both clients until stop() returns, so they have to outlive the loop and must
  // not be read elsewhere meanwhile.
  thread_ = std::thread([this] { run(); });
}

SignalLoop::~SignalLoop() { stop(); }

int SignalLoop::stop() {
  // The flag is looked at between rounds only, so a round under way is first finished or runs out
  // of patience.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  return rounds_;
}

// Written by the loop's thread, so read it after stop() has joined that thread.
std::string SignalLoop::failure() const { return failure_; }

void SignalLoop::run() {
  // Waits on `c` for the signal of `type` numbered n, skipping what else the hub sends
  // (discovery, departures, pongs); another number of that type is a failure.
  auto await = [&](Client& c, const std::string& type, int n) {
    // Texts skipped on x go to entry 0, those on y to entry 1.
    auto& skipped = skipped_[&c == &x_ ? 0 : 1];
    auto end = Clock::now() + patience_;
    while (Clock::now() < end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      auto t = c.nextText(left);
      if (!t) break;
      if (t->find("\"type\":\"" + type + "\"") == std::string::npos) {
        skipped.push_back(*t);
        continue;
      }
      // The closing brace is part of the match, so round 1 is not taken for round 12.
      if (t->find("\"data\":{\"n\":" + std::to_string(n) + "}") != std::string::npos) return true;
      failure_ = "round " + std::to_string(n) + ": out of turn: " + *t;
      return false;
    }
    if (failure_.empty()) failure_ = "round " + std::to_string(n) + ": no " + type;
    return false;
  };
  auto signal = [&](const std::string& type, const std::string& to, int n) {
    return "{\"type\":\"" + type + "\",\"targetPeerId\":\"" + to + "\",\"networkName\":\"" +
           network_ + "\",\"data\":{\"n\":" + std::to_string(n) + "}}";
  };
  for (int n = 0; n == 0 || !stop_; ++n) {  // one round at least, however soon stopped
    x_.sendText(signal("offer", yId_, n));
    if (!await(y_, "offer", n)) return;
    y_.sendText(signal("answer", xId_, n));
    if (!await(x_, "answer", n)) return;
    // Counts a round only once its answer is back: a failure in round 3, the fourth, leaves 3.
    rounds_ = n + 1;
  }
}

std::string peerIdOf(char c) { return std::string(40, c); }

std::string peerIdN(int n) {
  char buf[41];
  // Pads with zeros to 40 hex digits, so 255 gives 38 zeros and "ff"; the 41st byte holds the
  // terminator.
  snprintf(buf, sizeof buf, "%040x", n);
  return buf;
}

}  // namespace vostrel::test
