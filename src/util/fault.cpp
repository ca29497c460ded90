/*
 * Keeps a counter of pending throws for each fault point, and a mask whose set bits send callers
 * from the inline check into the slow path here. Arming stores the counter before it sets the bit;
 * a pass takes one from the counter, and the pass that empties it clears the bit.
 */
#include "util/fault.h"

#include <stdexcept>
#include <string>

namespace vostrel::util {

namespace detail {
std::atomic<uint32_t> armedMask{0};
}

namespace {
constexpr unsigned kPoints = static_cast<unsigned>(FaultPoint::Count);
std::atomic<int> remaining[kPoints];

const char* nameOf(FaultPoint p) {
  switch (p) {
    case FaultPoint::HttpRequest:
      return "http request";
    case FaultPoint::PeerMessage:
      return "peer message";
    case FaultPoint::PeerWrite:
      return "peer write";
    case FaultPoint::LinkMessage:
      return "link message";
    case FaultPoint::Dial:
      return "dial";
    case FaultPoint::Cleanup:
      return "cleanup";
    case FaultPoint::Sweep:
      return "sweep";
    case FaultPoint::Count:
      break;
  }
  return "?";
}
}  // namespace

void armFault(FaultPoint p, int times) {
  auto i = static_cast<unsigned>(p);
  remaining[i].store(times);
  detail::armedMask.fetch_or(1u << i);
}

void disarmFaults() {
  detail::armedMask.store(0);
  for (auto& r : remaining) r.store(0);
}

void detail::fire(FaultPoint p) {
  auto i = static_cast<unsigned>(p);
  // fetch_sub returns the value before the subtraction: with 1 armed, the first pass sees 1 and
  // throws; a later one sees 0, puts the unit back and returns.
  if (remaining[i].fetch_sub(1) <= 0) {
    remaining[i].fetch_add(1);
    return;
  }
  if (remaining[i].load() <= 0) armedMask.fetch_and(~(1u << i));
  throw std::runtime_error(std::string("injected fault: ") + nameOf(p));
}

}  // namespace vostrel::util
