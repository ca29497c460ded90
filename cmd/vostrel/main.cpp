// vostrel: the signalling hub's entry point. Settings come from the environment only; the
// process serves until serving fails, then logs why and exits with status 1.
#include <cstdlib>
#include <string>

#include "server/config.h"
#include "server/server.h"
#include "util/log.h"

int main() {
  using namespace vostrel;
  server::Options opts = server::optionsFromEnv([](const char* k) { return std::getenv(k); });
  auto srv = server::NewServer(opts);
  std::string err = srv->Start();
  util::logLine("start error: " + err);
  return 1;
}
