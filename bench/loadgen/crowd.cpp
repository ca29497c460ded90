// idle and fanout: the workloads of many raw connections (a Crowd).
//
// idle: C connections that are admitted, then held doing nothing, then each pinged once.
// The hub's memory per held connection and its CPU per admission; every connection must still
// be answered with "pong" at the end. With --tls each hub runs a second time serving TLS, its
// connections made over TLS, so the cost of an idle TLS peer stands next to a plain one.
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cstdio>
#include <stdexcept>

#include "loadgen/commands.h"
#include "loadgen/raw_ws.h"
#include "loadgen/tls.h"

namespace loadgen {

namespace asio = boost::asio;

namespace {

// Opens connections with a bounded number of handshakes under way, and counts what comes back.
class Crowd : public RawHooks {
 public:
  // `tls`: connect over TLS with this client context (null: plain).
  Crowd(uint64_t count, unsigned threads, uint16_t port, uint64_t perSource, std::string token,
        unsigned role, SSL_CTX* tls = nullptr)
      : pool_(threads), port_(port), perSource_(perSource), token_(std::move(token)), tls_(tls) {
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
    asio::post(pool_.at(i),
               [this, i, src, dst, target] { conns_[i]->start(dst, src, target, tls_); });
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
  SSL_CTX* tls_;
  uint32_t tag_ = 0;
  unsigned role_ = 0;
};

// Where a crowd workload's targets come from: each spec named on the command line (started
// afresh for every round), or one running process behind --url.
struct Source {
  std::string label;
  std::optional<TargetSpec> spec;
  bool tls = false;  // started serving TLS, and spoken to over TLS
};

std::vector<Source> sourcesFor(const Args& a, const std::vector<std::string>& labels) {
  std::vector<Source> out;
  for (auto& spec : targetSpecs(a, labels)) out.push_back({spec.label, spec});
  if (a.has("url")) {
    if (!out.empty()) throw std::runtime_error("give --url alone, or paths to start");
    out.push_back({"hub", std::nullopt});
  }
  if (out.empty()) {
    std::string names;
    for (const auto& l : labels) names += (names.empty() ? "--" : ", --") + l;
    throw std::runtime_error("give " + names +
                             " PATH (started here) or --url ws://127.0.0.1:PORT/ws");
  }
  return out;
}

Target open(const Source& s, const Args& a, const Placement& where, const TlsSetup* tls) {
  if (s.spec && s.tls) {
    TargetSpec spec = *s.spec;
    spec.label = s.label;
    spec.env.push_back(tls->certEnv());
    spec.env.push_back(tls->keyEnv());
    return startSpec(spec, where);
  }
  if (s.spec) return startSpec(*s.spec, where);
  return Target::attach(
      "hub", a.str("url"),
      a.has("pid") ? std::optional<pid_t>(static_cast<pid_t>(a.num("pid", 0))) : std::nullopt);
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

// The spread over rounds of an optional figure; nothing when a round lacks it.
template <class Run, class Get>
std::optional<Spread> spreadOver(const std::vector<Run>& runs, Get get) {
  std::vector<double> v;
  for (const auto& r : runs) {
    std::optional<double> x = get(r);
    if (!x) return std::nullopt;
    v.push_back(*x);
  }
  return spreadOf(v);
}

template <class Run, class Get>
std::optional<double> medianRatio(const std::vector<Run>& a, const std::vector<Run>& b, Get get) {
  auto x = spreadOver(a, get), y = spreadOver(b, get);
  if (!x || !y || y->median <= 0) return std::nullopt;
  return x->median / y->median;
}

template <class Run>
uint64_t totalOver(const std::vector<Run>& runs, uint64_t Run::*field) {
  uint64_t n = 0;
  for (const auto& r : runs) n += r.*field;
  return n;
}

// The title's note on shards, pinning and rounds.
std::string setting(const Placement& where, unsigned rounds) {
  return where.describe() + "; " + std::to_string(rounds) + " round(s)" +
         (rounds > 1 ? ", alternating: median [min-max]" : "");
}

struct IdleParams {
  uint64_t count = 10000;
  uint64_t perSource = 5000;
  unsigned threads = 2;
  unsigned inFlight = 256;
  double settle = 1.0;
  std::string token;
};

struct IdleRun {
  uint64_t admitted = 0, refused = 0, closedIdle = 0, answered = 0;
  double admitSeconds = 0, pingSeconds = 0;
  std::optional<double> admitUs, rssPerConnB, pingUs, genPerConnB;
  std::optional<double> rssHeldKiB, peakKiB;
  bool ok = false;
};

IdleRun idleOnce(Target& hub, const IdleParams& p, SSL_CTX* tls) {
  warnTargetLimit(hub, p.count);
  IdleRun r;
  Crowd crowd(p.count, p.threads, hub.port, p.perSource, p.token, 3, tls);
  auto mem0 = hub.memory();
  auto gen0 = selfRssKiB();
  auto cpu0 = hub.cpu();
  auto t0 = Clock::now();
  bool allIn = crowd.admitAll(p.inFlight, std::chrono::milliseconds(30000 + p.count));
  auto t1 = Clock::now();
  auto cpu1 = hub.cpu();

  std::this_thread::sleep_for(std::chrono::duration<double>(p.settle));
  auto mem1 = hub.memory();
  auto gen1 = selfRssKiB();
  r.admitted = crowd.admitted;

  auto cpu2 = hub.cpu();
  auto t2 = Clock::now();
  crowd.forEach([](RawConn& c) { c.sendText(R"({"type":"ping"})"); });
  bool allAnswered = waitUntil([&] { return crowd.answered >= r.admitted; },
                               std::chrono::milliseconds(30000 + p.count));
  auto t3 = Clock::now();
  auto cpu3 = hub.cpu();
  auto memEnd = hub.memory();

  r.closedIdle = crowd.closedAfter;
  r.answered = crowd.answered;
  r.refused = crowd.refused;
  hub.stop();  // before the clients go: every departure would be told to every other peer
  crowd.close();

  double n = static_cast<double>(r.admitted);
  if (cpu0 && cpu1 && r.admitted) r.admitUs = (*cpu1 - *cpu0) * 1e6 / n;
  if (mem0 && mem1 && r.admitted)
    r.rssPerConnB =
        (static_cast<double>(mem1->rssKiB) - static_cast<double>(mem0->rssKiB)) * 1024.0 / n;
  if (cpu2 && cpu3 && r.admitted) r.pingUs = (*cpu3 - *cpu2) * 1e6 / n;
  if (gen0 && gen1 && r.admitted)
    r.genPerConnB = (static_cast<double>(*gen1) - static_cast<double>(*gen0)) * 1024.0 / n;
  if (mem1) r.rssHeldKiB = static_cast<double>(mem1->rssKiB);
  if (memEnd) r.peakKiB = static_cast<double>(memEnd->hwmKiB);
  r.admitSeconds = std::chrono::duration<double>(t1 - t0).count();
  r.pingSeconds = std::chrono::duration<double>(t3 - t2).count();
  r.ok =
      allIn && allAnswered && r.admitted == p.count && r.answered >= p.count && r.closedIdle == 0;
  return r;
}

}  // namespace

// idle: against each target in turn (a fresh process per round), C connections admitted, held
// and pinged; the hub's RSS per connection and CPU per admission, and ratios to the baseline.
int cmdIdle(const Args& a) {
  IdleParams p;
  p.count = static_cast<uint64_t>(a.num("conns", 10000));
  p.perSource = static_cast<uint64_t>(a.num("per-source", 5000));
  p.threads = static_cast<unsigned>(a.num("threads", 2));
  p.inFlight = static_cast<unsigned>(a.num("concurrency", 256));
  p.settle = a.num("settle", 1.0);
  p.token = a.str("token");
  auto rounds = static_cast<unsigned>(a.num("rounds", 1));
  if (rounds == 0 || rounds > 50) throw std::runtime_error("--rounds is 1 to 50");
  uint64_t sources = p.perSource ? (p.count + p.perSource - 1) / p.perSource : 1;
  auto from = sourcesFor(a, {"hub", "baseline", "floor"});
  auto placements = placementsFrom(a);
  std::unique_ptr<TlsSetup> tls;
  if (a.has("tls")) {
    // Each hub that is started here runs again serving TLS, in the same round.
    tls = TlsSetup::make();
    std::vector<Source> both;
    for (const auto& s : from) {
      both.push_back(s);
      if (s.spec && s.spec->hub) both.push_back({s.label + " tls", s.spec, true});
    }
    if (both.size() == from.size()) throw std::runtime_error("--tls needs --hub or --baseline");
    from = std::move(both);
  }

  for (const auto& line : systemAdvice(p.count, sources))
    std::fprintf(stderr, "note: %s\n", line.c_str());
  requireFileLimit(p.count);  // a target started here inherits the raised limit
  std::string loadBefore = loadAverage();
  std::vector<std::vector<std::vector<IdleRun>>> runs(
      placements.size(), std::vector<std::vector<IdleRun>>(from.size()));
  for (unsigned r = 0; r < rounds; ++r) {
    for (size_t pl = 0; pl < placements.size(); ++pl) {
      pinGenerator(placements[pl].generatorCpus);
      for (size_t t = 0; t < from.size(); ++t) {
        Target hub = open(from[t], a, placements[pl], tls.get());
        runs[pl][t].push_back(idleOnce(hub, p, from[t].tls ? tls->client() : nullptr));
      }
    }
  }
  pinGenerator(std::nullopt);
  std::string loadAfter = loadAverage();

  std::optional<size_t> baseAt;
  for (size_t t = 0; t < from.size(); ++t)
    if (from[t].label == "baseline") baseAt = t;
  std::vector<std::string> columns;
  for (const auto& s : from) columns.push_back(s.label);
  bool ok = true;
  std::string blocks = "[";
  for (size_t pl = 0; pl < placements.size(); ++pl) {
    const auto& res = runs[pl];
    auto cells = [&](auto f) {
      std::vector<std::string> out;
      for (const auto& v : res) out.push_back(f(v));
      return out;
    };
    auto spreadRow = [&](auto get, int decimals) {
      return cells(
          [&](const std::vector<IdleRun>& v) { return fmtSpread(spreadOver(v, get), decimals); });
    };
    auto sumRow = [&](uint64_t IdleRun::*field) {
      return cells(
          [&](const std::vector<IdleRun>& v) { return std::to_string(totalOver(v, field)); });
    };
    auto admitOf = [](const IdleRun& r) { return r.admitUs; };
    auto rssOf = [](const IdleRun& r) { return r.rssPerConnB; };
    auto pingOf = [](const IdleRun& r) { return r.pingUs; };
    Table t("idle: " + std::to_string(p.count) + " connections over " + std::to_string(sources) +
                " source address(es), " + std::to_string(p.inFlight) + " handshakes in flight; " +
                setting(placements[pl], rounds),
            columns);
    t.row("admitted (all rounds)", sumRow(&IdleRun::admitted));
    t.row("refused or failed (all rounds)", sumRow(&IdleRun::refused));
    t.row("closed by the target while idle", sumRow(&IdleRun::closedIdle));
    t.row("answered by pong (all rounds)", sumRow(&IdleRun::answered));
    t.row("admission time",
          spreadRow([](const IdleRun& r) { return std::optional(r.admitSeconds); }, 2), "s");
    t.row("CPU per admission", spreadRow(admitOf, 1), "us");
    t.row("RSS held", spreadRow([](const IdleRun& r) { return r.rssHeldKiB; }, 0), "KiB");
    t.row("RSS per connection", spreadRow(rssOf, 0), "B");
    t.row("peak RSS", spreadRow([](const IdleRun& r) { return r.peakKiB; }, 0), "KiB");
    t.row("ping round (all connections)",
          spreadRow([](const IdleRun& r) { return std::optional(r.pingSeconds); }, 2), "s");
    t.row("CPU per ping", spreadRow(pingOf, 1), "us");
    t.row("generator RSS per connection",
          spreadRow([](const IdleRun& r) { return r.genPerConnB; }, 0), "B");
    if (baseAt) {
      auto ratioRow = [&](const std::string& what, auto get) {
        t.row(what + " / baseline (of medians)", cells([&](const std::vector<IdleRun>& v) {
                return &v == &res[*baseAt] ? std::string("-")
                                           : fmtOpt(medianRatio(v, res[*baseAt], get), 2);
              }));
      };
      ratioRow("RSS per connection", rssOf);
      ratioRow("CPU per admission", admitOf);
      ratioRow("CPU per ping", pingOf);
    }
    t.print();

    Json block;
    const Placement& where = placements[pl];
    where.shards ? block.integer("shards", *where.shards) : block.null("shards");
    where.targetCpus ? block.str("target_cpus", cpuListText(*where.targetCpus))
                     : block.null("target_cpus");
    Json targets;
    for (size_t i = 0; i < from.size(); ++i) {
      const auto& v = res[i];
      Json tj;
      tj.integer("admitted", static_cast<int64_t>(totalOver(v, &IdleRun::admitted)))
          .integer("refused", static_cast<int64_t>(totalOver(v, &IdleRun::refused)))
          .integer("closed_while_idle", static_cast<int64_t>(totalOver(v, &IdleRun::closedIdle)))
          .integer("answered_pong", static_cast<int64_t>(totalOver(v, &IdleRun::answered)))
          .raw("cpu_us_per_admission", spreadJson(spreadOver(v, admitOf), 2))
          .raw("rss_bytes_per_conn", spreadJson(spreadOver(v, rssOf), 0))
          .raw("rss_held_kib",
               spreadJson(spreadOver(v, [](const IdleRun& r) { return r.rssHeldKiB; }), 0))
          .raw("peak_rss_kib",
               spreadJson(spreadOver(v, [](const IdleRun& r) { return r.peakKiB; }), 0))
          .raw("cpu_us_per_ping", spreadJson(spreadOver(v, pingOf), 2));
      if (baseAt && i != *baseAt) {
        auto put = [&](const std::string& k, std::optional<double> x) {
          x ? tj.num(k, *x) : tj.null(k);
        };
        put("rss_ratio_to_baseline", medianRatio(v, res[*baseAt], rssOf));
        put("admission_ratio_to_baseline", medianRatio(v, res[*baseAt], admitOf));
      }
      for (const auto& r : v) ok = ok && r.ok;
      targets.raw(from[i].label, tj.text());
    }
    block.raw("targets", targets.text());
    if (blocks.size() > 1) blocks += ",";
    blocks += block.text();
  }
  std::printf("load average: %s before, %s after\n", loadBefore.c_str(), loadAfter.c_str());
  Json j;
  j.str("bench", "idle")
      .integer("connections", static_cast<int64_t>(p.count))
      .integer("sources", static_cast<int64_t>(sources))
      .integer("rounds", rounds)
      .str("load_before", loadBefore)
      .str("load_after", loadAfter)
      .raw("runs", blocks + "]")
      .boolean("ok", ok);
  std::printf("%s\n", j.text().c_str());
  return ok ? 0 : 1;
}

namespace {

struct FanoutRun {
  uint64_t joined = 0, delivered = 0, expected = 0, stalled = 0, surplus = 0, shortLists = 0,
           closed = 0;
  double total = 0, p50us = 0, p99us = 0, lastJoinUs = 0;
  std::optional<double> cpu, perDelivery, peakKiB;
  bool ok = false;
};

// N peers connect, then join one network one after another; each join waits until the newcomer
// has its list (the answer to a ping sent behind the announce).
FanoutRun fanoutOnce(Target& hub, uint64_t n, unsigned threads, unsigned inFlight,
                     const std::string& token, double limit) {
  warnTargetLimit(hub, n);
  FanoutRun out;
  Crowd crowd(n, threads, hub.port, 0, token, 4);
  if (!crowd.admitAll(inFlight, std::chrono::milliseconds(30000 + 2 * n)) || crowd.admitted < n) {
    hub.stop();
    throw std::runtime_error("admission: " + std::to_string(crowd.admitted.load()) + " of " +
                             std::to_string(n) + " peers admitted by the " + hub.label);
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
  out.expected = n * (n - 1);
  bool finished =
      waitUntil([&] { return joined >= n && crowd.deliveredDiscovered >= out.expected; },
                std::chrono::milliseconds(static_cast<int64_t>(limit * 1000)));
  // Late or surplus messages: a short quiet period before counting.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto cpu1 = hub.cpu();
  auto mem = hub.memory();
  int64_t lastNs = crowd.lastDeliveryNs.load();
  out.total =
      lastNs ? std::chrono::duration<double>(Clock::time_point(Clock::duration(lastNs)) - joinStart)
                   .count()
             : 0.0;
  // Per-peer counts are copied on the connections' own threads, while the hub still runs.
  out.delivered = crowd.deliveredDiscovered;
  out.closed = crowd.closedAfter;
  std::vector<uint32_t> counts(n, 0);
  std::atomic<uint64_t> copied{0};
  crowd.forEach([&](RawConn& c) {
    counts[c.index()] = c.discovered;
    ++copied;
  });
  waitUntil([&] { return copied >= n; }, std::chrono::seconds(10));
  hub.stop();
  for (auto c : counts) {
    if (c < n - 1) ++out.stalled;
    if (c > n - 1) ++out.surplus;
  }
  crowd.close();

  out.joined = joined;
  out.shortLists = shortLists;
  std::vector<int64_t> joins(joinNs.begin(),
                             joinNs.begin() + static_cast<long>(std::min<uint64_t>(joined, n)));
  std::sort(joins.begin(), joins.end());
  auto q = [&](double p) {
    return joins.empty()
               ? 0.0
               : joins[std::min(joins.size() - 1, static_cast<size_t>(p * joins.size()))] / 1e3;
  };
  out.p50us = q(0.5);
  out.p99us = q(0.99);
  out.lastJoinUs = joined >= n ? joinNs[n - 1] / 1e3 : 0.0;
  if (cpu0 && cpu1) out.cpu = *cpu1 - *cpu0;
  if (out.cpu && out.delivered)
    out.perDelivery = *out.cpu * 1e6 / static_cast<double>(out.delivered);
  if (mem) out.peakKiB = static_cast<double>(mem->hwmKiB);
  out.ok = finished && out.stalled == 0 && out.surplus == 0 && out.closed == 0;
  return out;
}

}  // namespace

// fanout: against each target in turn; every peer must end with N-1 "peer-discovered"
// messages, one for each other peer. The hub's CPU per delivery, and its ratio to the baseline.
int cmdFanout(const Args& a) {
  auto n = static_cast<uint64_t>(a.num("peers", 1000));
  auto threads = static_cast<unsigned>(a.num("threads", 2));
  auto inFlight = static_cast<unsigned>(a.num("concurrency", 256));
  auto rounds = static_cast<unsigned>(a.num("rounds", 1));
  if (n < 2) throw std::runtime_error("--peers must be at least 2");
  if (rounds == 0 || rounds > 50) throw std::runtime_error("--rounds is 1 to 50");
  // The run is quadratic in N: 1,000 peers are a million deliveries, 5,000 twenty-five million.
  double limit = a.num("time-limit", 120 + 30e-6 * static_cast<double>(n) * static_cast<double>(n));
  auto from = sourcesFor(a, {"hub", "baseline"});
  auto placements = placementsFrom(a);
  for (const auto& line : systemAdvice(n, 1)) std::fprintf(stderr, "note: %s\n", line.c_str());
  requireFileLimit(n);

  std::string loadBefore = loadAverage();
  std::vector<std::vector<std::vector<FanoutRun>>> runs(
      placements.size(), std::vector<std::vector<FanoutRun>>(from.size()));
  for (unsigned r = 0; r < rounds; ++r) {
    for (size_t pl = 0; pl < placements.size(); ++pl) {
      pinGenerator(placements[pl].generatorCpus);
      for (size_t t = 0; t < from.size(); ++t) {
        Target hub = open(from[t], a, placements[pl], nullptr);
        runs[pl][t].push_back(fanoutOnce(hub, n, threads, inFlight, a.str("token"), limit));
      }
    }
  }
  pinGenerator(std::nullopt);
  std::string loadAfter = loadAverage();

  std::optional<size_t> baseAt;
  for (size_t t = 0; t < from.size(); ++t)
    if (from[t].label == "baseline") baseAt = t;
  std::vector<std::string> columns;
  for (const auto& s : from) columns.push_back(s.label);
  bool ok = true;
  std::string blocks = "[";
  for (size_t pl = 0; pl < placements.size(); ++pl) {
    const auto& res = runs[pl];
    auto cells = [&](auto f) {
      std::vector<std::string> out;
      for (const auto& v : res) out.push_back(f(v));
      return out;
    };
    auto spreadRow = [&](auto get, int decimals) {
      return cells(
          [&](const std::vector<FanoutRun>& v) { return fmtSpread(spreadOver(v, get), decimals); });
    };
    auto sumRow = [&](uint64_t FanoutRun::*field) {
      return cells(
          [&](const std::vector<FanoutRun>& v) { return std::to_string(totalOver(v, field)); });
    };
    auto perOf = [](const FanoutRun& r) { return r.perDelivery; };
    Table t("fanout: " + std::to_string(n) + " peers join one network one after another; " +
                setting(placements[pl], rounds),
            columns);
    t.row("joins completed (all rounds)", sumRow(&FanoutRun::joined));
    t.row("peer-discovered delivered (all rounds)", sumRow(&FanoutRun::delivered));
    t.row("expected (all rounds)", sumRow(&FanoutRun::expected));
    t.row("stalled peers (fewer than N-1)", sumRow(&FanoutRun::stalled));
    t.row("peers with surplus", sumRow(&FanoutRun::surplus));
    t.row("incomplete list at join", sumRow(&FanoutRun::shortLists));
    t.row("peers closed by the hub", sumRow(&FanoutRun::closed));
    t.row("total time", spreadRow([](const FanoutRun& r) { return std::optional(r.total); }, 3),
          "s");
    t.row("join time p50", spreadRow([](const FanoutRun& r) { return std::optional(r.p50us); }, 0),
          "us");
    t.row("join time p99", spreadRow([](const FanoutRun& r) { return std::optional(r.p99us); }, 0),
          "us");
    t.row("hub CPU", spreadRow([](const FanoutRun& r) { return r.cpu; }, 2), "s");
    t.row("hub CPU per delivery", spreadRow(perOf, 3), "us");
    t.row("hub peak RSS", spreadRow([](const FanoutRun& r) { return r.peakKiB; }, 0), "KiB");
    if (baseAt)
      t.row("CPU per delivery / baseline (of medians)", cells([&](const std::vector<FanoutRun>& v) {
              return &v == &res[*baseAt] ? std::string("-")
                                         : fmtOpt(medianRatio(v, res[*baseAt], perOf), 2);
            }));
    t.print();

    Json block;
    const Placement& where = placements[pl];
    where.shards ? block.integer("shards", *where.shards) : block.null("shards");
    where.targetCpus ? block.str("target_cpus", cpuListText(*where.targetCpus))
                     : block.null("target_cpus");
    Json targets;
    for (size_t i = 0; i < from.size(); ++i) {
      const auto& v = res[i];
      Json tj;
      tj.integer("joined", static_cast<int64_t>(totalOver(v, &FanoutRun::joined)))
          .integer("delivered", static_cast<int64_t>(totalOver(v, &FanoutRun::delivered)))
          .integer("expected", static_cast<int64_t>(totalOver(v, &FanoutRun::expected)))
          .integer("stalled", static_cast<int64_t>(totalOver(v, &FanoutRun::stalled)))
          .integer("surplus", static_cast<int64_t>(totalOver(v, &FanoutRun::surplus)))
          .integer("closed", static_cast<int64_t>(totalOver(v, &FanoutRun::closed)))
          .raw("total_s",
               spreadJson(spreadOver(v, [](const FanoutRun& r) { return std::optional(r.total); })))
          .raw("join_p99_us",
               spreadJson(spreadOver(v, [](const FanoutRun& r) { return std::optional(r.p99us); }),
                          0))
          .raw("hub_cpu_us_per_delivery", spreadJson(spreadOver(v, perOf)))
          .raw("hub_peak_rss_kib",
               spreadJson(spreadOver(v, [](const FanoutRun& r) { return r.peakKiB; }), 0));
      if (baseAt && i != *baseAt) {
        auto x = medianRatio(v, res[*baseAt], perOf);
        x ? tj.num("ratio_to_baseline", *x) : tj.null("ratio_to_baseline");
      }
      for (const auto& r : v) ok = ok && r.ok;
      targets.raw(from[i].label, tj.text());
    }
    block.raw("targets", targets.text());
    if (blocks.size() > 1) blocks += ",";
    blocks += block.text();
  }
  std::printf("load average: %s before, %s after\n", loadBefore.c_str(), loadAfter.c_str());
  Json j;
  j.str("bench", "fanout")
      .integer("peers", static_cast<int64_t>(n))
      .integer("rounds", rounds)
      .str("load_before", loadBefore)
      .str("load_after", loadAfter)
      .raw("runs", blocks + "]")
      .boolean("ok", ok);
  std::printf("%s\n", j.text().c_str());
  return ok ? 0 : 1;
}

}  // namespace loadgen
