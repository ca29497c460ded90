// At most one log line per class of event per second, with a count of what was held back: a
// flood of refusals or dropped peers costs the log one line a second, never one per event.
// Thread-safe.
#pragma once

#include <cstdint>

#include "util/thread_annotations.h"

namespace vostrel::util {

class LogRateLimit {
 public:
  // Whether a line may be written now, at steady-clock second `second` (default: now). When
  // it may, `suppressed` is set to the events held back since the last line, which the line
  // reports.
  bool allow(uint64_t& suppressed);
  bool allow(uint64_t& suppressed, int64_t second);
  // Events held back in a second that has passed, taken (0 when none); the caller writes one
  // line reporting them, which counts as this second's line. Called about once a second, so
  // a burst that stopped is still reported.
  uint64_t takeHeldBack();
  uint64_t takeHeldBack(int64_t second);

  static int64_t nowSecond();

 private:
  Mutex mu_;
  int64_t second_ GUARDED_BY(mu_) = INT64_MIN;  // of the last line
  uint64_t heldBack_ GUARDED_BY(mu_) = 0;
};

}  // namespace vostrel::util
