// A certificate authority made at test time with the OpenSSL library (no command-line tool
// needed), and one server certificate it signed, for wss tests.
#pragma once

#include <string>

namespace vostrel::test {

struct TestCa {
  std::string dir;       // a fresh temporary directory holding the files below
  std::string caFile;    // PEM of the CA certificate
  std::string certFile;  // PEM of a server certificate signed by the CA, SAN DNS:localhost,
                         // DNS:hub.test, IP:127.0.0.1
  std::string keyFile;   // PEM of its private key
  // Makes a new CA, certificate and key in a new directory (removed when the process exits).
  // Throws std::runtime_error on failure.
  static TestCa make();
};

}  // namespace vostrel::test
