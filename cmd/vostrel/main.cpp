// vostrel: the signalling hub's entry point. Settings come from the environment only; a
// malformed one (a number with letters, a negative port, an unknown boolean, a host that does
// not parse) stops the start with one line naming it and status 1. The process serves until SIGTERM
// or SIGINT ends it cleanly (status 0; 1 when the connections did not close in time; a second
// signal exits at once with 128 + its number), or until serving fails, when it logs why and exits
// with status
// 1. The command line only asks for the settings (--help) or the version (--version); anything
// else on it is a usage error (status 2), so a mistyped option never starts a hub with settings
// it did not mean.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cluster/cluster.h"
#include "server/bootstrap_mesh.h"
#include "server/config.h"
#include "server/server.h"
#include "server/shutdown_signals.h"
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
         "HTTP_PROXY, HTTPS_PROXY and NO_PROXY (never used for localhost or loopback).\n"
         "\n"
         "Exit status: 0 after a clean shutdown (SIGTERM or SIGINT); 1 when a setting is\n"
         "malformed, no port is free, serving failed, or the peers' connections were not\n"
         "closed within SHUTDOWN_TIMEOUT_MS; 128 + the signal's number (143, 130) when a\n"
         "second signal came during the shutdown; 2 for a usage error.\n";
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
  std::string bad;
  server::Options opts = server::optionsFromEnv([](const char* k) { return std::getenv(k); }, &bad);
  util::configureLog(opts.LogLevel, opts.LogFormat);
  auto fatal = [](const std::string& err) {
    util::logFatal("start error: " + err, "start_error", {{"error", err}});
    return 1;
  };
  if (!bad.empty()) return fatal(bad);
  // The cluster's settings must each read cleanly: nothing is served otherwise.
  if (std::string wrong = server::checkSettings(opts); !wrong.empty()) return fatal(wrong);
  // The hub, then its meshes, built with what they tell it: the bootstrap links (idle outside
  // hub mode) and, with a NATS URL, this hub's node of the cluster.
  auto srv = std::make_unique<server::Server>(opts);
  srv->attachMeshes(server::makeBootstrapLinks(*srv),
                    cluster::makeClusterNode(opts, srv->meshListener()));
  std::string err;
  {
    server::ShutdownSignals signals(*srv);
    err = srv->Start();
  }
  if (!err.empty()) return fatal(err);
  // Start returns nothing only after a shutdown.
  // Connections still open at the bound, or closed before their queue and close were
  // delivered, or events the receiver did not take: not everything owed was delivered.
  if (!srv->shutdownComplete()) {
    const char* event =
        srv->shutdownOpenConnections() ? "shutdown_timed_out" : "shutdown_incomplete";
    // The events' count only where there are events (EVENTS_URL).
    if (opts.EventsUrl.empty()) {
      util::logEvent(util::LogLevel::Info, event,
                     {{"timeoutMs", opts.ShutdownTimeoutMs},
                      {"open", srv->shutdownOpenConnections()},
                      {"undelivered", srv->shutdownUndelivered()}});
    } else {
      util::logEvent(util::LogLevel::Info, event,
                     {{"timeoutMs", opts.ShutdownTimeoutMs},
                      {"open", srv->shutdownOpenConnections()},
                      {"undelivered", srv->shutdownUndelivered()},
                      {"eventsUndelivered", srv->eventsUndelivered()}});
    }
    return 1;
  }
  util::logEvent(util::LogLevel::Info, "shutdown_complete", {});
  return 0;
}
