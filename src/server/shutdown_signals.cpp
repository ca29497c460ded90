/*
 * Carries SIGTERM and SIGINT from the signal handler to the hub's control loop. The handler only
 * counts the signal and writes its number as one byte into a pipe; the loop reads that byte,
 * starts a detached watchdog thread and calls beginShutdown. The pipe and the counter are globals
 * because a plain signal handler is given no context pointer, so two instances at once would
 * overwrite each other's.
 */
#include "server/shutdown_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "server/server.h"
#include "util/log.h"

namespace vostrel::server {

namespace {

// Shared with the handler, which may touch nothing else: it runs on whatever thread the signal
// lands on, between any two instructions.
int wakeFds[2] = {-1, -1};
std::atomic<int> signalsSeen{0};

extern "C" void onSignal(int sig) {
  // write may change errno, and the interrupted code may be just about to read it.
  int saved = errno;
  // fetch_add returns the count before this signal: 0 for the first, 1 for the second. _exit runs
  // no destructors or atexit handlers, so it may be called here; SIGINT (2) gives status 130.
  if (signalsSeen.fetch_add(1) > 0) _exit(128 + sig);  // the second: at once
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(wakeFds[1], &b, 1);
  errno = saved;
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "signal";
  }
}

}  // namespace

struct ShutdownSignals::State {
  explicit State(Server& h) : hub(h), wake(h.controlContext()) {}
  Server& hub;
  boost::asio::posix::stream_descriptor wake;
  unsigned char byte = 0;
};

ShutdownSignals::ShutdownSignals(Server& hub) {
  if (pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::runtime_error(std::string("signal pipe: ") + std::strerror(errno));
  // The pipe and this reset come before sigaction, so the handler never runs without them.
  signalsSeen = 0;
  state_ = std::make_unique<State>(hub);
  state_->wake.assign(wakeFds[0]);

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGTERM);
  sigaddset(&sa.sa_mask, SIGINT);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGHUP, SIG_IGN);
  readNext();
}

ShutdownSignals::~ShutdownSignals() {
  // The default actions return first, so no later signal writes to a closed pipe.
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  boost::system::error_code ig;
  state_->wake.close(ig);  // closes wakeFds[0]
  ::close(wakeFds[1]);
  wakeFds[0] = wakeFds[1] = -1;
}

void ShutdownSignals::readNext() {
  state_->wake.async_read_some(
      boost::asio::buffer(&state_->byte, 1), [this](const boost::system::error_code& ec, size_t n) {
        // Closing the descriptor ends the read with an error; returning here leaves state_
        // untouched.
        if (ec || n != 1) return;
        Server& hub = state_->hub;
        const Options& o = hub.options();
        auto bound = std::chrono::milliseconds(std::max<int64_t>(0, o.ShutdownDrainMs) +
                                               std::max<int64_t>(0, o.ShutdownTimeoutMs)) +
                     kBackstop;
        // Whatever happens to the clean end, the process ends.
        std::thread([bound] {
          std::this_thread::sleep_for(bound);
          util::logLine("shutdown: still running " + std::to_string(bound.count()) +
                        " ms after the signal; exiting");
          _exit(1);
        }).detach();
        hub.beginShutdown(signalName(state_->byte));
      });
}

}  // namespace vostrel::server
