/*
 * Tests an upgrade request header by header, building the 101 answer only when every check passes,
 * and separately hands the exchange's connection over as a Transport.
 */
#include "net/ws_accept.h"

#include <boost/beast/http.hpp>

namespace vostrel::net {

namespace http = boost::beast::http;

namespace {

bool headerHas(const HttpRequest& req, http::field f, std::string_view token) {
  auto range = req.equal_range(f);
  // A header may come as several lines, say "Connection: keep-alive" and then "Connection:
  // Upgrade", so the token is sought in each.
  for (auto it = range.first; it != range.second; ++it) {
    auto v = it->value();
    if (headerHasToken(std::string_view(v.data(), v.size()), token)) return true;
  }
  return false;
}

}  // namespace

std::optional<FramePtr> upgradeAnswer(const HttpRequest& req) {
  if (!headerHas(req, http::field::connection, "upgrade")) return std::nullopt;
  if (!headerHas(req, http::field::upgrade, "websocket")) return std::nullopt;
  if (!headerHas(req, http::field::sec_websocket_version, "13")) return std::nullopt;
  auto key = req[http::field::sec_websocket_key];
  // A request without the header gives an empty view; otherwise k points into req's own memory.
  std::string_view k(key.data(), key.size());
  if (!validWebsocketKey(k)) return std::nullopt;
  return std::make_shared<const std::string>(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      websocketAccept(k) + "\r\n\r\n");
}

std::unique_ptr<Transport> takeTransport(HttpExchange& ex, std::string& leftover) {
  return ex.takeStream(leftover).release();
}

}  // namespace vostrel::net
