// Fault injection for tests: every entry point of the hub (a request, a peer's message, a
// link's message, a dial's completion, a timer) passes a named fault point, which throws when
// a test has armed it. Unarmed, a fault point is one relaxed atomic load.
#pragma once

#include <atomic>
#include <cstdint>

namespace vostrel::util {

enum class FaultPoint : uint8_t {
  HttpRequest,  // a request has been read, before it is routed
  PeerMessage,  // a peer's message, before it is handled
  PeerWrite,    // a peer connection's gather write has completed
  LinkMessage,  // a message read on a bootstrap link, before the intake
  Dial,         // a bootstrap dial has completed
  Cleanup,      // the cleanup tick
  Sweep,        // the liveness sweep over peer connections
  Count
};

namespace detail {
extern std::atomic<uint32_t> armedMask;
void fire(FaultPoint p);
}  // namespace detail

// Makes the next `times` passes of `p` throw std::runtime_error("injected fault: <name>").
void armFault(FaultPoint p, int times = 1);
// Disarms every point.
void disarmFaults();

inline void faultPoint(FaultPoint p) {
  if (detail::armedMask.load(std::memory_order_relaxed) & (1u << static_cast<unsigned>(p)))
      [[unlikely]] {
    detail::fire(p);
  }
}

}  // namespace vostrel::util
