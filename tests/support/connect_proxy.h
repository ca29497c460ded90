// An HTTP CONNECT proxy on 127.0.0.1 that records the CONNECT requests and tunnels every one
// of them to 127.0.0.1:<forwardPort>, whatever host it names. When nothing listens there it
// answers 502; a request of another method gets 405. Runs its own io_context thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vostrel::test {

class ConnectProxy {
 public:
  explicit ConnectProxy(uint16_t forwardPort);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  uint16_t port() const;
  // Raw requests: request line and headers up to and including the blank line, as received.
  std::vector<std::string> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vostrel::test
