// The real vostrel binary, started as an operator starts it: settings from the environment,
// the fatal line and exit status when it cannot serve.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <regex>

#include "support/test_client.h"

namespace vostrel::test {
namespace {

struct Process {
  pid_t pid = -1;
  int errFd = -1;
  ~Process() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (errFd >= 0) ::close(errFd);
  }
  // Waits for the exit status (-1 on timeout) and collects standard error.
  int wait(std::chrono::milliseconds timeout, std::string& err) {
    auto end = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(errFd, buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
};

std::unique_ptr<Process> spawn(const std::vector<std::string>& env) {
  int fds[2];
  if (pipe(fds) != 0) return nullptr;
  auto p = std::make_unique<Process>();
  p->pid = fork();
  if (p->pid == 0) {
    dup2(fds[1], 2);
    ::close(fds[0]);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(VOSTREL_BINARY), const_cast<char*>("ignored-arg"), nullptr};
    execve(VOSTREL_BINARY, argv, envp.data());
    _exit(127);
  }
  ::close(fds[1]);
  p->errFd = fds[0];
  return p;
}

uint16_t freePort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST(Process, NoFreePortLogsTheFatalLineAndExits1) {
  boost::asio::io_context ioc;
  using boost::asio::ip::tcp;
  // The entry point always tries 11 ports: hold 11 consecutive ones.
  std::vector<std::unique_ptr<tcp::acceptor>> block;
  uint16_t base = 0;
  for (int attempt = 0; attempt < 20 && block.size() < 11; ++attempt) {
    block.clear();
    base = static_cast<uint16_t>(20000 + (getpid() * 37 + attempt * 101) % 30000);
    for (int i = 0; i < 11; ++i) {
      auto a = std::make_unique<tcp::acceptor>(ioc);
      boost::system::error_code ec;
      a->open(tcp::v4(), ec);
      a->bind({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(base + i)}, ec);
      if (!ec) a->listen(5, ec);
      if (ec) break;
      block.push_back(std::move(a));
    }
  }
  ASSERT_EQ(block.size(), 11u);
  auto p = spawn({"PORT=" + std::to_string(base), "HOST=127.0.0.1"});
  std::string err;
  EXPECT_EQ(p->wait(10s, err), 1);
  std::regex line(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d start error: http: Server closed\n$)");
  EXPECT_TRUE(std::regex_match(err, line)) << err;
}

TEST(Process, SettingsFromTheEnvironment) {
  uint16_t port = freePort();
  auto p = spawn({"PORT=" + std::to_string(port), "HOST=127.0.0.1", "MAX_CONNECTIONS=+7",
                  "CORS_ORIGIN=https://ops.example", "HUB_MESH_NAMESPACE=", "IS_HUB=True",
                  "BOOTSTRAP_HUBS= ws://127.0.0.1:1/a ,, ws://127.0.0.1:2/b,", "AUTH_TOKEN=t"});
  std::optional<HttpReply> stats;
  for (int i = 0; i < 200 && !stats; ++i) {
    stats = httpGet(port, "/stats");
    if (!stats) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->header("access-control-allow-origin"), "https://ops.example");
  std::regex want(
      R"(^\{"bootstrapHubs":\{"connected":0,"total":2\},"connections":0,"host":"127.0.0.1",)"
      R"("hubMeshNamespace":"dadurorod-udev","hubPeerId":"[0-9a-f]{40}","hubs":0,"isHub":true,)"
      R"("isRunning":true,"maxConnections":7,"networks":0,"peers":0,"port":)" +
      std::to_string(port) + R"(,"uptime":\d+\}\n$)");
  EXPECT_TRUE(std::regex_match(stats->body, want)) << stats->body;
  // The token guards admission.
  auto refused = httpGet(port, "/ws?peerId=" + peerIdOf('a'));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_TRUE(Client::peer(port, peerIdOf('a'), "&token=t"));
}

// Hub processes started as an operator starts them, linked through BOOTSTRAP_HUBS.
struct HubProcess {
  uint16_t port;
  std::unique_ptr<Process> process;
};

std::vector<HubProcess> startHubs(const std::vector<std::vector<int>>& linksTo) {
  std::vector<uint16_t> ports;
  for (size_t i = 0; i < linksTo.size(); ++i) ports.push_back(freePort());
  std::vector<HubProcess> hubs;
  for (size_t i = 0; i < linksTo.size(); ++i) {
    std::string list;
    for (int j : linksTo[i]) list += "ws://127.0.0.1:" + std::to_string(ports[j]) + "/ws,";
    hubs.push_back({ports[i], spawn({"PORT=" + std::to_string(ports[i]), "HOST=127.0.0.1",
                                     "IS_HUB=true", "BOOTSTRAP_HUBS=" + list})});
  }
  return hubs;
}

bool linked(uint16_t port, size_t links) {
  return eventually(
      [&] {
        auto s = httpGet(port, "/stats");
        return s && s->body.find("\"bootstrapHubs\":{\"connected\":" + std::to_string(links)) !=
                        std::string::npos;
      },
      10s);
}

std::unique_ptr<Client> member(uint16_t port, const std::string& id) {
  auto c = Client::peer(port, id);
  if (!c) return nullptr;
  c->nextText();  // "connected"
  c->sendText(R"({"type":"announce","networkName":"room"})");
  c->sendText(R"({"type":"ping"})");
  while (auto t = c->nextText())
    if (t->find("\"pong\"") != std::string::npos) break;
  return c;
}

// The next signal of `type` that reaches `c`, skipping discovery and departures.
std::optional<std::string> nextSignal(Client& c, const std::string& type,
                                      std::chrono::milliseconds wait = 5s) {
  while (auto t = c.nextText(wait))
    if (t->find("\"type\":\"" + type + "\"") != std::string::npos) return t;
  return std::nullopt;
}

TEST(ProcessMesh, TwoHubsLinkedBothWaysCarryOfferAndAnswer) {
  auto hubs = startHubs({{1}, {0}});
  ASSERT_TRUE(linked(hubs[0].port, 1) && linked(hubs[1].port, 1));
  auto a = member(hubs[0].port, peerIdOf('a'));
  auto b = member(hubs[1].port, peerIdOf('b'));
  ASSERT_TRUE(a && b);
  a->sendText("{\"type\":\"offer\",\"targetPeerId\":\"" + peerIdOf('b') +
              "\",\"networkName\":\"room\",\"data\":{\"sdp\":\"o\"}}");
  auto offer = nextSignal(*b, "offer");
  ASSERT_TRUE(offer);
  EXPECT_NE(offer->find("\"fromPeerId\":\"" + peerIdOf('a') + "\""), std::string::npos);
  b->sendText("{\"type\":\"answer\",\"targetPeerId\":\"" + peerIdOf('a') +
              "\",\"networkName\":\"room\",\"data\":{\"sdp\":\"a\"}}");
  auto answer = nextSignal(*a, "answer");
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("\"fromPeerId\":\"" + peerIdOf('b') + "\""), std::string::npos);
  EXPECT_NE(answer->find("\"data\":{\"sdp\":\"a\"}"), std::string::npos);
}

TEST(ProcessMesh, AReportInTheHubNamespaceReachesTheOtherHubOnceAndStops) {
  auto hubs = startHubs({{1}, {0}});
  ASSERT_TRUE(linked(hubs[0].port, 1) && linked(hubs[1].port, 1));
  auto join = [](uint16_t port, const std::string& id) {
    auto c = Client::peer(port, id);
    if (c) {
      c->nextText();
      c->sendText(R"({"type":"announce","networkName":"dadurorod-udev","data":{"name":"x"}})");
    }
    return c;
  };
  // What `c` receives over a fixed time: messages in all, and those naming `id`.
  auto listen = [](Client& c, std::chrono::milliseconds span, const std::string& id) {
    std::pair<int, int> counts{0, 0};
    auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      auto t = c.nextText(100ms);
      if (!t) continue;
      ++counts.first;
      if (t->find(id) != std::string::npos) ++counts.second;
    }
    return counts;
  };
  auto m = join(hubs[1].port, peerIdOf('e'));
  ASSERT_TRUE(m);
  listen(*m, 600ms, "");
  auto p = join(hubs[0].port, peerIdOf('f'));
  ASSERT_TRUE(p);
  // M hears of P through the link, and then the traffic stops: nothing circles between hubs.
  auto [total, aboutP] = listen(*m, 3s, peerIdOf('f'));
  EXPECT_GE(aboutP, 1);
  EXPECT_LE(total, 3) << "reports keep circling between the hubs";
}

TEST(ProcessMesh, ThreeHubsAroundACentreCarryOfferAndAnswer) {
  // Hubs 0 and 2 list the centre; the centre lists both.
  auto hubs = startHubs({{1}, {0, 2}, {1}});
  ASSERT_TRUE(linked(hubs[0].port, 1) && linked(hubs[1].port, 2) && linked(hubs[2].port, 1));
  auto a = member(hubs[0].port, peerIdOf('a'));
  auto c = member(hubs[2].port, peerIdOf('c'));
  ASSERT_TRUE(a && c);
  a->sendText("{\"type\":\"offer\",\"targetPeerId\":\"" + peerIdOf('c') +
              "\",\"networkName\":\"room\",\"data\":{\"sdp\":\"o\"}}");
  auto offer = nextSignal(*c, "offer");
  ASSERT_TRUE(offer);
  EXPECT_NE(offer->find("\"fromPeerId\":\"" + peerIdOf('a') + "\""), std::string::npos);
  c->sendText("{\"type\":\"answer\",\"targetPeerId\":\"" + peerIdOf('a') +
              "\",\"networkName\":\"room\",\"data\":{\"sdp\":\"a\"}}");
  auto answer = nextSignal(*a, "answer");
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("\"fromPeerId\":\"" + peerIdOf('c') + "\""), std::string::npos);
  // Each delivery happened once: no second copy is on its way.
  EXPECT_FALSE(nextSignal(*c, "offer", 1s));
}

}  // namespace
}  // namespace vostrel::test
