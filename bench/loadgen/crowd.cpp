// idle and fanout: the workloads of many raw connections (a Crowd).
//
// idle: C connections that are admitted, then held doing nothing, then each pinged once.
// The hub's memory per held connection and its CPU per admission; every connection must still
// be answered with "pong" at the end.
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cstdio>
#include <stdexcept>

#include "loadgen/commands.h"
#include "loadgen/raw_ws.h"

namespace loadgen {

namespace asio = boost::asio;

namespace {

// Opens connections with a bounded number of handshakes under way, and counts what comes back.
class Crowd : public RawHooks {
 public:
  Crowd(uint64_t count, unsigned threads, uint16_t port, uint64_t perSource, std::string token,
        unsigned role)
      : pool_(threads), port_(port), perSource_(perSource), token_(std::move(token)) {
    tag_ = runTag();
    role_ = role;
    conns_.reserve(count);
    for (uint64_t i = 0; i < count; ++i)
      conns_.push_back(std::make_unique<RawConn>(pool_.at(i), this, static_cast<uint32_t>(i)));
  }
  ~Crowd() override { close(); }

  // Admits every connection, `inFlight` handshakes at a time. False on time-out.
  bool admitAll(unsigned inFlight, std::chrono::milliseconds limit) {
    for (unsigned i = 0; i < inFlight; ++i) launchNext();
    return waitUntil([&] { return settled() >= conns_.size(); }, limit);
  }
  uint64_t settled() const { return admitted + refused; }

  // Runs f(conn) for every connection, on the connection's own thread.
  template <class F>
  void forEach(F f) {
    for (size_t t = 0; t < pool_.size(); ++t) {
      asio::post(pool_.at(t), [this, t, f] {
        for (size_t i = t; i < conns_.size(); i += pool_.size()) f(*conns_[i]);
      });
    }
  }
  template <class F>
  void on(size_t i, F f) {
    asio::post(pool_.at(i), [this, i, f] { f(*conns_[i]); });
  }

  void close() {
    pool_.stop();
    conns_.clear();
  }
  size_t size() const { return conns_.size(); }

  std::atomic<uint64_t> admitted{0}, refused{0}, closedAfter{0}, answered{0};
  std::atomic<uint64_t> deliveredDiscovered{0};
  std::atomic<int64_t> lastDeliveryNs{0};
  // Called on the connection's thread for each "pong" (the fanout's join chain uses it).
  std::function<void(RawConn&)> onPong;

 private:
  void launchNext() {
    uint64_t i = next_.fetch_add(1);
    if (i >= conns_.size()) return;
    std::optional<asio::ip::address_v4> src;
    if (perSource_ > 0)
      src = asio::ip::address_v4(static_cast<uint32_t>(0x7F000002u + i / perSource_));
    asio::ip::tcp::endpoint dst(asio::ip::make_address_v4("127.0.0.1"), port_);
    std::string target = peerTarget(peerId(tag_, role_, i), token_);
    asio::post(pool_.at(i), [this, i, src, dst, target] { conns_[i]->start(dst, src, target); });
  }

  void onOpen(RawConn&, bool ok) override {
    if (!ok) {
      ++refused;
      launchNext();
    }
  }
  void onMessage(RawConn& c, MsgKind kind, std::string_view) override {
    switch (kind) {
      case MsgKind::Connected:
        ++admitted;
        launchNext();
        break;
      case MsgKind::Pong:
        if (c.pongs == 1) ++answered;
        if (onPong) onPong(c);
        break;
      case MsgKind::PeerDiscovered:
        deliveredDiscovered.fetch_add(1, std::memory_order_relaxed);
        lastDeliveryNs.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        break;
      default:
        break;
    }
  }
  void onClosed(RawConn& c) override {
    if (!c.connected) {
      ++refused;  // closed before "connected": refused at admission
      launchNext();
    } else {
      ++closedAfter;
    }
  }

  Pool pool_;
  std::vector<std::unique_ptr<RawConn>> conns_;
  std::atomic<uint64_t> next_{0};
  uint16_t port_;
  uint64_t perSource_;
  std::string token_;
  uint32_t tag_ = 0;
  unsigned role_ = 0;
};

Target targetFor(const Args& a) {
  if (a.has("hub")) return Target::start("hub", a.str("hub"), a.all("env"));
  if (a.has("url"))
    return Target::attach(
        "hub", a.str("url"),
        a.has("pid") ? std::optional<pid_t>(static_cast<pid_t>(a.num("pid", 0))) : std::nullopt);
  throw std::runtime_error("give --hub PATH (start one) or --url ws://127.0.0.1:PORT/ws");
}

// A running hub has its own descriptor limit; past it, admissions fail.
void warnTargetLimit(const Target& t, uint64_t connections) {
  if (!t.pid) return;
  auto limit = processFileLimit(*t.pid);
  if (limit && *limit < connections + 64)
    std::fprintf(
        stderr,
        "note: the %s may open at most %llu descriptors, fewer than %llu connections need\n",
        t.label.c_str(), static_cast<unsigned long long>(*limit),
        static_cast<unsigned long long>(connections + 64));
}

std::optional<uint64_t> selfRssKiB() {
  auto m = processMemory(getpid());
  return m ? std::optional<uint64_t>(m->rssKiB) : std::nullopt;
}

}  // namespace

int cmdIdle(const Args& a) {
  auto count = static_cast<uint64_t>(a.num("conns", 10000));
  auto perSource = static_cast<uint64_t>(a.num("per-source", 5000));
  auto threads = static_cast<unsigned>(a.num("threads", 2));
  auto inFlight = static_cast<unsigned>(a.num("concurrency", 256));
  double settle = a.num("settle", 1.0);
  uint64_t sources = perSource ? (count + perSource - 1) / perSource : 1;

  for (const auto& line : systemAdvice(count, sources))
    std::fprintf(stderr, "note: %s\n", line.c_str());
  requireFileLimit(count);
  Target hub = targetFor(a);  // inherits the raised descriptor limit
  warnTargetLimit(hub, count);

  Crowd crowd(count, threads, hub.port, perSource, a.str("token"), 3);
  auto mem0 = hub.memory();
  auto gen0 = selfRssKiB();
  auto cpu0 = hub.cpu();
  auto t0 = Clock::now();
  bool allIn = crowd.admitAll(inFlight, std::chrono::milliseconds(30000 + count));
  auto t1 = Clock::now();
  auto cpu1 = hub.cpu();

  std::this_thread::sleep_for(std::chrono::duration<double>(settle));
  auto mem1 = hub.memory();
  auto gen1 = selfRssKiB();
  uint64_t admitted = crowd.admitted;

  auto cpu2 = hub.cpu();
  auto t2 = Clock::now();
  crowd.forEach([](RawConn& c) { c.sendText(R"({"type":"ping"})"); });
  bool allAnswered = waitUntil([&] { return crowd.answered >= admitted; },
                               std::chrono::milliseconds(30000 + count));
  auto t3 = Clock::now();
  auto cpu3 = hub.cpu();
  auto memEnd = hub.memory();

  uint64_t closedIdle = crowd.closedAfter;
  uint64_t answered = crowd.answered;
  hub.stop();  // before the clients go: every departure would be told to every other peer
  crowd.close();

  std::optional<double> admitUs, rssPerConnB, pingUs;
  if (cpu0 && cpu1 && admitted) admitUs = (*cpu1 - *cpu0) * 1e6 / static_cast<double>(admitted);
  if (mem0 && mem1 && admitted)
    rssPerConnB = (static_cast<double>(mem1->rssKiB) - static_cast<double>(mem0->rssKiB)) * 1024.0 /
                  static_cast<double>(admitted);
  if (cpu2 && cpu3 && admitted) pingUs = (*cpu3 - *cpu2) * 1e6 / static_cast<double>(admitted);
  std::optional<double> genPerConnB;
  if (gen0 && gen1 && admitted)
    genPerConnB = (static_cast<double>(*gen1) - static_cast<double>(*gen0)) * 1024.0 /
                  static_cast<double>(admitted);
  double admitSeconds = std::chrono::duration<double>(t1 - t0).count();
  double pingSeconds = std::chrono::duration<double>(t3 - t2).count();

  Table t("idle: " + std::to_string(count) + " connections over " + std::to_string(sources) +
              " source address(es), " + std::to_string(inFlight) + " handshakes in flight",
          {hub.label});
  t.row("admitted", {std::to_string(admitted)});
  t.row("refused or failed", {std::to_string(crowd.refused.load())});
  t.row("closed by the hub while idle", {std::to_string(closedIdle)});
  t.row("answered by pong", {std::to_string(answered)});
  t.row("admission time", {fmt(admitSeconds, 2)}, "s");
  t.row("hub CPU per admission", {fmtOpt(admitUs, 1)}, "us");
  t.row("hub RSS before", {mem0 ? std::to_string(mem0->rssKiB) : "n/a"}, "KiB");
  t.row("hub RSS held", {mem1 ? std::to_string(mem1->rssKiB) : "n/a"}, "KiB");
  t.row("hub RSS per connection", {fmtOpt(rssPerConnB, 0)}, "B");
  t.row("hub peak RSS", {memEnd ? std::to_string(memEnd->hwmKiB) : "n/a"}, "KiB");
  t.row("ping round (all connections)", {fmt(pingSeconds, 2)}, "s");
  t.row("hub CPU per ping", {fmtOpt(pingUs, 1)}, "us");
  t.row("generator RSS per connection", {fmtOpt(genPerConnB, 0)}, "B");
  t.print();

  Json j;
  j.str("bench", "idle")
      .integer("connections", static_cast<int64_t>(count))
      .integer("sources", static_cast<int64_t>(sources))
      .integer("admitted", static_cast<int64_t>(admitted))
      .integer("refused", static_cast<int64_t>(crowd.refused.load()))
      .integer("closed_while_idle", static_cast<int64_t>(closedIdle))
      .integer("answered_pong", static_cast<int64_t>(answered))
      .num("admission_s", admitSeconds);
  admitUs ? j.num("hub_cpu_us_per_admission", *admitUs, 2) : j.null("hub_cpu_us_per_admission");
  rssPerConnB ? j.num("hub_rss_bytes_per_conn", *rssPerConnB, 0) : j.null("hub_rss_bytes_per_conn");
  mem1 ? j.integer("hub_rss_held_kib", static_cast<int64_t>(mem1->rssKiB))
       : j.null("hub_rss_held_kib");
  memEnd ? j.integer("hub_peak_rss_kib", static_cast<int64_t>(memEnd->hwmKiB))
         : j.null("hub_peak_rss_kib");
  pingUs ? j.num("hub_cpu_us_per_ping", *pingUs, 2) : j.null("hub_cpu_us_per_ping");
  genPerConnB ? j.num("generator_rss_bytes_per_conn", *genPerConnB, 0)
              : j.null("generator_rss_bytes_per_conn");
  bool ok = allIn && allAnswered && admitted == count && answered >= count && closedIdle == 0;
  j.boolean("ok", ok);
  std::printf("%s\n", j.text().c_str());
  return ok ? 0 : 1;
}

// fanout: N peers connect, then join one network one after another; each join waits until the
// newcomer has its list (the answer to a ping sent behind the announce). Every peer must end
// with N-1 "peer-discovered" messages, one for each other peer.
int cmdFanout(const Args& a) {
  auto n = static_cast<uint64_t>(a.num("peers", 1000));
  auto threads = static_cast<unsigned>(a.num("threads", 2));
  auto inFlight = static_cast<unsigned>(a.num("concurrency", 256));
  if (n < 2) throw std::runtime_error("--peers must be at least 2");
  for (const auto& line : systemAdvice(n, 1)) std::fprintf(stderr, "note: %s\n", line.c_str());
  requireFileLimit(n);
  Target hub = targetFor(a);
  warnTargetLimit(hub, n);

  Crowd crowd(n, threads, hub.port, 0, a.str("token"), 4);
  if (!crowd.admitAll(inFlight, std::chrono::milliseconds(30000 + 2 * n)) || crowd.admitted < n) {
    hub.stop();
    throw std::runtime_error("admission: " + std::to_string(crowd.admitted.load()) + " of " +
                             std::to_string(n) + " peers admitted");
  }

  std::string network = "fanout-" + std::to_string(runTag());
  std::string announce =
      R"({"type":"announce","networkName":")" + network + R"(","data":{"name":"peer"}})";
  std::vector<int64_t> joinNs(n, 0);
  std::atomic<uint64_t> joined{0};
  std::atomic<uint64_t> shortLists{0};  // newcomers whose list was incomplete at their pong
  Clock::time_point joinStart;

  std::function<void(uint64_t)> join = [&](uint64_t k) {
    crowd.on(k, [&, k](RawConn& c) {
      joinNs[k] = Clock::now().time_since_epoch().count();
      c.sendText(announce);
      c.sendText(R"({"type":"ping"})");
    });
  };
  crowd.onPong = [&](RawConn& c) {
    uint64_t k = c.index();
    joinNs[k] = Clock::now().time_since_epoch().count() - joinNs[k];
    if (c.discovered < k) ++shortLists;
    ++joined;
    if (k + 1 < n) join(k + 1);
  };

  auto cpu0 = hub.cpu();
  joinStart = Clock::now();
  join(0);
  uint64_t expected = n * (n - 1);
  // The run is quadratic in N: 1,000 peers are a million deliveries, 5,000 twenty-five million.
  double limit = a.num("time-limit", 120 + 30e-6 * static_cast<double>(n) * static_cast<double>(n));
  bool finished = waitUntil([&] { return joined >= n && crowd.deliveredDiscovered >= expected; },
                            std::chrono::milliseconds(static_cast<int64_t>(limit * 1000)));
  // Late or surplus messages: a short quiet period before counting.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto cpu1 = hub.cpu();
  auto mem = hub.memory();
  int64_t lastNs = crowd.lastDeliveryNs.load();
  double total =
      lastNs ? std::chrono::duration<double>(Clock::time_point(Clock::duration(lastNs)) - joinStart)
                   .count()
             : 0.0;
  // Per-peer counts are copied on the connections' own threads, while the hub still runs.
  uint64_t delivered = crowd.deliveredDiscovered;
  uint64_t closed = crowd.closedAfter;
  std::vector<uint32_t> counts(n, 0);
  std::atomic<uint64_t> copied{0};
  crowd.forEach([&](RawConn& c) {
    counts[c.index()] = c.discovered;
    ++copied;
  });
  waitUntil([&] { return copied >= n; }, std::chrono::seconds(10));
  hub.stop();
  uint64_t stalled = 0, surplus = 0;
  for (auto c : counts) {
    if (c < n - 1) ++stalled;
    if (c > n - 1) ++surplus;
  }
  crowd.close();

  std::vector<int64_t> joins(joinNs.begin(),
                             joinNs.begin() + static_cast<long>(std::min<uint64_t>(joined, n)));
  std::sort(joins.begin(), joins.end());
  auto q = [&](double p) {
    return joins.empty()
               ? 0.0
               : joins[std::min(joins.size() - 1, static_cast<size_t>(p * joins.size()))] / 1e3;
  };
  double lastJoinUs = joined >= n ? joinNs[n - 1] / 1e3 : 0.0;
  std::optional<double> perDelivery;
  if (cpu0 && cpu1 && delivered)
    perDelivery = (*cpu1 - *cpu0) * 1e6 / static_cast<double>(delivered);

  Table t("fanout: " + std::to_string(n) + " peers join one network one after another",
          {hub.label});
  t.row("joins completed", {std::to_string(joined.load())});
  t.row("peer-discovered delivered", {std::to_string(delivered)});
  t.row("expected", {std::to_string(expected)});
  t.row("stalled peers (fewer than N-1)", {std::to_string(stalled)});
  t.row("peers with surplus", {std::to_string(surplus)});
  t.row("incomplete list at join", {std::to_string(shortLists.load())});
  t.row("peers closed by the hub", {std::to_string(closed)});
  t.row("total time", {fmt(total, 3)}, "s");
  t.row("join time p50", {fmt(q(0.5), 0)}, "us");
  t.row("join time p99", {fmt(q(0.99), 0)}, "us");
  t.row("last join", {fmt(lastJoinUs, 0)}, "us");
  t.row("hub CPU", {cpu0 && cpu1 ? fmt(*cpu1 - *cpu0, 2) : "n/a"}, "s");
  t.row("hub CPU per delivery", {fmtOpt(perDelivery, 3)}, "us");
  t.row("hub peak RSS", {mem ? std::to_string(mem->hwmKiB) : "n/a"}, "KiB");
  t.print();

  bool ok = finished && stalled == 0 && surplus == 0 && closed == 0;
  Json j;
  j.str("bench", "fanout")
      .integer("peers", static_cast<int64_t>(n))
      .integer("joined", static_cast<int64_t>(joined.load()))
      .integer("delivered", static_cast<int64_t>(delivered))
      .integer("expected", static_cast<int64_t>(expected))
      .integer("stalled", static_cast<int64_t>(stalled))
      .integer("surplus", static_cast<int64_t>(surplus))
      .integer("closed", static_cast<int64_t>(closed))
      .num("total_s", total)
      .num("join_p50_us", q(0.5), 0)
      .num("join_p99_us", q(0.99), 0)
      .num("last_join_us", lastJoinUs, 0);
  cpu0&& cpu1 ? j.num("hub_cpu_s", *cpu1 - *cpu0) : j.null("hub_cpu_s");
  perDelivery ? j.num("hub_cpu_us_per_delivery", *perDelivery) : j.null("hub_cpu_us_per_delivery");
  mem ? j.integer("hub_peak_rss_kib", static_cast<int64_t>(mem->hwmKiB))
      : j.null("hub_peak_rss_kib");
  j.boolean("ok", ok);
  std::printf("%s\n", j.text().c_str());
  return ok ? 0 : 1;
}

}  // namespace loadgen
