/*
 * Reads the system clock, either as a count since the Unix epoch or as local calendar text. Both
 * text forms go through one helper that breaks the time down with localtime_r, which fills a
 * struct the caller owns, so threads share no result buffer.
 */
#include "util/clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace vostrel::util {

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t nowNs() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {
struct tm localNow() {
  time_t t = time(nullptr);
  struct tm lt {};
  localtime_r(&t, &lt);
  return lt;
}
}  // namespace

std::string rfc3339Now() {
  struct tm lt = localNow();
  char buf[96];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1,
           lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  std::string out = buf;
  long off = lt.tm_gmtoff;
  if (off == 0) return out + "Z";
  out += off < 0 ? '-' : '+';
  // The sign is already written, so only the magnitude is split: an offset of -12600 becomes
  // 12600, then 03 and 30, giving "-03:30".
  if (off < 0) off = -off;
  snprintf(buf, sizeof buf, "%02ld:%02ld", off / 3600, (off % 3600) / 60);
  return out + buf;
}

std::string logTimePrefix() {
  struct tm lt = localNow();
  char buf[96];
  snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", lt.tm_year + 1900, lt.tm_mon + 1,
           lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  return buf;
}

}  // namespace vostrel::util
