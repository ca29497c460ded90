// The transport seam: how a shard's connection moves bytes, whatever carries them. Plain TCP
// (PlainTransport) and TLS (TlsTransport: OpenSSL on the descriptor, buffers released while
// idle) implement it; one driven by io_uring completions would implement the same calls, and
// nothing above this line (framing, queues, the hub) changes.
//
// Readiness is edge-triggered: a caller reads until the transport says Again, or until a read
// says that nothing more waits (`more` false), and then waits for the next edge. Some calls
// wait for the other direction's readiness (a TLS read that must first send, a TLS write that
// must first receive): their Again says so (`otherWay`), and the caller retries them on that
// readiness.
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
    // Done (reads): bytes may still be waiting with no new readiness to come; read again.
    bool more = false;
    // Again: retry on the opposite readiness (writable for a read, readable for a write).
    bool otherWay = false;
  };

  virtual ~Transport() = default;
  // The descriptor the shard waits on.
  virtual int fd() const = 0;
  virtual Result read(char* buf, size_t len) = 0;
  // Takes bytes from `iov` (count may be 0: only what the transport itself still holds is
  // pushed on). Bytes a Done counts are the transport's to deliver.
  virtual Result writev(const iovec* iov, int count) = 0;
  // Bytes taken but not yet handed to the socket (a sealed TLS record waiting for room): the
  // caller keeps calling writev on writability until this is false.
  virtual bool pendingOutput() const { return false; }
  // No more bytes will be written: the far end reads the end of the stream after what was sent.
  virtual void shutdownWrite() = 0;
  // Closes the descriptor. Idempotent.
  virtual void close() = 0;
  // What a Failed call's `error` means, for the reason a connection ended ("connection reset
  // by peer", "tls: decryption failed or bad record mac").
  virtual std::string errorText(int error) const;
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
