// The events for the backend: where they may go, and the signature a receiver checks (the
// expected value computed apart, with Python's hmac).
#include "server/events.h"

#include <gtest/gtest.h>

#include <map>

#include "server/config.h"

namespace vostrel::server {
namespace {

// The time stands in clear before the digest, so a receiver can rebuild the signed text from it
// and the raw body. The whole string is compared, so the field order, the separators and the
// lowercase hex are fixed too.
TEST(Events, SignatureIsHmacSha256OfTimeDotBody) {
  EXPECT_EQ(eventsSignature("a secret of sixteen bytes", 1797309600, R"({"hub":"x","events":[]})"),
            "t=1797309600,v1=542afee5cde5a8b2cc6a97ef4196d5baf107319df989d129cfd6f5cd6833612b");
}

TEST(Events, OnlyHttpAndHttpsUrlsWithAHost) {
  // The parts a URL must split into. The port is text and always filled in, while hostHeader keeps
  // the authority's own form: an IPv6 host loses its brackets in host but not in hostHeader, and a
  // default port (443 for https) shows up in port only.
  struct Good {
    const char* url;
    bool tls;
    const char *host, *port, *hostHeader, *target;
  };
  const Good good[] = {
      {"http://127.0.0.1:8080/hooks/vostrel?k=1", false, "127.0.0.1", "8080", "127.0.0.1:8080",
       "/hooks/vostrel?k=1"},
      {"https://backend.example.org", true, "backend.example.org", "443", "backend.example.org",
       "/"},
      {"HTTP://[::1]/e", false, "::1", "80", "[::1]", "/e"},
  };
  for (const auto& g : good) {
    auto t = parseEventsUrl(g.url);
    // Ends the test on a failed parse, since the checks below dereference the result.
    ASSERT_TRUE(t) << g.url;
    EXPECT_EQ(t->tls, g.tls) << g.url;
    EXPECT_EQ(t->host, g.host) << g.url;
    EXPECT_EQ(t->port, g.port) << g.url;
    EXPECT_EQ(t->hostHeader, g.hostHeader) << g.url;
    EXPECT_EQ(t->target, g.target) << g.url;
  }
  // In turn: no scheme, a scheme other than the two, no host, user info, a fragment, a port
  // outside 1 to 65535 or not a number, and a space in the host.
  for (const char* bad :
       {"", "127.0.0.1:8080", "ws://h/", "ftp://h/", "http://", "http:///x", "http://u:p@h/",
        "http://h/#frag", "http://h:0/", "http://h:65536/", "http://h:x/", "http://h /"})
    EXPECT_FALSE(parseEventsUrl(bad)) << bad;
}

TEST(Events, Settings) {
  // Feeds the map in place of the process environment; a name that is not in it reads as null,
  // like an unset variable.
  auto read = [](const std::map<std::string, std::string>& env, std::string& bad) {
    return optionsFromEnv(
        [&](const char* k) -> const char* {
          auto it = env.find(k);
          return it == env.end() ? nullptr : it->second.c_str();
        },
        &bad);
  };
  std::string bad;
  Options o = read({}, bad);
  EXPECT_EQ(bad, "");
  EXPECT_EQ(o.EventsUrl, "");
  EXPECT_EQ(o.EventsMaxQueued, 10000);
  EXPECT_EQ(checkSettings(o), "");
  const std::string secret16 = "0123456789abcdef";
  o = read({{"EVENTS_URL", "https://b.example/e"},
            {"EVENTS_SECRET", secret16},
            {"EVENTS_MAX_QUEUED", "1"}},
           bad);
  EXPECT_EQ(bad, "");
  EXPECT_EQ(checkSettings(o), "");
  EXPECT_EQ(o.EventsMaxQueued, 1);
  o = read({{"EVENTS_URL", "ftp://b.example/e"}, {"EVENTS_SECRET", secret16}}, bad);
  EXPECT_EQ(bad, "EVENTS_URL: \"ftp://b.example/e\" is not an http:// or https:// URL with a host");
  // The secret: at its bound, one short, missing; and a secret without a URL.
  o = read({{"EVENTS_URL", "http://b/"}, {"EVENTS_SECRET", secret16.substr(1)}}, bad);
  // Dropping one character leaves 15 bytes. The length rule spans two settings, so it is
  // checkSettings that reports it.
  EXPECT_EQ(checkSettings(o), "EVENTS_SECRET: EVENTS_URL needs a secret of at least 16 bytes");
  EXPECT_NE(checkSettings(read({{"EVENTS_URL", "http://b/"}}, bad)), "");
  EXPECT_EQ(checkSettings(read({{"EVENTS_SECRET", secret16}}, bad)),
            "EVENTS_SECRET: set without EVENTS_URL");
  // The accepted range ends at 10000000, and 1 passed above, so 0 and 10000001 lie just outside
  // it. "1e3" shows that digits followed by other text are refused, not cut to 1.
  for (auto [v, ok] : std::initializer_list<std::pair<const char*, bool>>{
           {"10000000", true}, {"0", false}, {"10000001", false}, {"-1", false}, {"1e3", false}}) {
    // The same string is reused throughout, so a row expecting it empty also needs optionsFromEnv
    // to clear what an earlier failure, such as the ftp URL, left there.
    read({{"EVENTS_MAX_QUEUED", v}}, bad);
    EXPECT_EQ(bad.empty(), ok) << v << ": " << bad;
  }
}

}  // namespace
}  // namespace vostrel::server
