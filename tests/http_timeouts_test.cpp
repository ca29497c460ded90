// The time limits of HTTP connections: a request has a bounded time to arrive and a kept-alive
// connection a bounded time to wait for its next one; an admitted peer has neither.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <filesystem>
#include <limits>

#include "support/hub_process.h"
#include "support/test_client.h"

namespace vostrel::test {
namespace {

TEST(HttpTimeouts, UnfinishedRequestsAndIdleConnectionsAreClosedAndPeersAreNot) {
  auto opts = Hub::defaults();
  opts.RequestTimeoutMs = 300;
  opts.KeepAliveTimeoutMs = 3000;
  Hub hub(opts);
  const std::string P = peerIdOf('4'), S = peerIdOf('5');
  auto quiet = joined(hub, P), sender = joined(hub, S);
  ASSERT_TRUE(quiet && sender);

  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"nothing at all", ""},
      {"a request line", "GET /health HTTP/1.1\r\n"},
      {"half a handshake", "GET /ws?peerId=" + peerIdOf('6') + " HTTP/1.1\r\nHost: x\r\nUpgr"},
      {"a head whose body never comes",
       "GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"},
  };
  std::vector<std::unique_ptr<Client>> conns;
  for (const auto& c : cases) {
    conns.push_back(Client::tcp(hub.port()));
    conns.back()->sendRaw(c.bytes);
  }
  for (size_t i = 0; i < conns.size(); ++i) {
    EXPECT_TRUE(conns[i]->waitClosed(5s)) << cases[i].name;
  }

  // A head that keeps arriving, a byte at a time, is held to the same limit.
  {
    auto c = Client::tcp(hub.port());
    c->sendRaw("GET /health HTTP/1.1\r\nX-Slow: ");
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
      c->sendRaw("s");
      pollfd p{c->fd(), POLLIN, 0};
      closed = ::poll(&p, 1, 50) > 0;
    }
    EXPECT_TRUE(closed && c->waitClosed(1s));
  }

  // Between requests the kept-alive limit holds, not the request's.
  {
    auto c = Client::tcp(hub.port());
    c->sendRaw("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    auto first = c->readHttp();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    std::this_thread::sleep_for(900ms);  // three request limits
    c->sendRaw("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    auto second = c->readHttp();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 200);
    EXPECT_TRUE(c->waitClosed(10s));
  }

  // The admitted peer, silent all along, is still there and still served.
  EXPECT_TRUE(hub.server().getConn(P));
  sender->sendText("{\"type\":\"offer\",\"targetPeerId\":\"" + P + "\",\"data\":{\"sdp\":\"s\"}}");
  bool offered = false;
  while (auto t = quiet->nextText())
    if ((offered = t->find("\"type\":\"offer\"") != std::string::npos)) break;
  EXPECT_TRUE(offered);
}

// Limits far beyond any use are taken as very long ones, not as overflowed clock arithmetic
// that would close every connection at once.
TEST(HttpTimeouts, LimitsBeyondTheClockStillServe) {
  auto opts = Hub::defaults();
  opts.RequestTimeoutMs = std::numeric_limits<int64_t>::max();
  opts.KeepAliveTimeoutMs = std::numeric_limits<int64_t>::max();
  Hub hub(opts);
  auto c = Client::tcp(hub.port());
  for (int i = 0; i < 2; ++i) {
    c->sendRaw("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c->readHttp();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_TRUE(joined(hub, peerIdOf('a')));
}

size_t openDescriptors(pid_t pid) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++n;
  return n;
}

// Connections that send a request line and then nothing, more of them than the hub has
// descriptors: once their time is up the hub serves status requests and admits peers again,
// and every descriptor comes back.
TEST(ProcessFaults, UnfinishedRequestsCannotLockOthersOut) {
  uint16_t port = freePort();
  auto p = spawn({"PORT=" + std::to_string(port), "HOST=127.0.0.1", "REQUEST_TIMEOUT_MS=1000"});
  ASSERT_TRUE(eventually([&] { return httpGet(port, "/health").has_value(); }, 10s));
  size_t baseline = openDescriptors(p->pid);
  rlimit lim{128, 128};
  ASSERT_EQ(::prlimit(p->pid, RLIMIT_NOFILE, &lim, nullptr), 0);

  std::vector<std::unique_ptr<Client>> stuck;
  for (int i = 0; i < 150; ++i) {
    stuck.push_back(Client::tcp(port));
    stuck.back()->sendRaw("GET /health HTTP/1.1\r\n");
  }
  // Each connection attempt below waits in the queue behind the stuck ones at first.
  EXPECT_TRUE(eventually(
      [&] {
        auto r = httpGet(port, "/health");
        return r && r->status == 200;
      },
      30s));
  EXPECT_TRUE(Client::peer(port, peerIdOf('a')));
  for (size_t i = 0; i < stuck.size(); ++i) EXPECT_TRUE(stuck[i]->waitClosed(30s)) << i;
  stuck.clear();
  EXPECT_TRUE(eventually([&] { return openDescriptors(p->pid) <= baseline + 1; }, 10s))
      << openDescriptors(p->pid) << " open, " << baseline << " at the start";
}

}  // namespace
}  // namespace vostrel::test
