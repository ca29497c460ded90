// The WebSocket client that dials bootstrap hubs: ws and wss URLs, through an HTTP CONNECT
// proxy when the environment names one, within one time limit over the whole dial.
//
// What reaches the far end: the standard opening handshake (version 13) for the URL's path and
// query, with Host, Upgrade, Connection, Sec-WebSocket-Key and Sec-WebSocket-Version and no
// other header (no Authorization unless DialOptions::bearer asks for one, and no Origin,
// User-Agent, subprotocol or compression offer). wss
// verifies the server's certificate against the system's trust store (which honours
// SSL_CERT_FILE and SSL_CERT_DIR) and the URL's host name, sending it as SNI when it is a name.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/limits.h"

namespace vostrel::net {

// A URL the dialler can use: ws or wss (any letter case), no user information.
struct DialTarget {
  bool tls = false;
  std::string host;        // without brackets for an IPv6 literal
  std::string port;        // as written, or "80"/"443" when the URL has none
  std::string hostHeader;  // host[:port] as written in the URL (brackets kept)
  std::string target;      // path (at least "/") and "?query" when there is one; no fragment
};
// Parses a dial URL; nothing when it does not parse or cannot be dialled.
std::optional<DialTarget> parseDialUrl(const std::string& url);

// The proxy settings of the environment, read once: HTTP_PROXY for ws, HTTPS_PROXY for wss,
// NO_PROXY; the upper-case names first, then the lower-case ones.
struct ProxyEnv {
  std::string httpProxy, httpsProxy, noProxy;
  static ProxyEnv fromEnvironment();
};

// An HTTP CONNECT proxy to go through.
struct ProxyTarget {
  std::string host;
  std::string port;
  std::string authorization;  // "Basic ..." when the proxy URL carries user information
};
// The proxy for dialling `t`, or nothing: never for localhost or a loopback address, nor for a
// host that NO_PROXY names ("*", a host or domain suffix, an IP address or CIDR range, each
// with an optional port). A proxy URL that is not http (a bare "host:port" counts as http) or
// names no host gives nothing, too.
std::optional<ProxyTarget> proxyFor(const DialTarget& t, const ProxyEnv& env);

// One open client WebSocket connection. Use from its executor only.
class ClientConnection {
 public:
  virtual ~ClientConnection() = default;
  virtual boost::asio::any_io_executor executor() = 0;
  // Reads one whole message (text or binary alike) into `buffer`.
  virtual void asyncRead(boost::beast::flat_buffer& buffer,
                         std::function<void(boost::system::error_code, size_t)> done) = 0;
  // Writes one text message.
  virtual void asyncWrite(boost::asio::const_buffer text,
                          std::function<void(boost::system::error_code, size_t)> done) = 0;
  // Closes the transport at once, without a close frame; pending operations fail.
  virtual void close() = 0;
};

struct DialOptions {
  ProxyEnv proxy;
  std::chrono::milliseconds timeout = limits::kDialTimeout;
  uint64_t readLimit = limits::kLinkReadLimitBytes;  // largest incoming message; 0 for no limit
  // Liveness of the open connection, 0 for none: the far end is pinged once half of it has
  // passed without a frame from it, and a read fails (with beast::error::timeout) once all of it
  // has. A close answered inside a read, or one sent, waits at most half of it for the far end
  // to end the connection before the connection is closed from this side.
  std::chrono::milliseconds idleTimeout{0};
  // When not empty, the handshake carries "Authorization: Bearer <bearer>" (a bootstrap hub
  // that requires a token); otherwise no Authorization header at all.
  std::string bearer;
};

// Dials `url` on `executor` (a strand is best: every handler of the connection runs there).
// `done` gets the open connection, or an error and null. Never throws.
void asyncDial(
    boost::asio::any_io_executor executor, const std::string& url, const DialOptions& options,
    std::function<void(boost::system::error_code, std::unique_ptr<ClientConnection>)> done);

}  // namespace vostrel::net
