/*
 * Gives each second's line to whichever comes first, an allowed event or a non-empty takeHeldBack;
 * either one empties the shared count under the mutex.
 */
#include "util/rate_limit.h"

#include <chrono>

namespace vostrel::util {

int64_t LogRateLimit::nowSecond() {
  using namespace std::chrono;
  return duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
}

bool LogRateLimit::allow(uint64_t& suppressed) { return allow(suppressed, nowSecond()); }

bool LogRateLimit::allow(uint64_t& suppressed, int64_t second) {
  util::Lock lk(mu_);
  // A refusal leaves `suppressed` untouched, so the caller may read it only after true.
  if (second == second_) {
    ++heldBack_;
    return false;
  }
  second_ = second;
  suppressed = heldBack_;
  heldBack_ = 0;
  return true;
}

uint64_t LogRateLimit::takeHeldBack() { return takeHeldBack(nowSecond()); }

uint64_t LogRateLimit::takeHeldBack(int64_t second) {
  util::Lock lk(mu_);
  if (heldBack_ == 0 || second == second_) return 0;
  second_ = second;
  uint64_t n = heldBack_;
  heldBack_ = 0;
  return n;
}

}  // namespace vostrel::util
