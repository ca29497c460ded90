// Decoding and re-encoding of typical signalling messages: the per-message codec cost on the
// relay path (decode the peer's text, encode the relay envelope).
#include <benchmark/benchmark.h>

#include <string>

#include "wire/message.h"

namespace {

using namespace vostrel::wire;

const std::string kIce =
    R"({"type":"ice-candidate","targetPeerId":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","networkName":"room-42",)"
    R"("data":{"candidate":"candidate:842163049 1 udp 1677729535 203.0.113.7 46154 typ srflx raddr 192.168.1.7 )"
    R"(rport 46154 generation 0 ufrag sXq4 network-cost 999","sdpMid":"0","sdpMLineIndex":0}})";

// Builds an offer whose SDP passes 1900 bytes: the 61-byte head plus 26 candidate lines of 72
// bytes gives 1933.
std::string offer2k() {
  std::string sdp = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  while (sdp.size() < 1900)
    sdp += "a=candidate:1 1 udp 2122260223 192.168.1.7 56143 typ host generation 0\r\n";
  std::string text = R"({"type":"offer","targetPeerId":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)"
                     R"("networkName":"room-42","data":{"type":"offer","sdp":")";
  // Raw CR and LF may not stand inside a JSON string, so each becomes a two-character escape; 30
  // lines add 60 bytes.
  for (char c : sdp) {
    if (c == '\r')
      text += "\\r";
    else if (c == '\n')
      text += "\\n";
    else
      text += c;
  }
  return text + "\"}}";
}

// Times decode plus encode for one text; the buffers are set up before the loop, so their first
// allocation is not measured.
void relay(benchmark::State& state, const std::string& text) {
  std::string out;
  out.reserve(4096);
  inboundMessage m;  // reused, as the hub reuses it on each thread
  for (auto _ : state) {
    bool ok = decodeInbound(text, m, false);
    outboundMessage e{m.Type,       nullptr,       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                      m.TargetPeer, m.NetworkName, 1797309465532,
                      m.DataJson};
    // Emptied on each pass so envelopes cannot pile up across iterations.
    out.clear();
    encodeOutbound(e, out);
    // Keeps the optimizer from dropping results nothing else reads.
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts the inbound text only, not the envelope written.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_RelayIceCandidate(benchmark::State& state) { relay(state, kIce); }
void BM_RelayOffer2K(benchmark::State& state) {
  // Static because the library may call this function repeatedly while it settles the iteration
  // count.
  static const std::string offer = offer2k();
  relay(state, offer);
}

BENCHMARK(BM_RelayIceCandidate);
BENCHMARK(BM_RelayOffer2K);

}  // namespace

BENCHMARK_MAIN();
