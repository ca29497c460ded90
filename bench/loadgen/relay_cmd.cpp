// relay, mesh and cluster: the command side of the relay workload (targets, table, JSON line).
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "loadgen/commands.h"
#include "loadgen/nats.h"
#include "loadgen/relay.h"

namespace loadgen {

namespace {

// Reads the options the relay, mesh and cluster commands share and rejects unusable ones before a
// process starts. announce and alsoCounted keep their defaults here, since they depend on the kind
// of target and the callers set them.
RelaySettings settingsFrom(const Args& a) {
  RelaySettings s;
  s.pairs = static_cast<unsigned>(a.num("pairs", 100));
  s.window = static_cast<unsigned>(a.num("window", 16));
  s.payload = a.str("payload", "ice");
  s.warmup = a.num("warmup", 1.0);
  s.duration = a.num("duration", 5.0);
  s.threads = static_cast<unsigned>(a.num("threads", 2));
  s.token = a.str("token");
  s.rate = a.num("rate", 0);
  // Zero stays legal because it selects the unpaced mode, where only the window limits the
  // senders.
  if (s.rate < 0) throw std::runtime_error("--rate is signals per second, 0 for unpaced");
  if (s.pairs == 0 || s.window == 0)
    throw std::runtime_error("--pairs and --window must be positive");
  // A warm-up of 0 is accepted, but the measured window must be longer than 0.
  if (s.duration <= 0 || s.duration > 600 || s.warmup < 0 || s.warmup > 600)
    throw std::runtime_error("--duration and --warmup are seconds up to 600");
  return s;
}

// Keeps an absent option apart from a pid of 0, so an attached target can be given without a
// process to measure.
std::optional<pid_t> pidArg(const Args& a, const std::string& name) {
  if (!a.has(name)) return std::nullopt;
  return static_cast<pid_t>(a.num(name, 0));
}

// Builds the JSON object for one set of figures, used both for the medians of cmdRelay and for the
// single run of runAndReport. CPU and peak RSS values that were not measured are written as null,
// so a reader can tell them from a real zero.
Json figuresJson(const RelayFigures& f) {
  Json j;
  j.integer("delivered", static_cast<int64_t>(f.delivered))
      .num("window_s", f.seconds)
      .num("msgs_per_s", f.rate, 0)
      .num("latency_p50_us", f.p50us, 1)
      .num("latency_p99_us", f.p99us, 1)
      .num("latency_max_us", f.maxus, 1);
  f.targetCpu ? j.num("cpu_s", *f.targetCpu) : j.null("cpu_s");
  auto per = f.cpuPerMessageUs();
  per ? j.num("cpu_us_per_msg", *per) : j.null("cpu_us_per_msg");
  j.num("generator_cpu_s", f.generatorCpu).num("generator_cpu_us_per_msg", f.generatorCpuPerMsgUs);
  // The array keeps the order of the targets: with 5120 KiB for the first and nothing known for
  // the second it becomes [5120,null].
  std::string rss = "[";
  for (size_t i = 0; i < f.peakRssKiB.size(); ++i) {
    if (i) rss += ",";
    rss += f.peakRssKiB[i] ? std::to_string(*f.peakRssKiB[i]) : "null";
  }
  j.raw("peak_rss_kib", rss + "]");
  j.integer("lost", static_cast<int64_t>(f.lost))
      .integer("disorder", static_cast<int64_t>(f.disorder));
  return j;
}

// Adds the rows common to all three commands, with one cell per element of `fs`. The caller must
// create the table with its columns in the same order as `fs`.
void figureRows(Table& t, const std::vector<RelayFigures>& fs) {
  // Applies one getter to each set of figures, so a row's cells come out in column order.
  auto cells = [&](auto get) {
    std::vector<std::string> out;
    for (const auto& f : fs) out.push_back(get(f));
    return out;
  };
  t.row("signal size", cells([](const RelayFigures& f) { return std::to_string(f.messageBytes); }),
        "B");
  t.row("delivered in window",
        cells([](const RelayFigures& f) { return std::to_string(f.delivered); }));
  t.row("window", cells([](const RelayFigures& f) { return fmt(f.seconds, 2); }), "s");
  t.row("delivered per second", cells([](const RelayFigures& f) { return fmt(f.rate, 0); }),
        "msg/s");
  t.row("latency p50", cells([](const RelayFigures& f) { return fmt(f.p50us, 1); }), "us");
  t.row("latency p99", cells([](const RelayFigures& f) { return fmt(f.p99us, 1); }), "us");
  t.row("latency max", cells([](const RelayFigures& f) { return fmt(f.maxus, 1); }), "us");
  t.row("target CPU", cells([](const RelayFigures& f) { return fmtOpt(f.targetCpu, 2); }), "s");
  t.row("target CPU per message",
        cells([](const RelayFigures& f) { return fmtOpt(f.cpuPerMessageUs(), 3); }), "us");
  t.row("generator CPU", cells([](const RelayFigures& f) { return fmt(f.generatorCpu, 2); }), "s");
  t.row("generator CPU per message",
        cells([](const RelayFigures& f) { return fmt(f.generatorCpuPerMsgUs, 3); }), "us");
  // One column can stand for several targets, as in a mesh, so their peaks are listed rather than
  // added: two hubs give "5120 + 4980".
  t.row("target peak RSS", cells([](const RelayFigures& f) {
          std::string s;
          for (size_t i = 0; i < f.peakRssKiB.size(); ++i) {
            if (i) s += " + ";
            s += f.peakRssKiB[i] ? std::to_string(*f.peakRssKiB[i]) : "n/a";
          }
          return s;
        }),
        "KiB");
  t.row("lost after drain", cells([](const RelayFigures& f) { return std::to_string(f.lost); }));
  t.row("out of order", cells([](const RelayFigures& f) { return std::to_string(f.disorder); }));
}

// The offered rate is named only for a paced run; at rate 0 the heading leaves it out.
std::string title(const std::string& what, const RelaySettings& s) {
  return what + ": " + std::to_string(s.pairs) + " pairs, " + std::to_string(s.window) +
         " in flight each, payload " + s.payload +
         (s.rate > 0 ? ", offered " + fmt(s.rate, 0) + " msg/s" : std::string()) + ", " +
         fmt(s.warmup, 1) + " s warm-up, " + fmt(s.duration, 1) + " s window, " +
         std::to_string(s.threads) + " generator threads";
}

// Runs one round and leaves the target stopped on both paths. On a failure the target is stopped
// inside the handler, before unwinding destroys `run` and with it the peers' side.
RelayFigures runOnce(const RelaySettings& s, Target& target) {
  RelayRun run(s, {&target});
  RelayFigures f;
  try {
    f = run.run();
  } catch (...) {
    target.stop();
    throw;
  }
  target.stop();  // before the peers leave: each departure is told to every other peer
  run.closeAll();
  return f;
}

// The check on `delivered` matters because a run that moved no signal at all has nothing lost or
// out of order and would otherwise pass.
bool clean(const RelayFigures& f) { return f.lost == 0 && f.disorder == 0 && f.delivered > 0; }

}  // namespace

// Measures a hub, a forwarder or both over the asked number of rounds, then prints a table
// followed by one JSON line. Bad options throw; the exit status is 0 only when every round was
// clean.
int cmdRelay(const Args& a) {
  RelaySettings s = settingsFrom(a);
  auto rounds = static_cast<unsigned>(a.num("repeat", 1));
  if (rounds == 0 || rounds > 50) throw std::runtime_error("--repeat is 1 to 50");
  // Each pair holds two client connections, so 100 pairs ask for 200 descriptors. The 2ull makes
  // the product 64 bits wide, so a large --pairs cannot wrap.
  requireFileLimit(2ull * s.pairs);

  // Either spelling selects a target. If both a path and a URL are given for the same one, the
  // path wins below and a fresh process is started.
  bool hubWanted = a.has("hub") || a.has("url");
  bool fwdWanted = a.has("forwarder") || a.has("forwarder-url");
  if (!hubWanted && !fwdWanted)
    throw std::runtime_error(
        "give --hub PATH or --url URL, and/or --forwarder PATH or --forwarder-url URL");
  // The hub is put first on purpose: when both are present, the ratios below take index 0 as the
  // hub and index 1 as the forwarder.
  std::vector<std::string> labels;
  if (hubWanted) labels.push_back("hub");
  if (fwdWanted) labels.push_back("forwarder");
  // Rounds alternate between the targets, so a change in the machine's other load touches both
  // alike; a started target is a fresh process each round.
  std::vector<std::vector<RelayFigures>> perTarget(labels.size());
  for (unsigned r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < labels.size(); ++i) {
      // A copy per run, so that the announce setting chosen for one target does not carry over to
      // the other.
      RelaySettings rs = s;
      if (labels[i] == "hub") {
        Target hub = a.has("hub") ? Target::start("hub", a.str("hub"), a.all("env"))
                                  : Target::attach("hub", a.str("url"), pidArg(a, "pid"));
        rs.announce = true;
        perTarget[i].push_back(runOnce(rs, hub));
      } else {
        Target fwd = a.has("forwarder") ? Target::start("forwarder", a.str("forwarder"), {})
                                        : Target::attach("forwarder", a.str("forwarder-url"),
                                                         pidArg(a, "forwarder-pid"));
        rs.announce = false;  // the forwarder knows no networks
        perTarget[i].push_back(runOnce(rs, fwd));
      }
    }
  }
  std::vector<RelayFigures> figures;
  for (const auto& rs : perTarget) figures.push_back(medianOf(rs));

  // Each ratio divides the hub's CPU per message by the forwarder's from the same round, so 12 us
  // against 8 us gives 1.5. A round where either figure is missing, or the forwarder's is zero,
  // adds no entry.
  std::vector<double> roundRatios;
  std::optional<double> ratio;
  if (figures.size() == 2) {
    for (unsigned r = 0; r < rounds; ++r) {
      auto h = perTarget[0][r].cpuPerMessageUs(), f = perTarget[1][r].cpuPerMessageUs();
      if (h && f && *f > 0) roundRatios.push_back(*h / *f);
    }
    // This is the ratio of the two medians, not the median of the round ratios. With hub rounds of
    // 10, 12, 20 and forwarder rounds of 5, 8, 8 it is 12 / 8 = 1.5, while the round ratios 2,
    // 1.5, 2.5 have a median of 2.
    auto h = figures[0].cpuPerMessageUs(), f = figures[1].cpuPerMessageUs();
    if (h && f && *f > 0) ratio = *h / *f;
  }

  std::string head = title("relay", s);
  if (rounds > 1) head += "; medians of " + std::to_string(rounds) + " alternating rounds";
  Table t(head, labels);
  figureRows(t, figures);
  if (figures.size() == 2) {
    // The ratio belongs to both columns, so it goes in the first and the second is left blank.
    t.row("ratio hub/forwarder, CPU per message", {fmtOpt(ratio, 2), ""});
    if (rounds > 1) {
      std::string each;
      for (double x : roundRatios) each += (each.empty() ? "" : " ") + fmt(x, 2);
      t.row("ratio in each round", {each, ""});
    }
  }
  if (rounds > 1) {
    for (size_t i = 0; i < labels.size(); ++i) {
      std::string each;
      for (const auto& f : perTarget[i])
        each += (each.empty() ? "" : " ") + fmtOpt(f.cpuPerMessageUs(), 3);
      t.row(labels[i] + " CPU per message, each round", {each, ""}, "us");
    }
  }
  t.print();

  Json j;
  j.str("bench", "relay")
      .str("payload", s.payload)
      .integer("pairs", s.pairs)
      .integer("window", s.window)
      .num("offered_rate", s.rate, 0)
      .num("duration_s", s.duration, 1)
      .integer("rounds", rounds)
      .integer("signal_bytes", static_cast<int64_t>(figures.front().messageBytes));
  // Each target's figures are nested under its label, so a run with one target has just that one
  // block.
  for (size_t i = 0; i < labels.size(); ++i) {
    Json block = figuresJson(figures[i]);
    std::string each = "[";
    // A round without a CPU figure is written as null, so the position in this array remains the
    // round's number. The size test is against 1 because the opening bracket is already in the
    // string.
    for (const auto& f : perTarget[i]) {
      if (each.size() > 1) each += ",";
      each += f.cpuPerMessageUs() ? fmt(*f.cpuPerMessageUs(), 3) : "null";
    }
    block.raw("cpu_us_per_msg_rounds", each + "]");
    j.raw(labels[i], block.text());
  }
  if (figures.size() == 2) {
    ratio ? j.num("ratio_hub_forwarder_cpu_per_msg", *ratio)
          : j.null("ratio_hub_forwarder_cpu_per_msg");
    // Unlike the per-target arrays, this one leaves out rounds without a ratio, so its positions
    // need not match the round numbers.
    std::string each = "[";
    for (double x : roundRatios) each += (each.size() > 1 ? "," : "") + fmt(x, 3);
    j.raw("ratio_rounds", each + "]");
  }
  // Judged on the single rounds rather than on the medians, since a median could hide one round
  // that delivered nothing.
  bool ok = true;
  for (const auto& rs : perTarget)
    for (const auto& f : rs) ok = ok && clean(f);
  j.boolean("ok", ok);
  std::printf("%s\n", j.text().c_str());
  return ok ? 0 : 1;
}

namespace {

// Both links of a hub up: "/stats" reports one connected bootstrap hub.
bool linked(uint16_t port) {
  // A hub that does not answer counts as not linked yet, and the caller's polling simply tries
  // again.
  auto body = httpGet(port, "/stats", std::chrono::seconds(2));
  if (!body) return false;
  // The count is found by text search, so this depends on the exact key order and on there being
  // no spaces in the hub's JSON.
  const std::string key = R"("bootstrapHubs":{"connected":)";
  auto at = body->find(key);
  // Looks only at the first character of the count: 1 to 9 means at least one link, while 0 or a
  // body that ends at the key means none.
  return at != std::string::npos && at + key.size() < body->size() &&
         (*body)[at + key.size()] >= '1' && (*body)[at + key.size()] <= '9';
}

// Runs the relay workload over `targets` (stopped by `stop` afterwards, also on a failure),
// then prints its table and its JSON line. Returns the exit status.
int runAndReport(const RelaySettings& s, const std::vector<const Target*>& targets,
                 const std::function<void()>& stop, const char* bench, const std::string& heading,
                 const char* column, const char* figuresKey, std::optional<unsigned> nodes) {
  RelayFigures f;
  {
    // The inner scope destroys the run before anything is reported. `targets` are plain pointers,
    // so the caller's Target objects must outlive this call.
    RelayRun run(s, targets);
    try {
      f = run.run();
    } catch (...) {
      stop();
      throw;
    }
    // The targets go down before the connections close, in the same order as in runOnce.
    stop();
    run.closeAll();
  }
  Table t(title(bench, s) + heading, {column});
  figureRows(t, {f});
  t.print();
  Json j;
  j.str("bench", bench);
  // Only the cluster passes a node count; for the mesh the key is left out.
  if (nodes) j.integer("nodes", *nodes);
  j.str("payload", s.payload)
      .integer("pairs", s.pairs)
      .integer("window", s.window)
      .num("offered_rate", s.rate, 0)
      .num("duration_s", s.duration, 1)
      .integer("signal_bytes", static_cast<int64_t>(f.messageBytes))
      .raw(figuresKey, figuresJson(f).text());
  j.boolean("ok", clean(f));
  std::printf("%s\n", j.text().c_str());
  return clean(f) ? 0 : 1;
}

}  // namespace

// Runs the workload over two hubs that dial each other, either started here or already running at
// two URLs. No traffic is sent until both report their link.
int cmdMesh(const Args& a) {
  RelaySettings s = settingsFrom(a);
  s.announce = true;
  requireFileLimit(2ull * s.pairs);
  std::vector<Target> hubs;
  if (a.has("hub")) {
    // Each hub lists the other, so a signal can cross in both directions.
    uint16_t pa = freeLoopbackPort(), pb = freeLoopbackPort();
    while (pb == pa) pb = freeLoopbackPort();
    // Takes the partner's port, so hub A is given pb and hub B is given pa. The --env entries
    // follow the two fixed ones.
    auto envFor = [&](uint16_t other) {
      std::vector<std::string> env = {
          "IS_HUB=true", "BOOTSTRAP_HUBS=ws://127.0.0.1:" + std::to_string(other) + "/ws"};
      for (const auto& e : a.all("env")) env.push_back(e);
      return env;
    };
    hubs.push_back(Target::start("hub A", a.str("hub"), envFor(pb), pa));
    hubs.push_back(Target::start("hub B", a.str("hub"), envFor(pa), pb));
    // Both addresses were written into the environments before either hub started, so a hub on
    // another port could not be reached by its partner.
    if (hubs[0].port != pa || hubs[1].port != pb)
      throw std::runtime_error("a hub did not get the port its partner dials; run again");
  } else {
    auto urls = a.all("url");
    if (urls.size() != 2)
      throw std::runtime_error("give --hub PATH, or --url twice (two linked hubs)");
    hubs.push_back(Target::attach("hub A", urls[0], std::nullopt));
    hubs.push_back(Target::attach("hub B", urls[1], std::nullopt));
  }
  // Hubs dial their bootstrap hubs a second after start.
  if (!waitUntil([&] { return linked(hubs[0].port) && linked(hubs[1].port); },
                 std::chrono::seconds(15))) {
    // Both hubs are stopped before the error is raised.
    for (auto& h : hubs) h.stop();
    throw std::runtime_error("the two hubs did not link both ways within 15 s");
  }

  // These are addresses of vector elements, so `hubs` must not grow from here on. The stop
  // callback refers to the same vector, which outlives the call.
  return runAndReport(s, {&hubs[0], &hubs[1]},
                      [&] {
                        for (auto& h : hubs) h.stop();
                      },
                      "mesh", "; each pair's ends on different hubs", "hub A + hub B", "hubs", {});
}

// Starts a set of hubs around one NATS server and spreads each pair over two neighbouring nodes.
int cmdCluster(const Args& a) {
  RelaySettings s = settingsFrom(a);
  s.announce = true;
  auto nodes = static_cast<unsigned>(a.num("nodes", 3));
  if (!a.has("hub")) throw std::runtime_error("cluster starts its hubs: give --hub PATH");
  requireFileLimit(2ull * s.pairs);
  Cluster cluster = startCluster(a.str("hub"), nodes, a.all("env"), a.str("nats", "nats-server"));
  // The broker does part of the relaying, so its CPU is added to that of the hubs and the cost per
  // message covers the whole cluster.
  s.alsoCounted.push_back(cluster.nats->pid());
  std::vector<const Target*> targets;
  // The pointers refer into cluster.hubs, which has to stay unchanged until the run has ended.
  for (auto& h : cluster.hubs) targets.push_back(&h);
  return runAndReport(
      s, targets, [&] { cluster.stop(); }, "cluster",
      "; each pair's ends on different nodes of " + std::to_string(nodes) + " over one nats-server",
      "nodes + nats-server", "hubs_and_nats", nodes);
}

}  // namespace loadgen
