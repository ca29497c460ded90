// The cost of the cluster's message protection (mac.h) per message: a signal carrying a 2 KB
// offer sealed by its sender and opened by its receiver, against the same without a secret.
#include <benchmark/benchmark.h>

#include <string>

#include "cluster/codec.h"

namespace {

using namespace vostrel::cluster;

Message offer() {
  Message m;
  m.kind = Kind::Signal;
  m.sender.fill(7);
  m.target = std::string(40, 'b');
  m.network = "room-42";
  std::string sdp;
  while (sdp.size() < 1900)
    sdp += "a=candidate:1 1 udp 2122260223 192.168.1.7 56143 typ host generation 0\\r\\n";
  m.json = R"({"type":"offer","data":{"type":"offer","sdp":")" + sdp +
           R"("},"fromPeerId":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","targetPeerId":")" +
           m.target + R"(","networkName":"room-42","timestamp":1797309465532})";
  return m;
}

void sealAndOpen(benchmark::State& state, const Mac* mac) {
  const std::string subject = "vostrel.n.0123456789abcdef0123456789abcdef";
  const std::string plain = encode(offer());
  uint64_t seq = 0;
  Message out;
  for (auto _ : state) {
    std::string b = plain;
    seal(b, ++seq, mac, subject);
    bool ok = decode(subject, b, mac, out) == Decoded::Ok;
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
}

void BM_ClusterSignalClear(benchmark::State& state) { sealAndOpen(state, nullptr); }
void BM_ClusterSignalSealed(benchmark::State& state) {
  Mac mac("a long shared secret, as deployed");
  sealAndOpen(state, &mac);
}
BENCHMARK(BM_ClusterSignalClear);
BENCHMARK(BM_ClusterSignalSealed);

}  // namespace

BENCHMARK_MAIN();
