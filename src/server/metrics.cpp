// "/metrics": the hub's counters in the Prometheus text format. Counters are kept per thread
// (util/metrics.h) and summed here; gauges are read from the registries, each under its own
// lock, and from /proc for the process itself. Reading them changes nothing.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "server/bootstrap_mesh.h"
#include "server/events.h"
#include "server/server.h"
#include "util/prometheus.h"

namespace vostrel::server {

namespace {

// Every thread's block summed.
struct Totals {
  // One slot per value of the enum, indexed by the value's number; perKind turns the index back
  // into the enum to name the sample.
  template <class E>
  using PerKind = std::array<uint64_t, util::count<E>()>;
  PerKind<util::Admission> admissions{};
  PerKind<util::MessageKind> messages{};
  PerKind<util::SignalRoute> signalsRouted{};
  PerKind<util::SignalDrop> signalsDropped{};
  PerKind<util::Departure> departures{};
  PerKind<util::Dial> linkDials{};
  uint64_t overflows = 0, sendersHeld = 0, bytesIn = 0, bytesOut = 0, linkDrops = 0;
  // Signed, unlike the other totals: the blocks are read one after another, so the sum can come
  // out below zero, and metricsText clamps it before showing it.
  int64_t queuedBytes = 0;
  std::array<uint64_t, util::DurationHistogram::kBuckets> handling{};
  uint64_t handlingSumNs = 0;

  // Adds slot by slot. Both arrays share N, so a total and a counter array of different lengths do
  // not compile.
  template <size_t N>
  static void add(std::array<uint64_t, N>& to, const std::array<util::Counter, N>& from) {
    for (size_t i = 0; i < to.size(); ++i) to[i] += from[i].get();
  }
  // Adds one thread's block on top of what is already here, so each block must be added exactly
  // once to a Totals that started at zero. A counter added to util::Counters needs its line here
  // too, or its total stays 0.
  void add(const util::Counters& c) {
    add(admissions, c.admissions);
    add(messages, c.messages);
    add(signalsRouted, c.signalsRouted);
    add(signalsDropped, c.signalsDropped);
    add(departures, c.departures);
    add(linkDials, c.linkDials);
    overflows += c.overflows.get();
    sendersHeld += c.sendersHeld.get();
    bytesIn += c.bytesIn.get();
    bytesOut += c.bytesOut.get();
    linkDrops += c.linkDrops.get();
    queuedBytes += c.queuedBytes.get();
    // Each bucket holds only its own durations at this point; metricsText makes them cumulative
    // after all blocks are in.
    for (size_t i = 0; i < handling.size(); ++i) handling[i] += c.handling.bucket(i);
    handlingSumNs += c.handling.sumNs();
  }
};

// One labelled counter family with a sample per kind.
template <class E>
void perKind(util::PrometheusText& p, const char* name, const char* label, const char* help,
             const std::array<uint64_t, util::count<E>()>& values) {
  // The family's type and help are written once, ahead of its samples, as the text format wants
  // them.
  p.family(name, "counter", help);
  // Kinds with a count of 0 get a sample too, so each series exists before its first event. The
  // cast needs the enum's values to run from 0 without gaps.
  for (size_t i = 0; i < values.size(); ++i)
    p.sample(name, {{label, util::name(static_cast<E>(i))}}, values[i]);
}

// A family with a single unlabelled sample. The value is signed so that the process readings below
// can pass -1 when they could not be had.
void gauge(util::PrometheusText& p, const char* name, const char* help, int64_t v) {
  p.family(name, "gauge", help);
  p.sample(name, {}, v);
}

// As gauge, for a value that only grows while the process runs; Prometheus takes a fall as a
// restart.
void counter(util::PrometheusText& p, const char* name, const char* help, uint64_t v) {
  p.family(name, "counter", help);
  p.sample(name, {}, v);
}

// Counts the entries of /proc/self/fd, one for each open descriptor, leaving out "." and "..".
// Returns -1 when the directory cannot be opened.
int64_t openDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  int64_t n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  // With descriptors 0, 1 and 2 open, the directory lists four entries, the fourth being its own,
  // and the result is 3.
  return n - 1;  // the one opendir holds
}

// User and system CPU time of every thread, in seconds.
double cpuSeconds() {
  rusage u{};
  if (getrusage(RUSAGE_SELF, &u) != 0) return -1;
  // Microseconds become a fraction: 2 s and 500000 us give 2.5.
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// When the process started, in seconds since the Unix epoch: the kernel's start time (clock
// ticks since boot, field 22 of /proc/self/stat) on top of the boot time (/proc/stat), as
// Prometheus clients read it. It never changes: read once.
double startTimeSeconds() {
  // The static's initialiser runs once, even when several threads arrive together, and later calls
  // return what it found, a -1 included.
  static const double at = [] {
    std::ifstream stat("/proc/self/stat");
    std::string line;
    std::getline(stat, line);
    // The command name (field 2) may hold blanks and parentheses: count from its end.
    size_t close = line.rfind(')');
    // Also the way out when the file could not be read, since line is then empty.
    if (close == std::string::npos) return -1.0;
    // Skips the parenthesis and the blank after it, so the stream begins at field 3.
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    // Reads past fields 3 to 21, which leaves field 22 as the next one.
    for (int i = 3; i < 22; ++i) rest >> field;
    unsigned long long ticks = 0;
    if (!(rest >> ticks)) return -1.0;
    std::ifstream system("/proc/stat");
    std::string key;
    long long boot = -1;
    // Goes through the file word by word until the "btime" key and takes the number after it;
    // without that key boot stays -1.
    while (system >> key)
      if (key == "btime" && system >> boot) break;
    if (boot < 0) return -1.0;
    // At 100 ticks a second, 12345 ticks are 123.45 s after boot. The cast keeps the fraction that
    // an integer division would cut off.
    return static_cast<double>(boot) + static_cast<double>(ticks) / sysconf(_SC_CLK_TCK);
  }();
  return at;
}

// The first two numbers of statm are the total and the resident size, both in pages: 2560 resident
// pages of 4096 bytes give 10485760. Returns -1 when they cannot be read.
int64_t residentBytes() {
  std::ifstream in("/proc/self/statm");
  int64_t size = 0, resident = -1;
  if (!(in >> size >> resident)) return -1;
  return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace

// The block the calling thread counts into: its shard's own on a shard's loop, controlStats_ on
// any other thread. metricsText sums exactly these blocks, so a count made through here is
// included.
util::Counters& Server::statsHere() {
  if (net::Shard* s = net::Shard::current()) return s->stats();
  return controlStats_;
}

// Sums the thread blocks first, then writes counters, gauges, the histogram and the process's own
// values in turn. The threads go on counting meanwhile, so the figures are close to each other in
// time but are no single snapshot.
std::string Server::metricsText() {
  Totals t;
  t.add(controlStats_);
  for (const auto& s : shards_) t.add(s->stats());
  util::PrometheusText p;

  perKind<util::Admission>(
      p, "vostrel_admissions_total", "outcome",
      "WebSocket requests on the peer routes by outcome: admitted (a new peer id), replaced "
      "(admitted in place of an older connection under the id), or the refusal: 401, 403, "
      "400, 1008 (the connection limit).",
      t.admissions);
  perKind<util::MessageKind>(
      p, "vostrel_messages_received_total", "type",
      "Messages read from peers by type (other: any other type; malformed: not a message).",
      t.messages);
  perKind<util::SignalRoute>(
      p, "vostrel_signals_routed_total", "to",
      "Offers, answers and ICE candidates delivered to a peer here or sent to the links "
      "toward other hubs.",
      t.signalsRouted);
  perKind<util::SignalDrop>(
      p, "vostrel_signals_dropped_total", "reason",
      "Signals that went nowhere: no target (none named, or none here and no link to take "
      "it), the target here is in another network, or a duplicate within the relay window.",
      t.signalsDropped);
  perKind<util::Departure>(p, "vostrel_departures_total", "reason",
                           "Peer connections ended, by the class of their end.", t.departures);
  counter(p, "vostrel_outbound_overflows_total",
          "Peers dropped because they stopped reading while others' messages piled up.",
          t.overflows);
  counter(p, "vostrel_senders_held_total",
          "Times a peer was held back (not read) because the queue of a peer it sends to was "
          "full; it is read again once that queue drains.",
          t.sendersHeld);
  counter(p, "vostrel_received_bytes_total", "Bytes read from peer connections.", t.bytesIn);
  counter(p, "vostrel_sent_bytes_total", "Bytes written to peer connections.", t.bytesOut);
  perKind<util::Dial>(p, "vostrel_link_dials_total", "result",
                      "Dials of bootstrap links, by result.", t.linkDials);
  counter(p, "vostrel_link_drops_total", "Bootstrap links that were open and dropped.",
          t.linkDrops);
  // Taken once and used for the two counters here and the two gauges further down, so the four
  // come from one call.
  auto cache = crossHubCache.counts();
  counter(p, "vostrel_cross_hub_cache_evicted_total",
          "Cross-hub cache entries removed to keep a bound.", cache.evicted);
  counter(p, "vostrel_cross_hub_cache_dropped_total", "Bootstrap reports refused for their size.",
          cache.dropped);
  counter(p, "vostrel_relay_ledger_evicted_total",
          "Relayed signals forgotten before their window ended because the ledger was full.",
          relayed.evicted());

  gauge(p, "vostrel_connections", "Registered peer connections.",
        static_cast<int64_t>(connectionsSize()));
  gauge(p, "vostrel_peers", "Peer records.", static_cast<int64_t>(peerData.size()));
  gauge(p, "vostrel_networks", "Networks with at least one member.",
        static_cast<int64_t>(networkPeers.networks()));
  gauge(p, "vostrel_hubs", "Local peers registered as hubs.", static_cast<int64_t>(hubs.size()));
  gauge(p, "vostrel_links_connected", "Bootstrap links open now.", bootstrap_->connectedLinks());
  // A sum caught between two threads' updates may be negative, which would make no sense as a
  // size; it is shown as 0.
  gauge(p, "vostrel_queued_bytes", "Bytes waiting in peer connections' outbound queues.",
        std::max<int64_t>(0, t.queuedBytes));
  gauge(p, "vostrel_cross_hub_cache_entries", "Peers held in the cross-hub cache.",
        static_cast<int64_t>(cache.entries));
  gauge(p, "vostrel_cross_hub_cache_bytes", "Accounted size of the cross-hub cache.",
        static_cast<int64_t>(cache.bytes));
  gauge(p, "vostrel_ready", "1 while serving, 0 once shutdown has begun.",
        shutdownRequested_.load() ? 0 : 1);
  // Without a cluster, or below without an events sink, the families are left out altogether
  // instead of being shown as 0.
  if (cluster_) cluster_->metrics(p);
  if (events_) {
    auto e = events_->counts();
    counter(p, "vostrel_events_delivered_total", "Events the receiver of EVENTS_URL took (2xx).",
            e.delivered);
    counter(p, "vostrel_events_dropped_total",
            "Events dropped, oldest first, because the queue for the receiver was full.",
            e.dropped);
    counter(p, "vostrel_events_posts_failed_total",
            "Batches of events the receiver did not take (no answer in time, or not 2xx); each "
            "is sent again.",
            e.postsFailed);
    gauge(p, "vostrel_events_queued", "Events waiting for the receiver.",
          static_cast<int64_t>(e.queued));
    gauge(p, "vostrel_events_queued_bytes", "Bytes of the events waiting for the receiver.",
          static_cast<int64_t>(e.queuedBytes));
  }

  std::array<uint64_t, util::DurationHistogram::kBuckets> cumulative{};
  uint64_t running = 0;
  // Prometheus buckets count everything up to their bound, so each takes in the ones before it: 5,
  // 3, 0, 2 become 5, 8, 8, 10. The last running value, 10 here, is also the histogram's total
  // count.
  for (size_t i = 0; i < cumulative.size(); ++i) cumulative[i] = running += t.handling[i];
  p.family("vostrel_message_handling_seconds", "histogram",
           "Time from the read that completed a peer's message to the end of its handling, "
           "every frame it causes queued.");
  p.histogram("vostrel_message_handling_seconds", util::DurationHistogram::kBoundsNs.data(),
              cumulative.data(), util::DurationHistogram::kBoundsNs.size(), running,
              t.handlingSumNs);

  p.family("vostrel_build_info", "gauge", "Always 1: the hub's version in its label.");
  // The value carries nothing; the label does, and queries join on it to tell versions apart.
  p.sample("vostrel_build_info", {{"version", VOSTREL_VERSION}}, int64_t{1});

  p.family("process_cpu_seconds_total", "counter", "Total user and system CPU time in seconds.");
  // Written directly and not through counter or gauge, whose integer parameters would cut off the
  // fraction of a second; the start time below is too.
  p.sample("process_cpu_seconds_total", {}, cpuSeconds());
  p.family("process_start_time_seconds", "gauge",
           "Start time of the process since the Unix epoch in seconds.");
  p.sample("process_start_time_seconds", {}, startTimeSeconds());
  gauge(p, "process_open_fds", "Open file descriptors.", openDescriptors());
  rlimit rl{};
  // Having no limit and failing to read it both give -1, since RLIM_INFINITY is a marker and not a
  // number of descriptors.
  int64_t maxFds = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                       ? static_cast<int64_t>(rl.rlim_cur)
                       : -1;
  gauge(p, "process_max_fds", "The limit on open file descriptors.", maxFds);
  gauge(p, "process_resident_memory_bytes", "Resident memory size in bytes.", residentBytes());
  return p.take();
}

}  // namespace vostrel::server
