#include "net/ws_dialer.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <exception>
#include <type_traits>
#include <utility>

#include "util/text.h"

namespace vostrel::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using DoneFn = std::function<void(error_code, std::unique_ptr<ClientConnection>)>;

namespace {

std::optional<asio::ip::address> ipOf(std::string_view text) {
  error_code ec;
  auto addr = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return addr;
}

bool isLoopback(const std::string& host) {
  if (util::toLowerAscii(host) == "localhost") return true;
  auto ip = ipOf(host);
  if (!ip) return false;
  if (ip->is_v6() && ip->to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, ip->to_v6()).is_loopback();
  }
  return ip->is_loopback();
}

std::string base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// "http://[user:pass@]host[:port]", or a bare "host:port" read as http. Nothing when the text
// names another scheme or no host.
std::optional<ProxyTarget> parseProxyUrl(const std::string& text) {
  const std::string url = text.find("://") == std::string::npos ? "http://" + text : text;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || util::toLowerAscii(parsed->scheme()) != "http" || parsed->encoded_host().empty()) {
    return std::nullopt;
  }
  ProxyTarget p;
  p.host = parsed->host_address();
  p.port = parsed->port().empty() ? "80" : std::string(parsed->port());
  if (parsed->has_userinfo()) {
    p.authorization = "Basic " + base64(parsed->user() + ":" + parsed->password());
  }
  return p;
}

// A NO_PROXY entry cut into its host part and its port ("" for any port): "name:80",
// "[v6]:80", or a bare IPv6 address or range, whose colons are not a port separator.
std::pair<std::string_view, std::string_view> splitEntry(std::string_view entry) {
  if (entry.starts_with('[')) {
    const size_t close = entry.find(']');
    if (close == std::string_view::npos) return {entry, {}};
    std::string_view rest = entry.substr(close + 1);
    return {entry.substr(1, close - 1), rest.starts_with(':') ? rest.substr(1) : rest.substr(0, 0)};
  }
  const size_t colon = entry.find(':');
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    return {entry.substr(0, colon), entry.substr(colon + 1)};
  }
  return {entry, {}};
}

bool inRange(const asio::ip::address& ip, std::string_view cidr) {
  const size_t slash = cidr.find('/');
  auto net = ipOf(cidr.substr(0, slash));
  const std::string_view bitsText = cidr.substr(slash + 1);
  if (!net || net->is_v4() != ip.is_v4() || bitsText.empty() || bitsText.size() > 3 ||
      bitsText.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  auto bytesOf = [](const asio::ip::address& a) {
    std::vector<unsigned char> b;
    if (a.is_v4()) {
      auto v = a.to_v4().to_bytes();
      b.assign(v.begin(), v.end());
    } else {
      auto v = a.to_v6().to_bytes();
      b.assign(v.begin(), v.end());
    }
    return b;
  };
  const auto want = bytesOf(*net), have = bytesOf(ip);
  size_t bits = std::stoul(std::string(bitsText));
  if (bits > want.size() * 8) return false;
  for (size_t i = 0; bits > 0; ++i) {
    const unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    if ((want[i] & mask) != (have[i] & mask)) return false;
    bits -= bits >= 8 ? 8 : bits;
  }
  return true;
}

bool noProxyMatches(const DialTarget& t, std::string_view entry) {
  if (entry == "*") return true;
  auto [host, port] = splitEntry(entry);
  if (!port.empty() && port != t.port) return false;
  if (auto ip = ipOf(t.host)) {
    if (host.find('/') != std::string_view::npos) return inRange(*ip, host);
    auto named = ipOf(host);
    return named && *named == *ip;
  }
  const std::string name = util::toLowerAscii(t.host), suffix = util::toLowerAscii(host);
  if (suffix.empty()) return false;
  if (suffix.starts_with('.')) return name.ends_with(suffix);
  return name == suffix || name.ends_with("." + suffix);
}

error_code errorOf(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code();
  } catch (...) {
    return make_error_code(boost::system::errc::io_error);
  }
}

[[noreturn]] void fail(boost::system::errc::errc_t e) {
  throw boost::system::system_error(make_error_code(e));
}

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class Ws>
class Connection final : public ClientConnection {
 public:
  template <class... Args>
  explicit Connection(std::shared_ptr<ssl::context> tls, Args&&... args)
      : tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {}

  Ws& ws() { return ws_; }

  asio::any_io_executor executor() override { return ws_.get_executor(); }
  void asyncRead(beast::flat_buffer& buffer,
                 std::function<void(error_code, size_t)> done) override {
    ws_.async_read(buffer, std::move(done));
  }
  void asyncWrite(asio::const_buffer text, std::function<void(error_code, size_t)> done) override {
    ws_.async_write(text, std::move(done));
  }
  void close() override { beast::get_lowest_layer(ws_).close(); }

 private:
  std::shared_ptr<ssl::context> tls_;  // declared first: outlives the stream that uses it
  Ws ws_;
};

// What the steps of one dial and its deadline share. Both hold it, so it lives until the
// later of them has finished; everything here runs on one strand.
template <class Ws>
struct Dial {
  Dial(asio::strand<asio::any_io_executor> strand, std::unique_ptr<Connection<Ws>> c, DoneFn fn)
      : conn(std::move(c)), resolver(strand), deadline(strand), done(std::move(fn)) {}

  std::unique_ptr<Connection<Ws>> conn;  // handed to `done` on success
  tcp::resolver resolver;
  asio::steady_timer deadline;
  DoneFn done;
  bool reported = false;

  void report(error_code ec, std::unique_ptr<ClientConnection> c) {
    if (reported) return;
    reported = true;
    deadline.cancel();
    done(ec, std::move(c));
  }
};

// Asks the proxy for a tunnel to the target and waits for its 2xx answer.
asio::awaitable<void> openTunnel(beast::tcp_stream& stream, const DialTarget& t,
                                 const ProxyTarget& proxy) {
  const bool v6 = t.host.find(':') != std::string::npos;
  const std::string authority = (v6 ? "[" + t.host + "]" : t.host) + ":" + t.port;
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!proxy.authorization.empty()) {
    request += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  }
  request += "\r\n";
  co_await asio::async_write(stream, asio::buffer(request), asio::use_awaitable);

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> answer;
  answer.skip(true);  // an answer to CONNECT has no body: the tunnel starts after the header
  co_await http::async_read(stream, buffer, answer, asio::use_awaitable);
  if (answer.get().result_int() / 100 != 2) fail(boost::system::errc::connection_refused);
  // The far end speaks only after us, both in TLS and in the WebSocket handshake.
  if (buffer.size() != 0) fail(boost::system::errc::protocol_error);
}

// The certificate must name `host`: an IP literal by address, a name by the host check (with
// SNI, which is only ever a name).
void expectPeer(SSL* ssl, const std::string& host) {
  bool ok;
  if (ipOf(host)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (!ok) fail(boost::system::errc::invalid_argument);
}

// Beast's own timer covers an open link. Its idle limit pings the far end at half the limit and
// fails the read at the full limit. The same timer, armed when each read begins, also bounds
// the closing handshake that a read runs when the far end sends a close frame or breaks the
// framing: the read answers and then waits for the far end to end TCP, which a faulty far end
// may never do; the timer then closes the connection (at most half the limit later, since a
// read re-arms it to half whenever it begins).
websocket::stream_base::timeout openLimits(std::chrono::milliseconds idle) {
  websocket::stream_base::timeout limits;
  if (idle.count() <= 0) {
    limits.handshake_timeout = websocket::stream_base::none();
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    return limits;
  }
  limits.handshake_timeout = idle / 2;  // a close handshake started from this side
  limits.idle_timeout = idle;
  limits.keep_alive_pings = true;
  return limits;
}

template <class Ws>
asio::awaitable<void> dialSteps(std::shared_ptr<Dial<Ws>> d, DialTarget t,
                                std::optional<ProxyTarget> proxy, uint64_t readLimit,
                                std::chrono::milliseconds idleTimeout, std::string bearer) {
  Ws& ws = d->conn->ws();
  beast::tcp_stream& tcpStream = beast::get_lowest_layer(ws);

  // Through a proxy only the proxy is resolved; the target's name goes into CONNECT.
  auto endpoints = co_await d->resolver.async_resolve(
      proxy ? proxy->host : t.host, proxy ? proxy->port : t.port, asio::use_awaitable);
  co_await tcpStream.async_connect(endpoints, asio::use_awaitable);
  if (proxy) co_await openTunnel(tcpStream, t, *proxy);

  if constexpr (std::is_same_v<Ws, TlsWs>) {
    expectPeer(ws.next_layer().native_handle(), t.host);
    co_await ws.next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
  }

  // The request carries the standard handshake headers only: no library name either.
  ws.set_option(websocket::stream_base::decorator([bearer](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    if (!bearer.empty()) req.set(http::field::authorization, "Bearer " + bearer);
  }));
  websocket::permessage_deflate noCompression;
  noCompression.client_enable = false;
  ws.set_option(noCompression);
  co_await ws.async_handshake(t.hostHeader, t.target, asio::use_awaitable);

  ws.set_option(openLimits(idleTimeout));
  tcpStream.expires_never();
  ws.read_message_max(readLimit);
  ws.text(true);
}

template <class Ws>
void start(asio::strand<asio::any_io_executor> strand, std::unique_ptr<Connection<Ws>> conn,
           DialTarget t, const DialOptions& options, DoneFn done) {
  auto d = std::make_shared<Dial<Ws>>(strand, std::move(conn), std::move(done));
  auto proxy = proxyFor(t, options.proxy);

  d->deadline.expires_after(options.timeout);
  d->deadline.async_wait([d](error_code ec) {
    if (ec == asio::error::operation_aborted || d->reported) return;
    // Cut whatever step is under way; its failure then finds the dial already reported.
    d->resolver.cancel();
    d->conn->close();
    d->report(asio::error::timed_out, nullptr);
  });

  asio::co_spawn(strand,
                 dialSteps(d, std::move(t), std::move(proxy), options.readLimit,
                           options.idleTimeout, options.bearer),
                 [d](std::exception_ptr e) {
                   if (e) {
                     d->report(errorOf(e), nullptr);
                   } else {
                     d->report({}, std::move(d->conn));
                   }
                 });
}

std::string envFirst(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

}  // namespace

std::optional<DialTarget> parseDialUrl(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  const std::string scheme = util::toLowerAscii(u.scheme());
  if ((scheme != "ws" && scheme != "wss") || !u.has_authority() || u.has_userinfo() ||
      u.encoded_host().empty()) {
    return std::nullopt;
  }
  DialTarget t;
  t.tls = scheme == "wss";
  t.host = u.host_address();
  t.port = u.port().empty() ? (t.tls ? "443" : "80") : std::string(u.port());
  t.hostHeader = u.encoded_host_and_port();
  t.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.target += "?" + std::string(u.encoded_query());
  return t;
}

ProxyEnv ProxyEnv::fromEnvironment() {
  return ProxyEnv{envFirst("HTTP_PROXY", "http_proxy"), envFirst("HTTPS_PROXY", "https_proxy"),
                  envFirst("NO_PROXY", "no_proxy")};
}

std::optional<ProxyTarget> proxyFor(const DialTarget& t, const ProxyEnv& env) {
  const std::string& proxyUrl = t.tls ? env.httpsProxy : env.httpProxy;
  if (proxyUrl.empty() || isLoopback(t.host)) return std::nullopt;
  for (const std::string& entry : util::splitNonEmpty(env.noProxy, ",")) {
    if (noProxyMatches(t, entry)) return std::nullopt;
  }
  return parseProxyUrl(proxyUrl);
}

void asyncDial(asio::any_io_executor executor, const std::string& url, const DialOptions& options,
               DoneFn done) {
  if (std::optional<DialTarget> t = parseDialUrl(url)) {
    auto strand = asio::make_strand(executor);
    if (!t->tls) {
      auto conn = std::make_unique<Connection<PlainWs>>(nullptr, strand);
      return start(strand, std::move(conn), std::move(*t), options, std::move(done));
    }
    // A context per dial: the trust store is read as the environment names it now.
    std::shared_ptr<ssl::context> tls;
    try {
      tls = std::make_shared<ssl::context>(ssl::context::tls_client);
      tls->set_default_verify_paths();
      tls->set_verify_mode(ssl::verify_peer);
    } catch (const boost::system::system_error&) {
      tls.reset();
    }
    if (tls) {
      auto conn = std::make_unique<Connection<TlsWs>>(tls, strand, *tls);
      return start(strand, std::move(conn), std::move(*t), options, std::move(done));
    }
  }
  asio::post(executor, [done = std::move(done)] {
    done(make_error_code(boost::system::errc::invalid_argument), nullptr);
  });
}

}  // namespace vostrel::net
