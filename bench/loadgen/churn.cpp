/*
 * Runs short-lived WebSocket connections against a port on loopback, all from one epoll thread.
 * While running is set, timer ticks earn tokens and a token starts a cycle in a slot taken from a
 * free list. Socket events then carry that slot through connect, upgrade, admission, ping and
 * close until end() counts the outcome and gives the slot back. The ChurnRun methods work from the
 * caller's thread through atomics and an eventfd; the slots, the free list and the pacing state
 * belong to the loop. Latency samples are a plain vector, so stop() has to come before admitUs().
 */
#include "loadgen/churn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "loadgen/common.h"
#include "loadgen/frames.h"

namespace loadgen {

namespace {

// Sockets are registered under their slot index, 0 to 255, so these two top values can never be
// mistaken for one.
constexpr uint64_t kWakeKey = ~0ull;
constexpr uint64_t kTimerKey = ~0ull - 1;
// The pacer's tick: at 1,000 cycles a second, one start per tick.
constexpr std::chrono::microseconds kTick{1000};
// Cycles under way at most; a target that falls this far behind gets no more starts (counted
// as `behind`) rather than an ever longer backlog.
constexpr size_t kMaxInFlight = 256;
// One cycle from connect to the target's end of the connection.
constexpr auto kCyclePatience = std::chrono::seconds(10);
constexpr size_t kReadBytes = 64 * 1024;
constexpr size_t kMaxPending = 64 * 1024;  // an unfinished frame or handshake answer
// Once this many samples are held, later ones are dropped, so the quantiles then describe the
// earliest cycles measured.
constexpr size_t kMaxSamples = 1'000'000;

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

struct ChurnRun::Impl {
  struct Conn {
    enum class State : uint8_t { Free, Connecting, Handshaking, Admitting, Answering, Closing };
    State state = State::Free;
    int fd = -1;
    uint64_t cycle = 0;
    Clock::time_point began;
    std::string pending;
  };

  ChurnSettings s;
  uint16_t port;
  uint32_t tag = runTag();
  int ep = -1, wake = -1, timer = -1;
  std::thread thread;
  // Never resized: a slot's index doubles as its epoll key, and references to slots are held
  // across calls.
  std::vector<Conn> conns{kMaxInFlight};
  std::vector<size_t> free;
  std::atomic<bool> running{false}, measuring{false}, quit{false};
  std::atomic<uint64_t> started{0}, completed{0}, failed{0}, behind{0}, inFlight{0};
  uint64_t nextCycle = 0;
  double tokens = 0;
  Clock::time_point lastTick;
  bool wasRunning = false;
  std::vector<uint32_t> admitSamples;  // tenths of a microsecond
  std::unique_ptr<char[]> buf{new char[kReadBytes]};
  std::string ping = maskedFrame(R"({"type":"ping"})");
  // The two payload bytes are the close code in network order: 0x03e8 is 1000, normal closure.
  std::string closeFrame = maskedFrame(std::string_view("\x03\xe8", 2), nullptr, 0x8);

  Impl(ChurnSettings settings, uint16_t p) : s(std::move(settings)), port(p) {
    ep = epoll_create1(EPOLL_CLOEXEC);
    wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (ep < 0 || wake < 0 || timer < 0)
      throw std::runtime_error(std::string("churn: epoll, eventfd or timerfd: ") +
                               std::strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev);
    ev.data.u64 = kTimerKey;
    epoll_ctl(ep, EPOLL_CTL_ADD, timer, &ev);
    // Pushed from the highest index down, so the first cycle takes slot 0 from the back.
    for (size_t i = kMaxInFlight; i-- > 0;) free.push_back(i);
    // Started last, because the loop uses the descriptors and the free list from its first round.
    thread = std::thread([this] { loop(); });
  }

  ~Impl() {
    // The loop has to be joined before its descriptors and slots are torn down.
    stopThread();
    for (auto& c : conns)
      if (c.fd >= 0) close(c.fd);
    close(timer);
    close(wake);
    close(ep);
  }

  // May run twice, from stop() and again from the destructor; the joinable check makes the second
  // join a no-op.
  void stopThread() {
    quit = true;
    poke();
    if (thread.joinable()) thread.join();
  }

  // Makes epoll_wait return at once, so a changed flag is seen without waiting out its 50 ms
  // timeout.
  void poke() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake, &one, sizeof one);
  }

  void loop() {
    epoll_event events[64];
    auto lastSweep = Clock::now();
    while (!quit.load(std::memory_order_relaxed)) {
      int n = epoll_wait(ep, events, 64, 50);
      bool due = false;
      for (int i = 0; i < n; ++i) {
        uint64_t key = events[i].data.u64;
        if (key == kWakeKey || key == kTimerKey) {
          uint64_t v;
          // Both descriptors are level-triggered and stay readable until read, so skipping this
          // would make the loop spin. The expiry count is not used, since pace() measures elapsed
          // time itself.
          [[maybe_unused]] auto r = read(key == kWakeKey ? wake : timer, &v, sizeof v);
          due = due || key == kTimerKey;
          continue;
        }
        // An earlier event in this batch may have ended the cycle, which onEvents() notices by the
        // Free state. The slot cannot already hold a new cycle, as begin() runs only after the
        // whole batch.
        onEvents(key, events[i].events);
      }
      bool on = running.load(std::memory_order_relaxed);
      // On either change the clock and tokens restart, so time spent paused earns no starts. A
      // period left at zero disarms the timer.
      if (on != wasRunning) {
        wasRunning = on;
        lastTick = Clock::now();
        tokens = 0;
        itimerspec period{};
        if (on) {
          period.it_interval.tv_nsec = std::chrono::nanoseconds(kTick).count();
          period.it_value = period.it_interval;
        }
        timerfd_settime(timer, 0, &period, nullptr);
      }
      if (due && on) pace();
      auto now = Clock::now();
      if (now - lastSweep > std::chrono::milliseconds(100)) {
        lastSweep = now;
        for (size_t i = 0; i < conns.size(); ++i)
          if (conns[i].state != Conn::State::Free && now - conns[i].began > kCyclePatience)
            end(i, false);
      }
    }
  }

  void pace() {
    auto now = Clock::now();
    // Elapsed time, not the number of ticks, sets the pace. At a rate of 250, a 1 ms tick earns
    // 0.25 token and about every fourth tick starts a cycle; a tick 10 ms late at 1,000 earns ten
    // starts together.
    tokens += s.rate * std::chrono::duration<double>(now - lastTick).count();
    lastTick = now;
    while (tokens >= 1) {
      tokens -= 1;
      if (free.empty()) {
        behind.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      begin();
    }
  }

  // Needs a non-empty free list. The state and counters are set before the first call that can
  // fail, so end() can account for a failure at any later step.
  void begin() {
    size_t i = free.back();
    free.pop_back();
    Conn& c = conns[i];
    c.cycle = nextCycle++;
    c.began = Clock::now();
    c.pending.clear();
    c.state = Conn::State::Connecting;
    started.fetch_add(1, std::memory_order_relaxed);
    inFlight.fetch_add(1, std::memory_order_relaxed);
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return end(i, false);
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    epoll_event ev{};
    // Edge-triggered: a lasting writable state is not reported over and over, but input has to be
    // read until EAGAIN or the rest may never be announced.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = i;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev) != 0) return end(i, false);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
      return end(i, false);
  }

  // Ends cycle `i`: closes its socket and counts it.
  void end(size_t i, bool ok) {
    Conn& c = conns[i];
    // Keeps a cycle from being counted twice or its slot from entering the free list twice.
    if (c.state == Conn::State::Free) return;
    if (c.fd >= 0) close(c.fd);  // also takes it out of the epoll
    c.fd = -1;
    c.state = Conn::State::Free;
    c.pending.clear();
    (ok ? completed : failed).fetch_add(1, std::memory_order_relaxed);
    inFlight.fetch_sub(1, std::memory_order_relaxed);
    free.push_back(i);
  }

  // False means the cycle has already been ended and its slot freed, so callers must return
  // without touching it further.
  bool send(size_t i, std::string_view bytes) {
    // A cycle's writes are a few hundred bytes into an empty socket buffer: a short write is a
    // failure of the cycle, not something to wait for.
    ssize_t n = ::send(conns[i].fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(bytes.size())) return true;
    end(i, false);
    return false;
  }

  void onEvents(size_t i, uint32_t events) {
    Conn& c = conns[i];
    if (c.state == Conn::State::Free) return;
    if (c.state == Conn::State::Connecting) {
      if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
      int err = 0;
      socklen_t len = sizeof err;
      // Writability only says that the connect attempt is over; SO_ERROR tells whether it
      // succeeded.
      getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0 || (events & (EPOLLERR | EPOLLHUP))) return end(i, false);
      c.state = Conn::State::Handshaking;
      std::string req = "GET " + peerTarget(peerId(tag, 3, c.cycle), s.token) +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\nUser-Agent: vostrel-loadgen\r\n\r\n";
      if (!send(i, req)) return;
    }
    // Also reached right after the upgrade request is sent, because input reported in this same
    // event would not be reported again.
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) readAll(i);
  }

  void readAll(size_t i) {
    for (;;) {
      Conn& c = conns[i];
      // Checked on each round, since consume() may have ended the cycle and closed the descriptor.
      if (c.state == Conn::State::Free) return;
      ssize_t n = read(c.fd, buf.get(), kReadBytes);
      if (n > 0) {
        consume(i, buf.get(), static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // The target's end of the connection: the cycle's last step once our close went out,
      // a failure before that.
      return end(i, n == 0 && c.state == Conn::State::Closing);
    }
  }

  void consume(size_t i, const char* data, size_t len) {
    Conn& c = conns[i];
    c.pending.append(data, len);
    size_t used = 0;
    if (c.state == Conn::State::Handshaking) {
      auto head = c.pending.find("\r\n\r\n");
      if (head == std::string::npos) {
        if (c.pending.size() > kMaxPending) end(i, false);
        return;
      }
      if (!startsWith(c.pending, "HTTP/1.1 101")) return end(i, false);
      c.state = Conn::State::Admitting;
      // Frames can arrive in the same read as the answer. With the blank line found at offset 125,
      // parsing goes on at 129.
      used = head + 4;
    }
    while (auto f = nextFrame(c.pending.data() + used, c.pending.size() - used)) {
      used += f->size;
      if (f->opcode == 0x8) {
        // The target's close: an answer to ours (its end of the TCP connection follows), or the
        // cycle refused.
        if (c.state != Conn::State::Closing) return end(i, false);
        continue;
      }
      // Only text and binary frames are looked at; pings, pongs and continuation frames are
      // skipped.
      if (f->opcode != 0x1 && f->opcode != 0x2) continue;
      if (!onMessage(i, f->payload)) return;
    }
    if (c.state == Conn::State::Free) return;
    // Whole frames are dropped in one go after the loop; the start of an unfinished one stays for
    // the next read to complete.
    c.pending.erase(0, used);
    if (c.pending.size() > kMaxPending) end(i, false);
  }

  // False once the cycle has ended.
  bool onMessage(size_t i, std::string_view m) {
    Conn& c = conns[i];
    // Matched as an exact prefix: "type" has to be the first key, with no spaces. A message in
    // another layout is ignored, and the cycle then runs into its time limit.
    if (c.state == Conn::State::Admitting && startsWith(m, R"({"type":"connected")")) {
      c.state = Conn::State::Answering;
      if (s.announce) {
        // Cycle 19 with 8 networks announces into "churn3". The max() keeps a setting of 0 from
        // dividing by zero.
        std::string ann = maskedFrame(R"({"type":"announce","networkName":"churn)" +
                                      std::to_string(c.cycle % std::max(1u, s.networks)) +
                                      R"(","data":{"name":"churn"}})");
        if (!send(i, ann)) return false;
      }
      return send(i, ping);
    }
    if (c.state == Conn::State::Answering && startsWith(m, R"({"type":"pong")")) {
      if (measuring.load(std::memory_order_relaxed) && admitSamples.size() < kMaxSamples) {
        auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - c.began).count();
        // Taken at the pong, so the close is not part of the time. 1,234,567 ns is stored as
        // 12345, which admitUs() gives back as 1234.5.
        admitSamples.push_back(static_cast<uint32_t>(std::min<int64_t>(ns / 100, UINT32_MAX)));
      }
      c.state = Conn::State::Closing;
      return send(i, closeFrame);
    }
    return true;  // discoveries and departures of other churn peers
  }
};

ChurnRun::ChurnRun(ChurnSettings s, uint16_t port)
    : impl_(std::make_unique<Impl>(std::move(s), port)) {}

// Defined here because unique_ptr needs the complete Impl to destroy it.
ChurnRun::~ChurnRun() = default;

void ChurnRun::start() {
  impl_->running = true;
  impl_->poke();
}

void ChurnRun::pause() {
  impl_->running = false;
  impl_->poke();
}

// Meant to follow pause(): while cycles are still being started, a count of zero may only be a gap
// between two of them.
bool ChurnRun::settle(std::chrono::milliseconds limit) {
  return waitUntil([&] { return impl_->inFlight.load() == 0; }, limit);
}

// The counters are read one after another, so while the loop runs they need not add up exactly.
ChurnCounts ChurnRun::counts() const {
  ChurnCounts c;
  c.started = impl_->started.load();
  c.completed = impl_->completed.load();
  c.failed = impl_->failed.load();
  c.behind = impl_->behind.load();
  return c;
}

void ChurnRun::setMeasuring(bool on) { impl_->measuring = on; }

double ChurnRun::admitUs(double q) {
  auto& v = impl_->admitSamples;
  if (v.empty() || impl_->thread.joinable()) return 0;  // read once the thread has stopped
  // With 200 samples, q 0.5 picks index 100 and q 1.0 is held to 199, the largest. nth_element
  // reorders the samples, which does not affect later calls.
  size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k] / 10.0;
}

// Final: quit is never cleared, so a later start() opens nothing. Cycles still under way are not
// counted as completed or failed, and their sockets stay open until destruction.
void ChurnRun::stop() { impl_->stopThread(); }

}  // namespace loadgen
