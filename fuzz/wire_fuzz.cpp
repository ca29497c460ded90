// The wire codec: a JSON text and a message envelope, as a peer or a bootstrap hub sends them.
//
// Whatever the bytes, decode() and decodeInbound() return (no crash, no undefined behaviour,
// no leak). When one succeeds, what it read survives a round trip: the encoding decodes again
// to an equal value, and encoding that gives the same bytes. The one-pass re-encoder of the
// relay path agrees with decode + encode on every input, failures included.
//
// The input is written in the compact language of expand.h, so that a short input can stand for
// a string, a nesting or an object of megabytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "expand.h"
#include "wire/json.h"
#include "wire/message.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view a, std::string_view b = {}) {
  std::fprintf(stderr, "FUZZ CHECK FAILED: %s\n  first:  %.*s\n  second: %.*s\n", what,
               static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()), b.data());
  std::abort();
}

// What the hub reads and merges on a stored object's encoding agrees with the decoded object.
void encodedObject(const vostrel::wire::ValuePtr& v, const std::string& once) {
  using namespace vostrel::wire;
  for (std::string_view key : {"isHub", "peerId"}) {
    bool found = false;
    const Value* want = v && v->isObject() ? v->find(key, &found) : nullptr;
    auto got = memberJson(once, key);
    if (got.has_value() != found) fail("memberJson finds another member", once, key);
    if (!found) continue;
    std::string wantText;
    encode(want, wantText);
    if (*got != wantText) fail("memberJson gives another value", wantText, *got);
  }
  if (!v || !v->isObject()) return;
  std::string merged;
  mergeMembers(once, {{"isHub", "true"}, {"peerId", "\"p\""}}, merged);
  Object all = v->asObject();
  all.push_back({"isHub", Value::makeBool(true)});
  all.push_back({"peerId", Value::makeString("p")});
  std::string want;
  encode(Value::makeObject(std::move(all)), want);
  if (merged != want) fail("mergeMembers differs from mergeMap", want, merged);
}

void valueRoundTrip(std::string_view text) {
  using namespace vostrel::wire;
  ValuePtr v;
  std::string direct;
  const bool reencoded = reencode(text, direct);
  if (!decode(text, v)) {
    if (reencoded) fail("reencode accepts what decode refuses", text, direct);
    return;
  }
  std::string once;
  encode(v, once);
  if (!reencoded) fail("reencode refuses what decode accepts", text, once);
  if (direct != once) fail("reencode differs from decode + encode", once, direct);
  ValuePtr again;
  if (!decode(once, again)) fail("the encoding of a decoded value does not decode", text, once);
  if (!equal(v, again)) fail("the encoding decodes to another value", text, once);
  std::string twice;
  encode(again, twice);
  if (twice != once) fail("re-encoding gives other bytes", once, twice);
  encodedObject(v, once);
}

void envelopeRoundTrip(std::string_view text) {
  using namespace vostrel::wire;
  inboundMessage m;
  if (!decodeInbound(text, m)) return;
  outboundMessage out{m.Type, m.Data, m.FromPeerId, m.TargetPeer, m.NetworkName, 1733000000123, {}};
  // The relay path: the data's encoding taken as it was decoded, without building a value.
  inboundMessage relay;
  if (!decodeInbound(text, relay, false)) fail("decoding without the value fails", text);
  std::string dataOnce;
  encode(m.Data, dataOnce);
  if (relay.DataJson != dataOnce || m.DataJson != dataOnce)
    fail("the data's encoding differs from the value's", dataOnce, relay.DataJson);
  std::string once;
  encodeOutbound(out, once);
  inboundMessage back;
  if (!decodeInbound(once, back)) fail("the envelope's encoding does not decode", text, once);
  if (back.Type != m.Type || back.FromPeerId != m.FromPeerId || back.TargetPeer != m.TargetPeer ||
      back.NetworkName != m.NetworkName || !equal(back.Data, m.Data))
    fail("the envelope's encoding decodes to another message", text, once);
  outboundMessage out2{back.Type,     back.Data, back.FromPeerId, back.TargetPeer, back.NetworkName,
                       out.Timestamp, {}};
  std::string twice;
  encodeOutbound(out2, twice);
  if (twice != once) fail("re-encoding the envelope gives other bytes", once, twice);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = vostrel::fuzz::expandedInput(data, size);
  valueRoundTrip(text);
  envelopeRoundTrip(text);
  return 0;
}
