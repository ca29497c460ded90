// HTTP helpers shared by the hub's HTTP layer: request-target splitting, query parsing,
// header token lists, the Date header and the WebSocket accept key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace boost::asio::ip {
class address;
}

namespace vostrel::net {

// "host:port" as a client address is written: "127.0.0.1:5000", "[::1]:5000" (an IPv4 address
// mapped into IPv6 is written as IPv4).
std::string endpointText(const boost::asio::ip::address& addr, unsigned short port);

struct Target {
  std::string path;      // percent-decoded
  std::string rawQuery;  // after '?', as sent
};

// Splits an origin-form ("/p?q") or absolute-form ("http://h/p?q") request target. Returns
// nothing when the path holds a malformed percent escape or the target is neither form.
std::optional<Target> parseTarget(std::string_view target);

// The first value of `key` in a URL query: pairs split on '&', '+' read as a blank, percent
// escapes decoded; pairs holding ';' or a malformed escape are skipped. Nothing when absent.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key);

// `target` (a request target or a URI) as it may be logged: every query pair whose name holds
// "token" (in any letter case, after percent decoding) removed, and the user information of a
// URI ("user:password@") dropped, so no secret reaches a log line.
std::string redactedTarget(std::string_view target);

// Percent-decodes `s` ('+' as a blank when `plusIsSpace`). Nothing on a malformed escape.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace);

// True when the comma-separated header value holds `token` (compared without regard to case,
// blanks around tokens ignored).
bool headerHasToken(std::string_view value, std::string_view token);

// The current time in the HTTP date form: "Tue, 15 Dec 2026 04:16:12 GMT".
std::string httpDate();

// The Sec-WebSocket-Accept value for a client key.
std::string websocketAccept(std::string_view key);

// True when `key` is the base64 text of 16 bytes.
bool validWebsocketKey(std::string_view key);

}  // namespace vostrel::net
