// The transport seam: how a shard's connection moves bytes, whatever carries them. Plain TCP
// is the implementation here; a TLS transport (bytes through OpenSSL with buffers released
// while idle) or one driven by io_uring completions implements the same calls, and nothing
// above this line (framing, queues, the hub) changes.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <string>

namespace vostrel::net {

class Transport {
 public:
  // What a read or write did: bytes moved, the end of the stream (reads only), nothing for now
  // (would block: wait for the next readiness), or a failure (`error` holds errno).
  enum class Status { Done, End, Again, Failed };
  struct Result {
    Status status;
    size_t bytes = 0;
    int error = 0;
  };

  virtual ~Transport() = default;
  // The descriptor the shard waits on.
  virtual int fd() const = 0;
  virtual Result read(char* buf, size_t len) = 0;
  virtual Result writev(const iovec* iov, int count) = 0;
  // No more bytes will be written: the far end reads the end of the stream after what was sent.
  virtual void shutdownWrite() = 0;
  // Closes the descriptor. Idempotent.
  virtual void close() = 0;
};

// Plain TCP on a non-blocking socket the transport owns.
class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(int fd) : fd_(fd) {}
  ~PlainTransport() override { close(); }
  int fd() const override { return fd_; }
  Result read(char* buf, size_t len) override;
  Result writev(const iovec* iov, int count) override;
  void shutdownWrite() override;
  void close() override;

 private:
  int fd_;
};

}  // namespace vostrel::net
