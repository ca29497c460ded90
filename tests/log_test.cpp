// The log line forms, the per-class rate limit and the redaction of what reaches a log line.
#include "util/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "net/http_util.h"
#include "util/rate_limit.h"

namespace vostrel {
namespace {

using util::LogFormat;
using util::LogLevel;

// 2026-12-15T04:16:12.345Z
constexpr int64_t kWhen = 1797308172345;

std::string localPrefix(int64_t ms) {
  time_t t = static_cast<time_t>(ms / 1000);
  struct tm lt {};
  localtime_r(&t, &lt);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &lt);
  return buf;
}

// Both forms of one event: `text` after the time prefix, `json` after
// {"time":"2026-12-15T04:16:12.345Z",
void expectForms(LogLevel level, const char* event, std::initializer_list<util::LogField> fields,
                 const char* text, const char* json) {
  EXPECT_EQ(util::formatLogLine(LogFormat::Text, kWhen, level, event, fields),
            localPrefix(kWhen) + text + "\n");
  EXPECT_EQ(util::formatLogLine(LogFormat::Json, kWhen, level, event, fields),
            std::string(R"({"time":"2026-12-15T04:16:12.345Z",)") + json + "\n");
}

TEST(Log, TextAndJsonForms) {
  expectForms(LogLevel::Info, "serving", {{"host", "127.0.0.1"}, {"port", 5111}, {"hub", false}},
              "serving host=127.0.0.1 port=5111 hub=false",
              R"("level":"info","event":"serving","host":"127.0.0.1","port":5111,"hub":false})");
  // Texts with blanks, quotes, '=', control characters or no bytes at all are quoted; nothing
  // can split a line or leave the object.
  expectForms(
      LogLevel::Debug, "peer_disconnected",
      {{"reason", "websocket: close 4000: a \"b\"=c\n"}, {"empty", ""}, {"n", int64_t{-3}}},
      R"(peer_disconnected reason="websocket: close 4000: a \"b\"=c\n" empty="" n=-3)",
      R"("level":"debug","event":"peer_disconnected","reason":"websocket: close 4000: a \"b\"=c\n","empty":"","n":-3})");
  // UTF-8 stays; bytes that are not UTF-8, and other control characters, are escaped.
  expectForms(LogLevel::Info, "x", {{"v", "h\xc3\xa9\x01\xff\\"}}, R"(x v="hé\u0001\ufffd\\")",
              R"("level":"info","event":"x","v":"hé\u0001\ufffd\\"})");
}

// A free-form line (a failure report, the fatal start line) keeps its text exactly in the
// text form, one line whatever it holds; in JSON it is an object like any other.
TEST(Log, FreeFormLinesKeepTheirText) {
  std::string_view text = "start error: http: Server closed";
  EXPECT_EQ(util::formatLogLine(LogFormat::Text, kWhen, LogLevel::Fatal, "start_error",
                                {{"error", "http: Server closed"}}, text),
            localPrefix(kWhen) + "start error: http: Server closed\n");
  EXPECT_EQ(util::formatLogLine(LogFormat::Json, kWhen, LogLevel::Fatal, "start_error",
                                {{"error", "http: Server closed"}}, text),
            R"({"time":"2026-12-15T04:16:12.345Z","level":"fatal","event":"start_error",)"
            R"("error":"http: Server closed"})"
            "\n");
  EXPECT_EQ(util::formatLogLine(LogFormat::Text, kWhen, LogLevel::Error, "failure",
                                {{"message", "x"}}, "shard: task: a\nb\n"),
            localPrefix(kWhen) + "shard: task: a\\nb\n");
}

TEST(Log, LevelsAndFormatsByName) {
  const std::pair<const char*, std::optional<LogLevel>> levels[] = {
      {"error", LogLevel::Error}, {"INFO", LogLevel::Info}, {"Debug", LogLevel::Debug},
      {"fatal", std::nullopt},    {"warn", std::nullopt},   {" info", std::nullopt},
      {"", std::nullopt},         {"infos", std::nullopt},
  };
  for (auto [text, want] : levels) EXPECT_EQ(util::parseLogLevel(text), want) << text;
  const std::pair<const char*, std::optional<LogFormat>> formats[] = {
      {"text", LogFormat::Text}, {"JSON", LogFormat::Json}, {"json ", std::nullopt},
      {"logfmt", std::nullopt},  {"", std::nullopt},
  };
  for (auto [text, want] : formats) EXPECT_EQ(util::parseLogFormat(text), want) << text;
}

TEST(Log, ThresholdDecidesWhatIsWritten) {
  util::configureLog(LogLevel::Info, LogFormat::Text);
  EXPECT_TRUE(util::logEnabled(LogLevel::Error));
  EXPECT_TRUE(util::logEnabled(LogLevel::Info));
  EXPECT_FALSE(util::logEnabled(LogLevel::Debug));
  util::configureLog(LogLevel::Error, LogFormat::Text);
  EXPECT_TRUE(util::logEnabled(LogLevel::Fatal));
  EXPECT_FALSE(util::logEnabled(LogLevel::Info));
}

// One line a second per class: the first event of a second is written and reports what the
// previous seconds held back; a burst that stopped is reported by takeHeldBack once its
// second has passed.
TEST(LogRateLimit, OneLineASecondWithACountOfTheRest) {
  util::LogRateLimit limit;
  uint64_t suppressed = 99;
  ASSERT_TRUE(limit.allow(suppressed, 100));
  EXPECT_EQ(suppressed, 0u);
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(limit.allow(suppressed, 100));
  EXPECT_EQ(limit.takeHeldBack(100), 0u);     // the second is not over
  ASSERT_TRUE(limit.allow(suppressed, 101));  // one past: written, with the count
  EXPECT_EQ(suppressed, 1000u);
  EXPECT_FALSE(limit.allow(suppressed, 101));
  EXPECT_FALSE(limit.allow(suppressed, 101));
  EXPECT_EQ(limit.takeHeldBack(5000), 2u);      // far past: the burst that stopped
  EXPECT_FALSE(limit.allow(suppressed, 5000));  // that report was this second's line
  EXPECT_EQ(limit.takeHeldBack(5001), 1u);
  EXPECT_EQ(limit.takeHeldBack(5002), 0u);
  ASSERT_TRUE(limit.allow(suppressed, 5003));
  EXPECT_EQ(suppressed, 0u);
}

TEST(LogRateLimit, ManyThreadsLoseNoCount) {
  util::LogRateLimit limit;
  std::atomic<uint64_t> written{0}, reported{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        uint64_t s = 0;
        if (limit.allow(s, 7)) {
          ++written;
          reported += s;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(written.load(), 1u);
  EXPECT_EQ(limit.takeHeldBack(8), 19999u);
}

TEST(Log, TargetsAndUrisLoseTheirSecrets) {
  const std::pair<const char*, const char*> cases[] = {
      {"/ws?peerId=ab&token=s3cret", "/ws?peerId=ab"},
      {"/ws?token=s3cret&peerId=ab", "/ws?peerId=ab"},
      {"/?TOKEN=a&peerId=ab&Token=b", "/?peerId=ab"},
      {"/ws?%74oken=s3cret&peerId=ab", "/ws?peerId=ab"},  // escaped name
      {"/ws?access_token=x&peerId=ab&token", "/ws?peerId=ab"},
      {"/ws?token=a;b=c&peerId=ab", "/ws?peerId=ab"},
      {"/ws?peerId=ab&peerSecret=mine", "/ws?peerId=ab"},  // an owned id's secret
      {"/ws?peerId=ab", "/ws?peerId=ab"},
      {"/health", "/health"},
      {"/ws?", "/ws?"},
      {"ws://user:pw@hub.example:6002/ws?token=t&x=1", "ws://hub.example:6002/ws?x=1"},
      {"wss://hub.example/ws", "wss://hub.example/ws"},
      {"ws://a@b@hub.example/ws", "ws://hub.example/ws"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(net::redactedTarget(in), want) << in;
}

}  // namespace
}  // namespace vostrel
