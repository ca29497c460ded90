// TURN credentials in the shared-secret scheme TURN servers check, and the settings that turn
// them on. The expected passwords were computed apart from this code (Python's hmac and base64).
#include "server/turn_credentials.h"

#include <gtest/gtest.h>

#include <map>

#include "server/config.h"
#include "support/hub_process.h"
#include "support/test_client.h"
#include "support/wire_text.h"
#include "util/clock.h"
#include "wire/json.h"

namespace vostrel::server {
namespace {

// The table pins whole encoded passwords, padding included: an HMAC-SHA1 digest is 20 bytes, so
// each password is 28 characters ending in one "=". A digest encoded as hex, or a base64 form
// without padding, would fail every row.
TEST(TurnCredentials, PasswordIsBase64OfHmacSha1OfTheUserName) {
  struct Case {
    std::string secret, username, password;
  };
  const Case cases[] = {
      // RFC 2202's second HMAC-SHA1 test case, in base64.
      {"Jefe", "what do ya want for nothing?", "7/zfauXrL6LSdBbV8YTfnCWafHk="},
      {"north", "1700000000:" + std::string(40, 'a'), "cJJ3gQwILRjhn1xpct0rfXDVb/8="},
      {"a shared secret", "1797309465:0123456789abcdef0123456789abcdef01234567",
       "nG9A2+frMZxT8D47CashCLjhrfX="},
      {"", "0:" + std::string(40, 'b'), "tKRaZKyrGe+4/X4R6pF/6vcN5wM="},
  };
  for (const auto& c : cases) EXPECT_EQ(turnPassword(c.secret, c.username), c.password) << c.secret;

  // Reuses the inputs of the table's third row. The username is the expiry in seconds, a colon and
  // the peer id, and the password is computed over that whole string, so it must equal that row's
  // password.
  auto cred =
      makeTurnCredential("a shared secret", "0123456789abcdef0123456789abcdef01234567", 1797309465);
  EXPECT_EQ(cred.username, "1797309465:0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(cred.credential, "nG9A2+frMZxT8D47CashCLjhrfX=");
  EXPECT_EQ(cred.expiresAtS, 1797309465);
}

// The clock is passed in milliseconds and the lifetime in seconds. 1699999700123 ms is cut to
// 1699999700 s, plus 300 gives 1700000000 s: that number opens the username, and times 1000 it is
// expiresAt. The stray 123 ms must not show up in either.
TEST(TurnCredentials, IceServersDataNamesEveryUriWithTheCredential) {
  const std::string id(40, 'a');
  std::string data = iceServersData({"stun:127.0.0.1:3478", "turn:[::1]:3478?transport=tcp"},
                                    "north", 300, id, 1699999700123);
  // Compared byte for byte, so the key order and the unescaped "/" and "?" are part of what is
  // checked. The password is the one from the "north" row above, since the secret, the expiry and
  // the forty-letter id are the same.
  EXPECT_EQ(data, R"({"expiresAt":1700000000000,"iceServers":[{"credential":")"
                  "cJJ3gQwILRjhn1xpct0rfXDVb/8="
                  R"(","urls":["stun:127.0.0.1:3478","turn:[::1]:3478?transport=tcp"],)"
                  R"("username":"1700000000:)" +
                      id + R"("}]})");
}

// One bad entry refuses the whole list, as "turn:a,,turn:b" shows; there is no partial success.
// Spaces around an entry are dropped, but a space inside one is an error.
TEST(TurnCredentials, UriListsAreCheckedWhole) {
  const std::pair<std::string, std::vector<std::string>> good[] = {
      {"turn:turn.example.org", {"turn:turn.example.org"}},
      {" stun:127.0.0.1:3478 , turns:t.example.org:5349?transport=tcp",
       {"stun:127.0.0.1:3478", "turns:t.example.org:5349?transport=tcp"}},
      {"turn:[::1]:3478?transport=udp,turn:10.0.0.1:65535",
       {"turn:[::1]:3478?transport=udp", "turn:10.0.0.1:65535"}},
  };
  for (const auto& [value, want] : good) {
    std::vector<std::string> uris;
    EXPECT_TRUE(parseTurnUris(value, uris)) << value;
    EXPECT_EQ(uris, want) << value;
  }
  // Ports run from 1 to 65535, so 0 and 65536 are refused while 65535 passes above. The scheme
  // must be lower case, and ?transport= is refused on a stun: URI and for values such as sctp.
  // Only the return value is checked here, not what is left in the vector.
  for (const char* bad :
       {"", ",", "turn:a,", "turn:a,,turn:b", "http://turn.example.org", "turn:", "turn::3478",
        "turn:a:0", "turn:a:65536", "turn:a:34x", "turn:a b", "TURN:a", "stun:a?transport=udp",
        "turn:a?transport=sctp", "turn:[::1", "turn:[]", "turn:-a", "turn:user@a", "turn:a/b"}) {
    std::vector<std::string> uris;
    EXPECT_FALSE(parseTurnUris(bad, uris)) << bad;
  }
}

// Reads the settings from a map, so that a case neither depends on nor changes the process
// environment.
Options fromEnv(const std::map<std::string, std::string>& env, std::string* bad) {
  return optionsFromEnv(
      [&](const char* k) -> const char* {
        auto it = env.find(k);
        // A null pointer means "not set", as with getenv. The other pointer reaches into the map's
        // own string, which outlives the call to optionsFromEnv.
        return it == env.end() ? nullptr : it->second.c_str();
      },
      bad);
}

// Two steps report errors: optionsFromEnv puts a malformed value into `bad`, while checkSettings
// returns what is wrong between settings that are well formed one by one. All calls share one
// `bad`, and no case expects it empty after a refusal; a valid case added after a refused one
// would also test that it is cleared.
TEST(TurnCredentials, Settings) {
  std::string bad;
  Options o = fromEnv({}, &bad);
  EXPECT_EQ(bad, "");
  EXPECT_TRUE(o.TurnSecret.empty());
  EXPECT_TRUE(o.TurnUris.empty());
  // One day is the default when TURN_TTL_S is absent. The upper bound tried below, 2592000, is
  // thirty days.
  EXPECT_EQ(o.TurnTtlS, 86400);
  EXPECT_EQ(checkSettings(o), "");

  o = fromEnv({{"TURN_SECRET", "s"}, {"TURN_URIS", "turn:a:3478, stun:a"}, {"TURN_TTL_S", "600"}},
              &bad);
  EXPECT_EQ(bad, "");
  EXPECT_EQ(o.TurnUris, (std::vector<std::string>{"turn:a:3478", "stun:a"}));
  EXPECT_EQ(o.TurnTtlS, 600);
  EXPECT_EQ(checkSettings(o), "");

  // The lifetime at its bounds, one past and far past, and malformed.
  for (auto [ttl, ok] : std::initializer_list<std::pair<const char*, bool>>{{"1", true},
                                                                            {"2592000", true},
                                                                            {"0", false},
                                                                            {"2592001", false},
                                                                            {"99999999999", false},
                                                                            {"-5", false},
                                                                            {"60s", false},
                                                                            {" 60", false}}) {
    o = fromEnv({{"TURN_TTL_S", ttl}}, &bad);
    EXPECT_EQ(bad.empty(), ok) << ttl << ": " << bad;
  }
  o = fromEnv({{"TURN_URIS", "http://x"}}, &bad);
  EXPECT_EQ(bad,
            "TURN_URIS: \"http://x\" is not a comma-separated list of stun:, turn: or turns: URIs "
            "(host, optional port, optional ?transport=udp or tcp)");
  // One without the other does not start.
  EXPECT_EQ(checkSettings(fromEnv({{"TURN_SECRET", "s"}}, &bad)),
            "TURN_SECRET: set without TURN_URIS");
  EXPECT_EQ(checkSettings(fromEnv({{"TURN_URIS", "turn:a"}}, &bad)),
            "TURN_URIS: set without TURN_SECRET");
}

// The real binary: "ice-servers" follows "connected" and answers a peer that asks again; without
// the settings neither the admission nor such a request changes by one byte.
TEST(IceServers, SentAfterConnectedAndOnRequestOnlyWithTurnSet) {
  using namespace vostrel::test;
  const std::string id = peerIdOf('a');
  const std::string connected = R"({"type":"connected","data":{"peerId":")" + id +
                                R"("},"fromPeerId":"system","networkName":"global","timestamp":T})";

  // First a hub without TURN settings: the request is sent, yet the messages collected must be
  // "connected" alone, so the request brings neither an answer nor an error.
  uint16_t plainPort = freePort();
  auto plain = startHub(plainPort);
  ASSERT_TRUE(plain);
  auto c = Client::peer(plainPort, id);
  ASSERT_TRUE(c);
  c->sendText(R"({"type":"ice-servers"})");
  EXPECT_EQ(settle(*c), std::vector<std::string>{connected});

  uint16_t port = freePort();
  auto hub = startHub(
      port, {"TURN_SECRET=north", "TURN_URIS=turn:127.0.0.1:3478,stun:[::1]", "TURN_TTL_S=600"});
  ASSERT_TRUE(hub);
  c = Client::peer(port, id);
  ASSERT_TRUE(c);
  // Checks one "ice-servers" message. `before` and `after` are clock readings in milliseconds, and
  // the hub counts in whole seconds: readings of 1700000000900 and 1700000001100 allow an expiry
  // from 1700000600000 to 1700000601000. An ASSERT in here leaves only the lambda, not the test.
  const auto check = [&](const std::string& text, int64_t before, int64_t after) {
    wire::ValuePtr v;
    ASSERT_TRUE(wire::decode(text, v)) << text;
    const wire::Value* data = v->find("data");
    ASSERT_TRUE(data);
    const auto expiresAt = static_cast<int64_t>(data->find("expiresAt")->asNumber());
    EXPECT_GE(expiresAt, (before / 1000 + 600) * 1000);
    EXPECT_LE(expiresAt, (after / 1000 + 600) * 1000);
    // The username is rebuilt from the expiry the hub sent, because the exact second can't be
    // known beforehand. The expected password then follows from it and the secret.
    const std::string user = std::to_string(expiresAt / 1000) + ":" + id;
    std::string stripped = stripTimes(text);
    // The text is compared in two pieces, up to and after the expiry, because that value varies
    // and its range was checked above.
    EXPECT_EQ(stripped.substr(0, stripped.find("\"expiresAt\"")),
              R"({"type":"ice-servers","data":{)");
    EXPECT_NE(stripped.find(R"("iceServers":[{"credential":")" + turnPassword("north", user) +
                            R"(","urls":["turn:127.0.0.1:3478","stun:[::1]"],"username":")" + user +
                            R"("}]},"fromPeerId":"system","targetPeerId":")" + id +
                            R"(","networkName":"global","timestamp":T})"),
              std::string::npos)
        << text;
  };
  int64_t before = util::nowMs();
  auto first = c->nextText();
  ASSERT_TRUE(first);
  EXPECT_EQ(stripTimes(*first), connected);  // unchanged by the setting
  auto servers = c->nextText();
  ASSERT_TRUE(servers);
  check(*servers, before, util::nowMs());
  before = util::nowMs();
  // The request's own data must have no influence: the answer has the same form as the one sent on
  // admission, with an expiry reckoned from the time of this request.
  c->sendText(R"({"type":"ice-servers","data":{"ignored":true}})");
  auto again = c->nextText();
  ASSERT_TRUE(again);
  check(*again, before, util::nowMs());
}

}  // namespace
}  // namespace vostrel::server
