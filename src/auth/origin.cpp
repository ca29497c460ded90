/*
 * Splits origins into scheme, host and port and compares them part by part with a list of
 * patterns. One splitter reads both patterns and request origins, so it lets '*' through in a host
 * and leaves its callers to judge it. The parts are views, so the text that was split must outlive
 * them.
 */
#include "auth/origin.h"

#include "util/text.h"

namespace vostrel::auth {

namespace {

struct Parts {
  std::string_view scheme, host, port;
};

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// scheme://host[:port] with nothing after; the host is a name or a bracketed IPv6 literal.
bool split(std::string_view s, Parts& out) {
  size_t sep = s.find("://");
  if (sep == 0 || sep == std::string_view::npos) return false;
  out.scheme = s.substr(0, sep);
  for (char c : out.scheme)
    if (!isAlnum(c) && c != '+' && c != '-' && c != '.') return false;
  std::string_view rest = s.substr(sep + 3);
  size_t colon;
  if (rest.starts_with("[")) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    out.host = rest.substr(0, close + 1);
    for (char c : out.host.substr(1, out.host.size() - 2))
      if (!isAlnum(c) && c != ':' && c != '.') return false;
    colon = close + 1;
    if (colon < rest.size() && rest[colon] != ':') return false;
  } else {
    colon = rest.find(':');
    out.host = rest.substr(0, colon);
    for (char c : out.host)
      if (!isAlnum(c) && c != '-' && c != '.' && c != '*' && c != '_') return false;
  }
  if (out.host.empty()) return false;
  // Without a port, colon is npos or the size of rest. A bare trailing colon fails below, so an
  // empty port means that none was given.
  out.port = colon < rest.size() ? rest.substr(colon + 1) : std::string_view{};
  if (colon < rest.size()) {
    if (out.port.empty() || out.port.size() > 5) return false;
    for (char c : out.port)
      if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool validOriginPattern(std::string_view pattern) {
  Parts p;
  if (!split(pattern, p)) return false;
  size_t star = p.host.find('*');
  if (star == std::string_view::npos) return true;
  // Only a leading "*." and a name after it.
  return star == 0 && p.host.size() > 2 && p.host[1] == '.' &&
         p.host.substr(1).find('*') == std::string_view::npos;
}

bool originAllowed(const std::vector<std::string>& allowed, std::string_view origin) {
  std::string lower = util::toLowerAscii(origin);
  Parts o;
  if (!split(lower, o) || o.host.find('*') != std::string_view::npos) return false;
  for (const auto& pattern : allowed) {
    Parts p;
    if (!split(pattern, p) || p.scheme != o.scheme || p.port != o.port) continue;
    if (p.host.starts_with("*.")) {
      // Keeping the dot stops "*.example.com" from matching "notexample.com"; the strict size test
      // asks for at least one character before it.
      std::string_view suffix = p.host.substr(1);  // ".example.com"
      if (o.host.size() > suffix.size() && o.host.ends_with(suffix)) return true;
    } else if (p.host == o.host) {
      return true;
    }
  }
  return false;
}

}  // namespace vostrel::auth
