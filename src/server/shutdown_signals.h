// The process's signals, for the entry point (a hub embedded in another program or a test is
// ended through Server::beginShutdown or Shutdown instead):
//   SIGTERM, SIGINT  the first begins the clean end (Server::beginShutdown); a second one of
//                    either ends the process at once, with status 128 + its number;
//   SIGHUP           ignored, unless TLS is configured: the hub then takes it over to read its
//                    certificate again (Server::watchReloadSignal, installed later by Start).
// Should the clean end itself hang, a watchdog ends the process with status 1 once the drain,
// the shutdown time and kBackstop have passed after the first signal.
#pragma once

#include <chrono>
#include <memory>

#include "util/limits.h"

namespace vostrel::server {

class Server;

class ShutdownSignals {
 public:
  static constexpr std::chrono::milliseconds kBackstop = limits::kShutdownBackstop;

  // Installs the handlers; the signal is read on `hub`'s control thread. One at a time, made
  // before Start and destroyed before the hub.
  explicit ShutdownSignals(Server& hub);
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

 private:
  struct State;
  void readNext();
  std::unique_ptr<State> state_;
};

}  // namespace vostrel::server
