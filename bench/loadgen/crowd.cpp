// idle and fanout: the workloads of many raw connections (a Crowd).
//
// idle: C connections that are admitted, then held doing nothing, then each pinged once.
// The hub's memory per held connection and its CPU per admission; every connection must still
// be answered with "pong" at the end. With --tls each hub runs a second time serving TLS, its
// connections made over TLS, so the cost of an idle TLS peer stands next to a plain one.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cstdio>
#include <map>
#include <sstream>
#include <stdexcept>

#include "loadgen/commands.h"
#include "loadgen/nats.h"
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
    // A fresh tag for each crowd keeps its peer ids apart from those of earlier rounds, even
    // against a hub that stays up between them.
    tag_ = runTag();
    role_ = role;
    conns_.reserve(count);
    // Connection i lives on context i modulo the thread count, a mapping that forEach, on and
    // launchNext rely on. The vector does not grow after this, so the pool's threads can index it
    // without a lock.
    for (uint64_t i = 0; i < count; ++i)
      conns_.push_back(std::make_unique<RawConn>(pool_.at(i), this, static_cast<uint32_t>(i)));
  }
  // The pool's threads call back into this object, so they are joined before the members go away.
  ~Crowd() override { close(); }

  // Admits every connection, `inFlight` handshakes at a time. False on time-out.
  bool admitAll(unsigned inFlight, std::chrono::milliseconds limit) {
    // Fills the window once. After that each connection that is admitted or refused starts the
    // next one, which keeps at most `inFlight` handshakes open. Calls beyond the number of
    // connections return without effect.
    for (unsigned i = 0; i < inFlight; ++i) launchNext();
    // Refused connections count as settled, so true means that the attempts are over, not that
    // they succeeded; callers compare `admitted` with the number they wanted.
    return waitUntil([&] { return settled() >= conns_.size(); }, limit);
  }
  uint64_t settled() const { return admitted + refused; }
  // Connection i goes to ports[i % N] instead (the nodes of a cluster); before admitAll.
  void spreadOver(std::vector<uint16_t> ports) { ports_ = std::move(ports); }
  // Connection i is number first + i of a run spread over several generator processes: its
  // source address, its node and its peer id's index follow from that number; before admitAll.
  void numberFrom(uint64_t first) { first_ = first; }

  // Runs f(conn) for every connection, on the connection's own thread.
  template <class F>
  void forEach(F f) {
    // Posts one task per thread, and each task steps through the connections of its own context:
    // with 10 connections and 3 threads, task 1 visits 1, 4 and 7. The call returns before the
    // tasks have run, so whatever `f` refers to must outlive them; callers that need the results
    // wait on a counter.
    for (size_t t = 0; t < pool_.size(); ++t) {
      asio::post(pool_.at(t), [this, t, f] {
        for (size_t i = t; i < conns_.size(); i += pool_.size()) f(*conns_[i]);
      });
    }
  }
  template <class F>
  void on(size_t i, F f) {
    // Like forEach, this returns at once and `f` runs later on the thread of connection i.
    asio::post(pool_.at(i), [this, i, f] { f(*conns_[i]); });
  }

  void close() {
    // Threads first, connections second: a handler still running could otherwise touch a
    // connection being freed. After this call no hook runs any more, and calling it again does
    // nothing.
    pool_.stop();
    conns_.clear();
  }
  size_t size() const { return conns_.size(); }

  // Written by the pool's threads while the workload's thread polls them, hence atomic. `answered`
  // counts connections and not pongs, and `closedAfter` holds those that were admitted and then
  // closed.
  std::atomic<uint64_t> admitted{0}, refused{0}, closedAfter{0}, answered{0};
  std::atomic<uint64_t> deliveredDiscovered{0};
  std::atomic<uint64_t> otherMessages{0};  // neither "connected", "pong" nor "peer-discovered"
  // The Clock count of a recent "peer-discovered"; 0 means that none has arrived, which fanoutOnce
  // tests before it computes a time.
  std::atomic<int64_t> lastDeliveryNs{0};
  // Called on the connection's thread for each "pong" (the fanout's join chain uses it).
  std::function<void(RawConn&)> onPong;

 private:
  void launchNext() {
    // Several threads get here at once, and fetch_add hands each a different index. The counter
    // runs on past the end once the connections are used up.
    uint64_t i = next_.fetch_add(1);
    if (i >= conns_.size()) return;
    uint64_t number = first_ + i;
    std::optional<asio::ip::address_v4> src;
    if (perSource_ > 0)
      src = asio::ip::address_v4(static_cast<uint32_t>(0x7F000002u + number / perSource_));
    // The global number picks the node, so several generator processes continue one ring: with 3
    // ports and first_ 5, connection 0 goes to ports[2].
    uint16_t port = ports_.empty() ? port_ : ports_[number % ports_.size()];
    asio::ip::tcp::endpoint dst(asio::ip::make_address_v4("127.0.0.1"), port);
    std::string target = peerTarget(peerId(tag_, role_, number), token_);
    // Started on the connection's own thread, where its hooks also run. The locals are captured by
    // value because they are gone by the time the task runs.
    asio::post(pool_.at(i),
               [this, i, src, dst, target] { conns_[i]->start(dst, src, target, tls_); });
  }

  // A successful open does not free the slot in the window; that happens when "connected" arrives,
  // so admission by the hub is part of what is limited.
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
        // Further pongs on the same connection leave `answered` alone, so it can be compared with
        // the number of connections.
        if (c.pongs == 1) ++answered;
        if (onPong) onPong(c);
        break;
      case MsgKind::PeerDiscovered:
        // Relaxed order is enough for a plain tally, and this path is taken about N squared times
        // in a fanout.
        deliveredDiscovered.fetch_add(1, std::memory_order_relaxed);
        lastDeliveryNs.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        break;
      default:
        otherMessages.fetch_add(1, std::memory_order_relaxed);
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

  // Declared before the connections so that it is destroyed after them: their sockets belong to
  // its contexts.
  Pool pool_;
  std::vector<std::unique_ptr<RawConn>> conns_;
  std::atomic<uint64_t> next_{0};
  // Set before admission starts and only read afterwards, which is why it needs no atomic; the
  // same goes for ports_.
  uint64_t first_ = 0;
  uint16_t port_;
  std::vector<uint16_t> ports_;
  uint64_t perSource_;
  std::string token_;
  SSL_CTX* tls_;
  uint32_t tag_ = 0;
  unsigned role_ = 0;
};

// Where a crowd workload's targets come from: each binary named on the command line (started
// afresh for every round), or one running process behind --url.
struct Source {
  std::string label;
  // Empty when the target is the running process behind --url.
  std::optional<TargetBinary> binary;
  bool tls = false;  // started serving TLS, and spoken to over TLS
};

std::vector<Source> sourcesFor(const Args& a, const std::vector<std::string>& labels) {
  std::vector<Source> out;
  for (auto& binary : targetBinaries(a, labels)) out.push_back({binary.label, binary});
  if (a.has("url")) {
    // A process behind a URL cannot be started afresh for each round, so it is not mixed with
    // targets that are.
    if (!out.empty()) throw std::runtime_error("give --url alone, or paths to start");
    out.push_back({"hub", std::nullopt});
  }
  if (out.empty()) {
    std::string names;
    // Builds the list for the message, for example "--hub, --baseline".
    for (const auto& l : labels) names += (names.empty() ? "--" : ", --") + l;
    throw std::runtime_error("give " + names +
                             " PATH (started here) or --url ws://127.0.0.1:PORT/ws");
  }
  return out;
}

// `tls` may be null unless the source is marked for TLS. Sources with a binary yield a new process
// per call; a URL yields another handle on the same running process.
Target open(const Source& s, const Args& a, const Placement& where, const TlsSetup* tls) {
  if (s.binary && s.tls) {
    // Works on a copy because the source is opened again in later rounds, and the certificate
    // settings must not pile up in it.
    TargetBinary binary = *s.binary;
    binary.label = s.label;
    binary.env.push_back(tls->certEnv());
    binary.env.push_back(tls->keyEnv());
    return startBinary(binary, where);
  }
  if (s.binary) return startBinary(*s.binary, where);
  return Target::attach(
      "hub", a.str("url"),
      a.has("pid") ? std::optional<pid_t>(static_cast<pid_t>(a.num("pid", 0))) : std::nullopt);
}

// A running hub has its own descriptor limit; past it, admissions fail.
void warnTargetLimit(const Target& t, uint64_t connections) {
  if (!t.pid) return;
  auto limit = processFileLimit(*t.pid);
  // Allows 64 descriptors beyond the connections for whatever else the process holds. This is a
  // note only; the run goes on and its counts show what was refused.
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
  // One round without the figure voids the whole spread, so that a median is not silently taken
  // over fewer rounds than the title states.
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
  // Divides the medians, and does not take a median of ratios: medians of 150 and 100 give 1.5. A
  // baseline of zero or less gives nothing, which can occur because an RSS difference may be
  // negative.
  auto x = spreadOver(a, get), y = spreadOver(b, get);
  if (!x || !y || y->median <= 0) return std::nullopt;
  return x->median / y->median;
}

template <class Run>
uint64_t totalOver(const std::vector<Run>& runs, uint64_t Run::*field) {
  // `field` is a pointer to member, so one function adds up any of a run's counters, such as
  // &IdleRun::refused.
  uint64_t n = 0;
  for (const auto& r : runs) n += r.*field;
  return n;
}

// The title's note on shards, pinning and rounds.
std::string setting(const Placement& where, unsigned rounds) {
  return where.describe() + "; " + std::to_string(rounds) + " round(s)" +
         (rounds > 1 ? ", alternating: median [min-max]" : "");
}

// `settle` is in seconds. `perSource` 0 leaves the source address to the system.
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
  // These stay empty when the process figures could not be read or when no connection was
  // admitted, and are then shown as "n/a" or null.
  std::optional<double> admitUs, rssPerConnB, pingUs, genPerConnB;
  std::optional<double> rssHeldKiB, peakKiB;
  bool ok = false;
};

// Takes the process figures around two separate phases, admission and the ping round, with the
// quiet hold between them. The target is stopped on return when it was started here, so each call
// needs a newly opened one.
IdleRun idleOnce(Target& hub, const IdleParams& p, SSL_CTX* tls) {
  warnTargetLimit(hub, p.count);
  IdleRun r;
  Crowd crowd(p.count, p.threads, hub.port, p.perSource, p.token, 3, tls);
  auto mem0 = hub.memory();
  // Read after the Crowd has built its connection objects, so the generator's figure covers what
  // it grows by during admission and not those objects themselves.
  auto gen0 = selfRssKiB();
  auto cpu0 = hub.cpu();
  auto t0 = Clock::now();
  // Half a minute plus a millisecond per connection: 40 s for 10,000.
  bool allIn = crowd.admitAll(p.inFlight, std::chrono::milliseconds(30000 + p.count));
  auto t1 = Clock::now();
  auto cpu1 = hub.cpu();

  // The hold is when connections dropped while idle show up in closedAfter. Memory is read at its
  // end, so what the hub still does right after admission is included.
  std::this_thread::sleep_for(std::chrono::duration<double>(p.settle));
  auto mem1 = hub.memory();
  auto gen1 = selfRssKiB();
  r.admitted = crowd.admitted;

  // A second reading, so that CPU spent during the hold is charged neither to admissions nor to
  // pings.
  auto cpu2 = hub.cpu();
  auto t2 = Clock::now();
  crowd.forEach([](RawConn& c) { c.sendText(R"({"type":"ping"})"); });
  // Waits for as many as were admitted. A connection that closed during the hold cannot answer,
  // and the wait then runs to its limit.
  bool allAnswered = waitUntil([&] { return crowd.answered >= r.admitted; },
                               std::chrono::milliseconds(30000 + p.count));
  auto t3 = Clock::now();
  auto cpu3 = hub.cpu();
  auto memEnd = hub.memory();

  // The counters are copied before the hub stops, since stopping it closes the connections and
  // would raise closedAfter.
  r.closedIdle = crowd.closedAfter;
  r.answered = crowd.answered;
  r.refused = crowd.refused;
  hub.stop();  // before the clients go: every departure would be told to every other peer
  crowd.close();

  double n = static_cast<double>(r.admitted);
  // CPU seconds spread over the admitted connections, in microseconds: 0.5 s over 10,000 is 50 us.
  if (cpu0 && cpu1 && r.admitted) r.admitUs = (*cpu1 - *cpu0) * 1e6 / n;
  // Both readings become double before the subtraction, because RSS can shrink and unsigned values
  // would wrap. Growth of 100,000 KiB over 10,000 connections is 10,240 B each.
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
  // A round passes when neither wait timed out, the full number was admitted and answered, and
  // nothing closed during the hold.
  r.ok =
      allIn && allAnswered && r.admitted == p.count && r.answered >= p.count && r.closedIdle == 0;
  return r;
}

}  // namespace

namespace {
// Declared ahead because its body needs Worker, which is defined further down.
int idleOverCluster(const Args& a);
}  // namespace

// idle: against each target in turn (a fresh process per round), C connections admitted, held
// and pinged; the hub's RSS per connection and CPU per admission, and ratios to the baseline.
// With --nodes: over a cluster, from several generator processes (idleOverCluster).
int cmdIdle(const Args& a) {
  if (a.has("nodes")) return idleOverCluster(a);
  IdleParams p;
  p.count = static_cast<uint64_t>(a.num("conns", 10000));
  p.perSource = static_cast<uint64_t>(a.num("per-source", 5000));
  p.threads = static_cast<unsigned>(a.num("threads", 2));
  p.inFlight = static_cast<unsigned>(a.num("concurrency", 256));
  p.settle = a.num("settle", 1.0);
  p.token = a.str("token");
  auto rounds = static_cast<unsigned>(a.num("rounds", 1));
  if (rounds == 0 || rounds > 50) throw std::runtime_error("--rounds is 1 to 50");
  // Rounded up: 10,000 connections at 5000 an address need 2 addresses, 10,001 need 3.
  uint64_t sources = p.perSource ? (p.count + p.perSource - 1) / p.perSource : 1;
  auto from = sourcesFor(a, {"hub", "baseline", "floor"});
  auto placements = placementsFrom(a);
  // Lives until the rounds are over, since it supplies both the hubs' certificate settings and the
  // client context used by the crowds.
  std::unique_ptr<TlsSetup> tls;
  if (a.has("tls")) {
    // Each hub that is started here runs again serving TLS, in the same round.
    tls = TlsSetup::make();
    std::vector<Source> both;
    for (const auto& s : from) {
      both.push_back(s);
      // The TLS twin gets a label of its own, so "baseline" still names the plain run alone when
      // the ratios look for it. Sources that are not hubs get no twin.
      if (s.binary && s.binary->hub) both.push_back({s.label + " tls", s.binary, true});
    }
    // An unchanged list means that no source could serve TLS, as with --url or --floor alone.
    if (both.size() == from.size()) throw std::runtime_error("--tls needs --hub or --baseline");
    from = std::move(both);
  }

  for (const auto& line : systemAdvice(p.count, sources))
    std::fprintf(stderr, "note: %s\n", line.c_str());
  requireFileLimit(p.count);  // a target started here inherits the raised limit
  std::string loadBefore = loadAverage();
  // Indexed by placement, then target, then round; the report below walks it in that order.
  std::vector<std::vector<std::vector<IdleRun>>> runs(
      placements.size(), std::vector<std::vector<IdleRun>>(from.size()));
  // Rounds are the outermost loop, so the targets take turns and a slow drift in the machine's
  // load falls on all of them alike.
  for (unsigned r = 0; r < rounds; ++r) {
    for (size_t pl = 0; pl < placements.size(); ++pl) {
      // Done before idleOnce builds its Crowd, whose threads inherit the CPU mask of the thread
      // that creates them.
      pinGenerator(placements[pl].generatorCpus);
      for (size_t t = 0; t < from.size(); ++t) {
        Target hub = open(from[t], a, placements[pl], tls.get());
        runs[pl][t].push_back(idleOnce(hub, p, from[t].tls ? tls->client() : nullptr));
      }
    }
  }
  pinGenerator(std::nullopt);
  std::string loadAfter = loadAverage();

  // Column of the baseline, if there is one; the ratio rows and the ratio keys appear only when it
  // is set.
  std::optional<size_t> baseAt;
  for (size_t t = 0; t < from.size(); ++t)
    if (from[t].label == "baseline") baseAt = t;
  std::vector<std::string> columns;
  for (const auto& s : from) columns.push_back(s.label);
  bool ok = true;
  std::string blocks = "[";
  for (size_t pl = 0; pl < placements.size(); ++pl) {
    const auto& res = runs[pl];
    // Applies `f` to the rounds of each target and returns one cell per target, in the order of
    // the columns.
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
    // Named because the same getter feeds the table, the ratio row and the JSON, which keeps the
    // three on the same figure.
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
      // The baseline's own column is recognised by address, which works because cells() hands out
      // references into `res`; it shows "-" in place of a ratio to itself.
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
      // The baseline's object has no ratio keys. For the others the key is written even when the
      // ratio is unknown, with null as its value.
      if (baseAt && i != *baseAt) {
        auto put = [&](const std::string& k, std::optional<double> x) {
          x ? tj.num(k, *x) : tj.null(k);
        };
        put("rss_ratio_to_baseline", medianRatio(v, res[*baseAt], rssOf));
        put("admission_ratio_to_baseline", medianRatio(v, res[*baseAt], admitOf));
      }
      // One failed round of any target at any placement makes the whole run fail, and with it the
      // exit status.
      for (const auto& r : v) ok = ok && r.ok;
      targets.raw(from[i].label, tj.text());
    }
    block.raw("targets", targets.text());
    // The text starts as "[", so a length above 1 means that a block is already there and a comma
    // is due. The closing bracket is added when the array goes into the final object.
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

// `stalled` and `surplus` count peers with too few or too many notices at the end. `shortLists`
// counts newcomers whose list was incomplete at their own pong, and does not decide `ok`.
struct FanoutRun {
  uint64_t joined = 0, delivered = 0, expected = 0, stalled = 0, surplus = 0, shortLists = 0,
           closed = 0;
  double total = 0, p50us = 0, p99us = 0, lastJoinUs = 0;
  std::optional<double> cpu, perDelivery, peakKiB;
  bool ok = false;
};

// N peers connect, then join one network one after another; each join waits until the newcomer
// has its list (the answer to a ping sent behind the announce). With several hubs (the nodes of
// a cluster) peer i connects to hubs[i % N], and the CPU counted is every hub's and that of
// `alsoCounted` (the NATS server); a newcomer's list may then lack the members whose announce
// has not reached its node yet, who are told to it when it does.
FanoutRun fanoutOnce(const std::vector<Target*>& hubs, uint64_t n, unsigned threads,
                     unsigned inFlight, const std::string& token, double limit,
                     const std::vector<pid_t>& alsoCounted = {}) {
  // The first hub supplies the name and limit for messages and the port used when there is no
  // other hub.
  Target& hub = *hubs.front();
  warnTargetLimit(hub, n);
  FanoutRun out;
  Crowd crowd(n, threads, hub.port, 0, token, 4);
  auto stopAll = [&] {
    for (Target* h : hubs) h->stop();
  };
  if (hubs.size() > 1) {
    std::vector<uint16_t> ports;
    for (Target* h : hubs) ports.push_back(h->port);
    crowd.spreadOver(ports);
  }
  // admitAll also returns true when peers were refused, hence the second test. Every peer must be
  // in, since the joins run through the indices in order and one missing peer would break the
  // chain.
  if (!crowd.admitAll(inFlight, std::chrono::milliseconds(30000 + 2 * n)) || crowd.admitted < n) {
    stopAll();
    throw std::runtime_error("admission: " + std::to_string(crowd.admitted.load()) + " of " +
                             std::to_string(n) + " peers admitted by the " + hub.label);
  }
  // Adds up the CPU seconds of every process involved. One unreadable process makes the sum
  // unknown, as a partial sum would pass for a full one.
  auto cpuNow = [&]() -> std::optional<double> {
    double total = 0;
    for (Target* h : hubs) {
      auto c = h->cpu();
      if (!c) return std::nullopt;
      total += *c;
    }
    for (pid_t pid : alsoCounted) {
      auto c = processCpuSeconds(pid);
      if (!c) return std::nullopt;
      total += *c;
    }
    return total;
  };

  // A new name for each run, so that peers left over from another run on the same hub are not met
  // in this network.
  std::string network = "fanout-" + std::to_string(runTag());
  std::string announce =
      R"({"type":"announce","networkName":")" + network + R"(","data":{"name":"peer"}})";
  // Entry k first holds the time at which peer k started to join and then, from its pong on, how
  // long that took. Both writes happen on peer k's thread.
  std::vector<int64_t> joinNs(n, 0);
  std::atomic<uint64_t> joined{0};
  std::atomic<uint64_t> shortLists{0};  // newcomers whose list was incomplete at their pong
  Clock::time_point joinStart;

  std::function<void(uint64_t)> join = [&](uint64_t k) {
    // Both messages go out on one connection, one behind the other, so the pong marks the point
    // where the hub has dealt with the announce.
    crowd.on(k, [&, k](RawConn& c) {
      joinNs[k] = Clock::now().time_since_epoch().count();
      c.sendText(announce);
      c.sendText(R"({"type":"ping"})");
    });
  };
  // Set after admission and before the first ping, so no pool thread reads it while it is being
  // assigned. Each pong starts the next peer's join, often on another thread, which leaves one
  // join under way at a time.
  crowd.onPong = [&](RawConn& c) {
    uint64_t k = c.index();
    joinNs[k] = Clock::now().time_since_epoch().count() - joinNs[k];
    // Peers 0 to k-1 have joined by now, so a complete list has brought k notices.
    if (c.discovered < k) ++shortLists;
    ++joined;
    if (k + 1 < n) join(k + 1);
  };

  auto cpu0 = cpuNow();
  joinStart = Clock::now();
  join(0);
  // Each peer must hear of each other one: 1,000 peers make 1,000 x 999 = 999,000 notices.
  out.expected = n * (n - 1);
  // Both conditions are needed: the last joins may be answered while notices to earlier peers are
  // still on their way.
  bool finished =
      waitUntil([&] { return joined >= n && crowd.deliveredDiscovered >= out.expected; },
                std::chrono::milliseconds(static_cast<int64_t>(limit * 1000)));
  // Late or surplus messages: a short quiet period before counting.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto cpu1 = cpuNow();
  // The hubs' peaks added up; unknown when one is.
  std::optional<uint64_t> peakKiB = 0;
  for (Target* h : hubs) {
    auto m = h->memory();
    peakKiB = m && peakKiB ? std::optional<uint64_t>(*peakKiB + m->hwmKiB) : std::nullopt;
  }
  int64_t lastNs = crowd.lastDeliveryNs.load();
  // Measured to the last notice that arrived and not to the end of the wait, so neither the
  // polling step nor the quiet period is included.
  out.total =
      lastNs ? std::chrono::duration<double>(Clock::time_point(Clock::duration(lastNs)) - joinStart)
                   .count()
             : 0.0;
  // Per-peer counts are copied on the connections' own threads, while the hub still runs.
  out.delivered = crowd.deliveredDiscovered;
  out.closed = crowd.closedAfter;
  // `discovered` is a plain field that belongs to the connection's thread, so each thread copies
  // its own into a separate slot. The increment after the store is what tells the waiting thread
  // that the slot is filled.
  std::vector<uint32_t> counts(n, 0);
  std::atomic<uint64_t> copied{0};
  crowd.forEach([&](RawConn& c) {
    counts[c.index()] = c.discovered;
    ++copied;
  });
  waitUntil([&] { return copied >= n; }, std::chrono::seconds(10));
  // Hubs go before the crowd, as in idleOnce, so that closing the connections does not set off
  // departure notices.
  stopAll();
  for (auto c : counts) {
    // Checked per peer because the grand total can hide an error: with 1,000 peers, one at 998 and
    // another at 1,000 still add up to the expected number.
    if (c < n - 1) ++out.stalled;
    if (c > n - 1) ++out.surplus;
  }
  crowd.close();

  out.joined = joined;
  out.shortLists = shortLists;
  // Joins finish in index order, so the first `joined` entries are durations. Those behind them
  // may still hold a start time or zero and would spoil the percentiles.
  std::vector<int64_t> joins(joinNs.begin(),
                             joinNs.begin() + static_cast<long>(std::min<uint64_t>(joined, n)));
  std::sort(joins.begin(), joins.end());
  // Picks from the sorted durations by rank: with 1,000 joins p = 0.5 takes entry 500. The cap
  // keeps the index inside the list, and dividing by 1e3 turns nanoseconds into microseconds.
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
  if (peakKiB) out.peakKiB = static_cast<double>(*peakKiB);
  // `finished` alone would accept surplus notices, because it waits for at least the expected
  // number; the per-peer counts settle that.
  out.ok = finished && out.stalled == 0 && out.surplus == 0 && out.closed == 0;
  return out;
}

}  // namespace

namespace {

// fanout --nodes N: one run over a cluster started here (a nats-server and N hubs), the peers
// spread over the nodes round the ring.
int fanoutOverCluster(const Args& a, uint64_t n, unsigned threads, unsigned inFlight,
                      double limit) {
  // The URL form has no use here, since the cluster is started and stopped by this run.
  if (!a.has("hub")) throw std::runtime_error("fanout --nodes starts its hubs: give --hub PATH");
  auto nodes = static_cast<unsigned>(a.num("nodes", 3));
  // Raised before the cluster starts, so that the hubs inherit the higher limit.
  requireFileLimit(n);
  std::string loadBefore = loadAverage();
  Cluster cluster = startCluster(a.str("hub"), nodes, a.all("env"), a.str("nats", "nats-server"));
  // Pointers into the cluster's own list, which must therefore stay unchanged until fanoutOnce
  // returns.
  std::vector<Target*> hubs;
  for (auto& h : cluster.hubs) hubs.push_back(&h);
  // The NATS server's pid goes along so that the CPU per delivery includes the traffic between the
  // nodes.
  FanoutRun r =
      fanoutOnce(hubs, n, threads, inFlight, a.str("token"), limit, {cluster.nats->pid()});
  std::string loadAfter = loadAverage();
  auto opt = [](const std::optional<double>& x, int d) { return x ? fmt(*x, d) : "-"; };
  Table t("fanout: " + std::to_string(n) +
              " peers join one network one after another, spread "
              "over " +
              std::to_string(nodes) + " nodes of a cluster on one nats-server",
          {"nodes + nats-server"});
  t.row("joined", {std::to_string(r.joined)});
  t.row("peer-discovered delivered", {std::to_string(r.delivered)});
  t.row("expected", {std::to_string(r.expected)});
  t.row("peers stalled (list short at the end)", {std::to_string(r.stalled)});
  t.row("peers with surplus", {std::to_string(r.surplus)});
  t.row("incomplete list at join", {std::to_string(r.shortLists)});
  t.row("peers closed by a hub", {std::to_string(r.closed)});
  t.row("total time", {fmt(r.total, 3)}, "s");
  t.row("join time p50", {fmt(r.p50us, 0)}, "us");
  t.row("join time p99", {fmt(r.p99us, 0)}, "us");
  t.row("CPU (hubs + nats-server)", {opt(r.cpu, 2)}, "s");
  t.row("CPU per delivery", {opt(r.perDelivery, 3)}, "us");
  t.row("hubs' peak RSS, added", {opt(r.peakKiB, 0)}, "KiB");
  t.print();
  std::printf("load average: %s before, %s after\n", loadBefore.c_str(), loadAfter.c_str());
  Json j;
  j.str("bench", "fanout")
      .integer("peers", static_cast<int64_t>(n))
      .integer("nodes", nodes)
      .integer("delivered", static_cast<int64_t>(r.delivered))
      .integer("expected", static_cast<int64_t>(r.expected))
      .integer("stalled", static_cast<int64_t>(r.stalled))
      .integer("surplus", static_cast<int64_t>(r.surplus))
      .integer("short_lists_at_join", static_cast<int64_t>(r.shortLists))
      .integer("closed", static_cast<int64_t>(r.closed))
      .num("total_s", r.total)
      .num("join_p50_us", r.p50us, 0)
      .num("join_p99_us", r.p99us, 0);
  // The key is written either way, with null for an unknown figure, so that a reader of the line
  // finds the same set of keys.
  r.perDelivery ? j.num("cpu_us_per_delivery", *r.perDelivery) : j.null("cpu_us_per_delivery");
  r.peakKiB ? j.num("hubs_peak_rss_kib", *r.peakKiB, 0) : j.null("hubs_peak_rss_kib");
  j.str("load_before", loadBefore).str("load_after", loadAfter).boolean("ok", r.ok);
  std::printf("%s\n", j.text().c_str());
  return r.ok ? 0 : 1;
}

}  // namespace

// fanout: against each target in turn; every peer must end with N-1 "peer-discovered"
// messages, one for each other peer. The hub's CPU per delivery, and its ratio to the baseline.
int cmdFanout(const Args& a) {
  auto n = static_cast<uint64_t>(a.num("peers", 1000));
  auto threads = static_cast<unsigned>(a.num("threads", 2));
  auto inFlight = static_cast<unsigned>(a.num("concurrency", 256));
  auto rounds = static_cast<unsigned>(a.num("rounds", 1));
  // With a single peer there would be no delivery to wait for or to divide by.
  if (n < 2) throw std::runtime_error("--peers must be at least 2");
  if (rounds == 0 || rounds > 50) throw std::runtime_error("--rounds is 1 to 50");
  // The run is quadratic in N: 1,000 peers are a million deliveries, 5,000 twenty-five million.
  double limit = a.num("time-limit", 120 + 30e-6 * static_cast<double>(n) * static_cast<double>(n));
  // The cluster run shares the limit, in seconds. Unless --time-limit is given it is 120 + 30 =
  // 150 s for 1,000 peers and 120 + 750 = 870 s for 5,000.
  if (a.has("nodes")) return fanoutOverCluster(a, n, threads, inFlight, limit);
  // No "floor" here, unlike idle: this workload needs a target that understands networks.
  auto from = sourcesFor(a, {"hub", "baseline"});
  auto placements = placementsFrom(a);
  // One source address, because fanoutOnce passes 0 for the connections per source.
  for (const auto& line : systemAdvice(n, 1)) std::fprintf(stderr, "note: %s\n", line.c_str());
  requireFileLimit(n);

  std::string loadBefore = loadAverage();
  std::vector<std::vector<std::vector<FanoutRun>>> runs(
      placements.size(), std::vector<std::vector<FanoutRun>>(from.size()));
  // The same nesting as in cmdIdle: targets alternate within a round, and each one is opened anew
  // for its run and stopped by fanoutOnce.
  for (unsigned r = 0; r < rounds; ++r) {
    for (size_t pl = 0; pl < placements.size(); ++pl) {
      pinGenerator(placements[pl].generatorCpus);
      for (size_t t = 0; t < from.size(); ++t) {
        // No TLS setup is needed, as sourcesFor leaves the sources plain and nothing here adds TLS
        // twins.
        Target hub = open(from[t], a, placements[pl], nullptr);
        runs[pl][t].push_back(fanoutOnce({&hub}, n, threads, inFlight, a.str("token"), limit));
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
    // These three helpers do for FanoutRun what their namesakes in cmdIdle do for IdleRun: one
    // cell per target, from a spread or from a sum over the rounds.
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
    // As in cmdIdle, the baseline is found by address and shown as "-".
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
      // Short lists do not fail the run, but one round with stalled, surplus or closed peers does.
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

namespace loadgen {

// ---------------------------------------------------------------------------------------------
// idle --nodes N --generators G: idle peers held by a cluster (a nats-server and N hubs), the
// connections made by G generator processes, each with a descriptor limit of its own. Every
// generator is this binary again in the hidden mode "idle-worker", driven over its standard
// input and output one line at a time:
//   worker: "admitted A refused R"   (once every connection of its share has settled)
//   parent: "ping"     worker: "answered N closed M"
//   parent: "close"    worker: "closed K"   (every connection of its share closed)
//   parent: end of input: the worker exits.

namespace {

// Empty parts are skipped, so "4001,,4002" gives two ports. The result has at least one entry,
// which cmdIdleWorker relies on when it takes the front.
std::vector<uint16_t> portList(const std::string& text) {
  std::vector<uint16_t> out;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ','))
    if (!part.empty()) out.push_back(static_cast<uint16_t>(std::stoul(part)));
  if (out.empty()) throw std::runtime_error("--ports is a list like 4001,4002");
  return out;
}

bool readLine(std::string& line) {
  line.clear();
  int c;
  while ((c = std::getchar()) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  // A last line without a newline still counts. False means that the input has ended with nothing
  // left, which ends the worker's command loop; an empty line returns true.
  return c != EOF || !line.empty();
}

// One generator process started from this binary, its standard input and output piped here.
class Worker {
 public:
  explicit Worker(const std::vector<std::string>& args) {
    // `in` carries commands to the worker and `out` brings its replies back; index 0 is the
    // reading end of each.
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    // /proc/self/exe leads to the running binary wherever it was started from. The first of `args`
    // becomes argv[1], the subcommand.
    std::vector<std::string> argvText = {"/proc/self/exe"};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in argvText, which must not change from here on. Preparing
    // them before the fork leaves the child nothing to allocate before it runs execv.
    for (auto& s : argvText) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Asks the kernel to kill the worker when its parent dies, so that an aborted run leaves no
      // generators holding connections.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The parent may have died before prctl took effect, in which case no signal would come. A
      // changed parent pid reveals that.
      if (getppid() != parent) _exit(127);
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      execv(argv[0], argv.data());
      // Reached only when execv failed. _exit skips the exit handlers and buffered output copied
      // from the parent; the parent notices through the end of the pipe in receive().
      _exit(127);
    }
    // The parent gives up the child's ends. Were it to keep out[1], the reply pipe would stay open
    // after the worker's exit and receive() would block instead of throwing.
    close(in[0]);
    close(out[1]);
    toWorker_ = in[1];
    // From here on the stream owns the descriptor, so fclose is what closes it.
    fromWorker_ = fdopen(out[0], "r");
  }
  ~Worker() {
    if (toWorker_ >= 0) close(toWorker_);
    if (fromWorker_) std::fclose(fromWorker_);
    if (pid_ > 0) {
      int status = 0;
      // Polls without blocking, 500 times 10 ms, and a process that has not left by then is
      // killed. The waitpid after the kill collects its status so that no zombie remains.
      for (int i = 0; i < 500; ++i) {  // 5 s
        if (waitpid(pid_, &status, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The newline ends the command for readLine on the other side, so the text itself must be a
  // single line.
  void send(const std::string& command) {
    std::string line = command + "\n";
    if (write(toWorker_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("a generator process is gone");
  }
  // The next line the worker writes; throws when it has exited instead.
  std::string receive() {
    // Blocks until the worker answers; the time limits are in the worker. Its replies are two
    // words and two numbers, which fit the buffer with room to spare.
    char buf[256];
    if (!std::fgets(buf, sizeof buf, fromWorker_))
      throw std::runtime_error("a generator process ended early");
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // The numbers after each word of a line such as "admitted 12 refused 0".
  static std::map<std::string, uint64_t> fields(const std::string& line) {
    // "admitted 12 refused 0" becomes admitted = 12 and refused = 0. Reading stops at the first
    // thing that is not a word and a number, and callers who look up an absent word with [] get 0.
    std::map<std::string, uint64_t> out;
    std::istringstream in(line);
    std::string k;
    uint64_t v;
    while (in >> k >> v) out[k] = v;
    return out;
  }

 private:
  pid_t pid_ = -1;
  int toWorker_ = -1;
  std::FILE* fromWorker_ = nullptr;
};

// A number that follows "key": in a JSON text; nothing when absent.
std::optional<uint64_t> jsonNumber(const std::string& body, const std::string& key) {
  // The search includes the opening quote, so the key does not match the tail of a longer name.
  // The value starts after the key plus 3 characters, two quotes and a colon: 8 for "peers".
  auto at = body.find("\"" + key + "\":");
  if (at == std::string::npos) return std::nullopt;
  return std::strtoull(body.c_str() + at + key.size() + 3, nullptr, 10);
}

}  // namespace

// The hidden generator mode of `idle --nodes`.
int cmdIdleWorker(const Args& a) {
  auto ports = portList(a.str("ports"));
  auto first = static_cast<uint64_t>(a.num("first", 0));
  auto count = static_cast<uint64_t>(a.num("count", 0));
  auto perSource = static_cast<uint64_t>(a.num("per-source", 5000));
  auto threads = static_cast<unsigned>(a.num("threads", 1));
  auto inFlight = static_cast<unsigned>(a.num("concurrency", 64));
  if (count == 0) throw std::runtime_error("--count is needed");
  requireFileLimit(count);
  // The first port is only a default, since spreadOver replaces it; role 3 is the one idleOnce
  // uses too.
  Crowd crowd(count, threads, ports.front(), perSource, a.str("token"), 3);
  crowd.spreadOver(ports);
  crowd.numberFrom(first);
  // The result is not needed: after a time-out the line below simply reports smaller counts, and
  // the parent compares them with what it asked for. The limit is 60 s plus 2 ms a connection, so
  // 80 s for 10,000.
  crowd.admitAll(inFlight, std::chrono::milliseconds(60000 + count * 2));
  std::printf("admitted %llu refused %llu\n",
              static_cast<unsigned long long>(crowd.admitted.load()),
              static_cast<unsigned long long>(crowd.refused.load()));
  // Output to a pipe is buffered in full, so without the flush the parent would wait for a line
  // that is still in this process.
  std::fflush(stdout);
  std::string line;
  while (readLine(line)) {
    if (line == "ping") {
      // Fixed before the pings go out, as the number of answers to wait for.
      uint64_t admitted = crowd.admitted;
      crowd.forEach([](RawConn& c) { c.sendText(R"({"type":"ping"})"); });
      waitUntil([&] { return crowd.answered >= admitted; },
                std::chrono::milliseconds(60000 + count * 2));
      std::printf("answered %llu closed %llu\n",
                  static_cast<unsigned long long>(crowd.answered.load()),
                  static_cast<unsigned long long>(crowd.closedAfter.load()));
    } else if (line.rfind("close", 0) == 0) {
      // "close": every connection at once; "close R": R a second, one after another.
      double rate = line.size() > 6 ? std::stod(line.substr(6)) : 0.0;
      // Remembered so that "told" covers the messages read from here on and not those from
      // admission or the hold.
      uint64_t before = crowd.otherMessages;
      std::atomic<uint64_t> done{0};
      if (rate <= 0) {
        crowd.forEach([&](RawConn& c) {
          c.close();
          ++done;
        });
      } else {
        auto start = Clock::now();
        // Connection i leaves at start + i / rate: at 50 a second, number 100 leaves after 2 s.
        // The times are computed from the start, so a late wake-up does not push back the
        // departures after it.
        for (size_t i = 0; i < crowd.size(); ++i) {
          std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(i / rate)));
          crowd.on(i, [&](RawConn& c) {
            c.close();
            ++done;
          });
        }
      }
      // The closes run on the pool's threads, so the reply waits until they have been carried out.
      // With a rate, the 60 s begin after the last departure has been posted.
      waitUntil([&] { return done >= crowd.size(); }, std::chrono::seconds(60));
      std::printf("closed %llu told %llu\n", static_cast<unsigned long long>(done.load()),
                  static_cast<unsigned long long>(crowd.otherMessages - before));
    } else {
      // An unknown command is answered too, which keeps one reply to each command and the parent
      // from blocking.
      std::printf("unknown %s\n", line.c_str());
    }
    std::fflush(stdout);
  }
  crowd.close();
  return 0;
}

namespace {

// idle over a cluster started here; see the comment above Worker.
int idleOverCluster(const Args& a) {
  if (!a.has("hub")) throw std::runtime_error("idle --nodes starts its hubs: give --hub PATH");
  auto nodes = static_cast<unsigned>(a.num("nodes", 6));
  auto count = static_cast<uint64_t>(a.num("conns", 10000));
  auto perSource = static_cast<uint64_t>(a.num("per-source", 5000));
  auto threads = static_cast<unsigned>(a.num("threads", 1));
  double settle = a.num("settle", 5.0);
  double teardownLimit = a.num("teardown-limit", 600);
  bool teardown = !a.has("no-teardown");
  double leaveRate = a.num("leave-rate", 0);  // departures a second in all; 0: all at once
  // Zero means "no chosen source" in the plain idle run, but here it would be a divisor below.
  if (perSource == 0) throw std::runtime_error("--per-source must be positive here");

  // Every process here has the same descriptor limit: the hubs inherit it from this process,
  // each generator raises its own.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // Raises this process to its hard limit before the cluster starts; the value returned is what
  // the sizing below works with.
  uint64_t limit = raiseFileLimit(rl.rlim_max);
  // By default each generator leaves about 1000 descriptors unused, and one more is added for
  // room. With a limit of 11,000 and 50,000 connections that is 60,000 / 10,000 + 1 = 7.
  auto generators = static_cast<unsigned>(
      a.num("generators", static_cast<double>((count + limit - 1000) / (limit - 1000) + 1)));
  if (generators == 0) throw std::runtime_error("--generators must be positive");
  // Both shares are rounded up, since the fullest process decides whether the limit holds: 10,000
  // connections on 6 nodes are 1,667 for the fullest.
  uint64_t perNode = (count + nodes - 1) / nodes;
  uint64_t perGenerator = (count + generators - 1) / generators;
  // Refusing here, before anything is started, turns what would be scattered failures in admission
  // into one message that names the remedy.
  if (perNode + 300 > limit)
    throw std::runtime_error("each of " + std::to_string(nodes) + " nodes would hold " +
                             std::to_string(perNode) + " connections, past the descriptor limit " +
                             std::to_string(limit) + ": more --nodes");
  if (perGenerator + 256 > limit)
    throw std::runtime_error("each of " + std::to_string(generators) + " generators would hold " +
                             std::to_string(perGenerator) +
                             " connections, past the descriptor limit " + std::to_string(limit) +
                             ": more --generators");
  // --concurrency is for the whole run and is divided among the generators: 256 over 4 is 64 each.
  // With many generators the share stops falling at 8.
  auto inFlight = static_cast<unsigned>(
      std::max(8.0, a.num("concurrency", 256) / static_cast<double>(generators)));
  uint64_t sources = (count + perSource - 1) / perSource;
  for (const auto& line : systemAdvice(count, sources))
    std::fprintf(stderr, "note: %s\n", line.c_str());
  std::string scoped = "default";
  // Only labels the output; the setting itself reaches the hubs through --env. 18 is the length of
  // "SCOPED_DEPARTURES=", and the last one given is shown.
  for (const auto& e : a.all("env"))
    if (e.rfind("SCOPED_DEPARTURES=", 0) == 0) scoped = e.substr(18);

  std::string loadBefore = loadAverage();
  Cluster cluster = startCluster(a.str("hub"), nodes, a.all("env"), a.str("nats", "nats-server"));
  pid_t natsPid = cluster.nats->pid();
  std::string ports;
  for (auto& h : cluster.hubs) ports += (ports.empty() ? "" : ",") + std::to_string(h.port);

  // Like the other readers below, this gives a sum over all hubs or nothing at all, so that a hub
  // that cannot be read does not pass for one that used nothing.
  auto hubsCpu = [&]() -> std::optional<double> {
    double t = 0;
    for (auto& h : cluster.hubs) {
      auto c = h.cpu();
      if (!c) return std::nullopt;
      t += *c;
    }
    return t;
  };
  auto natsCpu = [&]() { return processCpuSeconds(natsPid); };
  // Bytes the hubs wrote to their peers so far (vostrel_sent_bytes_total, added up).
  auto hubsSentBytes = [&]() -> std::optional<double> {
    double t = 0;
    for (auto& h : cluster.hubs) {
      auto m = httpGet(h.port, "/metrics", std::chrono::seconds(10));
      // The newline in front ties the match to the start of a line, which passes over the comment
      // lines that also name the metric. The pattern is 26 characters long, so the number starts
      // 26 further on.
      auto at = m ? m->find("\nvostrel_sent_bytes_total ") : std::string::npos;
      if (at == std::string::npos) return std::nullopt;
      t += std::strtod(m->c_str() + at + 26, nullptr);
    }
    return t;
  };
  auto hubsRssKiB = [&]() -> std::optional<double> {
    double t = 0;
    for (auto& h : cluster.hubs) {
      auto m = h.memory();
      if (!m) return std::nullopt;
      t += static_cast<double>(m->rssKiB);
    }
    return t;
  };
  auto natsRssKiB = [&]() -> std::optional<double> {
    auto m = processMemory(natsPid);
    return m ? std::optional<double>(static_cast<double>(m->rssKiB)) : std::nullopt;
  };
  // Takes the earlier reading first and returns later minus earlier.
  auto diff = [](std::optional<double> x, std::optional<double> y) -> std::optional<double> {
    return x && y ? std::optional<double>(*y - *x) : std::nullopt;
  };

  // Admission.
  auto rss0 = hubsRssKiB();
  auto natsRss0 = natsRssKiB();
  auto hub0 = hubsCpu();
  auto nats0 = natsCpu();
  // The clock starts before the workers do, so the admission time includes starting the generator
  // processes and building their connections.
  auto t0 = Clock::now();
  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned g = 0; g < generators; ++g) {
    uint64_t first = g * perGenerator;
    // The last share takes what is left: 10 connections in shares of 3 give 3, 3, 3 and 1. The
    // inner min keeps the unsigned subtraction from wrapping when `first` lies past the end, as
    // for the fourth generator of 5 connections in shares of 2, which is then not started.
    uint64_t n = std::min(perGenerator, count - std::min(count, first));
    if (n == 0) break;
    std::vector<std::string> args = {"idle-worker",
                                     "--ports",
                                     ports,
                                     "--first",
                                     std::to_string(first),
                                     "--count",
                                     std::to_string(n),
                                     "--per-source",
                                     std::to_string(perSource),
                                     "--threads",
                                     std::to_string(threads),
                                     "--concurrency",
                                     std::to_string(inFlight)};
    if (a.has("token")) args.insert(args.end(), {"--token", a.str("token")});
    // Held by pointer because a Worker can be neither copied nor moved when the vector grows.
    workers.push_back(std::make_unique<Worker>(args));
  }
  uint64_t admitted = 0, refused = 0;
  // Reading the workers in turn loses nothing: a faster one's line waits in its pipe. The loop
  // ends when the slowest has settled, which is the moment t1 should mark.
  for (auto& w : workers) {
    auto f = Worker::fields(w->receive());
    admitted += f["admitted"];
    refused += f["refused"];
  }
  auto t1 = Clock::now();
  auto hub1 = hubsCpu();
  auto nats1 = natsCpu();

  // The pause also gives the nodes time to tell each other about their peers before their views
  // are read.
  std::this_thread::sleep_for(std::chrono::duration<double>(settle));
  auto rss1 = hubsRssKiB();
  auto natsRss1 = natsRssKiB();
  // Each node's own peers, and the fewest peers any node knows of in all (its own and its view
  // of the others'): every node knowing every peer is `count`.
  std::vector<std::string> perNodePeers;
  uint64_t knownMin = UINT64_MAX;
  for (auto& h : cluster.hubs) {
    auto health = httpGet(h.port, "/health", std::chrono::seconds(10));
    std::optional<uint64_t> peers, remote;
    if (health) peers = jsonNumber(*health, "peers");
    perNodePeers.push_back(peers ? std::to_string(*peers) : "?");
    auto view = httpGet(h.port, "/cluster", std::chrono::seconds(10));
    if (view) remote = jsonNumber(*view, "remotePeers");
    // A node that cannot be read counts as knowing 0, which drags the minimum down visibly. With
    // 10,000 connections, a node holding 1,667 should know of 8,333 elsewhere.
    knownMin = std::min(knownMin, peers && remote ? *peers + *remote : uint64_t{0});
  }

  // Every peer pings.
  auto hub2 = hubsCpu();
  auto nats2 = natsCpu();
  auto t2 = Clock::now();
  // All commands go out before any reply is read; waiting in this loop would make the generators
  // ping one after another.
  for (auto& w : workers) w->send("ping");
  uint64_t answered = 0, closedIdle = 0;
  for (auto& w : workers) {
    auto f = Worker::fields(w->receive());
    answered += f["answered"];
    closedIdle += f["closed"];
  }
  auto t3 = Clock::now();
  auto hub3 = hubsCpu();
  auto nats3 = natsCpu();

  // Teardown: every peer leaves at once; done when no node holds a peer or knows of one.
  std::optional<double> tearSeconds, tearHubCpu, tearNatsCpu, tearSentBytes;
  uint64_t toldAtTeardown = 0;
  bool tornDown = false;
  if (teardown) {
    auto hub4 = hubsCpu();
    auto nats4 = natsCpu();
    auto t4 = Clock::now();
    auto sent4 = hubsSentBytes();
    std::string command = "close";
    // The rate is for the whole run, so each worker gets its part: 1000 a second over 4 workers
    // sends "close 250.000". The divisor is the number actually started.
    if (leaveRate > 0) command += " " + fmt(leaveRate / static_cast<double>(workers.size()), 3);
    for (auto& w : workers) w->send(command);
    // Also a barrier: the cluster is polled only after each worker has reported on its closes.
    for (auto& w : workers) toldAtTeardown += Worker::fields(w->receive())["told"];
    // Polled every 100 ms (two requests per node), so that the polling itself costs the hubs
    // little of what is measured.
    auto empty = [&] {
      // A hub that does not answer, or whose answer lacks the number, counts as not yet empty, so
      // a failed request cannot end the teardown early.
      for (auto& h : cluster.hubs) {
        auto health = httpGet(h.port, "/health", std::chrono::seconds(5));
        auto peers = health ? jsonNumber(*health, "peers") : std::nullopt;
        if (!peers || *peers != 0) return false;
        auto view = httpGet(h.port, "/cluster", std::chrono::seconds(5));
        auto remote = view ? jsonNumber(*view, "remotePeers") : std::nullopt;
        if (!remote || *remote != 0) return false;
      }
      return true;
    };
    // Counted from before the close commands, so paced departures use up part of --teardown-limit.
    auto deadline = t4 + std::chrono::milliseconds(static_cast<int64_t>(teardownLimit * 1000));
    // The assignment keeps the outcome of the latest poll for the report. Since the poll comes
    // before the clock test, the cluster is looked at once even when the limit has already passed.
    while (!(tornDown = empty()) && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto t5 = Clock::now();
    tearHubCpu = diff(hub4, hubsCpu());
    tearNatsCpu = diff(nats4, natsCpu());
    tearSeconds = std::chrono::duration<double>(t5 - t4).count();
    tearSentBytes = diff(sent4, hubsSentBytes());
  }
  // Read while the hubs still run, because the figures vanish with the processes. One missing
  // figure makes the sum unknown for good.
  std::optional<double> peakKiB = 0.0;
  for (auto& h : cluster.hubs) {
    auto m = h.memory();
    peakKiB = m && peakKiB ? std::optional<double>(*peakKiB + static_cast<double>(m->hwmKiB))
                           : std::nullopt;
  }
  // Without a teardown, the hubs go before the peers, all told to stop at once: a stopping node
  // tells the others its peers left, and by default they would tell all of theirs.
  for (auto& h : cluster.hubs)
    if (h.pid) kill(*h.pid, SIGTERM);
  cluster.stop();
  // Saved before the list is cleared, for the title and the JSON.
  size_t started = workers.size();
  // Each Worker's destructor waits for its process to end, or kills it. The NATS server goes after
  // that, once the hubs that talk through it have been stopped.
  workers.clear();
  cluster.nats.reset();
  std::string loadAfter = loadAverage();

  // Per-peer figures are divided by the peers admitted, with 1 standing in for none to avoid
  // dividing by zero.
  double n = static_cast<double>(admitted ? admitted : 1);
  auto admitHub = diff(hub0, hub1), admitNats = diff(nats0, nats1);
  auto pingHub = diff(hub2, hub3), pingNats = diff(nats2, nats3);
  // `scale` converts the unit on the way: 1e6 from seconds to microseconds, 1024 from KiB to
  // bytes. 2 s of CPU over 10,000 peers is 200 us each.
  auto per = [&](std::optional<double> x, double scale) -> std::optional<double> {
    return x ? std::optional<double>(*x * scale / n) : std::nullopt;
  };
  // Hubs and server together, or nothing when either is unknown.
  auto sum = [](std::optional<double> x, std::optional<double> y) -> std::optional<double> {
    return x && y ? std::optional<double>(*x + *y) : std::nullopt;
  };
  auto rssPer = per(diff(rss0, rss1), 1024.0);
  auto natsRssPer = per(diff(natsRss0, natsRss1), 1024.0);
  double admitSeconds = std::chrono::duration<double>(t1 - t0).count();
  double pingSeconds = std::chrono::duration<double>(t3 - t2).count();
  auto opt = [](const std::optional<double>& x, int d) { return x ? fmt(*x, d) : "-"; };
  std::string spread;
  for (auto& s : perNodePeers) spread += (spread.empty() ? "" : " ") + s;

  Table t("idle: " + std::to_string(count) + " connections over a cluster of " +
              std::to_string(nodes) + " nodes and one nats-server, from " +
              std::to_string(started) + " generator processes over " + std::to_string(sources) +
              " source addresses; SCOPED_DEPARTURES " + scoped,
          {"cluster"});
  t.row("admitted", {std::to_string(admitted)});
  t.row("refused or failed", {std::to_string(refused)});
  t.row("peers per node", {spread});
  t.row("peers known to every node (fewest known by one)", {std::to_string(knownMin)});
  t.row("closed by a hub while idle", {std::to_string(closedIdle)});
  t.row("answered by pong", {std::to_string(answered)});
  t.row("admission time", {fmt(admitSeconds, 2)}, "s");
  t.row("CPU per admission, hubs", {opt(per(admitHub, 1e6), 1)}, "us");
  t.row("CPU per admission, nats-server", {opt(per(admitNats, 1e6), 1)}, "us");
  t.row("CPU per admission, hubs + nats-server", {opt(per(sum(admitHub, admitNats), 1e6), 1)},
        "us");
  t.row("hubs' RSS held, added", {opt(rss1, 0)}, "KiB");
  t.row("hubs' RSS per connection", {opt(rssPer, 0)}, "B");
  t.row("nats-server RSS per connection", {opt(natsRssPer, 0)}, "B");
  t.row("hubs' peak RSS, added", {opt(peakKiB, 0)}, "KiB");
  t.row("ping round (all connections)", {fmt(pingSeconds, 2)}, "s");
  t.row("CPU per ping, hubs + nats-server", {opt(per(sum(pingHub, pingNats), 1e6), 1)}, "us");
  // The teardown rows are left out altogether under --no-teardown, as are the JSON keys below.
  if (teardown) {
    t.row("teardown complete (no node holds or knows a peer)", {tornDown ? "yes" : "no"});
    t.row("departures paced at", {leaveRate > 0 ? fmt(leaveRate, 0) + " a second" : "all at once"});
    t.row("teardown time", {opt(tearSeconds, 2)}, "s");
    t.row("departure notices read by peers still open", {std::to_string(toldAtTeardown)});
    t.row("bytes the hubs wrote to peers in the teardown", {opt(tearSentBytes, 0)}, "B");
    t.row("teardown CPU, hubs", {opt(tearHubCpu, 2)}, "s");
    t.row("teardown CPU, nats-server", {opt(tearNatsCpu, 2)}, "s");
    t.row("teardown CPU per departure, hubs + nats-server",
          {opt(per(sum(tearHubCpu, tearNatsCpu), 1e6), 1)}, "us");
  }
  t.print();
  std::printf("load average: %s before, %s after\n", loadBefore.c_str(), loadAfter.c_str());
  Json j;
  // Writes null for an unknown figure so that the key is still present.
  auto put = [&](const std::string& k, std::optional<double> x, int d = 3) {
    x ? j.num(k, *x, d) : j.null(k);
  };
  j.str("bench", "idle")
      .integer("connections", static_cast<int64_t>(count))
      .integer("nodes", nodes)
      .integer("generators", static_cast<int64_t>(started))
      .integer("sources", static_cast<int64_t>(sources))
      .str("scoped_departures", scoped)
      .integer("admitted", static_cast<int64_t>(admitted))
      .integer("refused", static_cast<int64_t>(refused))
      .integer("closed_while_idle", static_cast<int64_t>(closedIdle))
      .integer("answered_pong", static_cast<int64_t>(answered))
      .integer("peers_known_min", static_cast<int64_t>(knownMin))
      .num("admission_s", admitSeconds);
  put("cpu_us_per_admission_hubs", per(admitHub, 1e6), 2);
  put("cpu_us_per_admission_nats", per(admitNats, 1e6), 2);
  put("cpu_us_per_admission", per(sum(admitHub, admitNats), 1e6), 2);
  put("hubs_rss_kib", rss1, 0);
  put("hubs_rss_bytes_per_conn", rssPer, 0);
  put("nats_rss_bytes_per_conn", natsRssPer, 0);
  put("hubs_peak_rss_kib", peakKiB, 0);
  put("cpu_us_per_ping", per(sum(pingHub, pingNats), 1e6), 2);
  if (teardown) {
    j.boolean("teardown_complete", tornDown);
    put("teardown_s", tearSeconds);
    j.num("leave_rate", leaveRate, 0)
        .integer("departure_notices_read", static_cast<int64_t>(toldAtTeardown));
    put("teardown_sent_bytes", tearSentBytes, 0);
    put("teardown_cpu_hubs_s", tearHubCpu, 2);
    put("teardown_cpu_nats_s", tearNatsCpu, 2);
  }
  j.str("load_before", loadBefore).str("load_after", loadAfter);
  // The teardown counts only when it was asked for. The fewest peers known to a node is reported
  // but does not decide the result.
  bool ok = admitted == count && answered >= count && closedIdle == 0 && (!teardown || tornDown);
  j.boolean("ok", ok);
  std::printf("%s\n", j.text().c_str());
  return ok ? 0 : 1;
}

}  // namespace

}  // namespace loadgen
