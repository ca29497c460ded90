// Settings from the environment and the small text rules they rest on.
#include "server/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include "server/server.h"
#include "util/text.h"

namespace vostrel {
namespace {

server::Options fromEnv(const std::map<std::string, std::string>& env) {
  return server::optionsFromEnv([&](const char* k) -> const char* {
    auto it = env.find(k);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(Config, DefaultsWhenUnsetOrEmpty) {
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

TEST(Config, TextSettingsTakenAsTheyCome) {
  auto o = fromEnv({{"HOST", " 0.0.0.0 "},
                    {"CORS_ORIGIN", "https://a.example"},
                    {"HUB_MESH_NAMESPACE", "mesh"},
                    {"AUTH_TOKEN", " s3cret "}});
  EXPECT_EQ(o.Host, " 0.0.0.0 ");
  EXPECT_EQ(o.CORSOrigin, "https://a.example");
  EXPECT_EQ(o.HubMeshNamespace, "mesh");
  EXPECT_EQ(o.AuthToken, " s3cret ");
}

TEST(Config, IntegerSettings) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const std::pair<const char*, int64_t> cases[] = {
      {"8080", 8080},
      {"+8080", 8080},
      {"-5", -5},
      {"007", 7},
      {"0", 0},
      {"abc", 0},
      {" 8080", 0},
      {"8080 ", 0},
      {"80.5", 0},
      {"1_000", 0},
      {"+", 0},
      {"-", 0},
      {"0x10", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999999", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"-99999999999999999999999", kMin},
  };
  for (const auto& [text, want] : cases) {
    auto o = fromEnv({{"PORT", text}, {"MAX_CONNECTIONS", text}});
    EXPECT_EQ(o.Port, want) << text;
    EXPECT_EQ(o.MaxConnections, want) << text;
  }
}

// The mesh's bounds: a positive number, anything else keeps the default.
TEST(Config, MeshBounds) {
  struct Bound {
    const char* name;
    int64_t server::Options::*field;
    int64_t def;
  };
  const Bound bounds[] = {
      {"MAX_CROSS_HUB_PEERS_PER_NETWORK", &server::Options::MaxCrossHubPeersPerNetwork, 10000},
      {"MAX_CROSS_HUB_PEERS", &server::Options::MaxCrossHubPeers, 100000},
      {"MAX_CROSS_HUB_BYTES", &server::Options::MaxCrossHubBytes, int64_t{64} << 20},
      {"MAX_CROSS_HUB_PEERS_LISTED", &server::Options::MaxCrossHubPeersListed, 256},
      {"LINK_IDLE_TIMEOUT_MS", &server::Options::LinkIdleTimeoutMs, 10000},
  };
  // 0: the default.
  const std::pair<const char*, int64_t> cases[] = {
      {"", 0},
      {"7", 7},
      {"+1", 1},
      {"0", 0},
      {"-5", 0},
      {"1k", 0},
      {"99999999999999999999", std::numeric_limits<int64_t>::max()}};
  for (const auto& b : bounds)
    for (const auto& [text, want] : cases)
      EXPECT_EQ(fromEnv({{b.name, text}}).*b.field, want ? want : b.def) << b.name << "=" << text;
}

// The HTTP time limits: a positive number of milliseconds, anything else keeps the default.
TEST(Config, HttpTimeLimits) {
  const std::pair<const char*, int64_t> cases[] = {
      {"", 0},    {"2500", 2500},
      {"+1", 1},  {"0", 0},
      {"-5", 0},  {"abc", 0},
      {"10s", 0}, {"99999999999999999999", std::numeric_limits<int64_t>::max()}};
  for (const auto& [text, want] : cases) {
    auto o = fromEnv({{"REQUEST_TIMEOUT_MS", text}, {"KEEPALIVE_TIMEOUT_MS", text}});
    EXPECT_EQ(o.RequestTimeoutMs, want ? want : 10000) << text;
    EXPECT_EQ(o.KeepAliveTimeoutMs, want ? want : 60000) << text;
  }
}

TEST(Config, HubModeIsTrueInAnyLetterCase) {
  const std::pair<const char*, bool> cases[] = {
      {"true", true}, {"TRUE", true}, {"True", true},   {" true", false},
      {"1", false},   {"yes", false}, {"false", false}, {"truex", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(fromEnv({{"IS_HUB", text}}).IsHub, want) << text;
}

TEST(Config, BootstrapListIsSplitTrimmedAndKeepsDuplicates) {
  auto o = fromEnv({{"BOOTSTRAP_HUBS", "  ws://a:1/ws ,,\tws://b:2 \u00a0, ,ws://a:1/ws,"}});
  EXPECT_EQ(o.BootstrapHubs, (std::vector<std::string>{"ws://a:1/ws", "ws://b:2", "ws://a:1/ws"}));
}

// The table --help prints is the one the environment is read through: every variable looked up
// is listed (with its meaning) and the README's table names each one.
TEST(Config, EveryVariableReadIsInTheSettingsTableAndTheReadme) {
  std::set<std::string> looked, listed;
  server::optionsFromEnv([&](const char* k) -> const char* {
    looked.insert(k);
    return nullptr;
  });
  std::ifstream in(std::string(VOSTREL_SOURCE_DIR) + "/README.md");
  std::stringstream readme;
  readme << in.rdbuf();
  ASSERT_FALSE(readme.str().empty());
  for (const auto& s : server::settings()) {
    EXPECT_TRUE(listed.insert(s.name).second) << "listed twice: " << s.name;
    EXPECT_GT(std::string(s.meaning).size(), 10u) << s.name;
    EXPECT_NE(readme.str().find(std::string("\n| `") + s.name + "` |"), std::string::npos)
        << "README's configuration table lacks " << s.name;
  }
  EXPECT_EQ(looked, listed);
}

TEST(Text, TrimAndFirstNonEmptyUseUnicodeWhiteSpace) {
  EXPECT_EQ(util::trimSpace(" \t\n\v\f\r\u0085\u00a0x y\u2003\u3000\u2028"), "x y");
  EXPECT_EQ(util::trimSpace("\u200b"), "\u200b");  // zero-width space is not white space
  EXPECT_EQ(util::trimSpace("\xff "), "\xff");     // invalid UTF-8 is kept
  EXPECT_EQ(util::firstNonEmpty(" ", "global"), "global");
  EXPECT_EQ(util::firstNonEmpty("\t", "global"), "global");
  EXPECT_EQ(util::firstNonEmpty("\u00a0", "global"), "global");
  EXPECT_EQ(util::firstNonEmpty(" net ", "global"), " net ");
  EXPECT_EQ(util::firstNonEmpty("", "global"), "global");
}

TEST(Server, HubPeerIdOnlyInHubMode) {
  server::Options o;
  EXPECT_EQ(server::NewServer(o)->hubPeerId(), "");
  o.IsHub = true;
  std::string id = server::NewServer(o)->hubPeerId();
  ASSERT_EQ(id.size(), 40u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_NE(id, server::NewServer(o)->hubPeerId());  // not derived from the clock
}

}  // namespace
}  // namespace vostrel
