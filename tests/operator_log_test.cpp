// What an operator sees on standard error of the real binary: the fatal start line for a
// malformed setting, the "info" events in both forms, the rate limit on refusals, the "debug"
// lines per connection, and never a token.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <regex>
#include <thread>

#include "support/hub_process.h"
#include "support/test_client.h"

namespace vostrel::test {
namespace {

// Reads the child's standard error into `acc` until it holds `needle` or `timeout` passes.
bool readUntil(int fd, std::string& acc, const std::string& needle,
               std::chrono::milliseconds timeout = 5s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (acc.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return acc.find(needle) != std::string::npos;
    acc.append(buf, static_cast<size_t>(n));
  }
  return true;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

std::vector<std::string> linesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  for (auto& l : linesOf(text))
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

TEST(OperatorLog, MalformedSettingsStopTheStartWithOneLine) {
  const std::regex textLine(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d start error: (.*)\n$)");
  const std::regex jsonLine(
      R"re(^\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","level":"fatal",)re"
      R"re("event":"start_error","error":"(.*)"\}\n$)re");
  struct Case {
    std::vector<std::string> env;
    bool json;
    const char* error;
  };
  const Case cases[] = {
      {{"LOG_LEVEL=verbose"}, false, R"(LOG_LEVEL: "verbose" is not error, info or debug)"},
      {{"LOG_LEVEL=warn", "LOG_FORMAT=json"},
       true,
       R"(LOG_LEVEL: \"warn\" is not error, info or debug)"},
      {{"LOG_FORMAT=logfmt"}, false, R"(LOG_FORMAT: "logfmt" is not text or json)"},
      {{"SHUTDOWN_DRAIN_MS=5s"},
       false,
       R"(SHUTDOWN_DRAIN_MS: "5s" is not a whole number of milliseconds from 0 to 604800000 (a week))"},
      {{"SHUTDOWN_TIMEOUT_MS=-1"},
       false,
       R"(SHUTDOWN_TIMEOUT_MS: "-1" is not a whole number of milliseconds from 0 to 604800000 (a week))"},
      // At the bound, one past it, far past it (beyond 64 bits).
      {{"SHUTDOWN_TIMEOUT_MS=604800001"},
       false,
       R"(SHUTDOWN_TIMEOUT_MS: "604800001" is not a whole number of milliseconds from 0 to 604800000 (a week))"},
      {{"SHUTDOWN_DRAIN_MS=99999999999999999999999"},
       false,
       R"(SHUTDOWN_DRAIN_MS: "99999999999999999999999" is not a whole number of milliseconds from 0 to 604800000 (a week))"},
      // The original settings read as strictly: a typo never serves on a port the system
      // chose, refuses every peer or turns liveness off.
      {{"PORT=51l1"}, false, R"(PORT: "51l1" is not a whole number from 0 to 65535)"},
      {{"PORT=-1"}, false, R"(PORT: "-1" is not a whole number from 0 to 65535)"},
      {{"PORT=65536"}, false, R"(PORT: "65536" is not a whole number from 0 to 65535)"},
      {{"MAX_CONNECTIONS=1k"},
       false,
       R"(MAX_CONNECTIONS: "1k" is not a whole number from 0 to 1000000000)"},
      {{"PEER_TIMEOUT_MS=5m"},
       false,
       R"(PEER_TIMEOUT_MS: "5m" is not a whole number of milliseconds from 0 to 604800000 (a week))"},
      {{"IS_HUB=yes"}, false, R"(IS_HUB: "yes" is not true or false)"},
      {{"SHARDS=2 "}, false, R"(SHARDS: "2 " is not a whole number from 0 to 256)"},
      {{"HOST=local host"},
       false,
       R"(HOST: "local host" is not a host name, an IPv4 address or an IPv6 address in brackets ([::1]))"},
      {{"HOST=::1", "LOG_FORMAT=json"},
       true,
       R"(HOST: \"::1\" is not a host name, an IPv4 address or an IPv6 address in brackets ([::1]))"},
      // Both named in one line.
      {{"LOG_LEVEL=x", "SHUTDOWN_DRAIN_MS=1.5"},
       false,
       R"(SHUTDOWN_DRAIN_MS: "1.5" is not a whole number of milliseconds from 0 to 604800000 (a week); LOG_LEVEL: "x" is not error, info or debug)"},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    auto has = [&](const char* name) {
      return std::any_of(env.begin(), env.end(), [&](auto& e) { return e.starts_with(name); });
    };
    if (!has("PORT=")) env.push_back("PORT=" + std::to_string(freePort()));
    if (!has("HOST=")) env.push_back("HOST=127.0.0.1");
    auto p = spawn(env);
    ASSERT_TRUE(p);
    std::string err;
    EXPECT_EQ(p->wait(5s, err), 1) << c.env[0];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(err, m, c.json ? jsonLine : textLine)) << err;
    EXPECT_EQ(m[1].str(), c.error);
  }
  // At the bound the hub starts.
  uint16_t port = freePort();
  auto ok = startHub(port, {"SHUTDOWN_TIMEOUT_MS=604800000", "SHUTDOWN_DRAIN_MS=0"});
  EXPECT_TRUE(ok);
  // An empty value is unset: the default.
  auto empty = startHub(
      freePort(),
      {"MAX_CONNECTIONS=", "PEER_TIMEOUT_MS=", "IS_HUB=", "SHARDS=", "REQUEST_TIMEOUT_MS="});
  EXPECT_TRUE(empty);
}

// A busy port moves the hub, and the default level says so: an operator must see where the
// hub went.
TEST(OperatorLog, AMovedPortIsALineAtTheDefaultLevel) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor busy(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t taken = busy.local_endpoint().port();
  auto p = spawn({"PORT=" + std::to_string(taken), "HOST=127.0.0.1"});
  ASSERT_TRUE(p);
  std::string err;
  ASSERT_TRUE(readUntil(p->errFd, err, "\n")) << err;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(err, m,
                       std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d port_moved requested=)" +
                                  std::to_string(taken) + R"( port=(\d+) why=busy\n$)")))
      << err;
  const auto port = static_cast<uint16_t>(std::stoi(m[1].str()));
  EXPECT_NE(port, taken);
  // The line comes as the port is chosen, a moment before the hub serves there.
  std::optional<HttpReply> health;
  for (int i = 0; i < 500 && !health; ++i) {
    health = httpGet(port, "/health");
    if (!health) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

// "info" in JSON: the start (after the port moved), refusals one line a second with the
// count of the rest, the shutdown's steps; every line one object, no token anywhere.
TEST(OperatorLog, InfoEventsAsJsonAndNeverAToken) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor busy(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t taken = busy.local_endpoint().port();
  auto p = spawn({"PORT=" + std::to_string(taken), "HOST=127.0.0.1", "LOG_LEVEL=info",
                  "LOG_FORMAT=json", "AUTH_TOKEN=s3cret", "MAX_PORT_RETRIES=50"});
  ASSERT_TRUE(p);
  std::string err;
  ASSERT_TRUE(readUntil(p->errFd, err, "\"event\":\"serving\"")) << err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      err, m,
      std::regex(
          R"("event":"serving","host":"127.0.0.1","port":(\d+),"mode":"standalone","tls":false)")))
      << err;
  const uint16_t port = static_cast<uint16_t>(std::stoi(m[1].str()));
  EXPECT_NE(port, taken);
  auto moved = linesWith(err, "\"event\":\"port_moved\"");
  ASSERT_EQ(moved.size(), 1u) << err;
  EXPECT_NE(moved[0].find("\"requested\":" + std::to_string(taken)), std::string::npos);
  EXPECT_NE(moved[0].find("\"level\":\"error\""), std::string::npos) << "seen at every level";

  // Five refusals in a burst with a wrong token, and one with the token in another case.
  for (int i = 0; i < 5; ++i)
    EXPECT_FALSE(Client::peer(port, peerIdOf('a'), "&token=WRONGTOKEN" + std::to_string(i)));
  EXPECT_FALSE(Client::peer(port, "bad", "&token=s3cret"));  // 403, a class of its own
  ASSERT_TRUE(readUntil(p->errFd, err, "\"suppressed\":4", 3s)) << err;
  auto refused = linesWith(err, "\"event\":\"admission_refused\",\"status\":\"401\"");
  ASSERT_EQ(refused.size(), 2u) << err;
  EXPECT_NE(refused[0].find("\"target\":\"/ws?peerId=" + peerIdOf('a') + "\""), std::string::npos)
      << refused[0];
  EXPECT_NE(refused[0].find("\"suppressed\":0"), std::string::npos);
  EXPECT_NE(refused[1].find("\"suppressed\":4"), std::string::npos);
  EXPECT_EQ(linesWith(err, "\"status\":\"403\"").size(), 1u) << err;

  ASSERT_EQ(kill(p->pid, SIGTERM), 0);
  EXPECT_EQ(p->wait(10s, err), 0);
  for (const char* event : {"shutdown_started", "shutdown_closing", "shutdown_complete"})
    EXPECT_EQ(linesWith(err, std::string("\"event\":\"") + event + "\"").size(), 1u) << event;
  const std::regex object(
      R"re(^\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","level":"(info|error)","event":"[a-z_]+"(,"[A-Za-z]+":("([^"\\]|\\.)*"|-?\d+|true|false))*\}$)re");
  for (const auto& l : linesOf(err)) EXPECT_TRUE(std::regex_match(l, object)) << l;
  EXPECT_EQ(err.find("WRONGTOKEN"), std::string::npos);
  EXPECT_EQ(err.find("s3cret"), std::string::npos);
  EXPECT_EQ(err.back(), '\n');
}

// "debug" in text: one line per connection and one per end, with its class; nothing of what
// the peers sent.
TEST(OperatorLog, DebugLinesPerConnection) {
  uint16_t port = freePort();
  auto p = startHub(port, {"LOG_LEVEL=debug"});
  ASSERT_TRUE(p);
  const std::string A = peerIdOf('a'), B = peerIdOf('b');
  std::unique_ptr<Client> a, b;
  ASSERT_EQ(announced(port, A, "room", a), "");
  ASSERT_EQ(announced(port, B, "room", b), "");
  a->sendText(R"({"type":"offer","targetPeerId":")" + B +
              R"(","networkName":"room","data":"SECRETSDP"})");
  ASSERT_TRUE(b->nextText());
  a->sendFrame(8, std::string("\x03\xe8", 2));
  EXPECT_TRUE(a->waitClosed());
  std::string err;
  ASSERT_TRUE(readUntil(p->errFd, err, " peer_disconnected ")) << err;
  ASSERT_EQ(kill(p->pid, SIGTERM), 0);
  EXPECT_EQ(p->wait(10s, err), 0);
  const std::string prefix = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  auto connected = linesWith(err, " peer_connected ");
  ASSERT_EQ(connected.size(), 2u) << err;
  EXPECT_TRUE(std::regex_match(connected[0],
                               std::regex(prefix + "peer_connected peer=" + A +
                                          R"( remote=127\.0\.0\.1:\d+ shard=\d+ replaced=false)")))
      << connected[0];
  auto ended = linesWith(err, " peer_disconnected ");
  ASSERT_EQ(ended.size(), 2u) << err;  // a's close, then b at the shutdown
  EXPECT_TRUE(std::regex_match(
      ended[0], std::regex(prefix + "peer_disconnected peer=" + A + R"( cause=close reason=.*)")))
      << ended[0];
  EXPECT_TRUE(std::regex_search(ended[1], std::regex("peer=" + B + " cause=shutdown ")))
      << ended[1];
  EXPECT_EQ(err.find("SECRETSDP"), std::string::npos);
}

// A peer dropped for not reading is one "info" line, with the bound it passed.
TEST(OperatorLog, DroppedSlowPeer) {
  uint16_t port = freePort();
  auto p = startHub(port, {"LOG_LEVEL=info"});
  ASSERT_TRUE(p);
  const std::string A = peerIdOf('a'), S = peerIdOf('5');
  auto a = Client::peer(port, A), slow = Client::peer(port, S);
  ASSERT_TRUE(a && slow);
  a->nextText();
  const std::string offer = R"({"type":"offer","targetPeerId":")" + S + R"(","data":")" +
                            std::string(512 * 1024, 'x') + "\"}";
  std::string err;
  for (int i = 0; i < 200 && err.find(" peer_dropped ") == std::string::npos; ++i) {
    a->sendText(offer);
    if (i % 4 == 3) readUntil(p->errFd, err, " peer_dropped ", 50ms);
  }
  ASSERT_TRUE(readUntil(p->errFd, err, " peer_dropped ", 2s)) << err;
  auto dropped = linesWith(err, " peer_dropped ");
  ASSERT_EQ(dropped.size(), 1u) << err;
  EXPECT_TRUE(std::regex_match(
      dropped[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d peer_dropped peer=)" + S +
                             R"re( reason="outbound queue overflow \(the peer stopped reading\)")re"
                             R"re( queueLimitBytes=\d+ suppressed=0)re")))
      << dropped[0];
  EXPECT_EQ(err.find("xxxx"), std::string::npos);
}

}  // namespace
}  // namespace vostrel::test
