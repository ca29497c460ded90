#include "cluster/outbox.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace vostrel::cluster {

namespace {

long futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

}  // namespace

void Wakeup::wake() { futex(&armed_, FUTEX_WAKE_PRIVATE, 1, nullptr); }

void Wakeup::wait(std::chrono::steady_clock::time_point until) {
  auto left = until - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  // Returns at once when notify() disarmed the word first; a spurious return only costs a round.
  futex(&armed_, FUTEX_WAIT_PRIVATE, 1, &ts);
}

}  // namespace vostrel::cluster
