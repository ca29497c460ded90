#include "net/tls_context.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "util/limits.h"

namespace vostrel::net {

namespace {

// TLS 1.2: forward secrecy and AEAD only. TLS 1.3's suites are all of that kind.
constexpr char kCiphers12[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384";
constexpr char kSuites13[] =
    "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

// An encrypted key is refused rather than asked for on the terminal, which would stop the
// hub at start (or at a reload) waiting for input nobody gives.
int noPassword(char*, int, int, void*) { return 0; }

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The reason of OpenSSL's latest error, and the queue emptied.
std::string opensslWhy() {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = e ? ERR_reason_error_string(e) : nullptr;
  return reason ? reason : "unknown OpenSSL failure";
}

bool endOfPem() {
  unsigned long e = ERR_peek_last_error();
  return ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
}

// The whole of a regular file no larger than the limit. A named pipe or a device would
// stop the hub reading, or never end, so only a regular file is read.
bool readFile(const std::string& path, std::string& out, std::string& why) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    why = lower(std::strerror(errno));
    return false;
  }
  struct stat st {};
  bool ok = false;
  if (::fstat(fd, &st) != 0) {
    why = lower(std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    why = S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file";
  } else {
    // Read one byte past the limit, so a file that grew since fstat is still caught.
    out.clear();
    char buf[limits::kTlsFileReadBytes];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = lower(std::strerror(errno));
        break;
      }
      if (n == 0) {
        ok = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
      if (out.size() > limits::kMaxTlsFileBytes) {
        why = "larger than " + std::to_string(limits::kMaxTlsFileBytes) + " bytes";
        break;
      }
    }
  }
  ::close(fd);
  return ok;
}

BioPtr memoryBio(const std::string& bytes) {
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

bool useCertificates(SSL_CTX* ctx, const std::string& pem, std::string& why) {
  BioPtr in = memoryBio(pem);
  if (!in) return (why = opensslWhy()), false;
  X509Ptr leaf(PEM_read_bio_X509_AUX(in.get(), nullptr, noPassword, nullptr));
  if (!leaf) {
    why = endOfPem() ? "no PEM certificate in it" : opensslWhy();
    ERR_clear_error();
    return false;
  }
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return (why = opensslWhy()), false;
  // What follows the server's certificate is its chain, sent along in the handshake.
  while (true) {
    X509Ptr next(PEM_read_bio_X509(in.get(), nullptr, noPassword, nullptr));
    if (!next) break;
    if (SSL_CTX_add0_chain_cert(ctx, next.get()) != 1) return (why = opensslWhy()), false;
    next.release();  // the context owns it now
  }
  if (!endOfPem()) return (why = opensslWhy()), false;
  ERR_clear_error();
  return true;
}

bool useKey(SSL_CTX* ctx, const std::string& pem, std::string& why, bool& mismatch) {
  mismatch = false;
  BioPtr in = memoryBio(pem);
  if (!in) return (why = opensslWhy()), false;
  KeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, noPassword, nullptr));
  if (!key) {
    // OpenSSL's decoders report a file without a key block only as "unsupported".
    if (pem.find("PRIVATE KEY-----") == std::string::npos) {
      why = "no PEM private key in it";
    } else if (pem.find("ENCRYPTED") != std::string::npos) {
      why = "the key is encrypted; give it unencrypted";
    } else {
      why = opensslWhy();
    }
    ERR_clear_error();
    return false;
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    unsigned long e = ERR_peek_last_error();
    mismatch = ERR_GET_LIB(e) == ERR_LIB_X509 && (ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH ||
                                                  ERR_GET_REASON(e) == X509_R_KEY_TYPE_MISMATCH);
    why = opensslWhy();
    return false;
  }
  return true;
}

// A new context with the hub's settings and the two files' credentials; null with `err`.
CtxPtr build(const std::string& certFile, const std::string& keyFile, std::string& err) {
  std::string certPem, keyPem, why;
  if (!readFile(certFile, certPem, why)) {
    err = "tls: certificate file \"" + certFile + "\": " + why;
    return nullptr;
  }
  if (!readFile(keyFile, keyPem, why)) {
    err = "tls: key file \"" + keyFile + "\": " + why;
    return nullptr;
  }
  ERR_clear_error();
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx.get(), kCiphers12) != 1 ||
      SSL_CTX_set_ciphersuites(ctx.get(), kSuites13) != 1) {
    err = "tls: cannot set up OpenSSL: " + opensslWhy();
    return nullptr;
  }
  // The server picks the suite: AES-128-GCM first (fast where the CPU has AES instructions, and
  // its state is smaller than AES-256's), unless the client puts ChaCha20 first (a CPU without
  // them).
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                                     SSL_OP_IGNORE_UNEXPECTED_EOF |
                                     SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);
  // Buffers only while a record moves; a write retried after "would block" may come from
  // another buffer holding the same bytes (the shard keeps its own copy).
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  // Reads take what the socket holds (several records at once) instead of one record header
  // and then its body, each a system call.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  SSL_CTX_set_default_passwd_cb(ctx.get(), noPassword);

  if (!useCertificates(ctx.get(), certPem, why)) {
    err = "tls: certificate file \"" + certFile + "\": " + why;
    return nullptr;
  }
  bool mismatch = false;
  if (!useKey(ctx.get(), keyPem, why, mismatch)) {
    err = mismatch ? "tls: the key in \"" + keyFile +
                         "\" does not belong to the certificate in \"" + certFile + "\""
                   : "tls: key file \"" + keyFile + "\": " + why;
    return nullptr;
  }
  return ctx;
}

}  // namespace

std::unique_ptr<TlsServerContext> TlsServerContext::load(const std::string& certFile,
                                                         const std::string& keyFile,
                                                         std::string& err) {
  CtxPtr ctx = build(certFile, keyFile, err);
  if (!ctx) return nullptr;
  return std::unique_ptr<TlsServerContext>(new TlsServerContext(certFile, keyFile, ctx.release()));
}

TlsServerContext::TlsServerContext(std::string certFile, std::string keyFile, SSL_CTX* ctx)
    : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)), ctx_(ctx) {}

TlsServerContext::~TlsServerContext() {
  util::Lock lock(mu_);
  SSL_CTX_free(ctx_);  // connections still open hold references of their own
}

std::string TlsServerContext::reload() {
  std::string err;
  CtxPtr fresh = build(certFile_, keyFile_, err);
  if (!fresh) return err;
  SSL_CTX* old;
  {
    util::Lock lock(mu_);
    old = ctx_;
    ctx_ = fresh.release();
  }
  SSL_CTX_free(old);
  return {};
}

SslPtr TlsServerContext::newConnection(int fd) {
  ERR_clear_error();
  SslPtr ssl;
  {
    util::Lock lock(mu_);  // SSL_new takes its own reference while the context is current
    ssl.reset(SSL_new(ctx_));
  }
  if (!ssl || !attachSocket(ssl.get(), fd)) {
    ERR_clear_error();
    return nullptr;
  }
  SSL_set_accept_state(ssl.get());
  return ssl;
}

}  // namespace vostrel::net
