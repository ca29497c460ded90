// A request's body must have one length, whoever reads it. Each framing that two readers (the
// hub and a proxy in front of it) could take differently is refused; a second request hidden
// in such a body must never be answered. The same table is run through the request parser and
// against the real binary's socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "net/request_parser.h"
#include "support/hub_process.h"

namespace vostrel::test {
namespace {

using namespace std::chrono_literals;

// What is smuggled: a request of its own that must never be answered.
const std::string kSmuggled = "GET /ready HTTP/1.1\r\nHost: x\r\n\r\n";

struct Row {
  const char* name;
  std::string fields;  // framing fields of the first request
  std::string body;    // what follows its head
  bool refused;
};

// "0" ends a chunked body: a reader that takes the body as chunked sees none of kSmuggled as
// its body, one that does not sees a second request.
const std::string kChunkedThenSmuggled = "0\r\n\r\n" + kSmuggled;
const std::string kLength = std::to_string(kSmuggled.size());
// kSmuggled as one chunk and the last chunk: a chunked body read whole.
const std::string kChunkedBody = [] {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", kSmuggled.size());
  return std::string(size) + "\r\n" + kSmuggled + "\r\n0\r\n\r\n";
}();

std::vector<Row> rows() {
  return {
      // Refused: Transfer-Encoding that does not end in exactly chunked.
      {"chunked, identity", "Transfer-Encoding: chunked, identity\r\n", kChunkedThenSmuggled, true},
      {"xchunked", "Transfer-Encoding: xchunked\r\n", kChunkedThenSmuggled, true},
      {"identity alone", "Transfer-Encoding: identity\r\n", kSmuggled, true},
      {"chunked then identity on two lines",
       "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", kChunkedThenSmuggled, true},
      {"gzip alone", "Transfer-Encoding: gzip\r\n", kSmuggled, true},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", kChunkedThenSmuggled, true},
      {"chunked with a parameter", "Transfer-Encoding: chunked;x=1\r\n", kChunkedThenSmuggled,
       true},
      {"chunked and an empty element", "Transfer-Encoding: chunked,\r\n", kChunkedThenSmuggled,
       true},
      {"empty Transfer-Encoding", "Transfer-Encoding: \r\n", kSmuggled, true},
      // Refused: Transfer-Encoding with Content-Length, in either order.
      {"identity then Content-Length",
       "Transfer-Encoding: identity\r\nContent-Length: " + kLength + "\r\n", kSmuggled, true},
      {"Content-Length then identity",
       "Content-Length: " + kLength + "\r\nTransfer-Encoding: identity\r\n", kSmuggled, true},
      {"chunked then Content-Length",
       "Transfer-Encoding: chunked\r\nContent-Length: " + kLength + "\r\n", kChunkedThenSmuggled,
       true},
      {"Content-Length then chunked",
       "Content-Length: " + kLength + "\r\nTransfer-Encoding: chunked\r\n", kChunkedThenSmuggled,
       true},
      {"Content-Length 0 then chunked", "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n",
       kChunkedThenSmuggled, true},
      // Refused: more than one Content-Length.
      {"two differing Content-Lengths", "Content-Length: 0\r\nContent-Length: " + kLength + "\r\n",
       kSmuggled, true},
      {"two equal Content-Lengths",
       "Content-Length: " + kLength + "\r\nContent-Length: " + kLength + "\r\n", kSmuggled, true},
      {"listed differing Content-Lengths", "Content-Length: 0, " + kLength + "\r\n", kSmuggled,
       true},
      {"listed equal Content-Lengths", "Content-Length: " + kLength + ", " + kLength + "\r\n",
       kSmuggled, true},
      // Behind a proxy: the forwarding fields change nothing.
      {"chunked, identity from a proxy",
       "Via: 1.1 edge\r\nX-Forwarded-For: 192.0.2.7\r\nForwarded: for=192.0.2.7\r\n"
       "Transfer-Encoding: chunked, identity\r\n",
       kChunkedThenSmuggled, true},
      {"identity then Content-Length from a proxy",
       "Via: 1.1 edge\r\nX-Forwarded-For: 192.0.2.7\r\nTransfer-Encoding: identity\r\n"
       "Content-Length: " +
           kLength + "\r\n",
       kSmuggled, true},
      // Taken: one reading only. The smuggled text is the body, never a request.
      {"chunked", "Transfer-Encoding: chunked\r\n", kChunkedBody, false},
      {"chunked in another case", "Transfer-Encoding: Chunked\r\n", kChunkedBody, false},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n", false},
      {"one Content-Length", "Content-Length: " + kLength + "\r\n", kSmuggled, false},
      {"no body", "", "", false},
  };
}

std::string firstRequest(const Row& r, const char* version = "HTTP/1.1") {
  return std::string("GET /health ") + version + "\r\nHost: x\r\nConnection: close\r\n" + r.fields +
         "\r\n" + r.body;
}

// Feeds `text` to a fresh parser as the hub does; the error it stops at, or the bytes of the
// whole request it read.
struct Parsed {
  boost::beast::error_code ec;
  size_t used = 0;
  bool done = false;
};
Parsed parse(const std::string& text) {
  net::RequestParser p;
  Parsed out;
  while (!p.is_done()) {
    size_t n =
        p.feed(boost::asio::const_buffer(text.data() + out.used, text.size() - out.used), out.ec);
    out.used += n;
    if (out.ec || n == 0) break;
  }
  out.done = p.is_done();
  return out;
}

TEST(RequestFraming, ParserRefusesEveryFramingWithTwoReadings) {
  for (const Row& r : rows()) {
    const std::string text = firstRequest(r);
    Parsed p = parse(text);
    if (r.refused) {
      EXPECT_TRUE(p.ec) << r.name;
    } else {
      EXPECT_FALSE(p.ec) << r.name << ": " << p.ec.message();
      EXPECT_TRUE(p.done) << r.name;
      EXPECT_EQ(p.used, text.size()) << r.name << ": the body is read whole, as a body";
    }
  }
  // In HTTP/1.0 Transfer-Encoding is not defined: a reader may ignore it.
  const Row chunked{"chunked in HTTP/1.0", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n", true};
  EXPECT_TRUE(parse(firstRequest(chunked, "HTTP/1.0")).ec) << chunked.name;
}

// What came back on one connection, read until the hub closed it (or 10 s passed).
struct Answer {
  std::string raw;
  bool closed = false;
};
Answer talk(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Answer a;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return a;
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  auto end = std::chrono::steady_clock::now() + 10s;
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      a.closed = true;
      break;
    }
    a.raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return a;
}

size_t answers(const std::string& raw) {
  size_t count = 0;
  for (size_t at = 0; (at = raw.find("HTTP/1.1 ", at)) != std::string::npos; ++at) ++count;
  return count;
}

TEST(RequestFraming, RealBinaryAnswersOnce) {
  const uint16_t port = freePort();
  auto hub = startHub(port);
  ASSERT_TRUE(hub);
  for (const Row& r : rows()) {
    // A refused request asks to be kept alive: the refusal must close the connection all the
    // same. One that is taken asks for the close, so that the exchange ends there.
    std::string text = firstRequest(r);
    if (r.refused) text.erase(text.find("Connection: close\r\n"), 19);
    Answer a = talk(port, text);
    EXPECT_EQ(answers(a.raw), 1u) << r.name << ": the smuggled request was answered\n" << a.raw;
    if (r.refused) {
      EXPECT_TRUE(a.raw.starts_with("HTTP/1.1 400 Bad Request\r\n")) << r.name << ":\n" << a.raw;
      EXPECT_NE(a.raw.find("\r\nConnection: close\r\n"), std::string::npos) << r.name;
      EXPECT_TRUE(a.closed) << r.name << ": left open";
    } else {
      EXPECT_TRUE(a.raw.starts_with("HTTP/1.1 200 OK\r\n")) << r.name << ":\n" << a.raw;
    }
  }
}

}  // namespace
}  // namespace vostrel::test
