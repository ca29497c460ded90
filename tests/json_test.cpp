/*
 * Checks the wire's JSON code along its routes: text decoded to a value tree, values encoded to
 * bytes, text rewritten straight to text by reencode, and members read or merged on an object's
 * encoded form. Tables fix the exact bytes expected of decode and encode; the later tests then use
 * that pair as the reference that reencode, memberJson and mergeMembers must match. The kValid
 * table feeds the decoding, stability and reencode tests, so a row added there must hold in all
 * three. JSON null is a null ValuePtr, so success has to be read from decode's result and not from
 * the pointer.
 */
#include "wire/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vostrel::wire {
namespace {

std::string encoded(const ValuePtr& v) {
  std::string s;
  encode(v, s);
  return s;
}

// Decodes `text`, failing the test when it does not decode.
ValuePtr decoded(std::string_view text) {
  // The expectation is not fatal: after a failed decode the caller still gets whatever v holds,
  // which may be null just as it is for the text "null".
  ValuePtr v;
  EXPECT_TRUE(decode(text, v)) << text;
  return v;
}

// Wraps `inner` in `depth` arrays, so nested(2, "1") is "[[1]]" and the length is 2 * depth plus
// that of `inner`. The depth must not be negative, since it becomes an unsigned string length.
std::string nested(int depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// An input and the exact bytes expected for it. Both are std::string so that rows can hold NUL
// bytes and invalid UTF-8; the encodeString table uses it as well.
struct Case {
  std::string in;
  std::string out;
};

// Texts that decode, and what they re-encode to.
const std::vector<Case> kValid = {
    // Literals and white space.
    {"null", "null"},
    {" \t\r\ntrue\n", "true"},
    {"false", "false"},
    {"[ 1 , [ ] , { } , \"\" ]", "[1,[],{},\"\"]"},
    // Numbers: shortest form, plain between 1e-6 and 1e21, exponent form outside.
    {"0", "0"},
    {"-0", "-0"},
    {"-0.0", "-0"},
    {"2.50", "2.5"},
    {"1E2", "100"},
    {"1e+2", "100"},
    {"-12.5e-1", "-1.25"},
    {"0.1", "0.1"},
    {"0.000001", "0.000001"},
    {"0.0000001", "1e-7"},
    {"0.00000123", "0.00000123"},
    {"-1.5e-7", "-1.5e-7"},
    {"1e-10", "1e-10"},
    {"1e20", "100000000000000000000"},
    {"1e21", "1e+21"},
    {"-1.25e21", "-1.25e+21"},
    {"123456789012345678901", "123456789012345680000"},
    {"9007199254740993", "9007199254740992"},
    {"1.7976931348623157e308", "1.7976931348623157e+308"},
    {"5e-324", "5e-324"},
    {"3e-324", "5e-324"},
    {"2e-324", "0"},
    {"1e-400", "0"},
    {"-1e-400", "-0"},
    {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "0000000000000000000000000000000000000000000000000000000000000000000000000000000001e5",
     "0"},
    {"0e999999999999999999999", "0"},
    {"1e-99999999999999999999", "0"},
    // Strings: escapes resolved, then written with the wire's escaping.
    {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
    {R"("\u0001\u001F\u007f")", "\"\\u0001\\u001f\x7f\""},
    {R"("\u003C\u003e\u0026 <>&")", R"("\u003c\u003e\u0026 \u003c\u003e\u0026")"},
    {R"("\u00e9\u20AC\ud83d\ude00")", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
    {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
    {R"("\u2028\u2029")", R"("\u2028\u2029")"},
    {"\"\xE2\x80\xA8\"", R"("\u2028")"},
    // Lone surrogates, escaped or raw, and invalid UTF-8: one U+FFFD each (per bad byte).
    {R"("\ud800")", "\"\xEF\xBF\xBD\""},
    {R"("\udc00x")", "\"\xEF\xBF\xBDx\""},
    {R"("\ud800\ud800\udc00")", "\"\xEF\xBF\xBD\xF0\x90\x80\x80\""},
    {R"("\ud800\n")", "\"\xEF\xBF\xBD\\n\""},
    {R"("\ude00\ud83d")", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
    {R"("\udc00\udc00")", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
    {"\"a\xFF"
     "b\"",
     "\"a\xEF\xBF\xBD"
     "b\""},
    {"\"\xE2\x82\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
    {"\"\xED\xA0\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    {"\"\xC0\xAF\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
    {"\"\xF4\x90\x80\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    {"\"\xEF\xBF\xBD\"", "\"\xEF\xBF\xBD\""},
    // Objects: keys sorted by bytes, later key wins and replaces, keys get string treatment.
    {R"({"b":1,"a":2.50,"B":3})", R"({"B":3,"a":2.5,"b":1})"},
    {R"({"a":{"x":1},"a":{"y":2}})", R"({"a":{"y":2}})"},
    {R"({"a":1,"a":null})", R"({"a":null})"},
    {R"({"\u0061":1,"a":2})", R"({"a":2})"},
    {"{\"\xC3\xA9\":1,\"z\":2,\"\xFF\":3}", "{\"z\":2,\"\xC3\xA9\":1,\"\xEF\xBF\xBD\":3}"},
    {R"({"<":[null,true,{"":""}]})", R"({"\u003c":[null,true,{"":""}]})"},
};

TEST(JsonDecode, ValidTextsReencode) {
  for (const Case& c : kValid) {
    ValuePtr v;
    ASSERT_TRUE(decode(c.in, v)) << c.in;
    // Numbers pass through a double, so the output can differ from the input's digits.
    // 9007199254740993 is 2^53 + 1, halfway between two doubles, and rounds to the even one,
    // ending in 992. 3e-324 is nearer to the smallest double, about 4.94e-324, than to zero and
    // prints as 5e-324, while 2e-324 is below half of it and becomes 0.
    EXPECT_EQ(encoded(v), c.out) << c.in;
  }
}

// decode(encode(decode(x))) encodes to the same bytes as decode(x).
TEST(JsonDecode, ReencodingIsStable) {
  for (const Case& c : kValid) {
    // Compares with the first encoding and not with the input, since inputs may hold spaces,
    // escapes or unsorted keys that the first pass changes.
    const std::string once = encoded(decoded(c.in));
    EXPECT_EQ(encoded(decoded(once)), once) << c.in;
  }
}

TEST(JsonDecode, MalformedTextsFail) {
  // The text with a NUL is built with its length, because a plain literal would end at the NUL and
  // leave "1", which is valid. Numbers too large for a double are refused, even deep inside a
  // container, whereas ones too small decode to zero, as the table of valid texts shows.
  const std::string kFail[] = {
      "", " ", "nul", "nulll", "tru", "True", "NaN", "Infinity", "-Infinity", "undefined", "'a'",
      // Only one value, only JSON white space around it.
      "1 2", "{} {}", "[1]]", "null x", "\xEF\xBB\xBF{}", "\v1", "\f1", "1\v",
      std::string("1\0", 2),
      // Number grammar and range.
      "01", "-01", "+1", ".5", "1.", "1.e5", "-", "--1", "1e", "1e+", "0x10", "1_000", "- 1",
      "1e400", "-1e400", "1.8e308", "[1e400]", R"({"a":[1,{"b":-1e309}]})",
      // Strings.
      "\"abc", "\"\x01\"", "\"\t\"", "\"\n\"", R"("\x")", R"("\u12")", R"("\u12G4")",
      R"("\ud800\u12")", R"("\)", "'abc'",
      // Structure.
      "[", "]", "[1,]", "[,1]", "[1 2]", "{", "}", "{,}", R"({"a"})", R"({"a":})", R"({"a":1,})",
      R"({"a" 1})", "{1:2}", "{a:1}", R"({"a":1]})", R"([1})"};
  for (const std::string& in : kFail) {
    ValuePtr v;
    EXPECT_FALSE(decode(in, v)) << in;
  }
}

TEST(JsonDecode, DecodedValuesHaveTheRightShape) {
  const ValuePtr v = decoded(R"({"s":"a\u0000b","n":-1e-400,"l":[1,null],"o":{},"t":true})");
  ASSERT_TRUE(v && v->isObject());
  // The expected string needs its length of 3; built from the literal alone it would stop at the
  // NUL and be just "a".
  EXPECT_EQ(v->find("s")->asString(), std::string("a\0b", 3));
  const Value* n = v->find("n");
  ASSERT_EQ(n->kind(), Value::Kind::Number);
  EXPECT_EQ(n->asNumber(), 0.0);
  // -0.0 == 0.0 holds, so the comparison above cannot see the sign that the underflowing -1e-400
  // must keep.
  EXPECT_TRUE(std::signbit(n->asNumber()));
  ASSERT_EQ(v->find("l")->asArray().size(), 2u);
  EXPECT_EQ(v->find("l")->asArray()[1], nullptr);
  EXPECT_TRUE(v->find("o")->asObject().empty());
  EXPECT_TRUE(v->find("t")->asBool());
  EXPECT_EQ(decoded("null"), nullptr);
}

TEST(JsonDecode, NestingLimit) {
  ValuePtr v;
  // 10000 levels decode (and re-encode, and are freed) without trouble; 10001 fail.
  const std::string deepest = nested(kMaxNesting, "1");
  // The scalar inside does not count as a level, so this text sits exactly on the limit; the
  // failing one below has one more array.
  ASSERT_TRUE(decode(deepest, v));
  EXPECT_EQ(encoded(v), deepest);
  EXPECT_FALSE(decode(nested(kMaxNesting + 1), v));

  std::string objects;
  // Opens one object per level as the value of key "a"; the innermost value is null and the same
  // number of braces closes them.
  for (int i = 0; i < kMaxNesting; ++i) objects += R"({"a":)";
  objects += "null" + std::string(kMaxNesting, '}');
  ASSERT_TRUE(decode(objects, v));
  EXPECT_EQ(encoded(v), objects);
  // One array around the deepest objects is already too much, which shows that arrays and objects
  // share a single depth count.
  EXPECT_FALSE(decode("[" + objects + "]", v));
  v.reset();

  // Depth counts nesting, not the number of containers.
  std::string wide = "[";
  // Each round adds two containers that close again at once. With a limit of 10000 that makes
  // 40000 of them inside the outer array, yet the depth never passes 3. The final 0 takes the
  // place after the last comma.
  for (int i = 0; i < 2 * kMaxNesting; ++i) wide += "[[]],";
  wide += "0]";
  EXPECT_TRUE(decode(wide, v));
}

// reencode gives what decode + encode give, or fails where decode fails.
std::optional<std::string> viaValue(std::string_view text) {
  ValuePtr v;
  if (!decode(text, v)) return std::nullopt;
  return encoded(v);
}

std::optional<std::string> viaReencode(std::string_view text) {
  // The output starts non-empty to prove that reencode appends and leaves earlier bytes alone. The
  // six prefix bytes are cut off again before comparing. When reencode fails, what it left in the
  // output is not checked.
  std::string out = "prefix";
  if (!reencode(text, out)) return std::nullopt;
  EXPECT_EQ(out.substr(0, 6), "prefix");
  return out.substr(6);
}

TEST(JsonReencode, AgreesWithDecodeAndEncodeOnTheTables) {
  // An empty optional is unequal to any string, so a text that reencode wrongly refuses shows up
  // here as a mismatch.
  for (const Case& c : kValid) EXPECT_EQ(viaReencode(c.in), c.out) << c.in;
  const std::string kFail[] = {"",
                               "nul",
                               "1 2",
                               "01",
                               "1e400",
                               "\"\x01\"",
                               R"("\x")",
                               R"("\ud800\u12")",
                               "[1,]",
                               R"({"a"})",
                               R"({"a":1,})",
                               "{1:2}",
                               R"({"a":1]})",
                               "[{\"a\":-1e309}]"};
  // Covers failures found early, such as an empty text, and late ones such as the overflowing
  // number inside an object, after part of the output could have been written.
  for (const std::string& in : kFail) EXPECT_EQ(viaReencode(in), std::nullopt) << in;
  // Past the depth it handles in one pass it takes the value's way, limit included.
  for (const std::string& in :
       {nested(63, "1"), nested(64, R"({"b":1,"a":2})"), nested(200, "[1,{\"b\":[],\"a\":0}]"),
        nested(kMaxNesting, "1"), nested(kMaxNesting + 1)})
    EXPECT_EQ(viaReencode(in), viaValue(in)) << in.size();
}

// Random texts with the features that take the slow paths (escapes in keys, unsorted and repeated
// keys, nesting around the one-pass depth, odd numbers), and the same texts with bytes changed.
TEST(JsonReencode, AgreesWithDecodeAndEncodeOnRandomTexts) {
  // The fixed seed gives the same number sequence on each run, so a failing text printed by the
  // test can be produced again.
  std::mt19937 rng(20261215);
  const std::vector<std::string> keys = {"a",        "b", "B",      "\\u0061", "\\\"q",
                                         "\xC3\xA9", "<", "sdpMid", "\xFF",    ""};
  // 1e999 is out of range on purpose: a text containing it must fail on both routes, so failures
  // occur even before bytes are changed.
  const std::vector<std::string> scalars = {"0",
                                            "-0",
                                            "12",
                                            "1.50",
                                            "1e2",
                                            "-3e-7",
                                            "123456789012345678",
                                            "true",
                                            "null",
                                            "\"x\\ny\"",
                                            "\"\\u2028&\"",
                                            "\"\\ud800\"",
                                            "\"\xE2\x80\xA9\"",
                                            "\"\\/\"",
                                            "1e999",
                                            "\"\xF0\x9F\x98\x80\""};
  const auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  const auto space = [&] { return rng() % 4 == 0 ? std::string(" \n") : std::string(); };
  // A std::function because the generator calls itself, which a plain lambda held in auto cannot
  // do by name.
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    // Bounds the recursion. Up to depth 60, k is 0 to 4: two chances in five of a scalar, one of
    // an array, two of an object. From 61 to 70 it is 0 to 2, and past 70 a scalar is forced, so
    // generation ends.
    const unsigned k = depth > 70 ? 0 : rng() % (depth > 60 ? 3 : 5);
    if (k <= 1) return pick(scalars);
    // Near the bottom an array gets exactly one element, so texts grow deeper there without also
    // growing wider.
    if (k == 2 && depth > 60) return "[" + gen(depth + 1) + "]";
    std::string t;
    const int n = static_cast<int>(rng() % 4);
    const bool object = k != 2;
    t += object ? "{" : "[";
    for (int i = 0; i < n; ++i) {
      if (i) t += ",";
      t += space();
      if (object) t += "\"" + pick(keys) + "\"" + space() + ":";
      t += gen(depth + 1) + space();
    }
    return t + (object ? "}" : "]");
  };
  for (int i = 0; i < 3000; ++i) {
    std::string text = gen(i % 3 == 0 ? 55 : 0);
    EXPECT_EQ(viaReencode(text), viaValue(text)) << text;
    // The changes pile up on the same text, so the third comparison sees up to three altered
    // bytes. Most such texts are malformed, and then both routes must give nothing.
    for (int j = 0; j < 3 && !text.empty(); ++j) {
      // The literal has 13 characters, and index 13 picks its terminating NUL, so a zero byte is
      // among the replacements. One byte replaces another, so the length stays the same.
      text[rng() % text.size()] = "{}[],:\"\\ 1e-u"[rng() % 14];
      EXPECT_EQ(viaReencode(text), viaValue(text)) << text;
    }
  }
}

TEST(JsonValue, DeepValuesBuiltInCodeAreFreedAndEncoded) {
  // Far deeper than the decoder allows, to show freeing and encoding need no deep recursion.
  const int depth = 200000;
  ValuePtr v = Value::makeInt(7);
  // The new array holds the previous value and v then moves on to the array, which leaves a chain
  // where each level is kept alive by the one outside it alone.
  for (int i = 0; i < depth; ++i) v = Value::makeArray(Array{v});
  EXPECT_EQ(encoded(v), nested(depth, "7"));
  // A shared subtree survives its parent.
  ValuePtr inner = v->asArray()[0];
  // Drops the outermost array while `inner` still holds the next one, so freeing has to stop at a
  // value that someone else owns.
  v.reset();
  ASSERT_TRUE(inner && inner->isArray());
  // One level fewer than before: 199999 pairs of brackets and the digit, 399999 bytes.
  EXPECT_EQ(encoded(inner).size(), 2u * (depth - 1) + 1);
}

TEST(JsonValue, MakeObjectSortsAndKeepsTheLastOfEqualKeys) {
  const ValuePtr o = Value::makeObject({{"b", Value::makeInt(1)},
                                        {"a", Value::makeInt(2)},
                                        {"b", Value::makeInt(3)},
                                        {"\xC3\xA9", nullptr},
                                        {"A", Value::makeBool(false)},
                                        {"a", Value::makeString("x")}});
  // Order is by byte value: A is 0x41, a is 0x61, b is 0x62 and the two-byte letter starts with
  // 0xC3. Of the equal keys the later entry stays, even when its type differs, as with "a" going
  // from 2 to "x".
  EXPECT_EQ(encoded(o), "{\"A\":false,\"a\":\"x\",\"b\":3,\"\xC3\xA9\":null}");
  bool found = false;
  EXPECT_EQ(o->find("b")->asInt(), 3);
  // find returns null both for a member whose value is null and for a missing one; the flag is
  // what tells them apart.
  EXPECT_EQ(o->find("\xC3\xA9", &found), nullptr);
  EXPECT_TRUE(found);
  EXPECT_EQ(o->find("c", &found), nullptr);
  EXPECT_FALSE(found);
  EXPECT_EQ(Value::makeString("b")->find("b", &found), nullptr);
  EXPECT_FALSE(found);

  // Enough repeats that an unstable sort would lose the order of equal keys.
  Object many;
  // Odd rounds add "a" and even ones "b", so the last values are 99 and 98.
  for (int i = 0; i < 100; ++i) many.push_back({i % 2 ? "a" : "b", Value::makeInt(i)});
  EXPECT_EQ(encoded(Value::makeObject(std::move(many))), R"({"a":99,"b":98})");
}

TEST(JsonEncode, Strings) {
  const Case kStrings[] = {
      {"", R"("")"},
      {"plain /text/", R"("plain /text/")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x0b\x1f\x7f", 5), "\"\\u0000\\u0001\\u000b\\u001f\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xAA", "\"\\u2028|\\u2029|\xE2\x80\xAA\""},
      {"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD", "\"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
      {"a\x80"
       "b\xFF",
       R"("a\ufffdb\ufffd")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xE0\x9F\xBF", R"("\ufffd\ufffd\ufffd")"},
      {"\xF0\x8F\xBF\xBF", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : kStrings) {
    std::string out = "prefix:";
    // The prefix shows that the string is appended to what the output already holds.
    encodeString(c.in, out);
    EXPECT_EQ(out, "prefix:" + c.out) << c.in;
  }
}

TEST(JsonEncode, Numbers) {
  // Rows sit on both sides of the switches in form: 1e-6 is written plainly but 9.99999e-7 with an
  // exponent, and the double just below 1e21 prints its 16 significant digits padded with zeros to
  // 21 places, where 1e21 itself turns to "1e+21".
  const struct {
    double in;
    const char* out;
  } kNumbers[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {1e-6, "0.000001"},
      {9.99999e-7, "9.99999e-7"},
      {1e-7, "1e-7"},
      {1.2345e-9, "1.2345e-9"},
      {1e-100, "1e-100"},
      {123456.789, "123456.789"},
      {999999999999999868928.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {0.1 + 0.2, "0.30000000000000004"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : kNumbers) {
    std::string out;
    encodeNumber(c.in, out);
    EXPECT_EQ(out, c.out);
  }
}

// Every finite double comes back bit for bit through its encoding.
TEST(JsonEncode, NumbersRoundTrip) {
  std::mt19937_64 rng(20240601);
  for (int i = 0; i < 20000; ++i) {
    // Random bits reach all exponents, subnormals and both signs, though mostly very large or very
    // small magnitudes.
    double d = std::bit_cast<double>(rng());
    // Infinities and NaN have no JSON form, so those bit patterns are skipped.
    if (!std::isfinite(d)) continue;
    // Odd rounds use ordinary magnitudes instead: a 53-bit integer, which a double holds exactly,
    // scaled by a power of two from -70 to 69. That range includes both places where the written
    // form changes.
    if (i % 2) d = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 140) - 70);
    std::string text;
    encodeNumber(d, text);
    ValuePtr v;
    ASSERT_TRUE(decode(text, v)) << text;
    // Compares bits because == would accept 0 for -0.
    ASSERT_EQ(std::bit_cast<uint64_t>(v->asNumber()), std::bit_cast<uint64_t>(d)) << text;
  }
}

TEST(JsonEncode, ValuesAndInts) {
  // The int64 limits must print digit for digit; carried through a double, the maximum would
  // become 9223372036854775808.
  const ValuePtr v = Value::makeArray({Value::makeInt(std::numeric_limits<int64_t>::min()),
                                       Value::makeInt(std::numeric_limits<int64_t>::max()),
                                       Value::makeInt(0), Value::makeNumber(1e21), nullptr,
                                       Value::makeArray({}), Value::makeObject({})});
  EXPECT_EQ(encoded(v), "[-9223372036854775808,9223372036854775807,0,1e+21,null,[],{}]");
  EXPECT_EQ(encoded(nullptr), "null");
}

// Members read and merged on an object's encoding agree with the decoded object's.
TEST(JsonEncodedObject, MemberLookupAndMergeAgreeWithTheDecodedObject) {
  // Holds near misses for the keys looked up: "isHu" and "isHubs" around "isHub", and a "peerId"
  // that exists only inside another member's value and so must not be found.
  const char* objects[] = {
      "{}",
      R"({"isHub":true})",
      R"({"a":1,"isHub":"true","peerId":"x","z":[1,{"isHub":true}]})",
      R"({"<":">","\u00e9":{"peerId":1},"isHu":0,"isHubs":null,"peerI":"","peerIdx":2})",
      R"({"isHub":{"nested":[{},[]]},"peerId":null})",
  };
  for (const char* text : objects) {
    SCOPED_TRACE(text);
    ValuePtr v = decoded(text);
    // The member functions are given the encoder's output, with sorted keys and its own escaping,
    // and not the text above as written.
    std::string canonical = encoded(v);
    for (std::string_view key : {"isHub", "peerId", "<", "\u00e9", "z", "missing"}) {
      auto member = memberJson(canonical, key);
      bool found = false;
      const Value* want = v->find(key, &found);
      // Fatal, because the optional is dereferenced below once `found` is true.
      ASSERT_EQ(member.has_value(), found) << key;
      if (found) {
        // find gives a plain pointer into v, so v goes along with it to form the ValuePtr that
        // encoded takes. A member that is present but null has no Value and must read as "null".
        EXPECT_EQ(*member, encoded(want ? ValuePtr(v, want) : nullptr)) << key;
      }
    }
    std::string merged;
    // The new values are passed as JSON text, which is why the string carries its own quotes. For
    // {"isHub":true} the result is {"isHub":false,"peerId":"p"}.
    mergeMembers(canonical, {{"isHub", "false"}, {"peerId", "\"p\""}}, merged);
    Object extra = {{"isHub", Value::makeBool(false)}, {"peerId", Value::makeString("p")}};
    Object all = v->asObject();
    // Appended after the object's own members so that makeObject, which keeps the last of equal
    // keys, lets the new values replace the old.
    all.insert(all.end(), extra.begin(), extra.end());
    EXPECT_EQ(merged, encoded(Value::makeObject(all)));
  }
  // No object: only the members given.
  std::string alone;
  mergeMembers("", {{"peerId", "\"p\""}}, alone);
  EXPECT_EQ(alone, R"({"peerId":"p"})");
  EXPECT_FALSE(memberJson("[1,2]", "isHub"));
  EXPECT_FALSE(memberJson("", "isHub"));
}

}  // namespace
}  // namespace vostrel::wire
