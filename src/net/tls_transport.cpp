#include "net/tls_transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/shard.h"

namespace vostrel::net {

TlsTransport::TlsTransport(int fd, SslPtr ssl) : fd_(fd), ssl_(std::move(ssl)) {}

Transport::Result TlsTransport::failed(const TlsResult& r) {
  broken_ = true;
  tlsError_ = r.tlsError;
  std::string().swap(unsent_);
  return {Status::Failed, 0, r.error};
}

Transport::Result TlsTransport::read(char* buf, size_t len) {
  if (!ssl_ || broken_) return {Status::Failed, 0, EBADF};
  TlsResult r = tlsRead(ssl_.get(), buf, len);
  switch (r.kind) {
    case TlsResult::Kind::Done:
      // A record at a time: more may wait in OpenSSL's buffer, or in the kernel's unless the
      // last read from the socket emptied it.
      return {Status::Done, r.bytes, 0, tlsMayHaveMore(ssl_.get())};
    case TlsResult::Kind::WantRead:
      return {Status::Again};
    case TlsResult::Kind::WantWrite:
      return {Status::Again, 0, 0, false, true};
    case TlsResult::Kind::Closed:
      return {Status::End};
    case TlsResult::Kind::Failed:
      break;
  }
  return failed(r);
}

Transport::Result TlsTransport::writev(const iovec* iov, int count) {
  if (!ssl_ || broken_) return {Status::Failed, 0, EBADF};
  if (!unsent_.empty()) {
    TlsResult r = tlsWrite(ssl_.get(), unsent_.data(), unsent_.size());
    if (r.kind == TlsResult::Kind::WantWrite) return {Status::Again};
    if (r.kind == TlsResult::Kind::WantRead) return {Status::Again, 0, 0, false, true};
    if (r.kind != TlsResult::Kind::Done) return failed(r);
    std::string().swap(unsent_);
  }
  // Gathered into one record per call: a frame per record would cost a system call each. The
  // record is gathered in the shard's scratch, or off a shard (tests) on the stack.
  if (Shard* here = Shard::current()) return writeRecords(iov, count, here->scratch().tlsRecord);
  return writeOffShard(iov, count);
}

[[gnu::noinline]] Transport::Result TlsTransport::writeOffShard(const iovec* iov, int count) {
  char record[kTlsRecordBytes];
  return writeRecords(iov, count, record);
}

Transport::Result TlsTransport::writeRecords(const iovec* iov, int count, char* record) {
  size_t taken = 0, offset = 0;
  int i = 0;
  while (i < count) {
    size_t fill = 0;
    while (i < count && fill < kTlsRecordBytes) {
      size_t n = std::min(iov[i].iov_len - offset, kTlsRecordBytes - fill);
      std::memcpy(record + fill, static_cast<const char*>(iov[i].iov_base) + offset, n);
      fill += n;
      offset += n;
      if (offset == iov[i].iov_len) {
        ++i;
        offset = 0;
      }
    }
    if (fill == 0) break;
    TlsResult r = tlsWrite(ssl_.get(), record, fill);
    if (r.kind == TlsResult::Kind::Done) {
      taken += r.bytes;
      continue;
    }
    if (r.kind == TlsResult::Kind::WantWrite || r.kind == TlsResult::Kind::WantRead) {
      // OpenSSL has sealed the record and holds it; it must be offered the same bytes again,
      // which the caller's queue no longer promises once it counts them as taken.
      unsent_.assign(record, fill);
      taken += fill;
      return {Status::Done, taken};
    }
    return failed(r);
  }
  return {Status::Done, taken};
}

void TlsTransport::shutdownWrite() {
  if (fd_ < 0) return;
  if (ssl_ && !broken_ && unsent_.empty()) tlsSendClose(ssl_.get());
  ::shutdown(fd_, SHUT_WR);
}

void TlsTransport::close() {
  ssl_.reset();  // the BIO leaves the descriptor to us
  std::string().swap(unsent_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string TlsTransport::errorText(int error) const {
  if (error == EPROTO && tlsError_ != 0) return tlsErrorText(tlsError_);
  return Transport::errorText(error);
}

}  // namespace vostrel::net
