// floor: the cheapest relay we know how to build, to measure the hub against. No Asio, no JSON:
// one thread and one edge-triggered epoll per shard, each socket registered once, reads until
// EAGAIN, one write per connection per loop pass, and what one shard has for another handed
// over in one batch per pass (see shard.h). It admits a peer under the `peerId` of its URL,
// answers "connected" and "ping" as the hub does, and passes every other message unchanged to
// the connection named by its "targetPeerId" (a byte search).
//
// Settings: PORT (default 0: a port the system chooses), HOST (default 127.0.0.1), and the
// number of shards from `--threads N`, else SHARDS, else the CPUs this process may run on.
// It serves until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "floor/shard.h"

namespace {

unsigned shardCount(int argc, char** argv) {
  const char* text = nullptr;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--threads") == 0) text = argv[i + 1];
  if (!text) text = std::getenv("SHARDS");
  if (text && *text) {
    long n = std::strtol(text, nullptr, 10);
    if (n < 1 || n > 256) throw std::runtime_error("the number of shards is 1 to 256");
    return static_cast<unsigned>(n);
  }
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

int listenOn(const std::string& host, uint16_t port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string h = host == "localhost" ? "127.0.0.1" : host;
  if (!h.empty() && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    throw std::runtime_error("HOST must be an IP address or localhost: " + host);
  }
  int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Inherited by every accepted socket: one call here instead of one per connection.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 4096) != 0)
    throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " +
                             std::strerror(errno));
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  using vostrel::floor::Shard;
  std::signal(SIGPIPE, SIG_IGN);
  try {
    const char* portText = std::getenv("PORT");
    const char* hostText = std::getenv("HOST");
    long port = portText && *portText ? std::strtol(portText, nullptr, 10) : 0;
    if (port < 0 || port > 65535) throw std::runtime_error("PORT is 0 to 65535");
    int listenFd =
        listenOn(hostText && *hostText ? hostText : "127.0.0.1", static_cast<uint16_t>(port));
    unsigned n = shardCount(argc, argv);

    std::atomic<uint64_t> admissions{0};
    std::vector<Shard*> shards;
    std::vector<std::unique_ptr<Shard>> owned;
    // Shard 0 accepts and hands connections out round-robin: one accept path, an even spread.
    for (unsigned i = 0; i < n; ++i) {
      owned.push_back(std::make_unique<Shard>(i, shards, admissions, i == 0 ? listenFd : -1));
      shards.push_back(owned.back().get());
    }
    auto serve = [](Shard* s) {
      s->run();
      std::fprintf(stderr, "floor: epoll_wait failed: %s\n", std::strerror(errno));
      std::_Exit(1);
    };
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < n; ++i) threads.emplace_back(serve, shards[i]);
    serve(shards[0]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "floor: %s\n", e.what());
    return 1;
  }
}
