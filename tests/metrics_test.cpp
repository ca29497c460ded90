// "/metrics" as a Prometheus server reads it: the body goes through the Prometheus client's own
// text-format parser, and the values move as a scripted session of admissions, refusals,
// signals and departures runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "support/hub_process.h"
#include "support/test_client.h"

namespace vostrel::test {
namespace {

// The parser prints one line per family ("T name type") and per sample
// ("S name{k=v,...} value", labels sorted); a body it cannot parse makes it fail.
constexpr const char* kParser = R"PY(
import sys
from prometheus_client.parser import text_string_to_metric_families
for f in text_string_to_metric_families(open(sys.argv[1]).read()):
    print("T", f.name, f.type)
    for s in f.samples:
        labels = ",".join(k + "=" + v for k, v in sorted(s.labels.items()))
        print("S", s.name + "{" + labels + "}", repr(float(s.value)))
)PY";

struct Scrape {
  std::map<std::string, std::string> types;  // family name (without "_total") to type
  std::map<std::string, double> samples;     // "name{k=v,...}" to value
  double at(const std::string& key) const {
    auto it = samples.find(key);
    return it == samples.end() ? -1 : it->second;
  }
};

std::string tempFile(const std::string& content) {
  char path[] = "/tmp/vostrel-metrics-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  ::close(fd);
  std::ofstream(path) << content;
  return path;
}

// Parses `text`; fails the test (and returns nothing) when the parser refuses it.
std::optional<Scrape> parse(const std::string& text) {
  std::string body = tempFile(text), script = tempFile(kParser);
  std::string cmd = "/usr/bin/python3 " + script + " " + body + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (p && !feof(p)) {
    size_t n = fread(buf, 1, sizeof buf, p);
    out.append(buf, n);
  }
  int status = p ? pclose(p) : -1;
  std::remove(body.c_str());
  std::remove(script.c_str());
  if (status != 0) {
    ADD_FAILURE() << "the Prometheus parser refused /metrics:\n" << out << "\n---\n" << text;
    return std::nullopt;
  }
  Scrape s;
  std::istringstream lines(out);
  std::string kind, name, value;
  while (lines >> kind >> name >> value) {
    if (kind == "T") s.types[name] = value;
    if (kind == "S") s.samples[name] = std::stod(value);
  }
  return s;
}

std::optional<Scrape> scrape(uint16_t port) {
  auto r = httpGet(port, "/metrics");
  if (!r || r->status != 200) {
    ADD_FAILURE() << "GET /metrics failed";
    return std::nullopt;
  }
  EXPECT_EQ(r->header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  return parse(r->body);
}

// True once the queued bytes read 0 (a frame may be between its queueing and its write when
// a scrape runs).
bool queuesEmpty(uint16_t port) {
  return eventually([&] {
    auto s = scrape(port);
    return s && s->at("vostrel_queued_bytes{}") == 0;
  });
}

TEST(Metrics, ParsedByPrometheusAndMovingWithASession) {
  auto o = Hub::defaults();
  o.AuthToken = "s3cret";
  o.MaxConnections = 2;
  o.ShutdownDrainMs = 60000;
  Hub hub(o);
  const std::string tok = "&token=s3cret";
  const std::string A = peerIdOf('a'), B = peerIdOf('b'), X = peerIdOf('9');

  auto before = scrape(hub.port());
  ASSERT_TRUE(before);
  // Every family has its declared type, and every labelled sample is there from the start.
  const std::pair<const char*, const char*> types[] = {
      {"vostrel_admissions", "counter"},
      {"vostrel_messages_received", "counter"},
      {"vostrel_signals_routed", "counter"},
      {"vostrel_signals_dropped", "counter"},
      {"vostrel_departures", "counter"},
      {"vostrel_outbound_overflows", "counter"},
      {"vostrel_senders_held", "counter"},
      {"vostrel_received_bytes", "counter"},
      {"vostrel_sent_bytes", "counter"},
      {"vostrel_link_dials", "counter"},
      {"vostrel_link_drops", "counter"},
      {"vostrel_cross_hub_cache_evicted", "counter"},
      {"vostrel_cross_hub_cache_dropped", "counter"},
      {"vostrel_relay_ledger_evicted", "counter"},
      {"vostrel_connections", "gauge"},
      {"vostrel_peers", "gauge"},
      {"vostrel_networks", "gauge"},
      {"vostrel_hubs", "gauge"},
      {"vostrel_links_connected", "gauge"},
      {"vostrel_queued_bytes", "gauge"},
      {"vostrel_ready", "gauge"},
      {"vostrel_message_handling_seconds", "histogram"},
      {"process_open_fds", "gauge"},
      {"process_max_fds", "gauge"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_cpu_seconds", "counter"},
      {"process_start_time_seconds", "gauge"},
      {"vostrel_build_info", "gauge"},
  };
  for (auto [name, type] : types) EXPECT_EQ(before->types[name], type) << name;
  EXPECT_EQ(before->at("vostrel_admissions_total{outcome=1008}"), 0);
  EXPECT_EQ(before->at("vostrel_signals_dropped_total{reason=duplicate}"), 0);
  EXPECT_EQ(before->at("vostrel_ready{}"), 1);
  EXPECT_GT(before->at("process_open_fds{}"), 2);
  EXPECT_GT(before->at("process_resident_memory_bytes{}"), 1 << 20);
  EXPECT_EQ(before->at("vostrel_build_info{version=" VOSTREL_VERSION "}"), 1);

  // Admissions: two new ids, one replaced, and each refusal.
  auto a = Client::peer(hub.port(), A, tok);
  auto b = Client::peer(hub.port(), B, tok);
  ASSERT_TRUE(a && b);
  a->nextText();
  b->nextText();
  auto a2 = Client::peer(hub.port(), A, tok);  // takes A's place: the first gets 4001
  ASSERT_TRUE(a2);
  a2->nextText();
  EXPECT_FALSE(Client::peer(hub.port(), peerIdOf('c')));                  // 401
  EXPECT_FALSE(Client::peer(hub.port(), "not-a-peer-id", tok));           // 403
  auto plain = httpGet(hub.port(), "/ws?peerId=" + peerIdOf('c') + tok);  // 400
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 400);
  auto third = Client::peer(hub.port(), peerIdOf('c'), tok);  // 1008: the limit is 2
  ASSERT_TRUE(third);
  auto full = third->readFrame();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->opcode, 8);

  // Messages and where each signal went.
  a2->sendText(R"({"type":"announce","networkName":"room"})");
  b->sendText(R"({"type":"announce","networkName":"room"})");
  settle(*b);
  const std::string toB = R"(","targetPeerId":")" + B;
  a2->sendText(R"({"type":"offer","networkName":"room)" + toB + R"(","data":1})");
  a2->sendText(R"({"type":"answer","networkName":"room)" + toB + R"(","data":2})");
  a2->sendText(R"({"type":"ice-candidate","networkName":"other)" + toB + R"(","data":3})");
  a2->sendText(R"({"type":"offer","networkName":"room","targetPeerId":")" + X +
               R"(","data":4})");  // nobody here, no link
  a2->sendText(R"({"type":"offer","networkName":"room","targetPeerId":")" + X +
               R"(","data":4})");                                     // the same again: a duplicate
  a2->sendText(R"({"type":"offer","networkName":"room","data":5})");  // no target at all
  a2->sendText(R"({"type":"cleanup"})");
  a2->sendText("{not json");
  settle(*a2);  // a ping
  b->drainTexts(200ms);
  b->sendFrame(8, std::string("\x03\xe8", 2));  // b leaves with a close frame
  EXPECT_TRUE(b->waitClosed(2s));
  EXPECT_TRUE(eventually([&] { return hub.server().connectionsSize() == 1; }));

  auto after = scrape(hub.port());
  ASSERT_TRUE(after);
  auto delta = [&](const std::string& key) { return after->at(key) - before->at(key); };
  const std::pair<const char*, double> moved[] = {
      {"vostrel_admissions_total{outcome=admitted}", 2},
      {"vostrel_admissions_total{outcome=replaced}", 1},
      {"vostrel_admissions_total{outcome=401}", 1},
      {"vostrel_admissions_total{outcome=403}", 1},
      {"vostrel_admissions_total{outcome=400}", 1},
      {"vostrel_admissions_total{outcome=1008}", 1},
      {"vostrel_messages_received_total{type=announce}", 2},
      {"vostrel_messages_received_total{type=offer}", 4},
      {"vostrel_messages_received_total{type=answer}", 1},
      {"vostrel_messages_received_total{type=ice-candidate}", 1},
      {"vostrel_messages_received_total{type=ping}", 2},  // settle, once per side
      {"vostrel_messages_received_total{type=other}", 1},
      {"vostrel_messages_received_total{type=malformed}", 1},
      {"vostrel_messages_received_total{type=goodbye}", 0},
      {"vostrel_signals_routed_total{to=local}", 2},
      {"vostrel_signals_routed_total{to=links}", 0},
      {"vostrel_signals_dropped_total{reason=network_mismatch}", 1},
      {"vostrel_signals_dropped_total{reason=no_target}", 2},
      {"vostrel_signals_dropped_total{reason=duplicate}", 1},
      {"vostrel_departures_total{reason=replaced}", 1},
      {"vostrel_departures_total{reason=close}", 1},
      {"vostrel_departures_total{reason=shutdown}", 0},
      {"vostrel_outbound_overflows_total{}", 0},
      {"vostrel_link_dials_total{result=failed}", 0},
  };
  for (auto [key, want] : moved) EXPECT_EQ(delta(key), want) << key;
  EXPECT_EQ(after->at("vostrel_connections{}"), 1);
  EXPECT_EQ(after->at("vostrel_peers{}"), 1);
  EXPECT_EQ(after->at("vostrel_networks{}"), 1);
  // b's departure may still be queued for a2 when the scrape runs; once a2 has it, the queues
  // hold nothing.
  bool told = false;
  while (auto t = a2->nextText())
    if ((told = t->find("\"type\":\"peer-disconnected\"") != std::string::npos)) break;
  EXPECT_TRUE(told);
  EXPECT_TRUE(queuesEmpty(hub.port()));
  EXPECT_GT(delta("vostrel_received_bytes_total{}"), 500);
  EXPECT_GT(delta("vostrel_sent_bytes_total{}"), 500);

  // The histogram: one observation per message handled, buckets cumulative and ending in
  // the count.
  double messages = 0;
  for (const auto& [key, v] : after->samples)
    if (key.rfind("vostrel_messages_received_total{", 0) == 0) messages += v;
  EXPECT_EQ(after->at("vostrel_message_handling_seconds_count{}"), messages);
  EXPECT_EQ(after->at("vostrel_message_handling_seconds_bucket{le=+Inf}"), messages);
  std::map<double, double> buckets;  // upper bound to cumulative count
  const std::string bucketKey = "vostrel_message_handling_seconds_bucket{le=";
  for (const auto& [key, v] : after->samples)
    if (key.rfind(bucketKey, 0) == 0)
      buckets[std::stod(key.substr(bucketKey.size(), key.size() - bucketKey.size() - 1))] = v;
  ASSERT_EQ(buckets.size(), 15u);
  EXPECT_EQ(buckets.begin()->first, 1e-6);
  EXPECT_EQ(std::prev(buckets.end(), 2)->first, 1.0);
  double last = 0;
  for (auto [le, v] : buckets) {
    EXPECT_GE(v, last) << le;
    last = v;
  }
  EXPECT_GT(after->at("vostrel_message_handling_seconds_sum{}"), 0);
  EXPECT_LT(after->at("vostrel_message_handling_seconds_sum{}"), messages * 1.0);

  // From the moment shutdown begins, the gauge says so too (the drain goes on serving).
  hub.server().beginShutdown("test");
  EXPECT_TRUE(eventually([&] {
    auto s = scrape(hub.port());
    return s && s->at("vostrel_ready{}") == 0;
  }));
}

// The process's own figures, from the real binary: its start time is when it was started, its
// CPU time grows with work and never goes back, and the build names its version.
TEST(Metrics, ProcessStartCpuAndBuild) {
  using Clock = std::chrono::system_clock;
  auto seconds = [](Clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
  };
  const uint16_t port = freePort();
  const double spawned = seconds(Clock::now());
  auto hub = startHub(port);
  ASSERT_TRUE(hub);
  const double served = seconds(Clock::now());
  auto first = scrape(port);
  ASSERT_TRUE(first);
  // The kernel counts in clock ticks (1/100 s) from a boot time in whole seconds: the start
  // reads up to a second and a tick early, and at most a tick late.
  EXPECT_GE(first->at("process_start_time_seconds{}"), spawned - 1.02) << std::fixed << spawned;
  EXPECT_LE(first->at("process_start_time_seconds{}"), served + 0.02) << std::fixed << served;
  EXPECT_EQ(first->at("vostrel_build_info{version=" VOSTREL_VERSION "}"), 1);
  const double cpu = first->at("process_cpu_seconds_total{}");
  EXPECT_GE(cpu, 0);
  // Work for the hub until its CPU time moves (the kernel may count it in ticks): requests,
  // each on a connection of its own, read again after every 500.
  std::optional<Scrape> last;
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 500; ++i) httpGet(port, "/metrics");
    last = scrape(port);
    if (!last || last->at("process_cpu_seconds_total{}") > cpu) break;
  }
  ASSERT_TRUE(last);
  EXPECT_GT(last->at("process_cpu_seconds_total{}"), cpu);
  EXPECT_EQ(last->at("process_start_time_seconds{}"), first->at("process_start_time_seconds{}"));
}

// The queued bytes follow a peer that stops reading until its backlog passes the bound and it
// is dropped; then they are back to nothing, and the drop is counted as an overflow.
TEST(Metrics, QueuedBytesFollowASlowPeerUntilItIsDropped) {
  Hub hub;
  const std::string A = peerIdOf('a'), S = peerIdOf('5');
  std::unique_ptr<Client> a = joined(hub, A), slow = joined(hub, S);
  ASSERT_TRUE(a && slow);
  auto before = scrape(hub.port());
  ASSERT_TRUE(before);
  const std::string offer = R"({"type":"offer","targetPeerId":")" + S + R"(","data":")" +
                            std::string(512 * 1024, 'x') + "\"}";
  double peak = 0;
  bool dropped = false;
  for (int i = 0; i < 200 && !dropped; ++i) {
    a->sendText(offer);
    if (i % 4 != 3) continue;
    settle(*a);
    auto s = scrape(hub.port());
    ASSERT_TRUE(s);
    peak = std::max(peak, s->at("vostrel_queued_bytes{}"));
    dropped = s->at("vostrel_outbound_overflows_total{}") > 0;
  }
  ASSERT_TRUE(dropped);
  EXPECT_GT(peak, 1 << 20);
  EXPECT_TRUE(queuesEmpty(hub.port()));
  auto after = scrape(hub.port());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->at("vostrel_outbound_overflows_total{}"), 1);
  EXPECT_EQ(after->at("vostrel_departures_total{reason=overflow}") -
                before->at("vostrel_departures_total{reason=overflow}"),
            1);
  EXPECT_EQ(after->at("vostrel_connections{}"), 1);
}

// Bootstrap links: a dial that reaches its hub, one that finds nothing listening, and the drop
// of the open link when its hub goes away.
TEST(Metrics, LinkDialsAndDrops) {
  auto hubOptions = [](std::vector<std::string> bootstrap) {
    auto o = Hub::defaults();
    o.IsHub = true;
    o.BootstrapHubs = std::move(bootstrap);
    o.ReconnectIntervalMs = 100;
    o.MaxReconnectAttempts = 2;
    return o;
  };
  auto far = std::make_unique<Hub>(hubOptions({}));
  const std::string nobody = "ws://127.0.0.1:" + std::to_string(freePort()) + "/ws";
  Hub hub(hubOptions({"ws://127.0.0.1:" + std::to_string(far->port()) + "/ws", nobody}));
  auto linked = [&](double connected, double drops) {
    return eventually(
        [&] {
          auto s = scrape(hub.port());
          return s && s->at("vostrel_links_connected{}") == connected &&
                 s->at("vostrel_link_dials_total{result=connected}") >= 1 &&
                 s->at("vostrel_link_dials_total{result=failed}") >= 1 &&
                 s->at("vostrel_link_drops_total{}") == drops;
        },
        5s);
  };
  EXPECT_TRUE(linked(1, 0));
  far.reset();
  EXPECT_TRUE(linked(0, 1));
}

}  // namespace
}  // namespace vostrel::test
