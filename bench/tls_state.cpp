// tls_state: what OpenSSL keeps for one idle TLS connection of the hub, by allocation site.
//
// N connections over socket pairs, each made with the hub's own TLS context and settings
// (net::TlsServerContext) and driven as the hub drives them: handshake, one message each way,
// then reads until the transport says Again, so record buffers are released as they are in an
// idle peer. Every allocation OpenSSL makes is tracked (CRYPTO_set_mem_functions); once the
// client ends are freed, what is still allocated belongs to the hub's ends. Prints the bytes
// per connection in all and per allocation site, largest first (malloc's own overhead, about
// 16 B per allocation, comes on top).
//
//   build/tls_state [--conns N] [--tls12] [--suite TLS_AES_128_GCM_SHA256]
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "loadgen/tls.h"
#include "net/tls_context.h"
#include "net/tls_transport.h"

namespace {

struct Site {
  size_t bytes;
  std::string where;
};
std::unordered_map<void*, Site>* live = nullptr;
bool tracking = false;

void remember(void* p, size_t n, const char* file, int line) {
  tracking = false;  // the map's own allocations are not OpenSSL's
  (*live)[p] = {n, std::string(file ? file : "?") + ":" + std::to_string(line)};
  tracking = true;
}
void forget(void* p) {
  tracking = false;
  live->erase(p);
  tracking = true;
}
void* trackedMalloc(size_t n, const char* file, int line) {
  void* p = std::malloc(n);
  if (tracking && p) remember(p, n, file, line);
  return p;
}
void* trackedRealloc(void* old, size_t n, const char* file, int line) {
  if (tracking && old) forget(old);
  void* p = std::realloc(old, n);
  if (tracking && p) remember(p, n, file, line);
  return p;
}
void trackedFree(void* p, const char*, int) {
  if (tracking && p) forget(p);
  std::free(p);
}

}  // namespace

int main(int argc, char** argv) {
  size_t conns = 500;
  bool tls12 = false;
  std::string suite;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--conns" && i + 1 < argc) {
      conns = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--tls12") {
      tls12 = true;
    } else if (a == "--suite" && i + 1 < argc) {
      suite = argv[++i];
    } else {
      std::fprintf(stderr, "usage: tls_state [--conns N] [--tls12] [--suite NAME]\n");
      return 2;
    }
  }
  live = new std::unordered_map<void*, Site>;
  if (CRYPTO_set_mem_functions(trackedMalloc, trackedRealloc, trackedFree) != 1) {
    std::fprintf(stderr, "tls_state: OpenSSL has allocated already\n");
    return 1;
  }
  auto files = loadgen::TlsSetup::make();
  std::string err;
  auto server = vostrel::net::TlsServerContext::load(files->certFile(), files->keyFile(), err);
  if (!server) {
    std::fprintf(stderr, "tls_state: %s\n", err.c_str());
    return 1;
  }
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_mode(client, SSL_MODE_RELEASE_BUFFERS);
  if (tls12) SSL_CTX_set_max_proto_version(client, TLS1_2_VERSION);
  if (!suite.empty() && SSL_CTX_set_ciphersuites(client, suite.c_str()) != 1) {
    std::fprintf(stderr, "tls_state: unknown suite %s\n", suite.c_str());
    return 1;
  }

  std::vector<std::unique_ptr<vostrel::net::TlsTransport>> hubEnds;
  std::vector<SSL*> clientEnds;
  std::vector<int> clientFds;
  std::string cipher;
  // A few connections first, so that what OpenSSL sets up once is not counted.
  const size_t warm = 20;
  for (size_t i = 0; i < conns + warm; ++i) {
    if (i == warm) tracking = true;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0) return 1;
    vostrel::net::SslPtr ssl = server->newConnection(sv[0]);
    SSL* c = SSL_new(client);
    SSL_set_fd(c, sv[1]);
    SSL_set_connect_state(c);
    bool done = false;
    for (int k = 0; k < 100 && !done; ++k) {
      SSL_do_handshake(c);
      done = vostrel::net::tlsHandshake(ssl.get()).kind == vostrel::net::TlsResult::Kind::Done &&
             SSL_is_init_finished(c);
    }
    ERR_clear_error();
    if (!done) {
      std::fprintf(stderr, "tls_state: a handshake did not finish\n");
      return 1;
    }
    if (cipher.empty())
      cipher = std::string(SSL_get_version(ssl.get())) + " " + SSL_get_cipher(ssl.get());
    auto hub = std::make_unique<vostrel::net::TlsTransport>(sv[0], std::move(ssl));
    size_t n = 0;
    SSL_write_ex(c, "hello", 5, &n);
    char buf[256];
    while (hub->read(buf, sizeof buf).status == vostrel::net::Transport::Status::Done) {
    }
    iovec iov{const_cast<char*>("welcome"), 7};
    hub->writev(&iov, 1);
    while (SSL_read_ex(c, buf, sizeof buf, &n) == 1) {
    }
    ERR_clear_error();
    hubEnds.push_back(std::move(hub));
    clientEnds.push_back(c);
    clientFds.push_back(sv[1]);
  }
  for (size_t i = 0; i < clientEnds.size(); ++i) {
    if (i >= warm) SSL_free(clientEnds[i]);
  }
  tracking = false;

  std::map<std::string, std::pair<size_t, size_t>> bySite;
  size_t total = 0, count = 0;
  for (const auto& [p, s] : *live) {
    auto& e = bySite[s.where];
    e.first += s.bytes;
    ++e.second;
    total += s.bytes;
    ++count;
  }
  std::vector<std::pair<size_t, std::string>> rows;
  for (const auto& [where, e] : bySite)
    rows.push_back({e.first, where + " (" + std::to_string(e.second / conns) + " per connection)"});
  std::sort(rows.rbegin(), rows.rend());
  std::printf("%zu idle hub ends, %s: %zu bytes per connection in %zu allocations\n", conns,
              cipher.c_str(), total / conns, count / conns);
  for (const auto& [bytes, where] : rows) {
    if (bytes / conns == 0) continue;
    std::printf("%8zu  %s\n", bytes / conns, where.c_str());
  }
  for (int fd : clientFds) ::close(fd);
  return 0;
}
