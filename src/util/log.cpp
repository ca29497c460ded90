/*
 * Builds one line per log call, as text or as a JSON object, and writes it to standard error. The
 * level and the format sit in two atomics that configureLog sets and later calls read. logEvent
 * checks the threshold before it formats anything, while logLine and logFatal write whatever the
 * threshold is. All three go through formatLogLine, which takes time and format as arguments and
 * reads neither atomic, and then through writeLine.
 */
#include "util/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>

#include "util/clock.h"
#include "util/text.h"

namespace vostrel::util {

namespace {

// Both are stored and loaded relaxed and separately, so a call running beside configureLog may see
// the new level with the old format.
std::atomic<LogLevel> threshold{LogLevel::Error};
std::atomic<LogFormat> form{LogFormat::Text};

// Length of the valid UTF-8 sequence at the start of `s`, 0 when there is none.
size_t utf8Length(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte unchecked, so `s` must not be empty; appendEscaped calls this only inside
  // its non-empty loop.
  unsigned char c = b(0);
  // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation
  // byte such as 0x80 matches no case and gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || n > s.size()) return 0;
  for (size_t i = 1; i < n; ++i)
    if ((b(i) & 0xC0) != 0x80) return 0;
  uint32_t cp = n == 1   ? c
                : n == 2 ? ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu)
                : n == 3 ? ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu)
                         : ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) |
                               (b(3) & 0x3Fu);
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by length and refuses overlong forms: 0xC0 0xAF decodes to 0x2F, below the
  // 0x80 a two-byte sequence must reach. Surrogates and values past 0x10FFFF are refused too.
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// `s` as the inside of a JSON string: quotes, backslashes and control characters escaped,
// invalid UTF-8 as U+FFFD, so no value can break a line or the object.
void appendEscaped(std::string& out, std::string_view s) {
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s.front());
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
      s.remove_prefix(1);
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x80) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else if (size_t n = utf8Length(s)) {
      out.append(s.data(), n);
      s.remove_prefix(n);
      continue;
    } else {
      // Only one byte is skipped after this, so decoding resumes at the very next one: 0xE2 0x82
      // followed by 'A' gives two replacements and then the 'A'.
      out += "\\ufffd";
    }
    s.remove_prefix(1);
  }
}

// A text-form value goes bare when it is plain printable ASCII without blanks, quotes, '=' or
// backslashes, and quoted otherwise.
bool bare(std::string_view s) {
  // An empty value is quoted, so it shows as key="" and not as a key with nothing after it.
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '=' || c == '\\') return false;
  return true;
}

void appendValue(std::string& out, const LogField& f, bool json) {
  switch (f.kind) {
    case LogField::Kind::Number:
      out += std::to_string(f.number);
      return;
    case LogField::Kind::Bool:
      // A Bool travels in the number member; nonzero means true.
      out += f.number ? "true" : "false";
      return;
    case LogField::Kind::Text:
      if (!json && bare(f.text)) {
        out += f.text;
        return;
      }
      out += '"';
      appendEscaped(out, f.text);
      out += '"';
      return;
  }
}

std::string localPrefix(int64_t unixMs) {
  time_t t = static_cast<time_t>(unixMs / 1000);
  struct tm lt {};
  localtime_r(&t, &lt);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", lt.tm_year + 1900, lt.tm_mon + 1,
                lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  return buf;
}

std::string utcStamp(int64_t unixMs) {
  time_t t = static_cast<time_t>(unixMs / 1000);
  struct tm ut {};
  gmtime_r(&t, &ut);
  char buf[64];
  // The division above dropped the milliseconds and the remainder brings them back: 1500 gives
  // second 1 and ".500".
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", ut.tm_year + 1900,
                ut.tm_mon + 1, ut.tm_mday, ut.tm_hour, ut.tm_min, ut.tm_sec,
                static_cast<int>(unixMs % 1000));
  return buf;
}

void writeLine(const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // write may take only part of the line, so the loop goes on from where it stopped. An error or
    // a zero ends it, and the caller is not told.
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::optional<LogLevel> parseLogLevel(std::string_view s) {
  // Lowercased first, so "INFO" matches. "fatal" is not an accepted setting and gives nullopt like
  // an unknown word.
  std::string v = toLowerAscii(s);
  if (v == "error") return LogLevel::Error;
  if (v == "info") return LogLevel::Info;
  if (v == "debug") return LogLevel::Debug;
  return std::nullopt;
}

std::optional<LogFormat> parseLogFormat(std::string_view s) {
  std::string v = toLowerAscii(s);
  if (v == "text") return LogFormat::Text;
  if (v == "json") return LogFormat::Json;
  return std::nullopt;
}

const char* levelName(LogLevel l) {
  switch (l) {
    case LogLevel::Fatal:
      return "fatal";
    case LogLevel::Error:
      return "error";
    case LogLevel::Info:
      return "info";
    case LogLevel::Debug:
      return "debug";
  }
  return "?";
}

void configureLog(LogLevel level, LogFormat format) {
  threshold.store(level, std::memory_order_relaxed);
  form.store(format, std::memory_order_relaxed);
}

LogFormat logFormat() { return form.load(std::memory_order_relaxed); }

// Rests on the order of the enumerators: a level passes when it compares equal to or below the
// threshold.
bool logEnabled(LogLevel level) { return level <= threshold.load(std::memory_order_relaxed); }

// `text` matters only in the text format, where it replaces the event and the fields; JSON ignores
// it, so what must appear in both has to be among the fields too.
std::string formatLogLine(LogFormat format, int64_t unixMs, LogLevel level, std::string_view event,
                          std::initializer_list<LogField> fields,
                          std::optional<std::string_view> text) {
  std::string line;
  if (format == LogFormat::Json) {
    line = "{\"time\":\"" + utcStamp(unixMs) + "\",\"level\":\"" + levelName(level) +
           "\",\"event\":\"";
    appendEscaped(line, event);
    line += '"';
    for (const LogField& f : fields) {
      line += ",\"";
      appendEscaped(line, f.key);
      line += "\":";
      appendValue(line, f, true);
    }
    line += "}\n";
    return line;
  }
  line = localPrefix(unixMs);
  if (text) {
    // A free-form line keeps its text; only what could split it is escaped.
    std::string_view t = *text;
    // The line gets its own newline at the end, so one trailing newline is dropped here; kept, it
    // would show up as a written-out \n.
    if (!t.empty() && t.back() == '\n') t.remove_suffix(1);
    for (char c : t) {
      if (c == '\n') {
        line += "\\n";
      } else if (c == '\r') {
        line += "\\r";
      } else {
        line += c;
      }
    }
  } else {
    // The event and the keys go out as they are, and only values are quoted, so names must hold no
    // blanks or line breaks.
    line += event;
    for (const LogField& f : fields) {
      line += ' ';
      line += f.key;
      line += '=';
      appendValue(line, f, false);
    }
  }
  line += '\n';
  return line;
}

// The message is passed twice: as a field for the JSON form and as free text for the text form.
void logLine(std::string_view message) {
  writeLine(formatLogLine(logFormat(), nowMs(), LogLevel::Error, "failure", {{"message", message}},
                          message));
}

void logEvent(LogLevel level, std::string_view event, std::initializer_list<LogField> fields) {
  if (!logEnabled(level)) return;
  writeLine(formatLogLine(logFormat(), nowMs(), level, event, fields));
}

// Writes the line and returns; nothing here ends the process.
void logFatal(std::string_view text, std::string_view event,
              std::initializer_list<LogField> fields) {
  writeLine(formatLogLine(logFormat(), nowMs(), LogLevel::Fatal, event, fields, text));
}

}  // namespace vostrel::util
