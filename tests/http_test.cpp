// The HTTP layer and the status endpoints, over real sockets against an in-process hub.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include "net/http_session.h"
#include "support/test_client.h"
#include "support/wire_text.h"
#include "util/fault.h"
#include "wire/json.h"

namespace vostrel::test {
namespace {

// Each request gets a fresh connection, so one answer cannot disturb the next. Routing wants both
// the exact path and the method: a known path with another method is a 404, not a 405. "/ws//" is
// in the list because a single trailing slash is redirected while two are not.
TEST(Http, UnknownPathsAndMethodsAre404) {
  Hub hub;
  for (std::string req :
       {"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n",
        "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
        "OPTIONS /stats HTTP/1.1\r\nHost: x\r\n\r\n", "GET /health/x HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /ws// HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    auto c = Client::tcp(hub.port());
    c->sendRaw(req);
    auto r = c->readHttp();
    ASSERT_TRUE(r) << req;
    EXPECT_EQ(r->status, 404) << req;
    EXPECT_EQ(r->body, "404 page not found") << req;
    EXPECT_EQ(r->header("content-type"), "text/plain") << req;
  }
  // HEAD is no route either; its answer has the length but no body, so the connection goes on.
  auto c = Client::tcp(hub.port());
  // Both requests go out in one send. If the answer to HEAD carried its 18 body bytes, they would
  // stand in front of the second status line and the second read would not find a 200.
  c->sendRaw("HEAD /health HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c->readHttp(2s, true);
  auto next = c->readHttp();
  ASSERT_TRUE(head && next);
  EXPECT_EQ(head->status, 404);
  // 18 is the length of "404 page not found", the body the requests above were given.
  EXPECT_EQ(head->header("content-length"), "18");
  EXPECT_EQ(next->status, 200);
}

// The redirect drops the slash and keeps the query: "/health/?a=1" has to point to "/health?a=1".
TEST(Http, TrailingSlashRedirects) {
  Hub hub;
  for (std::string path : {"/health", "/hubs", "/stats", "/hubstats", "/cluster", "/ws"}) {
    auto r = httpGet(hub.port(), path + "/?a=1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 301) << path;
    EXPECT_EQ(r->header("location"), path + "?a=1");
  }
}

// The next request is sent only after the last answer was read whole. As the connection stays
// open, its end cannot mark the end of the body, so content-length has to match exactly.
TEST(Http, KeepAliveServesSeveralRequestsOnOneConnection) {
  Hub hub;
  auto c = Client::tcp(hub.port());
  for (int i = 0; i < 3; ++i) {
    c->sendRaw("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c->readHttp();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->header("date").empty());
    EXPECT_EQ(r->header("content-length"), std::to_string(r->body.size()));
  }
}

// This test runs its own acceptor and router instead of a Hub, because it needs a route that
// throws.
TEST(Http, HandlerFailureIsAnswered500AndServingGoesOn) {
  boost::asio::io_context ioc;
  net::Router router;
  router.get("/boom", [](net::HttpExchange&) -> void { throw std::runtime_error("boom"); });
  router.get("/ok", [](net::HttpExchange& ex) { ex.respond({200, {}, "fine"}); });
  boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto port = acceptor.local_endpoint().port();
  // The handler calls accept again for the next connection, from a later turn of the io_context,
  // so the calls do not nest. It refers to itself by reference and therefore has to outlive the
  // running loop. An error ends the chain.
  std::function<void()> accept = [&] {
    acceptor.async_accept([&](const boost::system::error_code& ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      std::make_shared<net::HttpSession>(std::move(s), router)->start();
      accept();
    });
  };
  // The first accept has to be pending before the thread starts: run() returns at once when the
  // context has no work.
  accept();
  std::thread t([&] { ioc.run(); });
  auto c = Client::tcp(port);
  c->sendRaw("GET /boom HTTP/1.1\r\nHost: x\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r1 = c->readHttp();
  auto r2 = c->readHttp();
  // Stop and join come before the assertions. A failing ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole process.
  ioc.stop();
  t.join();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->status, 500);
  EXPECT_EQ(r1->body, "");
  EXPECT_EQ(r2->status, 200);
  EXPECT_EQ(r2->body, "fine");
}

// Counts this process's open descriptors. The one opened to read the directory is counted too, but
// equally in each call, so comparisons hold.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A failure while a read request enters the session, outside any handler: that connection
// ends, the failure is reported on one line, its descriptor comes back, and the hub serves
// everyone else.
TEST(Http, FailureServingARequestEndsThatConnectionOnly) {
  Hub hub;
  auto x = joined(hub, peerIdOf('8')), y = joined(hub, peerIdOf('9'));
  ASSERT_TRUE(x && y);
  // The hub runs in this process, so the count covers both ends of every connection. It is taken
  // after the two peers joined, as they stay connected to the end.
  const size_t before = openDescriptors();
  constexpr int kFailures = 20;

  testing::internal::CaptureStderr();
  util::armFault(util::FaultPoint::HttpRequest, kFailures);
  std::vector<std::unique_ptr<Client>> failed;
  for (int i = 0; i < kFailures; ++i) {
    failed.push_back(Client::tcp(hub.port()));
    // A second request behind the first: nothing more is read once the connection failed.
    failed.back()->sendRaw(
        "GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /stats HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto& c : failed) {
    EXPECT_TRUE(c->waitClosed());
    // Not a byte was sent: neither an error answer for the first request nor the statistics for
    // the second.
    EXPECT_EQ(c->readRaw(0ms), "");
  }
  std::string err = testing::internal::GetCapturedStderr();
  util::disarmFaults();

  std::regex line(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: panic serving 127\.0\.0\.1:\d+: injected fault: http request\n)");
  std::smatch m;
  int lines = 0;
  // Each search starts behind the previous match, so every report is counted once. The pattern
  // includes the line end, so a report spread over several lines would not match.
  for (auto it = err.cbegin(); std::regex_search(it, err.cend(), m, line); it = m.suffix().first)
    ++lines;
  EXPECT_EQ(lines, kFailures) << err;
  // The client ends count as well and must be closed before the comparison. The hub closes its own
  // ends in its own time, hence the wait.
  failed.clear();
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= before; }))
      << openDescriptors() << " open, " << before << " before";
  auto health = httpGet(hub.port(), "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_TRUE(Client::peer(hub.port(), peerIdOf('a')));
  // The peers admitted before go on negotiating.
  x->sendText("{\"type\":\"offer\",\"targetPeerId\":\"" + peerIdOf('9') + "\",\"data\":{\"n\":1}}");
  bool offered = false;
  // Other messages may come before the offer and are skipped. The loop ends at the offer or when
  // no further text comes.
  while (auto t = y->nextText())
    if ((offered = t->find("\"type\":\"offer\"") != std::string::npos)) break;
  EXPECT_TRUE(offered);
}

TEST(Status, FreshHubRecords) {
  auto opts = Hub::defaults();
  opts.CORSOrigin = "https://monitor.example";
  opts.BootstrapHubs = {"ws://a:1", "ws://b:2"};
  Hub hub(opts);
  auto health = httpGet(hub.port(), "/health");
  auto hubs = httpGet(hub.port(), "/hubs?x=1");
  auto stats = httpGet(hub.port(), "/stats");
  auto hubstats = httpGet(hub.port(), "/hubstats");
  auto cluster = httpGet(hub.port(), "/cluster");
  ASSERT_TRUE(health && hubs && stats && hubstats && cluster);
  EXPECT_EQ(cluster->body, "{\"inCluster\":false}\n");  // no NATS URL: in no cluster
  // back() on an empty string is undefined, so the emptiness check has to be an ASSERT.
  for (const auto* r : {&*health, &*hubs, &*stats, &*hubstats, &*cluster}) {
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-type"), "application/json");
    EXPECT_EQ(r->header("access-control-allow-origin"), "https://monitor.example");
    ASSERT_FALSE(r->body.empty());
    EXPECT_EQ(r->body.back(), '\n');
  }
  EXPECT_EQ(stripTimes(health->body),
            "{\"connections\":0,\"hubs\":0,\"isHub\":false,\"networks\":0,\"peers\":0,"
            "\"status\":\"healthy\",\"timestamp\":T,\"uptime\":T}\n");
  EXPECT_EQ(stripTimes(hubs->body), "{\"hubs\":[],\"timestamp\":T,\"totalHubs\":0}\n");
  EXPECT_EQ(hubstats->body,
            "{\"bootstrapHubs\":[],\"connectedHubs\":0,\"hubs\":[],\"totalHubs\":0}\n");
  // "connections" is 0 although this answer itself travels over one: plain HTTP requests are not
  // counted. "total" is 2 from the configured bootstrap hubs, while /hubstats above lists none.
  EXPECT_EQ(stripTimes(stats->body),
            "{\"bootstrapHubs\":{\"connected\":0,\"total\":2},\"connections\":0,"
            "\"host\":\"127.0.0.1\",\"hubMeshNamespace\":\"dadurorod-udev\",\"hubPeerId\":\"\","
            "\"hubs\":0,\"isHub\":false,\"isRunning\":true,\"maxConnections\":1000,\"networks\":0,"
            "\"peers\":0,\"port\":0,\"uptime\":T}\n");
  // RFC 3339 local time with whole seconds.
  std::regex rfc3339(R"re("timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)")re");
  EXPECT_TRUE(std::regex_search(health->body, rfc3339)) << health->body;
}

TEST(Status, StopEndsRunningAndUptime) {
  Hub hub;
  auto before = httpGet(hub.port(), "/stats");
  ASSERT_TRUE(before);
  EXPECT_NE(before->body.find("\"isRunning\":true"), std::string::npos);
  hub.server().Stop();
  auto after = httpGet(hub.port(), "/stats");
  ASSERT_TRUE(after);
  EXPECT_NE(after->body.find("\"isRunning\":false"), std::string::npos);
  // The closing brace pins the whole number, so a value such as 05 or 0.5 cannot pass.
  EXPECT_NE(after->body.find("\"uptime\":0}"), std::string::npos);
  EXPECT_EQ(hub.server().uptime(), 0);
}

TEST(Lifecycle, PortProbeMovesUpAndFailsWhenAllAreBusy) {
  // Hold two consecutive ports, then ask for the first with one retry and with none.
  boost::asio::io_context ioc;
  using boost::asio::ip::tcp;
  tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  uint16_t busy = a.local_endpoint().port();
  tcp::acceptor b(ioc);
  // The second acceptor is set up step by step so that a taken port gives an error code and a skip
  // instead of an exception.
  b.open(tcp::v4());
  boost::system::error_code ec;
  b.bind({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(busy + 1)}, ec);
  if (ec) GTEST_SKIP() << "the next port is taken";
  b.listen();

  server::Options o = Hub::defaults();
  o.Port = busy;
  o.MaxPortRetries = 2;
  auto s = server::NewServer(o);
  std::string err;
  // Two retries allow three candidates: busy and busy + 1 are held, so busy + 2 is the result.
  // With one retry, below, both candidates are held and the result is 0.
  EXPECT_EQ(s->tryPort(busy, 2, err), busy + 2);
  EXPECT_EQ(err, "");
  EXPECT_EQ(s->tryPort(busy, 1, err), 0);
  EXPECT_EQ(err, "http: Server closed");
  // Port 0 is taken as it is: the system chooses, and 0 is what is reported.
  EXPECT_EQ(s->tryPort(0, 0, err), 0);
  // err still held the failure from the call before, so this also shows that success empties it.
  EXPECT_EQ(err, "");
  // Out of range candidates fail like busy ones.
  EXPECT_EQ(s->tryPort(65536, 3, err), 0);
  EXPECT_EQ(err, "http: Server closed");
}

TEST(Lifecycle, ServesOnMovedPortAndReportsIt) {
  boost::asio::io_context ioc;
  using boost::asio::ip::tcp;
  tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  uint16_t busy = a.local_endpoint().port();
  auto o = Hub::defaults();
  o.Port = busy;
  o.MaxPortRetries = 5;
  Hub hub(o);
  // Only "higher" is certain, since other programs may hold some of the ports that follow.
  EXPECT_GT(hub.port(), busy);
  auto stats = httpGet(hub.port(), "/stats");
  ASSERT_TRUE(stats);
  EXPECT_NE(stats->body.find("\"port\":" + std::to_string(hub.port())), std::string::npos);
}

// Tells whether something listens at the address. A refusal comes back as an error code and gives
// false; nothing is sent, and the socket closes on return.
bool canConnect(const std::string& address, uint16_t port) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address(address), port}, ec);
  return !ec;
}

TEST(Lifecycle, HostFormsListenWhereAnOperatorExpects) {
  {
    boost::asio::io_context ioc;
    boost::system::error_code ec;
    boost::asio::ip::tcp::acceptor a(ioc);
    // Each step runs only if the one before succeeded, so ec keeps the first failure. The block
    // closes the probe before any hub starts.
    a.open(boost::asio::ip::tcp::v6(), ec);
    if (!ec) a.bind({boost::asio::ip::address_v6::loopback(), 0}, ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback here";
  }
  struct Case {
    std::string host;
    bool v4, v6;
  } cases[] = {{"localhost", true, false},
               {"127.0.0.1", true, false},
               {"[::1]", false, true},
               {"", true, true},
               {"0.0.0.0", true, true}};
  for (const auto& c : cases) {
    auto o = Hub::defaults();
    o.Host = c.host;
    Hub hub(o);
    EXPECT_EQ(canConnect("127.0.0.1", hub.port()), c.v4) << c.host;
    EXPECT_EQ(canConnect("::1", hub.port()), c.v6) << c.host;
  }
  // A bare IPv6 literal is no address. That is no busy port: no other port is tried, and the
  // start error names the setting.
  auto o = Hub::defaults();
  o.Host = "::1";
  std::string err;
  // The result is ignored, as only the message matters. Appending the port to the bare literal
  // gives "::1:0", where host and port can no longer be told apart; "[::1]" above avoids that.
  server::NewServer(o)->tryPort(0, 10, err);
  EXPECT_EQ(err,
            "HOST: \"::1\" cannot be listened on (listen tcp ::1:0: address ::1:0: too many colons "
            "in address)");
}

}  // namespace
}  // namespace vostrel::test
