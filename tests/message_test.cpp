#include "wire/message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vostrel::wire {
namespace {

struct InboundCase {
  std::string in;
  // Expected fields; data as its encoding ("null" when absent).
  std::string type, data, target, network, from;
};

const std::vector<InboundCase> kInbound = {
    {"null", "", "null", "", "", ""},
    {" \r\n null\t", "", "null", "", "", ""},
    {"{}", "", "null", "", "", ""},
    {R"({"type":"ping"})", "ping", "null", "", "", ""},
    {R"({"type":"offer","data":{"sdp":"v=0"},"targetPeerId":"T","networkName":"n","fromPeerId":"F"})",
     "offer", R"({"sdp":"v=0"})", "T", "n", "F"},
    // Keys match without regard to case, after unescaping, and the later key wins.
    {R"({"TYPE":"ping"})", "ping", "null", "", "", ""},
    {R"({"type":"ping","Type":"offer"})", "offer", "null", "", "", ""},
    {R"({"Type":"offer","type":"ping"})", "ping", "null", "", "", ""},
    {R"({"typ\u0065":"ping","T\u0059pe":"x"})", "x", "null", "", "", ""},
    {R"({"targetpeerid":"t","NETWORKNAME":"n","FromPeerID":"f","DaTa":1})", "", "1", "t", "n", "f"},
    // U+212A KELVIN SIGN folds to k; other non-ASCII letters never match an ASCII one.
    {R"({"networ\u212Aname":"n1"})", "", "null", "", "n1", ""},
    {"{\"NETWOR\xE2\x84\xAANAME\":\"n2\"}", "", "null", "", "n2", ""},
    {R"({"targetPeer\u0130d":"x","t\u00ffpe":"y","type ":"z"})", "", "null", "", "", ""},
    // null leaves a text field as it was; it clears "data".
    {R"({"type":"ping","type":null,"targetPeerId":null})", "ping", "null", "", "", ""},
    {R"({"data":{"a":1},"data":null})", "", "null", "", "", ""},
    // "data" is replaced, not merged, and re-encoded by the wire rules.
    {R"({"data":{"a":1,"c":3},"DATA":{"b":2}})", "", R"({"b":2})", "", "", ""},
    {R"({"data":{"b":1,"a":2.50,"s":"<\ud800"}})", "",
     "{\"a\":2.5,\"b\":1,\"s\":\"\\u003c\xEF\xBF\xBD\"}", "", "", ""},
    {R"({"data":[1e-400,-1e-400,123456789012345678901]})", "", "[0,-0,123456789012345680000]", "",
     "", ""},
    {R"({"data":"text","data":false})", "", "false", "", "", ""},
    // Unknown keys are only checked for syntax: a number out of range there is fine.
    {R"({"x":1e400,"timestamp":"now","type":"ping","y":[{"z":[-1e999,null]}]})", "ping", "null", "",
     "", ""},
    {"{\"x\":[\"\xFF\xC3\",{\"\xE2\x82\":\"\\ud800\"}],\"type\":\"t\"}", "t", "null", "", "", ""},
    // Invalid UTF-8 in texts becomes U+FFFD.
    {"{\"type\":\"p\xFFing\",\"fromPeerId\":\"\xC3\"}", "p\xEF\xBF\xBDing", "null", "", "",
     "\xEF\xBF\xBD"},
};

TEST(DecodeInbound, Fields) {
  for (const InboundCase& c : kInbound) {
    inboundMessage m;
    m.Type = "stale";  // decoding starts from an empty message
    ASSERT_TRUE(decodeInbound(c.in, m)) << c.in;
    std::string data;
    encode(m.Data, data);
    EXPECT_EQ(m.Type, c.type) << c.in;
    EXPECT_EQ(data, c.data) << c.in;
    EXPECT_EQ(m.DataJson, c.data) << c.in;
    // Decoding into a used message without building the value gives the same fields.
    inboundMessage reused = m;
    ASSERT_TRUE(decodeInbound(c.in, reused, false)) << c.in;
    EXPECT_EQ(reused.Data, nullptr) << c.in;
    EXPECT_EQ(reused.DataJson, c.data) << c.in;
    EXPECT_EQ(reused.Type, c.type) << c.in;
    EXPECT_EQ(reused.TargetPeer, c.target) << c.in;
    EXPECT_EQ(m.TargetPeer, c.target) << c.in;
    EXPECT_EQ(m.NetworkName, c.network) << c.in;
    EXPECT_EQ(m.FromPeerId, c.from) << c.in;
  }
}

TEST(DecodeInbound, Failures) {
  const std::string kFail[] = {
      // Not an object at the top, or more than one value.
      "", "[]", R"([{"type":"ping"}])", R"("ping")", "1", "true", "false", "nul",
      R"({"type":"ping"} x)", R"({"type":"ping"}{})", "null null",
      // A text field of another JSON type, even when a later key for it is valid.
      R"({"type":1})", R"({"type":true})", R"({"Type":{}})", R"({"networkName":[]})",
      R"({"fromPeerId":false})", R"({"targetPeerId":0})", R"({"type":1,"type":"ping"})",
      // A number out of range under "data", even when replaced later.
      R"({"data":1e400})", R"({"data":{"a":[-1e400]}})", R"({"data":[1e400],"data":1})",
      // Malformed anywhere, unknown keys included.
      R"({"type":"ping",})", R"({"type":nul})", R"({"type":nullx})", R"({"type" "ping"})",
      R"({"type":"ping")", R"({"x":[1,]})", R"({"x":01,"type":"ping"})", "{\"x\":\"\x01\"}",
      R"({"type":"\q"})", R"({type:"ping"})"};
  for (const std::string& in : kFail) {
    inboundMessage m;
    EXPECT_FALSE(decodeInbound(in, m)) << in;
  }
}

// The nesting limit counts the envelope object itself, under "data" and under unknown keys alike.
TEST(DecodeInbound, NestingLimit) {
  for (const char* key : {"data", "x"}) {
    const auto text = [&](int levels) {
      return "{\"" + std::string(key) + "\":" + std::string(levels, '[') +
             std::string(levels, ']') + ",\"type\":\"t\"}";
    };
    inboundMessage m;
    EXPECT_TRUE(decodeInbound(text(kMaxNesting - 1), m)) << key;
    EXPECT_EQ(m.Type, "t");
    EXPECT_FALSE(decodeInbound(text(kMaxNesting), m)) << key;
  }
}

TEST(EncodeOutbound, FieldOrderAndOptionalTarget) {
  const ValuePtr data = Value::makeObject({{"peerId", Value::makeString("ab")}});
  const struct {
    outboundMessage m;
    std::string out;
  } kCases[] = {
      {{"connected", data, "system", "", "global", 1700000000123, {}},
       R"({"type":"connected","data":{"peerId":"ab"},"fromPeerId":"system","networkName":"global","timestamp":1700000000123})"},
      {{"offer", nullptr, "", "T", "", -1, {}},
       R"({"type":"offer","data":null,"fromPeerId":"","targetPeerId":"T","networkName":"","timestamp":-1})"},
      {{"<&>",
        Value::makeArray({Value::makeNumber(0.5)}),
        "f\n",
        "t\xFF",
        "n\xE2\x80\xA8",
        std::numeric_limits<int64_t>::min(),
        {}},
       R"({"type":"\u003c\u0026\u003e","data":[0.5],"fromPeerId":"f\n","targetPeerId":"t\ufffd","networkName":"n\u2028","timestamp":-9223372036854775808})"},
  };
  for (const auto& c : kCases) {
    std::string out = "x";
    encodeOutbound(c.m, out);
    EXPECT_EQ(out, "x" + c.out);
    if (c.m.TargetPeer.empty()) continue;
    // Split around the target, as a message to many targets is written.
    std::string split;
    encodeOutboundHead(c.m, split);
    encodeString(c.m.TargetPeer, split);
    encodeOutboundTail(c.m, split);
    EXPECT_EQ(split, c.out);
  }
}

// What a recipient gets for a relayed payload: the payload re-encoded, not the sender's bytes.
TEST(EncodeOutbound, RelayedPayload) {
  inboundMessage in;
  ASSERT_TRUE(decodeInbound(
      R"({ "type" : "answer", "data" : { "b" : 1, "a" : 2.50, "n" : 1E2 }, "timestamp" : 5 })",
      in));
  const std::string want =
      R"({"type":"answer","data":{"a":2.5,"b":1,"n":100},"fromPeerId":"F","networkName":"global","timestamp":42})";
  std::string out;
  encodeOutbound({in.Type, in.Data, "F", "", "global", 42, {}}, out);
  EXPECT_EQ(out, want);
  // The same from the data's encoding, as the relay path writes it.
  out.clear();
  encodeOutbound({in.Type, nullptr, "F", "", "global", 42, in.DataJson}, out);
  EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace vostrel::wire
