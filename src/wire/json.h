// The hub's JSON value and its wire codec.
//
// Decoding follows the wire rules peers rely on: exactly one JSON text (RFC 8259) with
// surrounding white space allowed, at most 10000 levels of nesting, invalid UTF-8 and lone
// surrogates turned into U+FFFD, the later of two equal keys in one object wins, numbers read
// as the nearest double (too large in magnitude fails, too small becomes 0).
//
// Encoding is compact, writes object keys in ascending byte order, escapes '"' '\\' and the
// control characters (\b \f \n \r \t, others as \u00XX), "<" ">" "&" U+2028 U+2029 as \uXXXX
// and invalid UTF-8 as \ufffd, and writes doubles as the shortest text that reads back to the
// same value (plain notation for 0 and for magnitudes in [1e-6, 1e21), otherwise exponent
// notation without leading zeros in the exponent: 1e+21, 1e-7).
//
// A decoded value is immutable and shared through ValuePtr. JSON null is a null ValuePtr,
// everywhere: at the top, inside arrays and as an object member's value.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/limits.h"

namespace vostrel::wire {

class Value;
using ValuePtr = std::shared_ptr<const Value>;

struct Member {
  std::string key;
  ValuePtr value;  // null for JSON null
};

// Members sorted ascending by the bytes of their keys, keys unique.
using Object = std::vector<Member>;
using Array = std::vector<ValuePtr>;

class Value {
 public:
  enum class Kind : uint8_t { Bool, Number, Int, String, Array, Object };

  // Int holds integers the hub makes itself (time stamps, counts, ports); they are written in
  // plain decimal. Decoding never produces Int: every number read from the wire is a Number.
  static ValuePtr makeBool(bool b);
  static ValuePtr makeNumber(double d);
  static ValuePtr makeInt(int64_t i);
  static ValuePtr makeString(std::string s);
  static ValuePtr makeArray(Array a);
  // Sorts the members by key; of several members with one key the last one given wins.
  static ValuePtr makeObject(Object members);

  Kind kind() const { return kind_; }
  bool isBool() const { return kind_ == Kind::Bool; }
  bool isString() const { return kind_ == Kind::String; }
  bool isObject() const { return kind_ == Kind::Object; }
  bool isArray() const { return kind_ == Kind::Array; }

  bool asBool() const { return std::get<bool>(v_); }
  double asNumber() const { return std::get<double>(v_); }
  int64_t asInt() const { return std::get<int64_t>(v_); }
  const std::string& asString() const { return std::get<std::string>(v_); }
  const Array& asArray() const { return std::get<Array>(v_); }
  const Object& asObject() const { return std::get<Object>(v_); }

  // Member lookup on an object by exact key. Returns nullptr when this is not an object, when
  // the key is missing, or when the member is JSON null; `found` tells the last two apart.
  const Value* find(std::string_view key, bool* found = nullptr) const;

  // Use the make* factories; public only for std::make_shared.
  template <class T>
  Value(Kind k, T&& v) : kind_(k), v_(std::forward<T>(v)) {}
  // Tears nested arrays and objects down without recursion, so that a value nested as deep as
  // the decoder allows cannot exhaust the thread's stack.
  ~Value();

 private:
  Kind kind_;
  std::variant<bool, double, int64_t, std::string, Array, Object> v_;
};

// Deepest nesting of arrays and objects that a JSON text may have.
inline constexpr int kMaxNesting = limits::kJsonMaxNesting;

// Decodes one JSON text. Returns false when the text is not exactly one well-formed JSON
// value, nests deeper than 10000 levels, or holds a number too large for a double. On success
// `out` holds the value (a null pointer for the text null).
bool decode(std::string_view text, ValuePtr& out);

// True when `a` and `b` hold the same JSON value (numbers compared by value).
bool equal(const Value* a, const Value* b);
inline bool equal(const ValuePtr& a, const ValuePtr& b) { return equal(a.get(), b.get()); }

// Appends the compact encoding of `v` (a null pointer encodes as null).
void encode(const Value* v, std::string& out);
inline void encode(const ValuePtr& v, std::string& out) { encode(v.get(), out); }

// Appends encode(decode(text)) without building the value, in one pass over the text for all but
// deeply nested texts: the form a relayed value takes. Returns false when decode would fail; `out`
// then holds unspecified bytes past its old size.
bool reencode(std::string_view text, std::string& out);

// Helpers on an object's encoding as encode writes it (compact, keys ascending), so that a
// stored object can be kept as that text alone: a decoded tree takes tens of times the memory.
//
// The encoded value of the member of `object` whose key is `key`; nothing when `object` is no
// object or has no such member.
std::optional<std::string_view> memberJson(std::string_view object, std::string_view key);
// Appends what encode(mergeMap(decode(object), extra)) gives: the members of `object` (none when
// it is empty or no object) with those of `extra` written over them or added in key order.
// `extra` holds raw keys in ascending order, with their values already encoded.
using EncodedMember = std::pair<std::string_view, std::string_view>;
void mergeMembers(std::string_view object, std::initializer_list<EncodedMember> extra,
                  std::string& out);

// Appends `s` as a JSON string, quotes included, with the escaping described above.
void encodeString(std::string_view s, std::string& out);

// Appends a double in the wire's shortest round-trip form.
void encodeNumber(double d, std::string& out);

// Reads one JSON text token by token, for decoders of fixed records that take the members of an
// object one at a time instead of building it (the message envelope). Each call skips white
// space first. A call that returns false leaves the reader at an unspecified position; the
// caller then gives the text up. Values read are subject to the same rules as decode().
class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Consumes the byte `c` when it is next.
  bool consume(char c);
  // Consumes the literal null when it is next.
  bool consumeNull();
  // Reads a string into `out`, replacing what it held. False when the next value is not a
  // well-formed string.
  bool readString(std::string& out);
  // Reads the next value, which sits inside `depth` levels of containers, into `out`.
  bool readValue(int depth, ValuePtr& out);
  // Reads the next value, which sits inside `depth` levels of containers, and appends its
  // encoding to `out` (what readValue and encode give, without building the value).
  bool reencodeValue(int depth, std::string& out);
  // Checks the next value like readValue, without building it: numbers are not converted, so
  // one out of range passes.
  bool skipValue(int depth);
  // True when nothing but white space is left.
  bool atEnd();
  // Where the next token starts (after white space).
  const char* position() {
    skipSpace();
    return p_;
  }

 private:
  struct Open {
    size_t start;  // index in scratch_ of the container's first member
    char close;    // ']' or '}'
  };

  void skipSpace();
  bool value(int depth, ValuePtr* out);
  bool key(bool build);
  ValuePtr closeContainer(bool build);
  bool scalar(ValuePtr* out);
  bool string(std::string* out);
  bool escape(std::string* out);
  bool number(ValuePtr* out);
  bool literal(std::string_view word);

  const char* p_;
  const char* end_;
  std::vector<Member> scratch_;  // finished members of the open containers, outermost first
  std::vector<Open> open_;       // containers being read, innermost last
};

}  // namespace vostrel::wire
