/*
 * Moves bytes over a plain TCP socket and turns each outcome into a Result: an interrupted call is
 * retried, would-block becomes Again, and other errors carry errno, which errorText words.
 */
#include "net/transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vostrel::net {

std::string Transport::errorText(int error) const { return std::strerror(error); }

Transport::Result PlainTransport::read(char* buf, size_t len) {
  while (true) {
    ssize_t n = ::recv(fd_, buf, len, 0);
    // A stream socket hands over all it holds up to `len`: a short read has emptied it.
    if (n > 0) return {Status::Done, static_cast<size_t>(n), 0, static_cast<size_t>(n) == len};
    // recv also returns 0 when len is 0, so callers must offer room.
    if (n == 0) return {Status::End};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {Status::Again};
    return {Status::Failed, 0, errno};
  }
}

Transport::Result PlainTransport::writev(const iovec* iov, int count) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(iov);
  msg.msg_iovlen = static_cast<size_t>(count);
  while (true) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE instead of failing
    // with EPIPE.
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n >= 0) return {Status::Done, static_cast<size_t>(n)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {Status::Again};
    return {Status::Failed, 0, errno};
  }
}

void PlainTransport::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void PlainTransport::close() {
  if (fd_ >= 0) ::close(fd_);
  // A later close, such as the destructor's, then cannot hit a reused descriptor number.
  fd_ = -1;
}

}  // namespace vostrel::net
