// vostrel: the signalling hub's entry point. Settings come from the environment only; the
// process serves until serving fails, then logs why and exits with status 1. The command line
// only asks for the settings (--help) or the version (--version); anything else on it is a
// usage error (status 2), so a mistyped option never starts a hub with settings it did not mean.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/config.h"
#include "server/server.h"
#include "util/log.h"

namespace {

constexpr const char* kUsage = "usage: vostrel [--help | --version]\n";

std::string helpText() {
  return std::string(kUsage) +
         "\n"
         "The vostrel WebRTC signalling hub: serves peers' WebSocket connections and\n"
         "the status endpoints until it is stopped. Settings come from the environment\n"
         "only; an empty value counts as unset.\n"
         "\n"
         "Settings:\n" +
         vostrel::server::settingsHelp() +
         "\n"
         "Bootstrap links also honour SSL_CERT_FILE and SSL_CERT_DIR (the trust store) and\n"
         "HTTP_PROXY, HTTPS_PROXY and NO_PROXY (never used for localhost or loopback).\n";
}

// Writes `text` to standard output; false (with a line on standard error) when it could not,
// e.g. `vostrel --help > /dev/full`.
bool print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  std::perror("vostrel: standard output");
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vostrel;
  if (argc > 1) {
    std::string_view arg = argv[1];
    if (argc == 2 && arg == "--help") return print(helpText()) ? 0 : 1;
    if (argc == 2 && arg == "--version")
      return print(std::string("vostrel ") + VOSTREL_VERSION + "\n") ? 0 : 1;
    // Name the first argument that does not belong: the extra one after a known option.
    bool known = arg == "--help" || arg == "--version";
    std::fprintf(stderr,
                 "vostrel: unexpected argument \"%s\" (settings come from the environment)\n%s",
                 known ? argv[2] : argv[1], kUsage);
    return 2;
  }
  server::Options opts = server::optionsFromEnv([](const char* k) { return std::getenv(k); });
  // A setting that must read cleanly and does not: nothing is served.
  if (std::string bad = server::checkSettings(opts); !bad.empty()) {
    util::logLine("start error: " + bad);
    return 1;
  }
  auto srv = server::NewServer(opts);
  std::string err = srv->Start();
  util::logLine("start error: " + err);
  return 1;
}
