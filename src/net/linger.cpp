/*
 * Shuts down a socket's sending side, then reads and discards input until end of stream, an error,
 * the byte cap or the timer closes it. One atomic count bounds these drains together with the
 * slots handed to callers that drain for themselves. Once started, a Linger lives through its
 * pending handlers, and its destructor gives its place back.
 */
#include "net/linger.h"

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <memory>

#include "util/limits.h"

namespace vostrel::net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::atomic<size_t> lingering{0};

struct Linger : std::enable_shared_from_this<Linger> {
  Linger(asio::ip::tcp::socket s)
      : socket(std::move(s)), strand(asio::make_strand(socket.get_executor())), timer(strand) {}
  ~Linger() {
    error_code ig;
    socket.close(ig);
    lingering.fetch_sub(1);
  }

  void start() {
    timer.expires_after(LingerLimits::kTime);
    timer.async_wait(asio::bind_executor(strand, [self = shared_from_this()](error_code ec) {
      if (!ec) self->finish();
    }));
    wait();
  }

  void wait() {
    socket.async_wait(asio::ip::tcp::socket::wait_read,
                      asio::bind_executor(strand, [self = shared_from_this()](error_code ec) {
                        self->onReadable(ec);
                      }));
  }

  void onReadable(error_code ec) {
    // A wait that completed before finish() ran may still be queued with a success code; the flag
    // keeps it off the closed socket.
    if (done) return;
    if (ec) return finish();
    char sink[limits::kLingerReadBytes];
    while (true) {
      size_t n = socket.read_some(asio::buffer(sink), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return wait();
      if (ec || n == 0) return finish();  // the far end is done (or gone)
      drained += n;
      if (drained > LingerLimits::kBytes) return finish();
    }
  }

  void finish() {
    if (done) return;
    done = true;
    error_code ig;
    // The aborted wait drops its reference, so the object need not live until the timer expires.
    timer.cancel();
    socket.cancel(ig);
    socket.close(ig);
  }

  asio::ip::tcp::socket socket;
  asio::strand<asio::ip::tcp::socket::executor_type> strand;
  asio::steady_timer timer;
  size_t drained = 0;
  bool done = false;
};

}  // namespace

void lingerClose(asio::ip::tcp::socket socket) {
  error_code ig;
  if (!socket.is_open()) return;
  // fetch_add returns the previous count: with a limit of 3, a previous 2 gets the last place and
  // a previous 3 is undone. Adding before comparing keeps two threads from both taking it.
  if (lingering.fetch_add(1) >= LingerLimits::kMaxLingering) {
    lingering.fetch_sub(1);
    socket.close(ig);
    return;
  }
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ig);
  socket.non_blocking(true, ig);
  std::shared_ptr<Linger> l;
  try {
    l = std::make_shared<Linger>(std::move(socket));
  } catch (...) {
    lingering.fetch_sub(1);  // out of memory: the socket has closed with its owner
    return;
  }
  try {
    l->start();
  } catch (...) {
    l->finish();  // the count is taken back when the last handler lets go
  }
}

size_t lingeringNow() { return lingering.load(); }

bool takeLingerSlot() {
  if (lingering.fetch_add(1) >= LingerLimits::kMaxLingering) {
    lingering.fetch_sub(1);
    return false;
  }
  return true;
}

// Call once per successful takeLingerSlot(): an extra call at zero would wrap the unsigned count,
// and the limit would look reached.
void returnLingerSlot() { lingering.fetch_sub(1); }

}  // namespace vostrel::net
