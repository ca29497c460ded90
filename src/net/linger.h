// The graceful end of a connection the hub closes itself.
//
// Closing a socket whose receive queue still holds unread bytes makes the kernel send a reset,
// and a reset discards whatever the far end had not read yet: the close frame or the error
// answer that was the whole point. So once the last frame or answer is written, the sending
// side is shut down (the far end reads everything and then the end of stream), what still
// arrives is read and thrown away for a bounded time and amount, and only then is the socket
// closed. Each lingering connection holds a descriptor, so only so many may linger at once;
// beyond that a socket is closed at once, as before.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>

#include "util/limits.h"

namespace vostrel::net {

struct LingerLimits {
  static constexpr std::chrono::milliseconds kTime = limits::kLingerTime;
  static constexpr size_t kBytes = limits::kLingerBytes;
  static constexpr size_t kMaxLingering = limits::kMaxLingering;
};

// Shuts down the sending side of `socket`, drains it and closes it (see above). Takes the
// socket over; it must have no operation pending. Never throws.
void lingerClose(boost::asio::ip::tcp::socket socket);

// Connections draining right now.
size_t lingeringNow();

// For connections that drain in a loop of their own: takes one of the kMaxLingering places
// (false when none is free: close at once), and gives it back once closed.
bool takeLingerSlot();
void returnLingerSlot();

}  // namespace vostrel::net
