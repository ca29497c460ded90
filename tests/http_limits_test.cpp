// The size limits of an HTTP request, and what a client sees of a refusal: every part of a
// request at its limit, one past it and far past it, over real sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/request_parser.h"
#include "support/test_client.h"

namespace vostrel::test {
namespace {

using net::HttpLimits;

// What came back on a connection, read until the hub closed it.
struct Answer {
  std::string raw;
  bool reset = false;   // the connection ended with a reset instead of an end of stream
  bool closed = false;  // it ended at all within the wait
  int status() const { return raw.size() >= 12 ? std::stoi(raw.substr(9, 3)) : 0; }
  std::string body() const {
    size_t end = raw.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : raw.substr(end + 4);
  }
  bool hasHeader(const std::string& line) const {
    return raw.substr(0, raw.find("\r\n\r\n") + 2).find("\r\n" + line + "\r\n") !=
           std::string::npos;
  }
};

// Sends the whole request as a client that writes everything before it reads (as curl does),
// then reads until the hub closes the connection. `receiveBuffer`, when not 0, is the client's
// receive buffer: a small one keeps the hub's answers queued on the hub's side.
Answer exchange(uint16_t port, const std::string& request, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (receiveBuffer) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Answer a;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return a;
  }
  for (size_t off = 0; off < request.size();) {
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the hub has gone: read what it said
    off += static_cast<size_t>(n);
  }
  auto end = std::chrono::steady_clock::now() + 10s;
  char buf[65536];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      a.raw.append(buf, static_cast<size_t>(n));
      continue;
    }
    a.closed = true;
    a.reset = n < 0 && errno == ECONNRESET;
    break;
  }
  ::close(fd);
  return a;
}

const std::string kEnd = "Host: x\r\nConnection: close\r\n\r\n";

std::string request(const std::string& method, const std::string& target,
                    const std::string& fields = "") {
  return method + " " + target + " HTTP/1.1\r\n" + fields + kEnd;
}

// Header lines of `total` bytes in all, none over the field limit.
std::string padding(size_t total) {
  std::string out;
  for (int i = 0; total > 0; ++i) {
    std::string name = "X-Pad-" + std::to_string(i);
    size_t overhead = name.size() + 4;  // ": " and the line end
    size_t value = std::min(HttpLimits::kMaxFieldBytes - name.size(), total - overhead);
    if (total - overhead - value > 0 && total - overhead - value < 32) value -= 32;
    out += name + ": " + std::string(value, 'p') + "\r\n";
    total -= overhead + value;
  }
  return out;
}

TEST(HttpLimits, EveryPartOfARequestAtItsLimitOnePastAndFarPast) {
  Hub hub;
  auto x = joined(hub, peerIdOf('8')), y = joined(hub, peerIdOf('9'));
  ASSERT_TRUE(x && y);
  SignalLoop bystanders(*x, peerIdOf('8'), *y, peerIdOf('9'));

  constexpr size_t kHead = HttpLimits::kMaxHeadBytes, kTarget = HttpLimits::kMaxTargetBytes,
                   kField = HttpLimits::kMaxFieldBytes, kMiB = 1u << 20;
  const std::string k414 = "414 URI Too Long", k431 = "431 Request Header Fields Too Large";
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string refusal;  // the body of a refusal
  };
  std::vector<Case> cases;
  // The method has no limit of its own: it counts toward the head.
  const size_t lineRest = request("", "/").size();
  for (auto [head, status] :
       {std::pair<size_t, int>{kHead, 404}, {kHead + 1, 431}, {4 * kMiB, 431}})
    cases.push_back({"method in a head of " + std::to_string(head),
                     request(std::string(head - lineRest, 'M'), "/"), status,
                     status == 431 ? k431 : ""});
  // The target, by the length of its query: served up to the limit, 414 past it.
  for (size_t n : {kTarget, kTarget + 1, size_t{64} << 10, kMiB, kMiB + 1}) {
    std::string target = "/health?q=" + std::string(n - 10, 'q');
    cases.push_back({"target of " + std::to_string(n), request("GET", target),
                     n <= kTarget ? 200 : 414, n <= kTarget ? "" : k414});
  }
  // A redirect copies the query: at the limit it still fits, past it 414.
  for (size_t n : {kTarget, kTarget + 1, size_t{70000}}) {
    std::string target = "/ws/?peerId=" + peerIdOf('a') + "&x=";
    target += std::string(n - target.size(), 'x');
    cases.push_back({"redirected target of " + std::to_string(n), request("GET", target),
                     n <= kTarget ? 301 : 414, n <= kTarget ? "" : k414});
  }
  // One field, by its name and by its value (name and value counted together).
  for (size_t n : {kField, kField + 1, size_t{64} << 10, kMiB, kMiB + 1}) {
    std::string name = "X" + std::string(n - 2, 'n');
    cases.push_back({"field name of " + std::to_string(n - 1),
                     request("GET", "/health", name + ": v\r\n"), n <= kField ? 200 : 431,
                     n <= kField ? "" : k431});
  }
  for (size_t n : {size_t{8} << 10, kField - 5, kField - 4, size_t{64} << 10, kMiB, kMiB + 1}) {
    cases.push_back({"field value of " + std::to_string(n),
                     request("GET", "/health", "X-Big: " + std::string(n, 'v') + "\r\n"),
                     n + 5 <= kField ? 200 : 431, n + 5 <= kField ? "" : k431});
  }
  // The number of header lines, the two of kEnd included.
  for (size_t n :
       {HttpLimits::kMaxFields, HttpLimits::kMaxFields + 1, size_t{10000}, size_t{200000}}) {
    std::string fields;
    for (size_t i = 2; i < n; ++i) fields += "X-" + std::to_string(i) + ": v\r\n";
    cases.push_back({std::to_string(n) + " header lines", request("GET", "/health", fields),
                     n <= HttpLimits::kMaxFields ? 200 : 431,
                     n <= HttpLimits::kMaxFields ? "" : k431});
  }
  // The whole head: request line, header lines and the blank line.
  for (size_t n : {kHead, kHead + 1, 4 * kMiB}) {
    std::string fields = padding(n - request("GET", "/health").size());
    cases.push_back({"head of " + std::to_string(n), request("GET", "/health", fields),
                     n <= kHead ? 200 : 431, n <= kHead ? "" : k431});
  }
  // A body is read and thrown away up to its limit; past it the request is refused (400).
  for (size_t n : {HttpLimits::kMaxBodyBytes, HttpLimits::kMaxBodyBytes + 1}) {
    cases.push_back({"body of " + std::to_string(n),
                     request("GET", "/health", "Content-Length: " + std::to_string(n) + "\r\n") +
                         std::string(n, 'b'),
                     n <= HttpLimits::kMaxBodyBytes ? 200 : 400, ""});
  }

  for (const auto& c : cases) {
    if (c.name.starts_with("head of ") || c.name.starts_with("method in")) {
      ASSERT_EQ(c.request.size(), std::stoul(c.name.substr(c.name.rfind(' ') + 1))) << c.name;
    }
    Answer a = exchange(hub.port(), c.request);
    EXPECT_EQ(a.status(), c.status) << c.name << ": " << a.raw.substr(0, 80);
    EXPECT_TRUE(a.closed && !a.reset) << c.name << (a.reset ? ": reset" : ": still open");
    if (!c.refusal.empty()) {
      EXPECT_EQ(a.body(), c.refusal) << c.name;
      EXPECT_TRUE(a.hasHeader("Connection: close")) << c.name;
    }
    if (c.status == 301) {
      std::string target = c.request.substr(4, c.request.find(' ', 4) - 4);
      EXPECT_TRUE(a.hasHeader("Location: " + target.erase(3, 1))) << c.name;
    }
  }
  auto health = httpGet(hub.port(), "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_GT(bystanders.stop(), 0);
  EXPECT_EQ(bystanders.failure(), "");
  EXPECT_EQ(hub.server().connectionsSize(), 2u);
}

// A refusal is read whole by a client that has sent more than the hub read (a body over the
// limit, requests behind the refused one, a head the hub stopped reading): the hub stops
// sending and drains before it closes, so no reset destroys the answer.
TEST(HttpLimits, RefusalReachesAClientThatSentMoreThanWasRead) {
  auto opts = Hub::defaults();
  opts.AuthToken = "s3cret";
  Hub hub(opts);
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n";
  const std::string next = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name, request;
    int status;
    std::string body;
  } cases[] = {
      {"body over the limit",
       "GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\n" +
           std::string(3000000, 'b'),
       400, "400 Bad Request"},
      {"401 with requests behind it",
       "GET /ws?peerId=" + peerIdOf('a') + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
           upgrade + "\r\n" + next + next + std::string(500000, 'z'),
       401, "unauthorized\n"},
      {"403 with a body and more behind it",
       "GET /ws?peerId=bad&token=s3cret HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
       "Content-Length: 500000\r\n" +
           upgrade + "\r\n" + std::string(900000, 'z'),
       403, "invalid peerId\n"},
      {"400 handshake with frames behind it",
       "GET /ws?peerId=" + peerIdOf('b') +
           "&token=s3cret HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" +
           std::string(800000, '\x81'),
       400, "Bad Request\n"},
      {"head of 3 MiB", "GET /health HTTP/1.1\r\n" + padding(3u << 20) + "\r\n", 431,
       "431 Request Header Fields Too Large"},
      {"target of 2 MiB", "GET /health?" + std::string(2u << 20, 'q') + " HTTP/1.1\r\n\r\n", 414,
       "414 URI Too Long"},
      {"pipelined garbage", next + "NOT HTTP\r\n\r\n" + std::string(600000, 'n'), 200, ""},
  };
  for (const auto& c : cases) {
    Answer a = exchange(hub.port(), c.request);
    EXPECT_EQ(a.status(), c.status) << c.name << ": " << a.raw.substr(0, 80);
    EXPECT_TRUE(a.closed && !a.reset) << c.name << (a.reset ? ": reset" : ": still open");
    if (c.status == 200) {
      // The first request is served, the garbage behind it answered 400 and closed.
      EXPECT_NE(a.raw.find("}\nHTTP/1.1 400 Bad Request\r\n"), std::string::npos) << c.name;
      EXPECT_TRUE(a.raw.ends_with("400 Bad Request")) << c.name;
    } else {
      EXPECT_TRUE(a.body().ends_with(c.body)) << c.name << ": " << a.body();
    }
  }
  // The hardest case: a client with a small receive buffer pipelines many requests, then
  // garbage and more. When the hub hangs up, most answers still wait in its own send queue,
  // which a reset would throw away with the 400 at its end.
  std::string pipelined;
  for (int i = 0; i < 300; ++i) pipelined += next;
  Answer a =
      exchange(hub.port(), pipelined + "NOT HTTP\r\n\r\n" + std::string(1u << 20, 'n'), 4096);
  EXPECT_TRUE(a.closed && !a.reset)
      << (a.reset ? "reset" : "still open") << " after " << a.raw.size() << " bytes";
  size_t served = 0;
  for (size_t at = 0; (at = a.raw.find("HTTP/1.1 200 OK\r\n", at)) != std::string::npos; ++at)
    ++served;
  EXPECT_EQ(served, 300u);
  EXPECT_TRUE(
      a.raw.ends_with("\nHTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
                      "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request"));
}

}  // namespace
}  // namespace vostrel::test
