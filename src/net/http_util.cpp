#include "net/http_util.h"

#include <openssl/evp.h>

#include <boost/asio/ip/address.hpp>
#include <ctime>

#include "util/sha1.h"
#include "util/text.h"

namespace vostrel::net {

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}
}  // namespace

std::string endpointText(const boost::asio::ip::address& addr, unsigned short port) {
  namespace ip = boost::asio::ip;
  std::string host;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    host = ip::make_address_v4(ip::v4_mapped, addr.to_v6()).to_string();
  } else if (addr.is_v6()) {
    host = "[" + addr.to_string() + "]";
  } else {
    host = addr.to_string();
  }
  return host + ":" + std::to_string(port);
}

std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<Target> parseTarget(std::string_view target) {
  if (target.empty()) return std::nullopt;
  if (target[0] != '/') {
    // Absolute form: scheme "://" authority path.
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    size_t pathStart = target.find_first_of("/?", scheme + 3);
    target = pathStart == std::string_view::npos ? std::string_view("/") : target.substr(pathStart);
    if (target[0] == '?') return Target{"/", std::string(target.substr(1))};
  }
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  Target t;
  if (q != std::string_view::npos) t.rawQuery = std::string(target.substr(q + 1));
  size_t hash = t.rawQuery.find('#');
  if (hash != std::string::npos) t.rawQuery.resize(hash);
  auto path = unescape(rawPath, false);
  if (!path) return std::nullopt;
  t.path = std::move(*path);
  return t;
}

std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto k = unescape(pair.substr(0, eq), true);
    if (!k) continue;
    std::optional<std::string> v = eq == std::string_view::npos
                                       ? std::optional<std::string>("")
                                       : unescape(pair.substr(eq + 1), true);
    if (!v) continue;
    if (*k == key) return v;
  }
  return std::nullopt;
}

std::string redactedTarget(std::string_view target) {
  std::string out;
  size_t q = target.find('?');
  std::string_view head = target.substr(0, q);
  // "scheme://user:password@host/...": the authority's user information goes.
  if (size_t scheme = head.find("://"); scheme != std::string_view::npos) {
    size_t start = scheme + 3;
    size_t end = head.find('/', start);
    std::string_view authority =
        head.substr(start, end == std::string_view::npos ? end : end - start);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      out.append(head.substr(0, start));
      out.append(head.substr(start + at + 1));
    } else {
      out.append(head);
    }
  } else {
    out.append(head);
  }
  if (q == std::string_view::npos) return out;
  std::string_view query = target.substr(q + 1);
  std::string kept;
  while (true) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    std::string_view rawKey = pair.substr(0, pair.find('='));
    auto key = unescape(rawKey, true);
    std::string name = util::toLowerAscii(key ? *key : std::string(rawKey));
    // Any name holding "token" ("access_token", "token;x") or "secret" (an owner's
    // "peerSecret"): whatever might carry a secret.
    bool secret =
        name.find("token") != std::string::npos || name.find("secret") != std::string::npos;
    if (!secret && !pair.empty()) {
      if (!kept.empty()) kept += '&';
      kept.append(pair);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  out += '?';
  out += kept;
  return out;
}

bool headerHasToken(std::string_view value, std::string_view token) {
  while (true) {
    size_t comma = value.find(',');
    std::string_view t = value.substr(0, comma);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (equalFoldAscii(t, token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

std::string httpDate() {
  time_t t = time(nullptr);
  struct tm g {};
  gmtime_r(&t, &g);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return buf;
}

std::string websocketAccept(std::string_view key) {
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string digest = util::sha1Raw(in);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, reinterpret_cast<const unsigned char*>(digest.data()),
                          static_cast<int>(digest.size()));
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

bool validWebsocketKey(std::string_view key) {
  // 16 bytes in standard base64: 22 characters and "==".
  if (key.size() != 24 || key[22] != '=' || key[23] != '=') return false;
  for (size_t i = 0; i < 22; ++i) {
    char c = key[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

}  // namespace vostrel::net
