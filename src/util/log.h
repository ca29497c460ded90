// The process's logger: one line per event on standard error, written with one write(2) so
// lines from different threads never interleave.
//
// Two forms. Text (the default) prefixes each line with the local date and time
// ("YYYY/MM/DD HH:MM:SS "); an event reads "name key=value ..." (values with blanks, quotes or
// control characters quoted and escaped). JSON writes each line as one object: "time" (UTC,
// RFC 3339 with milliseconds), "level", "event", then the event's fields in order.
//
// Levels. Failure reports (logLine) and the fatal start line are always written; "info" adds
// the operator's events (start, port moved, refusals, dropped peers, links, shutdown) and
// "debug" one line per peer connection and its end. Never put a token or a message's data in a
// field (targets and URIs go through net::redactedTarget first).
//
// configureLog is called once, before any thread that logs is started; everything else may be
// called from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace vostrel::util {

enum class LogLevel : uint8_t { Fatal, Error, Info, Debug };
enum class LogFormat : uint8_t { Text, Json };

// One field of an event: a text, a whole number or a truth value. Views only: the field lives
// for the call.
struct LogField {
  enum class Kind : uint8_t { Text, Number, Bool };
  LogField(std::string_view k, std::string_view v) : key(k), kind(Kind::Text), text(v) {}
  LogField(std::string_view k, const std::string& v) : key(k), kind(Kind::Text), text(v) {}
  LogField(std::string_view k, const char* v) : key(k), kind(Kind::Text), text(v) {}
  LogField(std::string_view k, bool v) : key(k), kind(Kind::Bool), number(v) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  LogField(std::string_view k, T v) : key(k), kind(Kind::Number), number(static_cast<int64_t>(v)) {}

  std::string_view key;
  Kind kind;
  std::string_view text;
  int64_t number = 0;
};

// "error", "info" or "debug" in any letter case; nothing for anything else.
std::optional<LogLevel> parseLogLevel(std::string_view s);
// "text" or "json" in any letter case; nothing for anything else.
std::optional<LogFormat> parseLogFormat(std::string_view s);
const char* levelName(LogLevel l);

// Sets the threshold and the form of every later line. Before threads start.
void configureLog(LogLevel threshold, LogFormat format);
LogFormat logFormat();
// True when events of `level` are written: a relaxed load, cheap enough for any path.
bool logEnabled(LogLevel level);

// A failure report: the hub caught a failure and went on ("http: panic serving ...").
// Always written; in JSON as event "failure" with the text as "message".
void logLine(std::string_view message);
// An event of `level` (Info or Debug), written when that level is enabled.
void logEvent(LogLevel level, std::string_view event, std::initializer_list<LogField> fields);
// The fatal start line: `text` exactly in the text form ("start error: ..."), in JSON a
// "fatal" object of `event` and `fields`. Always written.
void logFatal(std::string_view text, std::string_view event,
              std::initializer_list<LogField> fields);

// The line as it would be written (line feed included), for `format`, at the Unix time
// `unixMs`; `text`, when given, stands for the event in the text form. For tests.
std::string formatLogLine(LogFormat format, int64_t unixMs, LogLevel level, std::string_view event,
                          std::initializer_list<LogField> fields,
                          std::optional<std::string_view> text = std::nullopt);

}  // namespace vostrel::util
