/*
 * Measures how fast targets relay signals between pairs of WebSocket peers, and at what latency
 * and CPU cost. Each pair lives on one io_context of the pool and changes only there once
 * connecting starts, so it needs no lock; flags and counters shared with the controlling thread
 * are atomics. A window of credits drives the load: the sender spends one per signal, and each
 * delivery returns one and wakes the sender. A run connects, optionally announces, warms up,
 * measures, drains and gathers, in that order; closeAll() stops the threads before it destroys the
 * peers.
 */
#include "loadgen/relay.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "loadgen/signal.h"

namespace loadgen {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr size_t kMaxSamples = 20'000'000;  // latency samples kept per run (80 MB)

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

struct RelayRun::Impl {
  // One per pool context. Its context's thread adds to it and the controlling thread sums the
  // atomics, whose relaxed order is enough for plain counts; latency is no atomic and may be read
  // only on the owning context.
  struct Shard {
    std::atomic<uint64_t> delivered{0}, sent{0}, disorder{0};
    std::atomic<uint32_t> open{0}, ready{0}, failed{0};
    std::vector<uint32_t> latency;  // tenths of a microsecond, while measuring
  };
  struct Pair;

  struct Peer {
    Peer(asio::io_context& ioc, Impl& run, Pair& pair, Shard& shard, bool sender)
        : ws(ioc), run(run), pair(pair), shard(shard), sender(sender) {}

    websocket::stream<tcp::socket> ws;
    Impl& run;
    Pair& pair;
    Shard& shard;
    const bool sender;
    std::string id;
    beast::flat_buffer rb;
    // The front entry stays in place until its write completes, since async_write only refers to
    // the text; a deque's push_back leaves it where it is.
    std::deque<std::string> setup;  // announce and ping, before any signal
    bool writing = false;
    bool writingSetup = false;
    bool dead = false;

    void connect(const tcp::endpoint& ep, const std::string& target) {
      ws.next_layer().async_connect(ep, [this, ep, target](const error_code& ec) {
        if (ec) return fail();
        error_code ig;
        ws.next_layer().set_option(tcp::no_delay(true), ig);
        ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
          req.set(beast::http::field::user_agent, "vostrel-loadgen");
        }));
        ws.async_handshake("127.0.0.1:" + std::to_string(ep.port()), target,
                           [this](const error_code& e) {
                             if (e) return fail();
                             ws.text(true);
                             read();
                           });
      });
    }

    void read() {
      ws.async_read(rb, [this](const error_code& ec, size_t) {
        if (ec) return fail();
        auto d = rb.cdata();
        onMessage(std::string_view(static_cast<const char*>(d.data()), d.size()));
        rb.consume(rb.size());
        read();
      });
    }

    void onMessage(std::string_view m) {
      if (!sender && startsWith(m, run.signalPrefix)) return pair.delivered(m);
      if (startsWith(m, R"({"type":"connected")")) {
        shard.open.fetch_add(1, std::memory_order_relaxed);
      } else if (startsWith(m, R"({"type":"pong")")) {
        shard.ready.fetch_add(1, std::memory_order_relaxed);
      }
    }

    void queueSetup(std::string text) {
      setup.push_back(std::move(text));
      pump();
    }

    // Keeps at most one write under way, as Beast requires of a stream, and restarts itself from
    // each completion until nothing may go out. Setup messages go before signals. Taking a signal
    // spends its credit, so nextSignal() is asked only when the write follows at once.
    void pump() {
      if (writing || dead) return;
      const std::string* text = nullptr;
      if (!setup.empty()) {
        text = &setup.front();
        writingSetup = true;
      } else if (sender && (text = pair.nextSignal()) != nullptr) {
        writingSetup = false;
      } else {
        return;
      }
      writing = true;
      ws.async_write(asio::buffer(*text), [this](const error_code& ec, size_t) {
        writing = false;
        if (ec) return fail();
        if (writingSetup) setup.pop_front();
        pump();
      });
    }

    // A connection can fail in its read and in its write; dead counts it once and stops further
    // writes. The controlling thread notices the count in its next check.
    void fail() {
      if (dead) return;
      dead = true;
      shard.failed.fetch_add(1, std::memory_order_relaxed);
    }
  };

  struct Pair {
    Impl& run;
    Shard& shard;
    unsigned index;
    std::unique_ptr<Peer> sender, receiver;
    std::string head;                       // the signal's text up to the sequence number
    std::string out;                        // the signal being written
    // The window bounds what is in flight, so with in-order delivery a slot is free before it is
    // used again: with a window of 4, numbers 0 and 4 share slot 0, and 4 goes out only after 0
    // has come back.
    std::vector<Clock::time_point> sentAt;  // by sequence number modulo the window
    uint64_t nextSeq = 0;
    uint64_t expectSeq = 0;
    unsigned credits = 0;
    double tokens = 0;  // signals the pacing allows now (with --rate)

    Pair(Impl& r, Shard& s, unsigned i) : run(r), shard(s), index(i) {}

    // Builds the next signal and books it as sent, or returns null when window, run or pacing
    // forbids one. Credits are tested first, so an exhausted window costs no token. The text stays
    // valid until the next call, which pump() makes only after the write has ended.
    const std::string* nextSignal() {
      if (credits == 0 || !run.sending.load(std::memory_order_relaxed)) return nullptr;
      if (run.paced) {
        if (tokens < 1) return nullptr;
        tokens -= 1;
      }
      --credits;
      out.assign(head);
      appendSeq(out, nextSeq);
      out.append(run.shape.after);
      out.append("}");
      sentAt[nextSeq % sentAt.size()] = Clock::now();
      ++nextSeq;
      shard.sent.fetch_add(1, std::memory_order_relaxed);
      return &out;
    }

    // Runs in the receiver's read, on the context the sender shares. The send time has to be read
    // before the credit goes back, because pump() may at once stamp the same slot for a new
    // signal.
    void delivered(std::string_view m) {
      auto now = Clock::now();
      auto seq = findSeq(m, run.shape.marker);
      // After a gap the count resumes from what arrived: 5, 7, 8 gives one disorder, at 7. A
      // signal with no readable number, or one not yet sent, leaves expectSeq alone and adds no
      // sample, yet still returns its credit, so the window does not shrink.
      if (!seq || *seq != expectSeq) shard.disorder.fetch_add(1, std::memory_order_relaxed);
      if (seq && *seq < nextSeq) {
        expectSeq = *seq + 1;
        if (run.measuring.load(std::memory_order_relaxed) && shard.latency.size() < run.sampleCap) {
          auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        now - sentAt[*seq % sentAt.size()])
                        .count();
          // Stored in units of 100 ns: 1,234,567 ns becomes 12345, later reported as 1234.5
          // microseconds. The cap at UINT32_MAX stands for about 429 seconds.
          shard.latency.push_back(static_cast<uint32_t>(std::min<int64_t>(ns / 100, UINT32_MAX)));
        }
      }
      shard.delivered.fetch_add(1, std::memory_order_relaxed);
      ++credits;
      sender->pump();
    }
  };

  // Order matters: shape and pool are initialised from s, and on destruction the timers and pairs
  // declared after pool go before its contexts.
  RelaySettings s;
  std::vector<const Target*> targets;
  SignalShape shape;
  std::string signalPrefix;
  Pool pool;
  std::vector<std::unique_ptr<Shard>> shards;
  std::vector<std::unique_ptr<Pair>> pairs;
  std::atomic<bool> sending{false};
  bool paced = false;
  std::vector<std::vector<Pair*>> pairsOn;  // by context
  std::vector<std::unique_ptr<asio::steady_timer>> pacers;
  std::atomic<bool> measuring{false};
  size_t sampleCap;

  Impl(RelaySettings settings, std::vector<const Target*> t)
      : s(std::move(settings)), targets(std::move(t)), shape(shapeFor(s.payload)), pool(s.threads) {
    signalPrefix = R"({"type":")" + shape.type + "\"";
    paced = s.rate > 0;
    pairsOn.resize(pool.size());
    sampleCap = kMaxSamples / pool.size();
    for (size_t i = 0; i < pool.size(); ++i) shards.push_back(std::make_unique<Shard>());
  }

  template <class F>
  uint64_t sum(F field) const {
    uint64_t total = 0;
    for (const auto& sh : shards) total += field(*sh);
    return total;
  }
  uint64_t failures() const {
    return sum([](const Shard& x) { return x.failed.load(); });
  }

  void phase(const char* what, uint64_t want, uint64_t (Impl::*count)() const,
             std::chrono::milliseconds limit) {
    bool ok = waitUntil([&] { return (this->*count)() >= want || failures() > 0; }, limit);
    if (failures() > 0)
      throw std::runtime_error(std::string(what) + ": " + std::to_string(failures()) +
                               " connection(s) failed or were closed by the target");
    if (!ok)
      throw std::runtime_error(std::string(what) + ": " + std::to_string((this->*count)()) +
                               " of " + std::to_string(want) + " within the time limit");
  }
  uint64_t opened() const {
    return sum([](const Shard& x) { return x.open.load(); });
  }
  uint64_t readied() const {
    return sum([](const Shard& x) { return x.ready.load(); });
  }

  // One unreadable process voids the whole sum, as a partial total would understate the cost per
  // message.
  std::optional<double> targetCpu() const {
    double total = 0;
    for (auto* t : targets) {
      auto c = t->cpu();
      if (!c) return std::nullopt;
      total += *c;
    }
    for (pid_t pid : s.alsoCounted) {
      auto c = processCpuSeconds(pid);
      if (!c) return std::nullopt;
      total += *c;
    }
    return total;
  }

  // Needs at least one pair and one target. Runs on the controlling thread; an exception may leave
  // the pool running until closeAll().
  RelayFigures run() {
    uint32_t tag = runTag();
    for (unsigned i = 0; i < s.pairs; ++i) {
      Shard& shard = *shards[i % pool.size()];
      auto& ioc = pool.at(i);
      auto p = std::make_unique<Pair>(*this, shard, i);
      p->sender = std::make_unique<Peer>(ioc, *this, *p, shard, true);
      p->receiver = std::make_unique<Peer>(ioc, *this, *p, shard, false);
      p->sender->id = peerId(tag, 1, i);
      p->receiver->id = peerId(tag, 2, i);
      p->sentAt.resize(s.window);
      p->credits = s.window;
      p->head = signalPrefix + R"(,"targetPeerId":")" + p->receiver->id + R"(","networkName":"n)" +
                std::to_string(i) + R"(","data":)" + shape.before;
      pairsOn[i % pool.size()].push_back(p.get());
      pairs.push_back(std::move(p));
    }
    auto endpointOf = [&](size_t targetIndex) {
      return tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), targets[targetIndex]->port);
    };
    for (auto& p : pairs) {
      // Sender and receiver sit on neighbouring targets: with three, pair 2 sends into target 2
      // and receives from target 0; with a single target both share it.
      size_t a = p->index % targets.size();
      size_t b = (a + 1) % targets.size();
      asio::post(pool.at(p->index), [this, pp = p.get(), ea = endpointOf(a), eb = endpointOf(b)] {
        pp->sender->connect(ea, peerTarget(pp->sender->id, s.token));
        pp->receiver->connect(eb, peerTarget(pp->receiver->id, s.token));
      });
    }
    phase("connecting", 2ull * s.pairs, &Impl::opened, std::chrono::seconds(30));

    if (s.announce) {
      // Each end joins its pair's network; the answer to the ping that follows shows the
      // announce has been handled, so no signal meets a target outside the network.
      for (auto& p : pairs) {
        asio::post(pool.at(p->index), [pp = p.get()] {
          std::string ann = R"({"type":"announce","networkName":"n)" + std::to_string(pp->index) +
                            R"(","data":{"name":"bench"}})";
          for (Peer* peer : {pp->sender.get(), pp->receiver.get()}) {
            peer->queueSetup(ann);
            peer->queueSetup(R"({"type":"ping"})");
          }
        });
      }
      phase("announcing", 2ull * s.pairs, &Impl::readied, std::chrono::seconds(30));
    }

    RelayFigures f;
    f.messageBytes = pairs.front()->head.size() + kSeqDigits + shape.after.size() + 1;
    // Set before the first pump, which would otherwise find sending false and write nothing;
    // without pacing, no delivery would then come to wake the pair.
    sending = true;
    if (paced) {
      for (size_t c = 0; c < pool.size(); ++c) {
        pacers.push_back(std::make_unique<asio::steady_timer>(pool.at(c)));
        asio::post(pool.at(c), [this, c] { pace(c, Clock::now()); });
      }
    } else {
      for (auto& p : pairs) asio::post(pool.at(p->index), [pp = p.get()] { pp->sender->pump(); });
    }

    std::this_thread::sleep_for(std::chrono::duration<double>(s.warmup));
    auto delivered = [&] { return sum([](const Shard& x) { return x.delivered.load(); }); };
    // The figures are differences between two readings, so connecting and warm-up do not count.
    // The closing readings are taken while signals still flow, which keeps the load steady to the
    // end of the interval.
    auto t0 = Clock::now();
    uint64_t d0 = delivered();
    auto cpu0 = targetCpu();
    double g0 = selfCpuSeconds();
    measuring = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(s.duration));
    measuring = false;
    auto t1 = Clock::now();
    uint64_t d1 = delivered();
    auto cpu1 = targetCpu();
    double g1 = selfCpuSeconds();
    sending = false;

    // Whatever was in flight must still arrive.
    auto sent = [&] { return sum([](const Shard& x) { return x.sent.load(); }); };
    waitUntil([&] { return delivered() >= sent() || failures() > 0; }, std::chrono::seconds(5));
    if (failures() > 0)
      throw std::runtime_error(std::to_string(failures()) + " connection(s) failed during the run");
    f.lost = sent() - delivered();
    f.disorder = sum([](const Shard& x) { return x.disorder.load(); });

    f.delivered = d1 - d0;
    f.seconds = std::chrono::duration<double>(t1 - t0).count();
    f.rate = static_cast<double>(f.delivered) / f.seconds;
    if (cpu0 && cpu1) f.targetCpu = *cpu1 - *cpu0;
    if (f.targetCpu && f.delivered)
      f.targetCpuPerMsgUs = *f.targetCpu * 1e6 / static_cast<double>(f.delivered);
    f.generatorCpu = g1 - g0;
    if (f.delivered)
      f.generatorCpuPerMsgUs = f.generatorCpu * 1e6 / static_cast<double>(f.delivered);
    for (auto* t : targets) {
      auto m = t->memory();
      // One entry per target even when unreadable, so that medianOf() can match them by position.
      // The peak is not limited to the measured interval.
      f.peakRssKiB.push_back(m ? std::optional<uint64_t>(m->hwmKiB) : std::nullopt);
    }

    // Each shard's samples are taken on its own thread, so none is being added meanwhile.
    std::vector<uint32_t> lat;
    std::mutex latMu;
    std::atomic<size_t> gathered{0};
    for (size_t i = 0; i < shards.size(); ++i) {
      asio::post(pool.at(i), [&, sh = shards[i].get()] {
        std::lock_guard<std::mutex> lk(latMu);
        lat.insert(lat.end(), sh->latency.begin(), sh->latency.end());
        ++gathered;
      });
    }
    if (!waitUntil([&] { return gathered >= shards.size(); }, std::chrono::seconds(10))) {
      pool.stop();  // nothing may still run against the locals above
      throw std::runtime_error("the generator's threads did not answer");
    }
    if (!lat.empty()) {
      auto at = [&](double q) {
        // Index floor(q * n), held below n: with 5 samples the median is index 2 and the 99th
        // percentile index 4. nth_element places just that element, which costs less than a full
        // sort.
        size_t k =
            std::min(lat.size() - 1, static_cast<size_t>(q * static_cast<double>(lat.size())));
        std::nth_element(lat.begin(), lat.begin() + static_cast<long>(k), lat.end());
        return lat[k] / 10.0;
      };
      f.p50us = at(0.50);
      f.p99us = at(0.99);
      f.maxus = *std::max_element(lat.begin(), lat.end()) / 10.0;
    }
    return f;
  }

  // Every millisecond, each pair on context c earns its share of the rate (at most a window's
  // worth held back) and its sender writes what that allows.
  void pace(size_t c, Clock::time_point last) {
    if (!sending.load(std::memory_order_relaxed)) return;
    auto now = Clock::now();
    // A rate of 10,000 over 100 pairs gives each 0.1 token per millisecond, so a pair sends about
    // every tenth tick. Using the time really elapsed keeps the rate when the timer runs late.
    double earned = s.rate / s.pairs * std::chrono::duration<double>(now - last).count();
    for (Pair* p : pairsOn[c]) {
      p->tokens = std::min(p->tokens + earned, static_cast<double>(s.window));
      p->sender->pump();
    }
    pacers[c]->expires_at(now + std::chrono::milliseconds(1));
    pacers[c]->async_wait([this, c, now](const error_code& ec) {
      if (!ec) pace(c, now);
    });
  }

  // The threads have to stop first: their handlers hold bare pointers to pairs and timers. The
  // destructor calls this again after an explicit call, so each step must bear repeating.
  void closeAll() {
    pool.stop();
    pacers.clear();
    pairs.clear();
  }
};

namespace {
// Needs at least one value; an even count averages the middle two, so 1, 2, 4, 10 gives 3.
template <class T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  if (v.size() % 2) return v[v.size() / 2];
  return (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
}  // namespace

// Expects at least one round. Each figure gets its own median, so the result need not match any
// single round. Losses and disorder are summed and memory takes the highest peak, which keeps one
// bad round visible; fields not set here come from the first round.
RelayFigures medianOf(const std::vector<RelayFigures>& rounds) {
  if (rounds.size() == 1) return rounds.front();
  RelayFigures m = rounds.front();
  auto med = [&](auto get) {
    std::vector<double> v;
    for (const auto& r : rounds) v.push_back(static_cast<double>(get(r)));
    return median(v);
  };
  m.delivered = static_cast<uint64_t>(med([](const RelayFigures& r) { return r.delivered; }));
  m.seconds = med([](const RelayFigures& r) { return r.seconds; });
  m.rate = med([](const RelayFigures& r) { return r.rate; });
  m.p50us = med([](const RelayFigures& r) { return r.p50us; });
  m.p99us = med([](const RelayFigures& r) { return r.p99us; });
  m.maxus = med([](const RelayFigures& r) { return r.maxus; });
  m.generatorCpu = med([](const RelayFigures& r) { return r.generatorCpu; });
  m.generatorCpuPerMsgUs = med([](const RelayFigures& r) { return r.generatorCpuPerMsgUs; });
  bool cpuKnown = true;
  // One round without a CPU reading drops the figure for all, since the getters below dereference
  // it.
  for (const auto& r : rounds) cpuKnown = cpuKnown && r.targetCpuPerMsgUs && r.targetCpu;
  if (cpuKnown) {
    m.targetCpu = med([](const RelayFigures& r) { return *r.targetCpu; });
    m.targetCpuPerMsgUs = med([](const RelayFigures& r) { return *r.targetCpuPerMsgUs; });
  } else {
    m.targetCpu.reset();
    m.targetCpuPerMsgUs.reset();
  }
  m.lost = m.disorder = 0;
  for (const auto& r : rounds) {
    m.lost += r.lost;
    m.disorder += r.disorder;
    for (size_t i = 0; i < r.peakRssKiB.size() && i < m.peakRssKiB.size(); ++i)
      if (r.peakRssKiB[i] && (!m.peakRssKiB[i] || *r.peakRssKiB[i] > *m.peakRssKiB[i]))
        m.peakRssKiB[i] = r.peakRssKiB[i];
  }
  return m;
}

RelayRun::RelayRun(RelaySettings s, std::vector<const Target*> targets)
    : impl_(std::make_unique<Impl>(std::move(s), std::move(targets))) {}
RelayRun::~RelayRun() { closeAll(); }
RelayFigures RelayRun::run() { return impl_->run(); }
void RelayRun::closeAll() {
  if (impl_) impl_->closeAll();
}

}  // namespace loadgen
