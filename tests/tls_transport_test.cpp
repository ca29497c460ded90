// The TLS transport on its own, over a socket pair: what a shard relies on when it reads until
// told that nothing more waits, and when it writes into a socket that fills up.
#include "net/tls_transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "net/tls_context.h"
#include "support/test_ca.h"

namespace vostrel::test {
namespace {

using net::Transport;
using Status = Transport::Status;

const TestCa& testCa() {
  static const TestCa ca = TestCa::make();
  return ca;
}

// A TLS connection over a socket pair, handshake done: the hub's end as a TlsTransport, the
// client's end a plain OpenSSL client; both non-blocking.
class TlsPair {
 public:
  // `bufferBytes` > 0 shrinks both sockets' buffers, so that writes soon find them full.
  explicit TlsPair(int bufferBytes = 0) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0) throw std::exception();
    if (bufferBytes > 0) {
      setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
      setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    }
    std::string err;
    server_ = net::TlsServerContext::load(testCa().certFile, testCa().keyFile, err);
    if (!server_) throw std::runtime_error(err);
    net::SslPtr ssl = server_->newConnection(sv[0]);
    clientCtx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(clientCtx_, testCa().caFile.c_str(), nullptr);
    SSL_CTX_set_verify(clientCtx_, SSL_VERIFY_PEER, nullptr);
    client_ = SSL_new(clientCtx_);
    SSL_set_fd(client_, sv[1]);
    SSL_set_connect_state(client_);
    clientFd_ = sv[1];
    bool serverDone = false, clientDone = false;
    for (int i = 0; i < 100 && !(serverDone && clientDone); ++i) {
      if (!clientDone) clientDone = SSL_do_handshake(client_) == 1;
      if (!serverDone) serverDone = net::tlsHandshake(ssl.get()).kind == net::TlsResult::Kind::Done;
    }
    ERR_clear_error();
    if (!serverDone || !clientDone) throw std::runtime_error("handshake did not finish");
    transport_ = std::make_unique<net::TlsTransport>(sv[0], std::move(ssl));
  }
  ~TlsPair() {
    transport_.reset();
    SSL_free(client_);
    SSL_CTX_free(clientCtx_);
    if (clientFd_ >= 0) ::close(clientFd_);
  }

  Transport& hub() { return *transport_; }
  SSL* client() { return client_; }
  int clientFd() const { return clientFd_; }

  // Writes all of `bytes` from the client in one TLS write (records of up to 16 KiB).
  void clientWrite(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      size_t n = 0;
      if (SSL_write_ex(client_, bytes.data() + off, bytes.size() - off, &n) == 1) {
        off += n;
        continue;
      }
      ASSERT_EQ(SSL_get_error(client_, 0), SSL_ERROR_WANT_WRITE);
      pollfd p{clientFd_, POLLOUT, 0};
      ::poll(&p, 1, 1000);
    }
  }
  // Whatever the client can read now (no waiting).
  std::string clientReadNow() {
    std::string out;
    char buf[65536];
    size_t n = 0;
    while (SSL_read_ex(client_, buf, sizeof buf, &n) == 1) out.append(buf, n);
    ERR_clear_error();
    return out;
  }

 private:
  std::unique_ptr<net::TlsServerContext> server_;
  SSL_CTX* clientCtx_ = nullptr;
  SSL* client_ = nullptr;
  int clientFd_ = -1;
  std::unique_ptr<net::TlsTransport> transport_;
};

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

// The shard's reading on an edge: read until Again, or until a read says nothing more waits.
// Returns what was read; `stoppedEarly` when it stopped on `more` rather than on Again.
std::string readAsAShardDoes(Transport& t, size_t bufferBytes, bool& stoppedEarly) {
  std::string got;
  std::string buf(bufferBytes, '\0');
  stoppedEarly = false;
  for (int i = 0; i < 100000; ++i) {
    auto r = t.read(buf.data(), buf.size());
    if (r.status == Status::Again) return got;
    if (r.status != Status::Done) {
      ADD_FAILURE() << "read status " << static_cast<int>(r.status);
      return got;
    }
    got.append(buf.data(), r.bytes);
    if (!r.more) {
      stoppedEarly = true;
      return got;
    }
  }
  ADD_FAILURE() << "the read never stopped";
  return got;
}

TEST(TlsTransport, AReaderThatStopsWhenToldLeavesNothingBehind) {
  // Whatever the records and the reader's buffer, a read loop that stops where the transport
  // says nothing more waits has taken every byte: nothing stays in OpenSSL's buffer or in the
  // socket without a new readiness edge to announce it.
  struct Case {
    const char* what;
    std::vector<size_t> writes;  // one client write each (a write over 16 KiB is several records)
    size_t readBuffer;
  };
  const Case cases[] = {
      {"one small record, large buffer", {20}, 65536},
      {"three records, large buffer", {20, 300, 5}, 65536},
      {"one write of three records, large buffer", {40000}, 65536},
      {"three records, small buffer", {20, 300, 5}, 7},
      {"one write of three records, small buffer", {40000}, 1000},
      {"more records than OpenSSL reads at once", {60000, 1, 50000}, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TlsPair pair;
    std::string sent;
    unsigned seed = 0;
    for (size_t n : c.writes) {
      std::string part = pattern(n, ++seed);
      pair.clientWrite(part);
      sent += part;
    }
    std::string got;
    for (int edge = 0; edge < 1000 && got.size() < sent.size(); ++edge) {
      bool stoppedEarly = false;
      got += readAsAShardDoes(pair.hub(), c.readBuffer, stoppedEarly);
      if (stoppedEarly) {
        // Told that nothing more waits: a further read must find nothing either.
        std::string buf(c.readBuffer, '\0');
        auto r = pair.hub().read(buf.data(), buf.size());
        ASSERT_EQ(r.status, Status::Again)
            << "left behind after " << got.size() << " of " << sent.size() << " bytes";
      }
    }
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
  }
}

TEST(TlsTransport, TheEndOfTheStreamReadsAsEndWithOrWithoutCloseNotify) {
  for (bool notify : {true, false}) {
    SCOPED_TRACE(notify ? "close_notify, then the TCP end" : "the TCP end alone");
    TlsPair pair;
    pair.clientWrite("last words");
    if (notify) SSL_shutdown(pair.client());
    ::shutdown(pair.clientFd(), SHUT_WR);
    char buf[100];
    auto r = pair.hub().read(buf, sizeof buf);
    ASSERT_EQ(r.status, Status::Done);
    EXPECT_EQ(std::string(buf, r.bytes), "last words");
    r = pair.hub().read(buf, sizeof buf);
    EXPECT_EQ(r.status, Status::End);
  }
}

TEST(TlsTransport, BytesThatAreNotTlsFailTheReadWithTheReason) {
  TlsPair pair;
  const char junk[] = "\x17\x03\x03\x00\x05hello";  // an application record that will not open
  ASSERT_EQ(::send(pair.clientFd(), junk, sizeof junk - 1, 0),
            static_cast<ssize_t>(sizeof junk - 1));
  char buf[100];
  auto r = pair.hub().read(buf, sizeof buf);
  ASSERT_EQ(r.status, Status::Failed);
  EXPECT_EQ(pair.hub().errorText(r.error).rfind("tls: ", 0), 0u) << pair.hub().errorText(r.error);
  // A transport that failed fails again, without touching OpenSSL.
  EXPECT_EQ(pair.hub().read(buf, sizeof buf).status, Status::Failed);
}

TEST(TlsTransport, WritesIntoAFullSocketLoseNothingAndRepeatNothing) {
  // The shard writes from its queue: gather, writev, count what was taken, and on Again wait
  // for writability. OpenSSL seals a record before the socket takes it; when the socket is
  // full the transport keeps that record's bytes and pushes them on first. The client must
  // read exactly the bytes queued, in order, however the socket's room came and went.
  TlsPair pair(4096);
  std::string queued;
  for (unsigned i = 0; i < 200; ++i) queued += pattern(1 + (i * 7919) % 20000, i);
  size_t taken = 0;
  std::string received;
  int agains = 0, heldBack = 0;
  for (int round = 0; round < 1000000 && received.size() < queued.size(); ++round) {
    // Gather up to 8 buffers of up to 3000 bytes from what the queue still holds.
    iovec iov[8];
    int n = 0;
    for (size_t off = taken; n < 8 && off < queued.size(); ++n) {
      size_t len = std::min<size_t>(3000, queued.size() - off);
      iov[n].iov_base = queued.data() + off;
      iov[n].iov_len = len;
      off += len;
    }
    if (n > 0 || pair.hub().pendingOutput()) {
      auto r = pair.hub().writev(iov, n);
      ASSERT_NE(r.status, Status::Failed);
      if (r.status == Status::Again) ++agains;
      if (r.status == Status::Done) taken += r.bytes;
      ASSERT_LE(taken, queued.size());
      if (pair.hub().pendingOutput()) ++heldBack;
    }
    // The client reads what has arrived every third round; its small buffer fills in between.
    if (round % 3 == 0) received += pair.clientReadNow();
  }
  EXPECT_EQ(taken, queued.size());
  EXPECT_FALSE(pair.hub().pendingOutput());
  EXPECT_EQ(received.size(), queued.size());
  EXPECT_TRUE(received == queued);
  // The point of the case: the socket was full, with a sealed record held back, many times.
  EXPECT_GT(agains, 0);
  EXPECT_GT(heldBack, 0);
}

TEST(TlsTransport, AKeyUpdateFromTheClientIsAnsweredAndTrafficGoesOn) {
  TlsPair pair;
  ASSERT_EQ(SSL_version(pair.client()), TLS1_3_VERSION);
  ASSERT_EQ(SSL_key_update(pair.client(), SSL_KEY_UPDATE_REQUESTED), 1);
  pair.clientWrite("after the update");
  char buf[100];
  auto r = pair.hub().read(buf, sizeof buf);
  ASSERT_EQ(r.status, Status::Done);
  EXPECT_EQ(std::string(buf, r.bytes), "after the update");
  iovec iov{const_cast<char*>("answer"), 6};
  ASSERT_EQ(pair.hub().writev(&iov, 1).status, Status::Done);
  std::string got;
  for (int i = 0; i < 100 && got.size() < 6; ++i) got += pair.clientReadNow();
  EXPECT_EQ(got, "answer");
}

}  // namespace
}  // namespace vostrel::test
