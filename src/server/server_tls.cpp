// TLS on the hub's port: the credentials loaded at start, and their reload on SIGHUP.
#include <csignal>

#include "net/tls_context.h"
#include "server/server.h"
#include "util/log.h"

namespace vostrel::server {

std::string Server::loadTls() {
  const bool cert = !opts.TlsCertFile.empty(), key = !opts.TlsKeyFile.empty();
  if (!cert && !key) return {};
  if (cert != key)
    return std::string("tls: ") + (cert ? "TLS_CERT_FILE" : "TLS_KEY_FILE") + " is set but " +
           (cert ? "TLS_KEY_FILE" : "TLS_CERT_FILE") + " is not (set both, or neither)";
  std::string err;
  tls_ = net::TlsServerContext::load(opts.TlsCertFile, opts.TlsKeyFile, err);
  return tls_ ? std::string() : err;
}

std::string Server::reloadTls() {
  if (!tls_) return {};
  std::string err = tls_->reload();
  if (err.empty()) {
    util::logLine("tls: certificate and key reloaded from \"" + tls_->certFile() + "\" and \"" +
                  tls_->keyFile() + "\"");
  } else {
    util::logLine(err + " (not reloaded: the certificate in use stays)");
  }
  return err;
}

void Server::watchReloadSignal() {
  // On the control thread's loop, so a reload never runs inside a signal handler; a reload
  // reads two small files, and the connections on the shards are not held up by it.
  if (!reloadSignal_) reloadSignal_ = std::make_unique<boost::asio::signal_set>(ioc_, SIGHUP);
  reloadSignal_->async_wait([this](const boost::system::error_code& ec, int) {
    if (ec) return;
    try {
      reloadTls();
    } catch (const std::exception& e) {
      util::logLine(std::string("tls: reload: ") + e.what());
    }
    watchReloadSignal();
  });
}

}  // namespace vostrel::server
