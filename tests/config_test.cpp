// Settings from the environment and the small text rules they rest on.
#include "server/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include "server/server.h"
#include "util/text.h"

namespace vostrel {
namespace {

// Wraps a map as a getenv-style lookup: a missing name yields nullptr, a present one a pointer
// into the map's own string, so the pointers hold for as long as env does. No error string is
// passed here, so tests using this helper see refusals through Options::Problems.
server::Options fromEnv(const std::map<std::string, std::string>& env) {
  return server::optionsFromEnv([&](const char* k) -> const char* {
    auto it = env.find(k);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

// A variable set to an empty string must count as unset: both environments below run through the
// same expectations.
TEST(Config, DefaultsWhenUnsetOrEmpty) {
  // The second environment blanks eight of the variables; settings checked below without an entry
  // there, such as the peer timeout, are simply unset in both rounds.
  for (const auto& env : {std::map<std::string, std::string>{},
                          std::map<std::string, std::string>{{"PORT", ""},
                                                             {"HOST", ""},
                                                             {"MAX_CONNECTIONS", ""},
                                                             {"CORS_ORIGIN", ""},
                                                             {"HUB_MESH_NAMESPACE", ""},
                                                             {"IS_HUB", ""},
                                                             {"BOOTSTRAP_HUBS", ""},
                                                             {"AUTH_TOKEN", ""}}}) {
    auto o = fromEnv(env);
    EXPECT_EQ(o.Port, 5111);
    EXPECT_EQ(o.Host, "localhost");
    EXPECT_EQ(o.MaxConnections, 1000);
    EXPECT_EQ(o.CORSOrigin, "*");
    EXPECT_EQ(o.HubMeshNamespace, "dadurorod-udev");
    EXPECT_FALSE(o.IsHub);
    EXPECT_TRUE(o.BootstrapHubs.empty());
    EXPECT_EQ(o.AuthToken, "");
    EXPECT_EQ(o.CleanupIntervalMs, 30000);
    EXPECT_EQ(o.PeerTimeoutMs, 300000);
    EXPECT_EQ(o.MaxMessageBytes, 1048576);
    EXPECT_EQ(o.MaxPortRetries, 10);
    EXPECT_FALSE(o.VerboseLogging);
    EXPECT_EQ(o.ReconnectIntervalMs, 5000);
    EXPECT_EQ(o.MaxReconnectAttempts, 10);
    EXPECT_EQ(o.MaxCrossHubPeersPerNetwork, 10000);
    EXPECT_EQ(o.MaxCrossHubPeers, 100000);
    EXPECT_EQ(o.MaxCrossHubBytes, 64 << 20);
    EXPECT_EQ(o.MaxCrossHubPeersListed, 256);
    EXPECT_EQ(o.LinkIdleTimeoutMs, 10000);
  }
}

// Text values pass through unchanged. The spaces around the token are part of it, so trimming
// would turn it into a different token.
TEST(Config, TextSettingsTakenAsTheyCome) {
  auto o = fromEnv({{"HOST", "0.0.0.0"},
                    {"CORS_ORIGIN", "https://a.example"},
                    {"HUB_MESH_NAMESPACE", "mesh"},
                    {"AUTH_TOKEN", " s3cret "}});
  EXPECT_EQ(o.Host, "0.0.0.0");
  EXPECT_EQ(o.CORSOrigin, "https://a.example");
  EXPECT_EQ(o.HubMeshNamespace, "mesh");
  EXPECT_EQ(o.AuthToken, " s3cret ");
  EXPECT_TRUE(o.Problems.empty());
}

// Every number, boolean and host reads strictly: a value is taken as it stands or it stops the
// start with a line naming the variable, the value and what is taken instead. Nothing is read
// as 0, as false or as the default.
TEST(Config, MalformedValuesAreRefusedNotGuessed) {
  using server::Options;
  // Maps a variable to the option it fills, widened to int64_t so that numbers and booleans share
  // one table (true compares as 1). It is consulted for accepted rows, and at() throws on a
  // missing name, so a variable needs an entry here before a row can expect a value from it.
  const std::map<std::string, std::function<int64_t(const Options&)>> field = {
      {"PORT", [](const Options& o) { return o.Port; }},
      {"MAX_CONNECTIONS", [](const Options& o) { return o.MaxConnections; }},
      {"PEER_TIMEOUT_MS", [](const Options& o) { return o.PeerTimeoutMs; }},
      {"SHARDS", [](const Options& o) { return o.Shards; }},
      {"MAX_NETWORKS_PER_CONNECTION", [](const Options& o) { return o.MaxNetworksPerConnection; }},
      {"MAX_CROSS_HUB_PEERS_PER_NETWORK",
       [](const Options& o) { return o.MaxCrossHubPeersPerNetwork; }},
      {"MAX_CROSS_HUB_PEERS", [](const Options& o) { return o.MaxCrossHubPeers; }},
      {"MAX_CROSS_HUB_BYTES", [](const Options& o) { return o.MaxCrossHubBytes; }},
      {"MAX_CROSS_HUB_PEERS_LISTED", [](const Options& o) { return o.MaxCrossHubPeersListed; }},
      {"LINK_IDLE_TIMEOUT_MS", [](const Options& o) { return o.LinkIdleTimeoutMs; }},
      {"REQUEST_TIMEOUT_MS", [](const Options& o) { return o.RequestTimeoutMs; }},
      {"KEEPALIVE_TIMEOUT_MS", [](const Options& o) { return o.KeepAliveTimeoutMs; }},
      {"SHUTDOWN_DRAIN_MS", [](const Options& o) { return o.ShutdownDrainMs; }},
      {"CLUSTER_HEARTBEAT_MS", [](const Options& o) { return o.Cluster.HeartbeatMs; }},
      {"IS_HUB", [](const Options& o) { return int64_t{o.IsHub}; }},
      {"SCOPED_DEPARTURES", [](const Options& o) { return int64_t{o.ScopedDepartures}; }},
      {"PEER_ID_OWNERSHIP", [](const Options& o) { return int64_t{o.PeerIdOwnership}; }},
  };
  // Works as a marker because no accepted value in the table is negative; the rows that feed in
  // "-1" expect a refusal themselves.
  constexpr int64_t kNo = -1;  // refused
  // These texts are compared word for word with the refusal line, so a change to a range or its
  // wording in the settings has to be repeated here.
  const std::string kPort = "a whole number from 0 to 65535",
                    kWeek = "a whole number of milliseconds from 0 to 604800000 (a week)",
                    kPositiveMs = "a whole number of milliseconds from 1 to 604800000 (a week)";
  struct Case {
    const char* name;
    std::string value;
    int64_t want;
    std::string refusal = "";  // what the line says is taken instead, when refused
  };
  // Limits are tested in pairs, the last value inside and the first outside: 65535 is taken and
  // 65536 refused, 2^40 bytes is taken and one more refused. Leading zeros stay decimal ("007" is
  // 7), and a number too long for 64 bits is refused, not wrapped or clamped. Booleans ignore
  // letter case but accept no other words or digits.
  const Case cases[] = {
      {"PORT", "8080", 8080},
      {"PORT", "0", 0},
      {"PORT", "007", 7},
      {"PORT", "65535", 65535},
      {"PORT", "65536", kNo, kPort},
      {"PORT", "-1", kNo, kPort},
      {"PORT", "51l1", kNo, kPort},
      {"PORT", "+8080", kNo, kPort},
      {"PORT", " 8080", kNo, kPort},
      {"PORT", "8080 ", kNo, kPort},
      {"PORT", "80.5", kNo, kPort},
      {"PORT", "0x10", kNo, kPort},
      {"PORT", "1_000", kNo, kPort},
      {"PORT", "99999999999999999999999", kNo, kPort},
      {"MAX_CONNECTIONS", "0", 0},
      {"MAX_CONNECTIONS", "1000000000", 1000000000},
      {"MAX_CONNECTIONS", "1000000001", kNo, "a whole number from 0 to 1000000000"},
      {"MAX_CONNECTIONS", "1k", kNo, "a whole number from 0 to 1000000000"},
      {"MAX_CONNECTIONS", "-5", kNo, "a whole number from 0 to 1000000000"},
      {"PEER_TIMEOUT_MS", "0", 0},
      {"PEER_TIMEOUT_MS", "604800000", 604800000},
      {"PEER_TIMEOUT_MS", "604800001", kNo, kWeek},
      {"PEER_TIMEOUT_MS", "5m", kNo, kWeek},
      {"PEER_TIMEOUT_MS", "-1", kNo, kWeek},
      {"SHARDS", "0", 0},
      {"SHARDS", "256", 256},
      {"SHARDS", "257", kNo, "a whole number from 0 to 256"},
      {"SHARDS", "-1", kNo, "a whole number from 0 to 256"},
      {"MAX_NETWORKS_PER_CONNECTION", "1", 1},
      {"MAX_NETWORKS_PER_CONNECTION", "0", kNo, "a whole number from 1 to 1000000000"},
      {"MAX_CROSS_HUB_PEERS_PER_NETWORK", "7", 7},
      {"MAX_CROSS_HUB_PEERS_PER_NETWORK", "0", kNo, "a whole number from 1 to 1000000000"},
      {"MAX_CROSS_HUB_PEERS", "1k", kNo, "a whole number from 1 to 1000000000"},
      {"MAX_CROSS_HUB_BYTES", "1099511627776", int64_t{1} << 40},
      {"MAX_CROSS_HUB_BYTES", "1099511627777", kNo, "a whole number from 1 to 1099511627776"},
      {"MAX_CROSS_HUB_PEERS_LISTED", "-5", kNo, "a whole number from 1 to 1000000000"},
      {"LINK_IDLE_TIMEOUT_MS", "1", 1},
      {"LINK_IDLE_TIMEOUT_MS", "0", kNo, kPositiveMs},
      {"REQUEST_TIMEOUT_MS", "2500", 2500},
      {"REQUEST_TIMEOUT_MS", "0", kNo, kPositiveMs},
      {"REQUEST_TIMEOUT_MS", "10s", kNo, kPositiveMs},
      {"KEEPALIVE_TIMEOUT_MS", "abc", kNo, kPositiveMs},
      {"SHUTDOWN_DRAIN_MS", "1.5", kNo, kWeek},
      {"CLUSTER_HEARTBEAT_MS", "1s", kNo, kWeek},
      {"IS_HUB", "true", 1},
      {"IS_HUB", "TRUE", 1},
      {"IS_HUB", "False", 0},
      {"IS_HUB", "yes", kNo, "true or false"},
      {"IS_HUB", "1", kNo, "true or false"},
      {"IS_HUB", " true", kNo, "true or false"},
      {"IS_HUB", "truex", kNo, "true or false"},
      {"SCOPED_DEPARTURES", "on", kNo, "true or false"},
      {"PEER_ID_OWNERSHIP", "True", 1},
      {"PEER_ID_OWNERSHIP", "false", 0},
      {"PEER_ID_OWNERSHIP", "yes", kNo, "true or false"},
  };
  for (const auto& c : cases) {
    std::string error;
    // Answers for the one variable under test and reports the rest as unset, so any error text can
    // come from this row alone.
    auto o = server::optionsFromEnv(
        [&](const char* k) { return std::string(k) == c.name ? c.value.c_str() : nullptr; },
        &error);
    const std::string label = std::string(c.name) + "=" + c.value;
    if (c.want == kNo) {
      // The label up to its '=' is the variable's name again. For PORT=51l1 the line reads: PORT:
      // "51l1" is not a whole number from 0 to 65535.
      const std::string line =
          label.substr(0, label.find('=')) + ": \"" + c.value + "\" is not " + c.refusal;
      EXPECT_EQ(error, line) << label;
      // The options carry the refusal with them, so a caller that did not ask for the error string
      // still gets the same line from checkSettings.
      EXPECT_EQ(server::checkSettings(o), line) << label;
    } else {
      EXPECT_EQ(error, "") << label;
      EXPECT_EQ(field.at(c.name)(o), c.want) << label;
    }
  }
}

// A host is a name, an IPv4 address or a bracketed IPv6 address; whether a name resolves is
// up to the start, which says so.
TEST(Config, HostsThatCannotBeParsedAreRefused) {
  for (const char* ok : {"localhost", "0.0.0.0", "127.0.0.1", "[::1]", "[::]", "hub-1.example.org",
                         "example.org.", "xn--bcher-kva.example", "a1"}) {
    auto o = fromEnv({{"HOST", ok}});
    // The streamed message is evaluated on failure alone, which is why front() may stand here
    // although Problems is empty when the check passes.
    EXPECT_TRUE(o.Problems.empty()) << ok << ": " << o.Problems.front();
    EXPECT_EQ(o.Host, ok);
  }
  for (const char* bad : {"local host", " 0.0.0.0 ", "::1", "[::1", "[nonsense]", "[127.0.0.1]",
                          "999.1.1.1", "1.2.3", "-a.example", "a-.example", "a..b",
                          "http://a.example", "a_b.example", "a:5111", ".", "a\nb"}) {
    auto o = fromEnv({{"HOST", bad}});
    // An assertion, not an expectation, since front() below needs an element.
    ASSERT_EQ(o.Problems.size(), 1u) << bad;
    // Checks just the start and end of the line, which leaves open how the value between them is
    // printed, for instance the one holding a newline.
    EXPECT_TRUE(o.Problems.front().starts_with("HOST: \"")) << o.Problems.front();
    EXPECT_TRUE(o.Problems.front().ends_with(
        "\" is not a host name, an IPv4 address or an IPv6 address in brackets ([::1])"))
        << o.Problems.front();
  }
  // A single label of a DNS name may have at most 63 characters: 63 pass, 64 are refused.
  EXPECT_EQ(fromEnv({{"HOST", std::string(63, 'a') + ".example"}}).Problems.size(), 0u);
  EXPECT_EQ(fromEnv({{"HOST", std::string(64, 'a') + ".example"}}).Problems.size(), 1u);
}

// Every problem is named in the one line, in the table's order.
TEST(Config, SeveralMalformedValuesInOneLine) {
  std::string error;
  // Both values are wrong at once, so neither refusal may hide the other; they are joined by "; ".
  auto o = server::optionsFromEnv(
      [](const char* k) -> const char* {
        if (std::string(k) == "PORT") return "51l1";
        if (std::string(k) == "PEER_TIMEOUT_MS") return "5m";
        return nullptr;
      },
      &error);
  EXPECT_EQ(error,
            "PORT: \"51l1\" is not a whole number from 0 to 65535; PEER_TIMEOUT_MS: \"5m\" is not "
            "a whole number of milliseconds from 0 to 604800000 (a week)");
  EXPECT_EQ(o.Port, 5111);  // left at its default, never started with
  EXPECT_EQ(o.Problems.size(), 2u);
}

TEST(Config, BootstrapListIsSplitTrimmedAndKeepsDuplicates) {
  // Splitting at the commas gives six pieces; three are empty or blank and drop out. The no-break
  // space after the second address is trimmed like the tab before it, and the repeated first
  // address stays in its place.
  auto o = fromEnv({{"BOOTSTRAP_HUBS", "  ws://a:1/ws ,,\tws://b:2 \u00a0, ,ws://a:1/ws,"}});
  EXPECT_EQ(o.BootstrapHubs, (std::vector<std::string>{"ws://a:1/ws", "ws://b:2", "ws://a:1/ws"}));
}

// The table --help prints is the one the environment is read through: every variable looked up
// is listed (with its meaning) and the README's table names each one.
TEST(Config, EveryVariableReadIsInTheSettingsTableAndTheReadme) {
  std::set<std::string> looked, listed;
  // Records the names asked for while everything is unset. A lookup made only when another
  // variable has a value would go unnoticed here.
  server::optionsFromEnv([&](const char* k) -> const char* {
    looked.insert(k);
    return nullptr;
  });
  std::ifstream in(std::string(VOSTREL_SOURCE_DIR) + "/README.md");
  std::stringstream readme;
  readme << in.rdbuf();
  // A README that could not be opened reads as empty text; stopping here avoids a misleading
  // failure for each setting.
  ASSERT_FALSE(readme.str().empty());
  for (const auto& s : server::settings()) {
    EXPECT_TRUE(listed.insert(s.name).second) << "listed twice: " << s.name;
    EXPECT_GT(std::string(s.meaning).size(), 10u) << s.name;
    // The name has to be the first cell of a table row, in backticks. A mention in prose does not
    // count, nor does a longer name that contains it.
    EXPECT_NE(readme.str().find(std::string("\n| `") + s.name + "` |"), std::string::npos)
        << "README's configuration table lacks " << s.name;
  }
  // Equality catches both directions: a variable read but not listed, and one listed but not read.
  EXPECT_EQ(looked, listed);
}

TEST(Text, TrimAndFirstNonEmptyUseUnicodeWhiteSpace) {
  // Trimming works on whole code points, not bytes, and at the ends only: the space between x and
  // y stays.
  EXPECT_EQ(util::trimSpace(" \t\n\v\f\r\u0085\u00a0x y\u2003\u3000\u2028"), "x y");
  EXPECT_EQ(util::trimSpace("\u200b"), "\u200b");  // zero-width space is not white space
  EXPECT_EQ(util::trimSpace("\xff "), "\xff");     // invalid UTF-8 is kept
  // White space alone counts as empty when choosing, but the chosen text is returned untrimmed, as
  // " net " shows below.
  EXPECT_EQ(util::firstNonEmpty(" ", "global"), "global");
  EXPECT_EQ(util::firstNonEmpty("\t", "global"), "global");
  EXPECT_EQ(util::firstNonEmpty("\u00a0", "global"), "global");
  EXPECT_EQ(util::firstNonEmpty(" net ", "global"), " net ");
  EXPECT_EQ(util::firstNonEmpty("", "global"), "global");
}

// Outside hub mode the id is empty; in hub mode it is 40 lower-case hex digits.
TEST(Server, HubPeerIdOnlyInHubMode) {
  server::Options o;
  EXPECT_EQ(server::NewServer(o)->hubPeerId(), "");
  o.IsHub = true;
  std::string id = server::NewServer(o)->hubPeerId();
  ASSERT_EQ(id.size(), 40u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  // Two servers built from the same options must still get different ids.
  EXPECT_NE(id, server::NewServer(o)->hubPeerId());  // not derived from the clock
}

}  // namespace
}  // namespace vostrel
