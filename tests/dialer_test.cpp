#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "net/ws_dialer.h"
#include "support/connect_proxy.h"
#include "support/fake_hub.h"
#include "support/test_ca.h"

namespace vostrel::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using test::ConnectProxy;
using test::FakeHub;

// ---------------------------------------------------------------------------------------------
// URLs

TEST(DialerUrl, TakesWhatCanBeDialled) {
  struct Case {
    const char* url;
    bool tls;
    const char *host, *port, *hostHeader, *target;
  };
  const Case cases[] = {
      {"ws://example.com/ws?peerId=ab", false, "example.com", "80", "example.com", "/ws?peerId=ab"},
      {"WSS://Hub.Example:8443", true, "Hub.Example", "8443", "Hub.Example:8443", "/"},
      {"wss://h", true, "h", "443", "h", "/"},
      {"wS://h:/x", false, "h", "80", "h:", "/x"},
      {"ws://[::1]:9000/a%20b?x=%41", false, "::1", "9000", "[::1]:9000", "/a%20b?x=%41"},
      {"wss://[fd00::2]/", true, "fd00::2", "443", "[fd00::2]", "/"},
      {"ws://h?peerId=p", false, "h", "80", "h", "/?peerId=p"},
      {"ws://h/ws?", false, "h", "80", "h", "/ws?"},
      // A configured URI that has a query or a fragment, with "?peerId=" appended as text.
      {"ws://h/ws?x=1?peerId=p", false, "h", "80", "h", "/ws?x=1?peerId=p"},
      {"ws://h/ws#f?peerId=p", false, "h", "80", "h", "/ws"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::optional<DialTarget> t = parseDialUrl(c.url);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->tls, c.tls);
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->hostHeader, c.hostHeader);
    EXPECT_EQ(t->target, c.target);
  }
}

TEST(DialerUrl, RefusesWhatCannot) {
  for (const char* url : {"", "not a url", "http://h/ws", "wss+x://h/", "ws:/ws", "ws:///ws",
                          "ws://@h/", "ws://user@h/", "wss://user:pw@h/", "ws://h/a b"}) {
    EXPECT_FALSE(parseDialUrl(url)) << url;
  }
}

// ---------------------------------------------------------------------------------------------
// Proxy choice

std::string describe(const std::optional<ProxyTarget>& p) {
  if (!p) return "direct";
  return p->host + " " + p->port + (p->authorization.empty() ? "" : " " + p->authorization);
}

TEST(DialerProxy, ChoosesByScheme) {
  struct Case {
    const char* url;
    ProxyEnv env;
    const char* want;
  };
  const Case cases[] = {
      {"ws://a.example/", {"http://p.corp:3128", "", ""}, "p.corp 3128"},
      {"wss://a.example/", {"http://p.corp:3128", "", ""}, "direct"},
      {"wss://a.example/", {"", "http://s.corp:8443", ""}, "s.corp 8443"},
      {"ws://a.example/", {"", "http://s.corp:8443", ""}, "direct"},
      {"ws://a.example/", {"p.corp:3128", "", ""}, "p.corp 3128"},
      {"ws://a.example/", {"http://p.corp", "", ""}, "p.corp 80"},
      {"ws://a.example/", {"HTTP://[fd00::9]:3128/", "", ""}, "fd00::9 3128"},
      {"ws://a.example/", {"http://us%40r:p%3Ass@p.corp:1", "", ""}, "p.corp 1 Basic dXNAcjpwOnNz"},
      {"ws://a.example/", {"http://user@p.corp:1", "", ""}, "p.corp 1 Basic dXNlcjo="},
      {"ws://a.example/", {"socks5://p.corp:1080", "", ""}, "direct"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(proxyFor(*parseDialUrl(c.url), c.env)), c.want)
        << c.url << " with " << c.env.httpProxy << c.env.httpsProxy;
  }
}

TEST(DialerProxy, BypassesLoopbackAndNoProxy) {
  struct Case {
    const char* url;
    const char* noProxy;
    bool proxied;
  };
  const Case cases[] = {
      {"ws://localhost:5111/", "", false},
      {"ws://LocalHost/", "", false},
      {"ws://127.0.0.1/", "", false},
      {"ws://127.9.8.7:80/", "", false},
      {"ws://[::1]/", "", false},
      {"ws://[::ffff:127.0.0.1]/", "", false},
      {"ws://localhost.example/", "", true},
      {"ws://128.0.0.1/", "", true},
      {"ws://a.example.com/", "*", false},
      // A name: itself and its subdomains, without regard to letter case.
      {"ws://example.com/", "example.com", false},
      {"ws://a.Example.COM/", "example.com", false},
      {"ws://notexample.com/", "example.com", true},
      {"ws://a.example.com/", ".example.com", false},
      {"ws://example.com/", ".example.com", true},
      {"ws://a.example.com/", " other.test , example.com ", false},
      {"ws://a.example.com/", "other.test,,", true},
      // With a port, only that port.
      {"ws://example.com:8080/", "example.com:8080", false},
      {"ws://example.com/", "example.com:8080", true},
      {"wss://example.com:8080/", "example.com:8080", false},
      // Addresses and ranges match address hosts only.
      {"ws://10.1.2.3/", "10.0.0.0/8", false},
      {"ws://11.1.2.3/", "10.0.0.0/8", true},
      {"ws://10.1.2.3/", "10.1.2.3", false},
      {"ws://10.1.2.3/", "10.1.2.3:80", false},
      {"ws://10.1.2.3:81/", "10.1.2.3:80", true},
      {"ws://[fd12::1]/", "fd00::/8", false},
      {"ws://[fe80::1]/", "fd00::/8", true},
      {"ws://[fd00::1]/", "fd00::1", false},
      {"wss://[fd00::1]/", "[fd00::1]:443", false},
      {"ws://[fd00::1]/", "[fd00::1]:443", true},
      {"ws://10.1.2.3/", "example.com", true},
  };
  for (const Case& c : cases) {
    const ProxyEnv env{"http://p.corp:3128", "http://p.corp:3128", c.noProxy};
    EXPECT_EQ(proxyFor(*parseDialUrl(c.url), env).has_value(), c.proxied)
        << c.url << " with NO_PROXY=" << c.noProxy;
  }
}

// Sets (or, with null, unsets) environment variables for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      set(name, value);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      set(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
    }
  }

 private:
  static void set(const char* name, const char* value) {
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(DialerProxy, ReadsUpperThenLowerCaseNames) {
  ScopedEnv env({{"HTTP_PROXY", nullptr},
                 {"http_proxy", "http://low:1"},
                 {"HTTPS_PROXY", "http://up:2"},
                 {"https_proxy", "http://low:2"},
                 {"NO_PROXY", ""},
                 {"no_proxy", "low.test"}});
  const ProxyEnv e = ProxyEnv::fromEnvironment();
  EXPECT_EQ(e.httpProxy, "http://low:1");
  EXPECT_EQ(e.httpsProxy, "http://up:2");
  EXPECT_EQ(e.noProxy, "low.test");
}

// ---------------------------------------------------------------------------------------------
// Dialling

struct Dialled {
  error_code ec;
  std::unique_ptr<ClientConnection> conn;
};

// Dials on `io` and runs it until the dial and all it started have finished.
Dialled dial(asio::io_context& io, const std::string& url, const DialOptions& options = {}) {
  Dialled r;
  int calls = 0;
  asyncDial(io.get_executor(), url, options, [&](error_code ec, auto conn) {
    ++calls;
    r.ec = ec;
    r.conn = std::move(conn);
  });
  EXPECT_EQ(calls, 0) << "done ran inside asyncDial";
  io.restart();
  io.run_for(10s);
  EXPECT_EQ(calls, 1) << url;
  EXPECT_EQ(r.ec.failed(), r.conn == nullptr) << url;
  return r;
}

std::pair<error_code, std::string> readOne(asio::io_context& io, ClientConnection& conn) {
  boost::beast::flat_buffer buffer;
  std::optional<error_code> got;
  conn.asyncRead(buffer, [&](error_code ec, size_t) { got = ec; });
  io.restart();
  io.run_for(5s);
  EXPECT_TRUE(got) << "read did not finish";
  return {got.value_or(asio::error::timed_out), boost::beast::buffers_to_string(buffer.data())};
}

void writeOne(asio::io_context& io, ClientConnection& conn, const std::string& text) {
  std::optional<error_code> got;
  conn.asyncWrite(asio::buffer(text), [&](error_code ec, size_t) { got = ec; });
  io.restart();
  io.run_for(5s);
  EXPECT_EQ(got, error_code()) << "write of " << text;
}

std::vector<std::string> headerNames(const std::string& head) {
  std::vector<std::string> names;
  std::istringstream in(head);
  std::string line;
  std::getline(in, line);  // request line
  while (std::getline(in, line) && line != "\r") {
    std::string name = line.substr(0, line.find(':'));
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DialerLink, WsSendsABareHandshakeAndCarriesMessages) {
  FakeHub hub;
  const std::string hostPort = "localhost:" + std::to_string(hub.port());
  asio::io_context io;
  DialOptions options;
  options.readLimit = 8;
  Dialled r = dial(io, "ws://" + hostPort + "/ws?x=1?peerId=ab%20c", options);
  ASSERT_FALSE(r.ec) << r.ec.message();
  ASSERT_TRUE(hub.waitLinks(1));

  const std::string head = hub.handshake(0);
  EXPECT_TRUE(head.starts_with("GET /ws?x=1?peerId=ab%20c HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nHost: " + hostPort + "\r\n"), std::string::npos) << head;
  EXPECT_EQ(headerNames(head), (std::vector<std::string>{"connection", "host", "sec-websocket-key",
                                                         "sec-websocket-version", "upgrade"}))
      << head;

  writeOne(io, *r.conn, "{\"a\":1}\n");
  ASSERT_TRUE(hub.waitFrames(0, 1));
  EXPECT_EQ(hub.frames(0), std::vector<std::string>{"{\"a\":1}\n"});

  hub.send(0, "12345678");
  EXPECT_EQ(readOne(io, *r.conn), std::make_pair(error_code(), std::string("12345678")));
  hub.send(0, "123456789");  // one byte over the read limit
  EXPECT_TRUE(readOne(io, *r.conn).first.failed());
}

TEST(DialerLink, WsThroughProxyTunnelsToTheNamedHost) {
  FakeHub hub;
  ConnectProxy proxy(hub.port());
  // hub.test resolves nowhere: the dial works only if the proxy is left to reach it.
  const std::string hostPort = "hub.test:" + std::to_string(hub.port());
  DialOptions options;
  options.proxy.httpProxy = "http://hub:s3cret@127.0.0.1:" + std::to_string(proxy.port());
  options.proxy.noProxy = "localhost,.example.com";
  asio::io_context io;
  Dialled r = dial(io, "ws://" + hostPort + "/ws?peerId=p", options);
  ASSERT_FALSE(r.ec) << r.ec.message();

  EXPECT_EQ(proxy.requests(),
            std::vector<std::string>{"CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort +
                                     "\r\nProxy-Authorization: Basic aHViOnMzY3JldA==\r\n\r\n"});
  ASSERT_TRUE(hub.waitLinks(1));
  EXPECT_TRUE(hub.handshake(0).starts_with("GET /ws?peerId=p HTTP/1.1\r\n"));
  EXPECT_NE(hub.handshake(0).find("\r\nHost: " + hostPort + "\r\n"), std::string::npos);

  writeOne(io, *r.conn, "through\n");
  ASSERT_TRUE(hub.waitFrames(0, 1));
  EXPECT_EQ(hub.frames(0), std::vector<std::string>{"through\n"});
  r.conn->close();
  EXPECT_TRUE(hub.waitClosed(0));
}

TEST(DialerLink, WssVerifiesTheHubCertificate) {
  const test::TestCa ca = test::TestCa::make();
  FakeHub hub(FakeHub::Options{ca.certFile, ca.keyFile});
  ConnectProxy proxy(hub.port());
  const std::string port = std::to_string(hub.port());
  struct Case {
    std::string url;
    bool trusted, viaProxy, ok;
  };
  const Case cases[] = {
      {"wss://localhost:" + port + "/ws", true, false, true},
      {"wss://127.0.0.1:" + port + "/ws", true, false, true},  // an address, checked as one
      {"wss://hub.test:" + port + "/ws", true, true, true},
      {"wss://localhost:" + port + "/ws", false, false, false},
      {"wss://other.test:" + port + "/ws", true, true, false},
      {"wss://10.9.8.7:" + port + "/ws", true, true, false},
  };
  asio::io_context io;
  std::unique_ptr<ClientConnection> last;
  size_t accepted = 0;
  for (const Case& c : cases) {
    ScopedEnv env({{"SSL_CERT_FILE", c.trusted ? ca.caFile.c_str() : nullptr}});
    DialOptions options;
    if (c.viaProxy) options.proxy.httpsProxy = "127.0.0.1:" + std::to_string(proxy.port());
    Dialled r = dial(io, c.url, options);
    EXPECT_EQ(!r.ec, c.ok) << c.url << ": " << r.ec.message();
    if (r.conn) {
      ++accepted;
      last = std::move(r.conn);
    }
  }
  ASSERT_TRUE(hub.waitLinks(accepted));
  EXPECT_EQ(hub.links(), accepted);

  // The hub ending the connection without a close frame fails the link's read.
  ASSERT_TRUE(last);
  hub.drop(accepted - 1);
  EXPECT_TRUE(readOne(io, *last).first.failed());
}

uint16_t closedPort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

TEST(DialerLink, FailuresAreReportedOnce) {
  FakeHub::Options refuse;
  refuse.refuseStatus = 401;
  FakeHub refusing(refuse);
  const uint16_t nobody = closedPort();
  ConnectProxy proxyToNobody(nobody);  // answers 502
  struct Case {
    const char* what;
    std::string url;
    std::string httpProxy;
  };
  const Case cases[] = {
      {"handshake refused", "ws://127.0.0.1:" + std::to_string(refusing.port()) + "/ws", ""},
      {"nothing listening", "ws://127.0.0.1:" + std::to_string(nobody) + "/ws", ""},
      {"proxy refuses", "ws://hub.test:1/ws", "127.0.0.1:" + std::to_string(proxyToNobody.port())},
      {"not a WebSocket URL", "http://127.0.0.1:1/", ""},
      {"user information", "ws://u:p@127.0.0.1:1/", ""},
  };
  asio::io_context io;
  for (const Case& c : cases) {
    DialOptions options;
    options.proxy.httpProxy = c.httpProxy;
    EXPECT_TRUE(dial(io, c.url, options).ec.failed()) << c.what;
  }
  EXPECT_EQ(refusing.links(), 0u);
}

TEST(DialerLink, TimeLimitCoversEveryStep) {
  asio::io_context io;
  // The kernel completes connections to a listener that nobody serves: every answer stalls.
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string port = std::to_string(silent.local_endpoint().port());
  struct Case {
    std::string url;
    std::string httpProxy;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:" + port + "/ws", ""},       // the WebSocket handshake stalls
      {"wss://127.0.0.1:" + port + "/ws", ""},      // the TLS handshake stalls
      {"ws://hub.test:1/ws", "127.0.0.1:" + port},  // the proxy never answers CONNECT
  };
  for (const Case& c : cases) {
    DialOptions options;
    options.timeout = 300ms;
    options.proxy.httpProxy = c.httpProxy;
    const auto start = std::chrono::steady_clock::now();
    Dialled r = dial(io, c.url, options);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.ec, asio::error::timed_out) << c.url;
    EXPECT_GE(elapsed, 300ms) << c.url;
    EXPECT_LT(elapsed, 5s) << c.url;
  }
}

}  // namespace
}  // namespace vostrel::net
