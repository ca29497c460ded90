// Churn soak: many concurrent clients against a real hub process, each cycle a whole peer life
// (connect, announce, signal, disconnect), with the hub's resident memory and open file
// descriptors read from /proc before and after.
//
//   churn --hub build/vostrel [--cycles 100000] [--clients 32] [--time-limit-s 900]
//         [--settle-ms 36000] [--rounds 1] [--hub-env NAME=VALUE]...
//
// The tool starts the hub itself on a free loopback port. One cycle, on one client thread:
//   1. TCP connect and WebSocket handshake under a peer id never used before; "connected";
//   2. "announce" into one of eight networks, then a ping: the "peer-discovered" messages the
//      newcomer gets arrive before the pong;
//   3. an "offer" to the first peer it was told of (to itself when none) in that network, then a
//      ping, so the offer has been handled;
//   4. close frame 1000, the hub's close answer, the hub ends the TCP connection.
// Every other message (departures of others, offers to this peer) is read and counted on the way.
// After the last cycle the tool waits until /health reports no connection, peer or network, lets
// the hub's cleanup tick run (--settle-ms; one tick is 30 s and prunes relays older than 5 s),
// waits for the descriptor count to come back, and prints the figures. With --rounds R the
// whole run (cycles, then settling) is repeated R times against the same hub process: memory
// that the hub merely keeps for reuse levels off after the first round, a leak keeps growing.
//
// Exit status 0 when every cycle went through and the hub holds as many descriptors as before;
// 1 otherwise (a cycle that failed, the time limit, descriptors not back to their baseline);
// 2 on bad arguments or a hub that does not start.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kIoPatience = 10s;  // one read or write of one cycle
constexpr int kNetworks = 8;

struct Settings {
  std::string hub;
  long cycles = 100000;
  int clients = 32;
  long timeLimitS = 900;
  long settleMs = 36000;
  int rounds = 1;
  std::vector<std::string> hubEnv;  // added to the hub's PORT and HOST
};

// ---- /proc -------------------------------------------------------------------------------

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

int openFds(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// ---- a blocking loopback client ---------------------------------------------------------

struct Frame {
  int opcode = -1;
  std::string payload;
};

class Conn {
 public:
  ~Conn() { close(); }
  bool open(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }
  bool send(const std::string& bytes) {
    size_t off = 0;
    auto deadline = Clock::now() + kIoPatience;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      if (!waitFor(POLLOUT, deadline)) return false;
    }
    return true;
  }
  // A masked client frame with a fixed key.
  bool sendFrame(int opcode, const std::string& payload) {
    std::string f;
    f.push_back(static_cast<char>(0x80 | opcode));
    size_t n = payload.size();
    if (n < 126) {
      f.push_back(static_cast<char>(0x80 | n));
    } else {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(n >> 8));
      f.push_back(static_cast<char>(n & 0xFF));
    }
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(key, 4);
    for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    return send(f);
  }
  // The HTTP status of the response head; its body is not read (the hub's 101 has none).
  int readHead() {
    auto deadline = Clock::now() + kIoPatience;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(buf_.size() + 1, deadline)) return -1;
    int status = buf_.size() > 12 ? std::atoi(buf_.c_str() + 9) : -1;
    buf_.erase(0, end + 4);
    return status;
  }
  std::optional<Frame> readFrame() {
    auto deadline = Clock::now() + kIoPatience;
    if (!fill(2, deadline)) return std::nullopt;
    auto b0 = static_cast<uint8_t>(buf_[0]), b1 = static_cast<uint8_t>(buf_[1]);
    size_t hdr = 2;
    uint64_t len = b1 & 0x7F;
    if (len == 126) {
      hdr = 4;
      if (!fill(hdr, deadline)) return std::nullopt;
      len = (uint64_t(uint8_t(buf_[2])) << 8) | uint8_t(buf_[3]);
    } else if (len == 127) {
      hdr = 10;
      if (!fill(hdr, deadline)) return std::nullopt;
      len = 0;
      for (int i = 2; i < 10; ++i) len = (len << 8) | uint8_t(buf_[i]);
    }
    if (!fill(hdr + len, deadline)) return std::nullopt;
    Frame f{b0 & 0xF, buf_.substr(hdr, len)};
    buf_.erase(0, hdr + len);
    return f;
  }
  // Everything up to the far end's end of the connection.
  std::string readToEof() {
    auto deadline = Clock::now() + kIoPatience;
    while (fill(buf_.size() + 1, deadline)) {
    }
    return std::move(buf_);
  }
  // True once the far end has ended the connection (whatever else arrives first is dropped).
  bool readEof() {
    auto deadline = Clock::now() + kIoPatience;
    while (true) {
      buf_.clear();
      if (!fill(1, deadline)) return eof_;
    }
  }

 private:
  bool waitFor(short events, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, events, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
  }
  bool fill(size_t n, Clock::time_point deadline) {
    eof_ = false;
    while (buf_.size() < n) {
      if (!waitFor(POLLIN, deadline)) return false;
      char tmp[65536];
      ssize_t r = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        eof_ = true;
        return false;
      }
      if (r > 0) buf_.append(tmp, static_cast<size_t>(r));
    }
    return true;
  }
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// ---- the soak --------------------------------------------------------------------------

struct Totals {
  std::atomic<long> cycles{0}, failed{0}, offersSent{0}, offersReceived{0}, messages{0};
  std::mutex mu;
  std::vector<std::string> failures;  // the first few
  void fail(const std::string& why) {
    failed++;
    std::lock_guard<std::mutex> lk(mu);
    if (failures.size() < 10) failures.push_back(why);
  }
};

std::string peerId(int worker, long cycle) {
  char buf[41];
  std::snprintf(buf, sizeof buf, "c0ffee%010x%024lx", static_cast<unsigned>(worker),
                static_cast<unsigned long>(cycle));
  return buf;
}

// The peer id a "peer-discovered" message names, empty when it names none.
std::string discoveredId(const std::string& text) {
  const std::string key = "\"peerId\":\"";
  size_t at = text.find(key);
  if (at == std::string::npos || text.size() < at + key.size() + 40) return {};
  return text.substr(at + key.size(), 40);
}

// One whole peer life. Returns an empty text when it went through, else what went wrong.
std::string cycle(uint16_t port, int worker, long n, Totals& totals) {
  Conn c;
  const std::string id = peerId(worker, n);
  const std::string network = "churn-" + std::to_string(n % kNetworks);
  if (!c.open(port)) return "connect: " + std::string(std::strerror(errno));
  if (!c.send("GET /ws?peerId=" + id +
              " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"))
    return "handshake not sent";
  int status = c.readHead();
  if (status != 101) return "handshake answered " + std::to_string(status);

  // Reads until a text message containing `want`; counts and inspects everything else.
  std::string firstDiscovered;
  auto readUntil = [&](const std::string& want) -> std::string {
    while (true) {
      auto f = c.readFrame();
      if (!f) return "nothing more while waiting for " + want;
      if (f->opcode != 1)
        return "frame " + std::to_string(f->opcode) + " while waiting for " + want;
      totals.messages++;
      if (f->payload.find("\"type\":\"offer\"") != std::string::npos) totals.offersReceived++;
      if (firstDiscovered.empty() &&
          f->payload.find("\"type\":\"peer-discovered\"") != std::string::npos)
        firstDiscovered = discoveredId(f->payload);
      if (f->payload.find(want) != std::string::npos) return {};
    }
  };
  if (auto e = readUntil("\"type\":\"connected\""); !e.empty()) return e;
  c.sendFrame(1, "{\"type\":\"announce\",\"networkName\":\"" + network +
                     "\",\"data\":{\"w\":" + std::to_string(worker) + "}}");
  c.sendFrame(1, "{\"type\":\"ping\"}");
  if (auto e = readUntil("\"type\":\"pong\""); !e.empty()) return "after announce: " + e;

  std::string target = firstDiscovered.empty() ? id : firstDiscovered;
  c.sendFrame(1, "{\"type\":\"offer\",\"targetPeerId\":\"" + target + "\",\"networkName\":\"" +
                     network + "\",\"data\":{\"sdp\":\"v=0 " + id +
                     "\",\"n\":" + std::to_string(n) + "}}");
  totals.offersSent++;
  c.sendFrame(1, "{\"type\":\"ping\"}");
  if (auto e = readUntil("\"type\":\"pong\""); !e.empty()) return "after offer: " + e;

  c.sendFrame(8, std::string("\x03\xe8", 2));
  while (true) {
    auto f = c.readFrame();
    if (!f) return "no close answer";
    if (f->opcode == 8) {
      if (f->payload != std::string("\x03\xe8", 2)) return "close answered with another code";
      break;
    }
    totals.messages++;
    if (f->payload.find("\"type\":\"offer\"") != std::string::npos) totals.offersReceived++;
  }
  if (!c.readEof()) return "the hub kept the connection open after the close";
  return {};
}

bool parse(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--hub" && (v = value())) {
      s.hub = v;
    } else if (a == "--cycles" && (v = value())) {
      s.cycles = std::atol(v);
    } else if (a == "--clients" && (v = value())) {
      s.clients = std::atoi(v);
    } else if (a == "--time-limit-s" && (v = value())) {
      s.timeLimitS = std::atol(v);
    } else if (a == "--settle-ms" && (v = value())) {
      s.settleMs = std::atol(v);
    } else if (a == "--hub-env" && (v = value())) {
      s.hubEnv.push_back(v);
    } else if (a == "--rounds" && (v = value())) {
      s.rounds = std::atoi(v);
    } else {
      return false;
    }
  }
  return !s.hub.empty() && s.cycles > 0 && s.clients > 0 && s.clients <= 900 && s.timeLimitS > 0 &&
         s.settleMs >= 0 && s.rounds > 0;
}

uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The /health body, or nothing.
std::optional<std::string> health(uint16_t port);

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!parse(argc, argv, s)) {
    std::fprintf(stderr,
                 "usage: churn --hub PATH [--cycles N] [--clients C (1-900)] [--time-limit-s S] "
                 "[--settle-ms MS] [--rounds R] [--hub-env NAME=VALUE]...\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  uint16_t port = freePort();
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<std::string> vars = s.hubEnv;
    vars.push_back("PORT=" + std::to_string(port));
    vars.push_back("HOST=127.0.0.1");
    std::vector<char*> env;
    for (auto& v : vars) env.push_back(v.data());
    env.push_back(nullptr);
    char* args[] = {s.hub.data(), nullptr};
    execve(s.hub.c_str(), args, env.data());
    _exit(127);
  }
  auto stopHub = [&] {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  };
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    up = health(port).has_value();
    if (!up) std::this_thread::sleep_for(20ms);
  }
  if (!up) {
    std::fprintf(stderr, "churn: the hub at %s did not start\n", s.hub.c_str());
    stopHub();
    return 2;
  }
  // The descriptor count once it has come back to `want`, or as it stands after `patience`.
  auto settledFds = [&](int want, std::chrono::milliseconds patience) {
    int fds = openFds(pid);
    auto end = Clock::now() + patience;
    while (fds != want && Clock::now() < end) {
      std::this_thread::sleep_for(20ms);
      fds = openFds(pid);
    }
    return fds;
  };
  // Baseline once the probe connections above have been closed on the hub's side too: the
  // same count for 10 readings in a row (20 ms apart, 2 s at most).
  int fdsBefore = openFds(pid);
  for (int i = 0, same = 0; i < 100 && same < 10; ++i) {
    std::this_thread::sleep_for(20ms);
    int now = openFds(pid);
    same = now == fdsBefore ? same + 1 : 0;
    fdsBefore = now;
  }
  long rssBefore = rssKiB(pid);
  std::printf("churn: hub pid %d on 127.0.0.1:%u; %d round(s) of %ld cycles over %d clients\n", pid,
              port, s.rounds, s.cycles, s.clients);
  std::printf("before: RSS %ld KiB, open fds %d\n", rssBefore, fdsBefore);
  std::fflush(stdout);

  bool ok = true;
  int fdsAfter = fdsBefore;
  auto deadline = Clock::now() + std::chrono::seconds(s.timeLimitS);
  for (int round = 1; round <= s.rounds && ok; ++round) {
    Totals totals;
    std::atomic<long> next{0};
    std::atomic<bool> timedOut{false};
    auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < s.clients; ++w) {
      workers.emplace_back([&, w] {
        while (true) {
          if (Clock::now() > deadline) {
            timedOut = true;
            return;
          }
          long n = next.fetch_add(1);
          if (n >= s.cycles) return;
          long global = (round - 1) * s.cycles + n;  // ids never repeat across rounds
          std::string why = cycle(port, w, global, totals);
          if (why.empty()) {
            totals.cycles++;
          } else {
            totals.fail("cycle " + std::to_string(global) + ": " + why);
          }
        }
      });
    }
    std::thread progress([&] {
      while (true) {
        for (int i = 0; i < 50; ++i) {
          std::this_thread::sleep_for(100ms);
          if (totals.cycles + totals.failed >= s.cycles || timedOut) return;
        }
        std::printf("  %ld cycles, RSS %ld KiB, fds %d\n", totals.cycles.load(), rssKiB(pid),
                    openFds(pid));
        std::fflush(stdout);
      }
    });
    for (auto& t : workers) t.join();
    progress.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    long rssAtEnd = rssKiB(pid);

    // The hub's own account of what is left, then its cleanup tick, then the descriptors.
    std::string last;
    bool empty = false;
    for (int i = 0; i < 250 && !empty; ++i) {
      auto h = health(port);
      last = h.value_or("(no answer)");
      empty = h && h->find("\"connections\":0,") != std::string::npos &&
              h->find("\"networks\":0,") != std::string::npos &&
              h->find("\"peers\":0") != std::string::npos;
      if (!empty) std::this_thread::sleep_for(20ms);
    }
    if (s.settleMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.settleMs));
    fdsAfter = settledFds(fdsBefore, 5s);
    long rssAfter = rssKiB(pid);

    std::printf("round %d: %ld cycles done, %ld failed, in %.1f s (%.0f cycles/s)\n", round,
                totals.cycles.load(), totals.failed.load(), secs, totals.cycles / secs);
    std::printf("  messages read %ld; offers sent %ld, offers delivered %ld\n",
                totals.messages.load(), totals.offersSent.load(), totals.offersReceived.load());
    std::printf("  hub after the last cycle: RSS %ld KiB\n", rssAtEnd);
    std::printf("  hub /health: %s", last.c_str());
    if (last.empty() || last.back() != '\n') std::printf("\n");
    std::printf("after (settled %ld ms): RSS %ld KiB, open fds %d\n", s.settleMs, rssAfter,
                fdsAfter);
    for (const auto& f : totals.failures) std::printf("failure: %s\n", f.c_str());
    std::fflush(stdout);

    if (timedOut) {
      std::printf("FAIL: time limit of %ld s reached\n", s.timeLimitS);
      ok = false;
    }
    if (totals.failed > 0) {
      std::printf("FAIL: %ld cycles failed\n", totals.failed.load());
      ok = false;
    }
    if (!empty) {
      std::printf("FAIL: the hub still reports registrations\n");
      ok = false;
    }
    if (fdsAfter != fdsBefore) {
      std::printf("FAIL: open fds %d after, %d before\n", fdsAfter, fdsBefore);
      ok = false;
    }
  }
  stopHub();
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}

namespace {

std::optional<std::string> health(uint16_t port) {
  Conn c;
  if (!c.open(port)) return std::nullopt;
  if (!c.send("GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"))
    return std::nullopt;
  if (c.readHead() != 200) return std::nullopt;
  return c.readToEof();
}

}  // namespace
