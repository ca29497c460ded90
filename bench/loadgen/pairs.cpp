/*
 * Drives pairs of WebSocket clients against a server on the loopback address and times the signals
 * one end sends to the other. The driver's thread builds workers, peers and pairs, then starts one
 * thread per worker; from then on a worker alone handles its peers and pairs, so they need no
 * locks. The driver steers through atomic flags plus an eventfd that wakes each worker, and reads
 * atomic counters back. Each delivery returns a credit to its pair, which lets the sender start
 * another signal. Latency samples are plain vectors, to be read only after stop() has joined the
 * threads.
 */
#include "loadgen/pairs.h"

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

#include "loadgen/frames.h"
#include "loadgen/signal.h"

namespace loadgen {

namespace {

constexpr size_t kReadBufferBytes = 256 * 1024;
constexpr size_t kMaxSamples = 20'000'000;  // latency samples kept per run (80 MB)
constexpr size_t kMaxHandshakeBytes = 16 * 1024;
// Handshakes under way per generator thread: enough to connect quickly, few enough that the
// target's listen backlog never overflows (a dropped SYN costs a second).
constexpr unsigned kConnectsInFlight = 128;
// Peers use their index in the worker's list as epoll key, so the two highest 64-bit values are
// free for the eventfd and the timer.
constexpr uint64_t kWakeKey = ~0ull;
constexpr uint64_t kTimerKey = ~0ull - 1;
// Paced senders are woken this often at most; at higher rates each wake sends several signals.
constexpr std::chrono::microseconds kMinPaceInterval{20};

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Pair `index`'s signal up to its sequence number.
std::string signalHead(const SignalShape& shape, const std::string& targetId, unsigned index) {
  return R"({"type":")" + shape.type + R"(","targetPeerId":")" + targetId +
         R"(","networkName":"n)" + std::to_string(index) + R"(","data":)" + shape.before;
}

}  // namespace

uint64_t signalBytes(const std::string& payload) {
  SignalShape shape = shapeFor(payload);
  // The final 1 is the closing brace that build() appends. The size is that of pair 0: pair 10
  // sends one byte more, because its network is "n10" instead of "n0".
  return signalHead(shape, peerId(0, 2, 0), 0).size() + kSeqDigits + shape.after.size() + 1;
}

struct PairsRun::Impl {
  struct Worker;
  struct Pair;

  // A peer moves from Idle through Connecting and Handshaking to Open. Dead is final: fail()
  // closes the socket there, and nothing reconnects it. The worker and pair pointers do not own
  // what they point to.
  struct Peer {
    enum class State : uint8_t { Idle, Connecting, Handshaking, Open, Dead };
    Worker* worker = nullptr;
    Pair* pair = nullptr;
    bool sender = false;
    bool counted = false;  // its "connected" has arrived
    State state = State::Idle;
    int fd = -1;
    uint64_t key = 0;
    std::string id;
    std::string in;   // the handshake answer under way, or an unfinished frame
    std::string out;  // bytes the socket has not taken yet
  };

  struct Pair {
    unsigned index = 0;  // names the pair's network
    Peer* sender = nullptr;
    Peer* receiver = nullptr;
    std::string frame;  // the signal, framed and masked; only its digits change
    size_t digitsAt = 0;
    size_t digitsPhase = 0;                 // position of the digits in the payload, for the mask
    // With a window of 16, signal 20 uses slot 4, which signal 4 used before it. Credits keep the
    // number in flight within the window, which is what lets so few slots serve an endless
    // sequence.
    std::vector<Clock::time_point> sentAt;  // by sequence number modulo the window
    uint64_t nextSeq = 0;
    uint64_t expectSeq = 0;
    // Signals the sender may still start. It begins at the window size, sendOne() takes one and
    // delivered() gives one back.
    unsigned credits = 0;
  };

  struct Worker {
    Impl* run = nullptr;
    int ep = -1;
    int wake = -1;
    int timer = -1;  // paced runs: wakes the worker to send the next signals
    std::thread thread;
    std::vector<std::unique_ptr<Peer>> peers;  // by key
    std::vector<std::unique_ptr<Pair>> pairs;
    size_t nextConnect = 0;
    unsigned connecting = 0;
    // The worker's own copy of `sending`. The loop compares the two to notice a switch, and pump()
    // goes by this copy.
    bool sendingSeen = false;
    Clock::time_point lastPace;
    double tokens = 0;  // paced runs: signals due and not yet sent
    size_t cursor = 0;  // paced runs: the pair to try first
    std::unique_ptr<char[]> buf{new char[kReadBufferBytes]};
    std::vector<uint32_t> latency;  // tenths of a microsecond
    // Written by this worker only; read by the driver.
    std::atomic<uint64_t> sent{0}, delivered{0}, disorder{0}, shortWrites{0}, failed{0};
    std::atomic<uint64_t> opened{0}, ready{0};
  };

  PairsSettings s;
  uint16_t port;
  SignalShape shape;
  std::string signalPrefix;
  std::string request;  // the handshake, up to the peer id
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<bool> sending{false}, measuring{false}, quit{false};
  size_t sampleCap = 0;
  bool stopped = false;

  // The payload is read from s, not from the moved-from argument, so s must stay declared before
  // shape: members are initialised in the order of their declaration.
  Impl(PairsSettings settings, uint16_t p)
      : s(std::move(settings)), port(p), shape(shapeFor(s.payload)) {
    if (s.threads == 0) s.threads = 1;
    signalPrefix = R"({"type":")" + shape.type + "\"";
    sampleCap = kMaxSamples / s.threads;
  }

  ~Impl() {
    // The threads must be joined before any descriptor is closed, or a worker could still be using
    // one.
    stop();
    for (auto& w : workers) {
      for (auto& p : w->peers)
        if (p->fd >= 0) close(p->fd);
      if (w->wake >= 0) close(w->wake);
      if (w->timer >= 0) close(w->timer);
      if (w->ep >= 0) close(w->ep);
    }
  }

  // `field` returns a reference, since an atomic cannot be copied. The workers keep counting while
  // the sum is taken, so during traffic a total is not a snapshot of one instant.
  template <class F>
  uint64_t sum(F field) const {
    uint64_t total = 0;
    for (const auto& w : workers) total += field(*w).load(std::memory_order_relaxed);
    return total;
  }

  void wakeAll() {
    for (auto& w : workers) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = write(w->wake, &one, sizeof one);
    }
  }

  void stop() {
    if (stopped) return;
    stopped = true;
    quit = true;
    wakeAll();
    for (auto& w : workers)
      if (w->thread.joinable()) w->thread.join();
  }

  // --- set-up, on the driver's thread ---

  void build() {
    uint32_t tag = runTag();
    for (unsigned t = 0; t < s.threads; ++t) {
      auto w = std::make_unique<Worker>();
      w->run = this;
      w->ep = epoll_create1(EPOLL_CLOEXEC);
      w->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      w->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
      if (w->ep < 0 || w->wake < 0 || w->timer < 0)
        throw std::runtime_error(std::string("epoll, eventfd or timerfd: ") + std::strerror(errno));
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kWakeKey;
      epoll_ctl(w->ep, EPOLL_CTL_ADD, w->wake, &ev);
      ev.data.u64 = kTimerKey;
      epoll_ctl(w->ep, EPOLL_CTL_ADD, w->timer, &ev);
      workers.push_back(std::move(w));
    }
    for (unsigned i = 0; i < s.pairs; ++i) {
      // Pairs are dealt out in turn and both ends go to the same worker. With 2 threads, pair 5 is
      // the third pair of worker 1, and its sender and receiver get keys 4 and 5 there.
      Worker& w = *workers[i % workers.size()];
      auto pair = std::make_unique<Pair>();
      pair->index = i;
      for (bool sender : {true, false}) {
        auto peer = std::make_unique<Peer>();
        peer->worker = &w;
        peer->pair = pair.get();
        peer->sender = sender;
        peer->id = peerId(tag, sender ? 1 : 2, i);
        peer->key = w.peers.size();
        (sender ? pair->sender : pair->receiver) = peer.get();
        w.peers.push_back(std::move(peer));
      }
      std::string head = signalHead(shape, pair->receiver->id, i);
      std::string payload = head;
      appendSeq(payload, 0);
      payload += shape.after;
      payload += '}';
      size_t payloadAt = 0;
      pair->frame = maskedFrame(payload, &payloadAt);
      pair->digitsAt = payloadAt + head.size();
      // The WebSocket mask repeats every 4 bytes from the start of the payload, not of the frame,
      // so the digits need a second position. After a head of 150 bytes the first digit uses mask
      // byte 150 & 3 = 2.
      pair->digitsPhase = head.size();
      pair->sentAt.resize(s.window);
      pair->credits = s.window;
      w.pairs.push_back(std::move(pair));
    }
  }

  // --- each worker's loop ---

  void loop(Worker& w) {
    startConnects(w);
    epoll_event events[256];
    while (!quit.load(std::memory_order_relaxed)) {
      // The 100 ms limit makes the loop look at the flags even when no event arrives.
      int n = epoll_wait(w.ep, events, 256, 100);
      bool due = false;
      for (int i = 0; i < n; ++i) {
        uint64_t key = events[i].data.u64;
        // These two descriptors are level-triggered, unlike the sockets: without the read they
        // would stay ready and epoll_wait() would return at once every time.
        if (key == kWakeKey || key == kTimerKey) {
          uint64_t v;
          [[maybe_unused]] auto r = read(key == kWakeKey ? w.wake : w.timer, &v, sizeof v);
          due = due || key == kTimerKey;
          continue;
        }
        onEvents(*w.peers[key], events[i].events);
      }
      bool on = sending.load(std::memory_order_relaxed);
      // Acts only on a change of the flag. The pace clock and the tokens start afresh, so the time
      // spent switched off does not turn into a burst of signals when sending resumes.
      if (on != w.sendingSeen) {
        w.sendingSeen = on;
        w.lastPace = Clock::now();
        w.tokens = 0;
        if (s.rate > 0) {
          armPacer(w, on);
        } else if (on) {
          for (auto& p : w.pairs) pump(*p);
        }
      }
      if (due && on) pace(w);
    }
  }

  // Tops up the connections under way. It runs at the start of the loop and again whenever one is
  // admitted or fails before that, so a slot is held until the target's "connected" message and
  // not just until the TCP connection stands.
  void startConnects(Worker& w) {
    while (w.connecting < kConnectsInFlight && w.nextConnect < w.peers.size()) {
      Peer& p = *w.peers[w.nextConnect++];
      ++w.connecting;
      connect(p);
    }
  }

  void connect(Peer& p) {
    p.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (p.fd < 0) return fail(p);
    int one = 1;
    setsockopt(p.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = p.key;
    if (epoll_ctl(p.worker->ep, EPOLL_CTL_ADD, p.fd, &ev) != 0) return fail(p);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    p.state = Peer::State::Connecting;
    if (::connect(p.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
      return fail(p);
  }

  void onEvents(Peer& p, uint32_t events) {
    if (p.state == Peer::State::Dead || p.state == Peer::State::Idle) return;
    if (p.state == Peer::State::Connecting) {
      // A non-blocking connect reports its end as writability or an error; SO_ERROR then tells
      // which. The handshake request goes out only after that.
      if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0 || (events & (EPOLLERR | EPOLLHUP))) return fail(p);
      p.state = Peer::State::Handshaking;
      std::string req = "GET " + peerTarget(p.id, s.token) +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\nUser-Agent: vostrel-loadgen\r\n\r\n";
      writeTo(p, req.data(), req.size());
      if (p.state == Peer::State::Dead) return;
    }
    if ((events & EPOLLOUT) && !p.out.empty()) flushOut(p);
    if (p.state != Peer::State::Dead && (events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)))
      readAll(p);
  }

  // The sockets are edge-triggered, so reading must go on until EAGAIN: bytes left behind would
  // bring no further event by themselves. The buffer is shared by all peers of the worker, so
  // consume() copies whatever it has to keep.
  void readAll(Peer& p) {
    char* buf = p.worker->buf.get();
    for (;;) {
      ssize_t n = read(p.fd, buf, kReadBufferBytes);
      if (n > 0) {
        consume(p, buf, static_cast<size_t>(n));
        if (p.state == Peer::State::Dead) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      return fail(p);  // the target's end, or an error
    }
  }

  // Collects the handshake answer until its blank line, then treats the bytes behind it as frames,
  // because the target's first message may come in the same read. Once open, whole frames are
  // parsed straight from the read buffer, and only an unfinished tail is copied to p.in for the
  // next read.
  void consume(Peer& p, char* data, size_t len) {
    if (p.state == Peer::State::Handshaking) {
      p.in.append(data, len);
      auto end = p.in.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (p.in.size() > kMaxHandshakeBytes) fail(p);
        return;
      }
      if (!startsWith(p.in, "HTTP/1.1 101")) return fail(p);
      p.state = Peer::State::Open;
      std::string rest = p.in.substr(end + 4);
      p.in.clear();
      if (!rest.empty()) consume(p, rest.data(), rest.size());
      return;
    }
    if (p.in.empty()) {
      size_t used = frames(p, data, len);
      if (p.state != Peer::State::Dead && used < len) p.in.assign(data + used, len - used);
      return;
    }
    p.in.append(data, len);
    size_t used = frames(p, p.in.data(), p.in.size());
    if (p.state != Peer::State::Dead) p.in.erase(0, used);
  }

  // Whole server frames from data; returns the bytes used.
  size_t frames(Peer& p, const char* data, size_t len) {
    size_t pos = 0;
    while (auto f = nextFrame(data + pos, len - pos)) {
      pos += f->size;
      switch (f->opcode) {
        case 0x1:
        case 0x2:
          onMessage(p, f->payload);
          // Handling a message can write, and a failed write kills the peer. Returning the full
          // length ends the parsing, and consume() checks for Dead before it touches the
          // leftovers.
          if (p.state == Peer::State::Dead) return len;
          break;
        case 0x8:
          fail(p);  // closed by the target
          return len;
        case 0x9: {  // liveness ping: answered as any client does
          std::string pong = maskedFrame(f->payload, nullptr, 0xA);
          writeTo(p, pong.data(), pong.size());
          if (p.state == Peer::State::Dead) return len;
          break;
        }
        default:
          break;
      }
    }
    return pos;
  }

  void onMessage(Peer& p, std::string_view m) {
    Worker& w = *p.worker;
    if (!p.sender && startsWith(m, signalPrefix)) return delivered(*p.pair, m);
    if (startsWith(m, R"({"type":"connected")")) {
      // A repeated "connected" must not lower w.connecting twice, as that count is unsigned and
      // also limits the connects under way.
      if (p.counted) return;
      p.counted = true;
      w.opened.fetch_add(1, std::memory_order_relaxed);
      --w.connecting;
      startConnects(w);
      if (s.announce) {
        // The answer to the ping behind the announce shows the announce was handled.
        std::string ann =
            maskedFrame(R"({"type":"announce","networkName":"n)" + std::to_string(p.pair->index) +
                        R"(","data":{"name":"bench"}})");
        std::string ping = maskedFrame(R"({"type":"ping"})");
        writeTo(p, ann.data(), ann.size());
        if (p.state != Peer::State::Dead) writeTo(p, ping.data(), ping.size());
      }
    } else if (startsWith(m, R"({"type":"pong")")) {
      w.ready.fetch_add(1, std::memory_order_relaxed);
    }
  }

  void delivered(Pair& pair, std::string_view m) {
    Worker& w = *pair.sender->worker;
    auto now = Clock::now();
    auto seq = findSeq(m, shape.marker);
    // A gap, a repeat or a missing number counts once here, and the expectation then follows what
    // arrived. Expecting 7 and getting 9 counts one and expects 10 next; a late 8 counts again.
    if (!seq || *seq != pair.expectSeq) w.disorder.fetch_add(1, std::memory_order_relaxed);
    // Only a number already sent has a start time in sentAt. Anything else still counts as
    // delivered below but gives no latency sample.
    if (seq && *seq < pair.nextSeq) {
      pair.expectSeq = *seq + 1;
      if (measuring.load(std::memory_order_relaxed) && w.latency.size() < sampleCap) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      now - pair.sentAt[*seq % pair.sentAt.size()])
                      .count();
        // Stored in tenths of a microsecond, so 123,456 ns becomes 1234, read back as 123.4 us.
        // Values too large for 32 bits are held at the maximum.
        w.latency.push_back(static_cast<uint32_t>(std::min<int64_t>(ns / 100, UINT32_MAX)));
      }
    }
    w.delivered.fetch_add(1, std::memory_order_relaxed);
    ++pair.credits;
    pump(pair);
  }

  // Unpaced: the sender fills its window.
  void pump(Pair& pair) {
    if (s.rate > 0) return;  // the pacer sends
    while (pair.credits > 0 && pair.sender->state == Peer::State::Open &&
           pair.sender->worker->sendingSeen)
      sendOne(pair);
  }

  void sendOne(Pair& pair) {
    Peer& p = *pair.sender;
    Worker& w = *p.worker;
    --pair.credits;
    uint64_t seq = pair.nextSeq++;
    pair.sentAt[seq % pair.sentAt.size()] = Clock::now();
    // Writes the number from its last digit backwards, padded with zeros, and masks each digit as
    // it goes. The frame's length and all its other bytes stay the same, so nothing else has to be
    // masked again.
    for (size_t i = kSeqDigits; i-- > 0;) {
      auto digit = static_cast<char>('0' + seq % 10);
      seq /= 10;
      pair.frame[pair.digitsAt + i] =
          static_cast<char>(digit ^ static_cast<char>(kMask[(pair.digitsPhase + i) & 3]));
    }
    w.sent.fetch_add(1, std::memory_order_relaxed);
    writeTo(p, pair.frame.data(), pair.frame.size());  // one signal, one write
  }

  // Paced: the worker's share of the rate, spread evenly in time (a periodic timer, so the
  // target sees signals arrive one by one rather than in bursts), each to the next pair in
  // turn that has room in its window.
  void armPacer(Worker& w, bool on) {
    itimerspec period{};
    if (on) {
      double share = s.rate * static_cast<double>(w.pairs.size()) / static_cast<double>(s.pairs);
      // At 20,000 signals a second over 100 pairs, a worker with 50 pairs has a share of 10,000
      // and wakes every 100 us. A share of 100,000 would ask for 10 us and is held at 20 us, two
      // signals per wake. The floor of 1.0 avoids dividing by zero for a worker without pairs.
      auto interval = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / std::max(share, 1.0)));
      interval = std::max<std::chrono::nanoseconds>(interval, kMinPaceInterval);
      period.it_interval.tv_sec = static_cast<time_t>(interval.count() / 1'000'000'000);
      period.it_interval.tv_nsec = static_cast<long>(interval.count() % 1'000'000'000);
      period.it_value = period.it_interval;
    }
    // When sending is off, the period is all zero, which disarms the timer.
    timerfd_settime(w.timer, 0, &period, nullptr);
  }

  void pace(Worker& w) {
    auto now = Clock::now();
    double share = s.rate * static_cast<double>(w.pairs.size()) / static_cast<double>(s.pairs);
    // Tokens come from the time that really passed, not from the number of timer ticks, so a late
    // wake still earns its signals. A fraction below 1 is carried to the next wake.
    w.tokens += share * std::chrono::duration<double>(now - w.lastPace).count();
    w.lastPace = now;
    while (w.tokens >= 1) {
      Pair* next = nullptr;
      for (size_t tries = 0; tries < w.pairs.size() && !next; ++tries) {
        Pair* p = w.pairs[w.cursor].get();
        w.cursor = (w.cursor + 1) % w.pairs.size();
        if (p->credits > 0 && p->sender->state == Peer::State::Open) next = p;
      }
      if (!next) {
        // Every window is full: the target is behind. What it missed is not sent in a burst
        // later; the rate offered is then more than the rate delivered.
        w.tokens = 0;
        break;
      }
      sendOne(*next);
      w.tokens -= 1;
    }
  }

  void writeTo(Peer& p, const char* data, size_t len) {
    Worker& w = *p.worker;
    // Bytes already waiting must leave first, or a new frame would land in the middle of an older
    // one. So new data joins the queue, which flushOut() sends when the socket is writable again.
    if (!p.out.empty()) {
      p.out.append(data, len);
      w.shortWrites.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    ssize_t n = send(p.fd, data, len, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(len)) return;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return fail(p);
    size_t took = n > 0 ? static_cast<size_t>(n) : 0;
    p.out.append(data + took, len - took);
    w.shortWrites.fetch_add(1, std::memory_order_relaxed);
  }

  void flushOut(Peer& p) {
    ssize_t n = send(p.fd, p.out.data(), p.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      p.out.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      fail(p);
    }
  }

  // Safe to reach more than once, since a dead peer returns at once and is counted a single time.
  // Closing the socket takes it out of epoll, and events already fetched for it are dropped by the
  // state check in onEvents(). A peer lost before its "connected" gives its connect slot to the
  // next one.
  void fail(Peer& p) {
    if (p.state == Peer::State::Dead) return;
    Worker& w = *p.worker;
    bool wasConnecting = !p.counted;
    p.state = Peer::State::Dead;
    if (p.fd >= 0) close(p.fd);
    p.fd = -1;
    w.failed.fetch_add(1, std::memory_order_relaxed);
    if (wasConnecting) {
      --w.connecting;
      startConnects(w);
    }
  }
};

PairsRun::PairsRun(PairsSettings s, uint16_t port)
    : impl_(std::make_unique<Impl>(std::move(s), port)) {}

PairsRun::~PairsRun() = default;

void PairsRun::open() {
  Impl& r = *impl_;
  r.build();
  for (auto& w : r.workers) w->thread = std::thread([&r, w = w.get()] { r.loop(*w); });
  auto failed = [&] { return r.sum([](Impl::Worker & w) -> auto& { return w.failed; }); };
  // Waits for a count or for the first failure, whichever comes first, and reports a failure ahead
  // of a timeout. The limit grows with the peers: 200 peers get 31 s, 20,000 get 130 s.
  auto phase = [&](const char* what, uint64_t want, auto count, std::chrono::milliseconds limit) {
    bool ok = waitUntil([&] { return count() >= want || failed() > 0; }, limit);
    if (failed() > 0)
      throw std::runtime_error(std::string(what) + ": " + std::to_string(failed()) +
                               " connection(s) failed or were closed by the target");
    if (!ok)
      throw std::runtime_error(std::string(what) + ": " + std::to_string(count()) + " of " +
                               std::to_string(want) + " within the time limit");
  };
  uint64_t peers = 2ull * r.s.pairs;
  phase(
      "connecting", peers,
      [&] { return r.sum([](Impl::Worker & w) -> auto& { return w.opened; }); },
      std::chrono::milliseconds(30000 + 5 * peers));
  if (r.s.announce)
    phase(
        "announcing", peers,
        [&] { return r.sum([](Impl::Worker & w) -> auto& { return w.ready; }); },
        std::chrono::milliseconds(30000 + 5 * peers));
}

void PairsRun::setSending(bool on) {
  // The flag is set before the wake, so a worker roused by it finds the new value.
  impl_->sending = on;
  impl_->wakeAll();
}

void PairsRun::setMeasuring(bool on) { impl_->measuring = on; }

bool PairsRun::drain(std::chrono::milliseconds limit) {
  return waitUntil(
             [&] {
               PairsCounts c = counts();
               return c.delivered >= c.sent || c.failed > 0;
             },
             limit) &&
         counts().failed == 0;
}

PairsCounts PairsRun::counts() const {
  const Impl& r = *impl_;
  PairsCounts c;
  c.sent = r.sum([](const Impl::Worker& w) -> auto& { return w.sent; });
  c.delivered = r.sum([](const Impl::Worker& w) -> auto& { return w.delivered; });
  c.disorder = r.sum([](const Impl::Worker& w) -> auto& { return w.disorder; });
  c.shortWrites = r.sum([](const Impl::Worker& w) -> auto& { return w.shortWrites; });
  c.failed = r.sum([](const Impl::Worker& w) -> auto& { return w.failed; });
  return c;
}

void PairsRun::stop() { impl_->stop(); }

double PairsRun::latencyUs(double q) {
  std::vector<uint32_t> all;
  for (auto& w : impl_->workers) all.insert(all.end(), w->latency.begin(), w->latency.end());
  if (all.empty()) return 0;
  // The index is capped at the last sample: of 1000 samples, 0.99 picks index 990 of the sorted
  // order, and 1.0 picks 999, the largest. That is how latencyMaxUs() works.
  size_t k = std::min(all.size() - 1, static_cast<size_t>(q * static_cast<double>(all.size())));
  std::nth_element(all.begin(), all.begin() + static_cast<long>(k), all.end());
  return all[k] / 10.0;
}

double PairsRun::latencyMaxUs() { return latencyUs(1.0); }

}  // namespace loadgen
