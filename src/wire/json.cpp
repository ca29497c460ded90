// The hub's JSON value, decoder and encoder. The decoder is an explicit-stack state machine, so
// neither the nesting limit nor the C++ stack depends on the shape of the text.
#include "wire/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <system_error>

#include "util/limits.h"
#include "util/scratch.h"
#include "util/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vostrel::wire {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr char kHex[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence at p (p < end), or 0 when the byte at p does not start
// one. A bad sequence is thus replaced byte by byte, each byte on its own.
size_t utf8Length(const char* p, const char* end) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(p[i]); };
  const auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return p + i < end && at(i) >= lo && at(i) <= hi;
  };
  const unsigned c = at(0);
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return cont(1) ? 2 : 0;
  if (c < 0xF0) {  // no overlongs (E0), no surrogates (ED)
    return cont(1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) && cont(2) ? 3 : 0;
  }
  if (c < 0xF5) {  // no overlongs (F0), nothing above U+10FFFF (F4)
    return cont(1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// The four hex digits at p as a code unit, or -1 when there are not four of them.
int hex4(const char* p, const char* end) {
  if (end - p < 4) return -1;
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// For a well-formed number [b, e) that from_chars found out of range: true when it is too large
// for a double, false when it is too small (it then reads as zero).
bool tooLarge(const char* b, const char* e) {
  if (*b == '-') ++b;
  int64_t lead;  // decimal exponent of the first nonzero digit, before the explicit exponent
  const char* q = b;
  while (q < e && isDigit(*q)) ++q;
  if (*b != '0') {
    lead = q - b - 1;
  } else {
    if (q < e && *q == '.') ++q;
    const char* first = q;
    while (q < e && *q == '0') ++q;
    if (q == e || !isDigit(*q)) return false;  // all zeros: cannot overflow
    lead = -(q - first + 1);
  }
  while (q < e && *q != 'e' && *q != 'E') ++q;
  int64_t exp = 0;
  bool negative = false;
  if (q < e) {
    ++q;
    if (*q == '-' || *q == '+') negative = *q++ == '-';
    for (; q < e; ++q) exp = std::min<int64_t>(exp * 10 + (*q - '0'), int64_t{1} << 40);
  }
  return lead + (negative ? -exp : exp) > 0;
}

// Reads the four hex digits after "\u" at p, and for a high surrogate the escaped low one right
// after it, and returns the code point. Any other surrogate stands alone and becomes U+FFFD, and
// what follows is read on its own. -1 when the four digits are not there.
int readUnicodeEscape(const char*& p, const char* end) {
  int cp = hex4(p, end);
  if (cp < 0) return -1;
  p += 4;
  if (cp >= 0xD800 && cp <= 0xDFFF) {
    const int low = end - p >= 6 && p[0] == '\\' && p[1] == 'u' ? hex4(p + 2, end) : -1;
    if (cp < 0xDC00 && low >= 0xDC00 && low <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      p += 6;
    } else {
      cp = 0xFFFD;
    }
  }
  return cp;
}

// Moves p past a number with the JSON grammar -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
// and tells whether it was a plain integer and how many digits that had. False when the text
// there is not a number.
bool scanNumber(const char*& p, const char* end, bool* integer = nullptr,
                ptrdiff_t* intDigits = nullptr) {
  const auto digits = [&] {
    const char* b = p;
    while (p < end && isDigit(*p)) ++p;
    return p - b;
  };
  if (p < end && *p == '-') ++p;
  if (p == end || !isDigit(*p)) return false;
  ptrdiff_t n = 1;
  if (*p == '0') {
    ++p;
  } else {
    n = digits();
  }
  bool plain = true;
  if (p < end && *p == '.') {
    ++p;
    if (digits() == 0) return false;
    plain = false;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (digits() == 0) return false;
    plain = false;
  }
  if (integer) *integer = plain;
  if (intDigits) *intDigits = n;
  return true;
}

// The double a well-formed number [b, e) reads as: the nearest one, zero when too small; false
// when too large.
bool numberValue(const char* b, const char* e, double& d) {
  const auto r = std::from_chars(b, e, d);
  if (r.ec == std::errc::result_out_of_range) {
    if (tooLarge(b, e)) return false;
    d = *b == '-' ? -0.0 : 0.0;
    return true;
  }
  return r.ec == std::errc() && r.ptr == e;
}

// The bytes below 0x80: 0 when a string holds them as they are, else the letter that follows the
// backslash ('u' for the \u00XX form).
constexpr std::array<char, 128> kAsciiEscape = [] {
  std::array<char, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  t['<'] = t['>'] = t['&'] = 'u';
  return t;
}();

// Skips the bytes a string holds as they are: stops at the first control character, '"', '\\',
// byte of 0x80 or above, and with Html also at '<', '>' and '&'. Sixteen bytes at a time where
// the processor allows.
template <bool Html>
const char* skipPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed comparison: bytes of 0x80 and above are negative, so below 0x20 as well.
    __m128i stop =
        _mm_or_si128(_mm_cmplt_epi8(x, space),
                     _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
    if constexpr (Html) {
      stop = _mm_or_si128(stop, _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('<')),
                                             _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('>')),
                                                          _mm_cmpeq_epi8(x, _mm_set1_epi8('&')))));
    }
    if (const int mask = _mm_movemask_epi8(stop))
      return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    if (Html && (c == '<' || c == '>' || c == '&')) break;
  }
  return p;
}

}  // namespace

// ---- Value

ValuePtr Value::makeBool(bool b) { return std::make_shared<Value>(Kind::Bool, b); }
ValuePtr Value::makeNumber(double d) { return std::make_shared<Value>(Kind::Number, d); }
ValuePtr Value::makeInt(int64_t i) { return std::make_shared<Value>(Kind::Int, i); }
ValuePtr Value::makeString(std::string s) {
  return std::make_shared<Value>(Kind::String, std::move(s));
}
ValuePtr Value::makeArray(Array a) { return std::make_shared<Value>(Kind::Array, std::move(a)); }

ValuePtr Value::makeObject(Object members) {
  const auto less = [](const Member& a, const Member& b) { return a.key < b.key; };
  // Objects the hub builds usually come sorted already.
  if (std::adjacent_find(members.begin(), members.end(), [&](const Member& a, const Member& b) {
        return !less(a, b);
      }) != members.end()) {
    std::stable_sort(members.begin(), members.end(), less);
    // Of each run of equal keys keep the last, which stable sorting left last.
    size_t w = 0;
    for (size_t i = 0; i < members.size(); ++i) {
      if (w > 0 && members[w - 1].key == members[i].key) {
        members[w - 1] = std::move(members[i]);
      } else if (w != i) {
        members[w++] = std::move(members[i]);
      } else {
        ++w;
      }
    }
    members.resize(w);
  }
  return std::make_shared<Value>(Kind::Object, std::move(members));
}

const Value* Value::find(std::string_view key, bool* found) const {
  if (found) *found = false;
  if (kind_ != Kind::Object) return nullptr;
  const Object& o = asObject();
  auto it = std::lower_bound(o.begin(), o.end(), key,
                             [](const Member& m, std::string_view k) { return m.key < k; });
  if (it == o.end() || it->key != key) return nullptr;
  if (found) *found = true;
  return it->value.get();
}

// A value is immutable once shared, and one whose use count is 1 is held by nobody else (values
// are never observed through weak pointers), so its children may be taken from it.
Value::~Value() {
  if (kind_ != Kind::Array && kind_ != Kind::Object) return;
  std::vector<ValuePtr> pending;
  // Moves the children of `v` whose release would recurse (non-empty containers that `v` alone
  // owns) to `pending`.
  const auto detach = [&pending](Value& v) {
    const auto take = [&](ValuePtr& c) {
      if (c && c.use_count() == 1 &&
          ((c->isArray() && !c->asArray().empty()) || (c->isObject() && !c->asObject().empty()))) {
        pending.push_back(std::move(c));
      }
    };
    if (auto* a = std::get_if<Array>(&v.v_)) {
      for (ValuePtr& c : *a) take(c);
    } else if (auto* o = std::get_if<Object>(&v.v_)) {
      for (Member& m : *o) take(m.value);
    }
  };
  detach(*this);
  while (!pending.empty()) {
    ValuePtr p = std::move(pending.back());
    pending.pop_back();
    detach(const_cast<Value&>(*p));
    // Releasing p now frees only leaves and shared children: no deep recursion.
  }
}

// ---- Reader

void Reader::skipSpace() {
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
}

bool Reader::consume(char c) {
  skipSpace();
  if (p_ == end_ || *p_ != c) return false;
  ++p_;
  return true;
}

bool Reader::consumeNull() {
  skipSpace();
  return literal("null");
}

bool Reader::readString(std::string& out) {
  skipSpace();
  if (p_ == end_ || *p_ != '"') return false;
  out.clear();
  return string(&out);
}

bool Reader::readValue(int depth, ValuePtr& out) { return value(depth, &out); }

bool Reader::skipValue(int depth) { return value(depth, nullptr); }

bool Reader::atEnd() {
  skipSpace();
  return p_ == end_;
}

// Reads one value; with out == nullptr only its syntax is checked. Containers open onto open_ and
// their finished members collect in scratch_, so nesting costs heap, not stack.
bool Reader::value(int depth, ValuePtr* out) {
  const bool build = out != nullptr;
  open_.clear();
  scratch_.clear();
  ValuePtr v;
  for (;;) {
    // The start of a value: a scalar is read whole, a bracket opens a container.
    skipSpace();
    if (p_ == end_) return false;
    const char c = *p_;
    if (c == '[' || c == '{') {
      if (depth + open_.size() >= static_cast<size_t>(kMaxNesting)) return false;
      ++p_;
      open_.push_back({scratch_.size(), c == '[' ? ']' : '}'});
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ != open_.back().close) {
        if (c == '{' && !key(build)) return false;
        continue;
      }
      ++p_;
      v = closeContainer(build);
    } else if (!scalar(build ? &v : nullptr)) {
      return false;
    }
    // A value is complete: store it in its container, then close containers until one goes on.
    for (;;) {
      if (open_.empty()) {
        if (build) *out = std::move(v);
        return true;
      }
      const bool inObject = open_.back().close == '}';
      if (build) {
        if (inObject) {
          scratch_.back().value = std::move(v);
        } else {
          scratch_.push_back({std::string(), std::move(v)});
        }
      }
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        if (inObject && !key(build)) return false;
        break;
      }
      if (*p_ != open_.back().close) return false;
      ++p_;
      v = closeContainer(build);
    }
  }
}

// Reads `"key" :` inside an object; when building, starts the member in scratch_.
bool Reader::key(bool build) {
  skipSpace();
  if (p_ == end_ || *p_ != '"') return false;
  std::string* k = nullptr;
  if (build) {
    scratch_.push_back({});
    k = &scratch_.back().key;
  }
  if (!string(k)) return false;
  return consume(':');
}

// Pops the innermost container and, when building, makes its value from scratch_.
ValuePtr Reader::closeContainer(bool build) {
  const Open o = open_.back();
  open_.pop_back();
  if (!build) return nullptr;
  const auto first = scratch_.begin() + static_cast<ptrdiff_t>(o.start);
  ValuePtr v;
  if (o.close == ']') {
    Array a;
    a.reserve(static_cast<size_t>(scratch_.end() - first));
    for (auto it = first; it != scratch_.end(); ++it) a.push_back(std::move(it->value));
    v = Value::makeArray(std::move(a));
  } else {
    v = Value::makeObject(
        Object(std::make_move_iterator(first), std::make_move_iterator(scratch_.end())));
  }
  scratch_.erase(first, scratch_.end());
  return v;
}

bool Reader::scalar(ValuePtr* out) {
  switch (*p_) {
    case '"': {
      if (!out) return string(nullptr);
      std::string s;
      if (!string(&s)) return false;
      *out = Value::makeString(std::move(s));
      return true;
    }
    case 't':
      if (!literal("true")) return false;
      if (out) *out = Value::makeBool(true);
      return true;
    case 'f':
      if (!literal("false")) return false;
      if (out) *out = Value::makeBool(false);
      return true;
    case 'n':
      if (!literal("null")) return false;
      if (out) *out = nullptr;
      return true;
    default:
      return number(out);
  }
}

bool Reader::literal(std::string_view word) {
  if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
    return false;
  }
  p_ += word.size();
  return true;
}

// Reads the string at p_ (on its opening quote) into *out, or only checks it when out is null.
bool Reader::string(std::string* out) {
  ++p_;
  const char* run = p_;  // start of the bytes not yet copied to *out
  for (;;) {
    p_ = skipPlain<false>(p_, end_);
    if (p_ == end_) return false;
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if (out) out->append(run, p_);
      ++p_;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      if (out) out->append(run, p_);
      if (!escape(out)) return false;
      run = p_;
      continue;
    }
    if (!out) {
      ++p_;
      continue;
    }
    if (const size_t n = utf8Length(p_, end_)) {
      p_ += n;
      continue;
    }
    out->append(run, p_);
    out->append(kReplacement);
    run = ++p_;
  }
}

// Reads the escape at p_ (on its backslash), appending what it stands for to *out when given.
bool Reader::escape(std::string* out) {
  if (end_ - p_ < 2) return false;
  const char c = p_[1];
  p_ += 2;
  char plain;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      plain = c;
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      const int cp = readUnicodeEscape(p_, end_);
      if (cp < 0) return false;
      if (out) util::appendUtf8(static_cast<uint32_t>(cp), *out);
      return true;
    }
    default:
      return false;
  }
  if (out) *out += plain;
  return true;
}

// Reads a number with the JSON grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool Reader::number(ValuePtr* out) {
  const char* start = p_;
  if (!scanNumber(p_, end_)) return false;
  if (!out) return true;
  double d = 0;
  if (!numberValue(start, p_, d)) return false;
  *out = Value::makeNumber(d);
  return true;
}

bool decode(std::string_view text, ValuePtr& out) {
  Reader r(text);
  return r.readValue(0, out) && r.atEnd();
}

// ---- Encoding

void encodeString(std::string_view s, std::string& out) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;  // start of the bytes not yet copied
  while (p < end) {
    p = skipPlain<true>(p, end);
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      const char e = kAsciiEscape[c];
      if (e == 0) {
        ++p;
        continue;
      }
      out.append(run, p);
      out += '\\';
      if (e == 'u') {
        out += "u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += e;
      }
      run = ++p;
      continue;
    }
    const size_t n = utf8Length(p, end);
    if (n == 0) {
      out.append(run, p);
      out += "\\ufffd";
      run = ++p;
    } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
               (static_cast<unsigned char>(p[2]) & 0xFE) == 0xA8) {
      out.append(run, p);
      out += static_cast<unsigned char>(p[2]) == 0xA8 ? "\\u2028" : "\\u2029";
      run = p += 3;
    } else {
      p += n;
    }
  }
  out.append(run, p);
  out += '"';
}

// Writes the shortest round-trip digits, reshaped from to_chars' scientific form: its plain form
// would print large integers exactly (123456789012345683968) where the wire wants the shortest
// digits padded with zeros (123456789012345680000).
void encodeNumber(double d, std::string& out) {
  if (!std::isfinite(d)) {  // never decoded; a value the hub should not make
    out += "null";
    return;
  }
  char buf[32];
  const char* const end =
      std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  const char* p = buf;
  if (*p == '-') out += *p++;
  const char* e = std::find(p, end, 'e');
  int exp = 0;
  std::from_chars(e + 1 + (e[1] == '+'), end, exp);

  const double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out.append(p, e);
    out += e[1] == '-' ? "e-" : "e+";
    const char* x = e + 2;
    while (x + 1 < end && *x == '0') ++x;
    out.append(x, end);
    return;
  }
  char digits[20];  // the significant digits, without the point: at most 17
  size_t n = 0;
  for (const char* q = p; q < e; ++q) {
    if (*q != '.') digits[n++] = *q;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, n);
  } else if (static_cast<size_t>(exp) + 1 >= n) {
    out.append(digits, n);
    out.append(static_cast<size_t>(exp) + 1 - n, '0');
  } else {
    out.append(digits, static_cast<size_t>(exp) + 1);
    out += '.';
    out.append(digits + exp + 1, n - static_cast<size_t>(exp) - 1);
  }
}

namespace {

void encodeInt(int64_t i, std::string& out) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, i).ptr);
}

// Writes a scalar, or the opening bracket of a container (and, when empty, its closing one).
// Returns true when a non-empty container was opened.
bool encodeOpen(const Value* v, std::string& out) {
  if (!v) {
    out += "null";
    return false;
  }
  switch (v->kind()) {
    case Value::Kind::Bool:
      out += v->asBool() ? "true" : "false";
      return false;
    case Value::Kind::Number:
      encodeNumber(v->asNumber(), out);
      return false;
    case Value::Kind::Int:
      encodeInt(v->asInt(), out);
      return false;
    case Value::Kind::String:
      encodeString(v->asString(), out);
      return false;
    case Value::Kind::Array:
      if (v->asArray().empty()) {
        out += "[]";
        return false;
      }
      out += '[';
      return true;
    case Value::Kind::Object:
      if (v->asObject().empty()) {
        out += "{}";
        return false;
      }
      out += '{';
      return true;
  }
  return false;
}

}  // namespace

// Walks containers with an explicit stack, like the decoder.
void encode(const Value* v, std::string& out) {
  if (!encodeOpen(v, out)) return;
  struct Pos {
    const Value* v;
    size_t next;  // index of the next child to write
  };
  std::vector<Pos> stack{{v, 0}};
  while (!stack.empty()) {
    Pos& top = stack.back();
    const bool isArray = top.v->isArray();
    const size_t size = isArray ? top.v->asArray().size() : top.v->asObject().size();
    if (top.next == size) {
      out += isArray ? ']' : '}';
      stack.pop_back();
      continue;
    }
    if (top.next > 0) out += ',';
    const Value* child;
    if (isArray) {
      child = top.v->asArray()[top.next].get();
    } else {
      const Member& m = top.v->asObject()[top.next];
      encodeString(m.key, out);
      out += ':';
      child = m.value.get();
    }
    ++top.next;
    if (encodeOpen(child, out)) stack.push_back({child, 0});  // may invalidate `top`
  }
}

bool equal(const Value* a, const Value* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  auto number = [](const Value& v) {
    return v.kind() == Value::Kind::Int ? static_cast<double>(v.asInt()) : v.asNumber();
  };
  bool aNum = a->kind() == Value::Kind::Number || a->kind() == Value::Kind::Int;
  bool bNum = b->kind() == Value::Kind::Number || b->kind() == Value::Kind::Int;
  if (aNum || bNum) return aNum && bNum && number(*a) == number(*b);
  if (a->kind() != b->kind()) return false;
  switch (a->kind()) {
    case Value::Kind::Bool:
      return a->asBool() == b->asBool();
    case Value::Kind::String:
      return a->asString() == b->asString();
    case Value::Kind::Array: {
      const Array &x = a->asArray(), &y = b->asArray();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!equal(x[i].get(), y[i].get())) return false;
      return true;
    }
    case Value::Kind::Object: {
      const Object &x = a->asObject(), &y = b->asObject();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (x[i].key != y[i].key || !equal(x[i].value.get(), y[i].value.get())) return false;
      return true;
    }
    default:
      return false;
  }
}

// ---- Re-encoding without a value
//
// The text is copied to the output as it is read, token by token, with each token put in the
// encoder's form: strings keep what needs no change and have the rest re-escaped, numbers keep
// their text when it already is the shortest form, and an object's members, written in the order
// they came, are put in key order afterwards by moving their bytes. Containers nested deeper
// than kReencodeDepth are left to decode + encode.
//
// No token's encoding is more than six times as long as its text (a '<' becomes \u003c, "1e20"
// becomes 21 digits), so room for the whole output is made once and written through a pointer.

namespace {

enum : uint8_t { kPlain = 0, kQuote, kBackslash, kEscapeOut, kControl, kHigh };

// What the string scanner does with each byte.
constexpr std::array<uint8_t, 256> kStringClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kControl;
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  t['<'] = t['>'] = t['&'] = kEscapeOut;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  return t;
}();

constexpr int kReencodeDepth = limits::kJsonReencodeDepth;
// No token's encoding is more than six times its text (see above).
constexpr size_t kGrowth = 6;

// Buffers reused from one re-encoding to the next (the shard's, see util/scratch.h).
using ReencodeScratch = util::Scratch::Reencode;

class Reencoder {
 public:
  enum class Result { Ok, Bad, TooDeep };

  // Writes at `w`, which has room for kGrowth times the bytes in [p, end).
  Reencoder(const char* p, const char* end, char* w, ReencodeScratch& s)
      : p_(p), end_(end), base_(w), w_(w), s_(s) {
    s_.members.clear();
    s_.keys.clear();
  }

  const char* pos() const { return p_; }
  size_t written() const { return static_cast<size_t>(w_ - base_); }

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  Result value(int level) {
    skipSpace();
    if (p_ == end_) return Result::Bad;
    switch (*p_) {
      case '{':
        return level >= kReencodeDepth ? Result::TooDeep : object(level);
      case '[':
        return level >= kReencodeDepth ? Result::TooDeep : array(level);
      case '"':
        return string() ? Result::Ok : Result::Bad;
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number() ? Result::Ok : Result::Bad;
    }
  }

 private:
  void put(char c) { *w_++ = c; }
  void put(const char* p, size_t n) {
    std::memcpy(w_, p, n);
    w_ += n;
  }
  void put(std::string_view v) { put(v.data(), v.size()); }
  size_t at() const { return static_cast<size_t>(w_ - base_); }

  Result literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return Result::Bad;
    }
    put(word);
    p_ += word.size();
    return Result::Ok;
  }

  // Copies the opening bracket at p_; true when the closing one follows (copied too).
  bool openEmpty(char close) {
    put(*p_++);
    skipSpace();
    if (p_ == end_ || *p_ != close) return false;
    ++p_;
    put(close);
    return true;
  }

  enum class Next { More, Closed, Bad };

  // After an element: a comma (copied) or the closing bracket (consumed, not copied).
  Next separator(char close) {
    skipSpace();
    if (p_ == end_) return Next::Bad;
    if (*p_ == ',') {
      ++p_;
      put(',');
      return Next::More;
    }
    if (*p_ != close) return Next::Bad;
    ++p_;
    return Next::Closed;
  }

  Result array(int level) {
    if (openEmpty(']')) return Result::Ok;
    for (;;) {
      if (const Result r = value(level + 1); r != Result::Ok) return r;
      if (const Next n = separator(']'); n != Next::More) {
        if (n == Next::Bad) return Result::Bad;
        put(']');
        return Result::Ok;
      }
    }
  }

  Result object(int level) {
    const size_t base = s_.members.size();
    const size_t region = at() + 1;  // the members start after the brace
    if (openEmpty('}')) return Result::Ok;
    for (;;) {
      skipSpace();
      if (p_ == end_ || *p_ != '"') return Result::Bad;
      ReencodeScratch::Member m{};
      m.keyAt = at();
      if (!string()) return Result::Bad;
      m.keyEnd = at();
      skipSpace();
      if (p_ == end_ || *p_ != ':') return Result::Bad;
      ++p_;
      put(':');
      if (const Result r = value(level + 1); r != Result::Ok) return r;
      m.valueEnd = at();
      sortKey(m);
      s_.members.push_back(m);
      if (const Next n = separator('}'); n != Next::More) {
        if (n == Next::Bad) return Result::Bad;
        break;
      }
    }
    putInOrder(base, region);
    s_.members.resize(base);
    put('}');
    return Result::Ok;
  }

  // The bytes a key sorts by: its unescaped text, which is its encoding without the quotes unless
  // the encoding holds an escape.
  void sortKey(ReencodeScratch::Member& m) {
    const std::string_view enc(base_ + m.keyAt, m.keyEnd - m.keyAt);
    if (enc.find('\\') == std::string_view::npos) {
      m.sortAt = m.keyAt + 1;
      m.sortLen = enc.size() - 2;
      m.sortInKeys = false;
      return;
    }
    std::string plain;
    Reader r(enc);
    r.readString(plain);  // an encoding reads back
    m.sortAt = s_.keys.size();
    m.sortLen = plain.size();
    m.sortInKeys = true;
    s_.keys += plain;
  }

  std::string_view keyOf(const ReencodeScratch::Member& m) const {
    const char* from = m.sortInKeys ? s_.keys.data() : base_;
    return std::string_view(from + m.sortAt, m.sortLen);
  }

  // Rewrites the members written since `region` in ascending key order, keeping the last of
  // equal keys.
  void putInOrder(size_t base, size_t region) {
    const size_t n = s_.members.size() - base;
    bool ordered = true;
    for (size_t i = base + 1; i < base + n && ordered; ++i)
      ordered = keyOf(s_.members[i - 1]) < keyOf(s_.members[i]);
    if (ordered) return;
    auto& order = s_.order;
    order.resize(n);
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(base + i);
    const auto less = [this](uint32_t a, uint32_t b) {
      const std::string_view x = keyOf(s_.members[a]), y = keyOf(s_.members[b]);
      return x < y || (x == y && a < b);  // equal keys stay in the order they came
    };
    if (n <= 16) {
      for (size_t i = 1; i < n; ++i)  // insertion sort: no buffer for the usual few members
        for (size_t j = i; j > 0 && less(order[j], order[j - 1]); --j)
          std::swap(order[j], order[j - 1]);
    } else {
      std::sort(order.begin(), order.end(), less);
    }
    // Of equal keys the last stays (keys are read from the output, so before it is rewritten).
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
      if (i + 1 < n && keyOf(s_.members[order[i]]) == keyOf(s_.members[order[i + 1]])) continue;
      order[kept++] = order[i];
    }
    s_.region.assign(base_ + region, at() - region);
    w_ = base_ + region;
    for (size_t i = 0; i < kept; ++i) {
      const auto& m = s_.members[order[i]];
      if (i > 0) put(',');
      put(s_.region.data() + (m.keyAt - region), m.valueEnd - m.keyAt);
    }
  }

  // Writes the code point as encodeString writes it.
  void putCodePoint(uint32_t cp) {
    if (cp < 0x80) {
      const char e = kAsciiEscape[cp];
      if (e == 0) {
        put(static_cast<char>(cp));
      } else if (e == 'u') {
        const char u[] = {'\\', 'u', '0', '0', kHex[cp >> 4], kHex[cp & 15]};
        put(u, sizeof u);
      } else {
        put('\\');
        put(e);
      }
    } else if (cp == 0x2028 || cp == 0x2029) {
      put(cp == 0x2028 ? "\\u2028" : "\\u2029", 6);
    } else if (cp < 0x800) {
      put(static_cast<char>(0xC0 | (cp >> 6)));
      put(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      put(static_cast<char>(0xE0 | (cp >> 12)));
      put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      put(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      put(static_cast<char>(0xF0 | (cp >> 18)));
      put(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      put(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Copies the string at p_ (on its opening quote) in the encoder's form.
  bool string() {
    put('"');
    ++p_;
    const char* run = p_;
    for (;;) {
      p_ = skipPlain<true>(p_, end_);
      if (p_ == end_) return false;
      const unsigned char c = static_cast<unsigned char>(*p_);
      switch (kStringClass[c]) {
        case kQuote:
          put(run, static_cast<size_t>(p_ - run));
          put('"');
          ++p_;
          return true;
        case kControl:
          return false;
        case kEscapeOut:
          put(run, static_cast<size_t>(p_ - run));
          putCodePoint(c);
          run = ++p_;
          break;
        case kHigh: {
          const size_t n = utf8Length(p_, end_);
          if (n == 0) {
            put(run, static_cast<size_t>(p_ - run));
            put(kReplacement, 3);
            run = ++p_;
          } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(p_[1]) == 0x80 &&
                     (static_cast<unsigned char>(p_[2]) & 0xFE) == 0xA8) {
            put(run, static_cast<size_t>(p_ - run));
            put(static_cast<unsigned char>(p_[2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
            run = p_ += 3;
          } else {
            p_ += n;
          }
          break;
        }
        default: {  // a backslash
          if (end_ - p_ < 2) return false;
          const char e = p_[1];
          if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
            p_ += 2;  // already in the encoder's form
            break;
          }
          put(run, static_cast<size_t>(p_ - run));
          if (e == '/') {
            put('/');
            p_ += 2;
          } else if (e == 'u') {
            if (!unicodeEscape()) return false;
          } else {
            return false;
          }
          run = p_;
          break;
        }
      }
    }
  }

  // Reads \uXXXX (and its low surrogate) at p_ as Reader::escape does and writes the code point.
  bool unicodeEscape() {
    p_ += 2;
    const int cp = readUnicodeEscape(p_, end_);
    if (cp < 0) return false;
    putCodePoint(static_cast<uint32_t>(cp));
    return true;
  }

  // An integer of up to 15 digits is its own shortest form; anything else is converted.
  bool number() {
    const char* start = p_;
    bool integer = false;
    ptrdiff_t intDigits = 0;
    if (!scanNumber(p_, end_, &integer, &intDigits)) return false;
    if (integer && intDigits <= 15 && !(start[0] == '-' && start[1] == '0')) {
      put(start, static_cast<size_t>(p_ - start));
      return true;
    }
    double d = 0;
    if (!numberValue(start, p_, d)) return false;
    s_.number.clear();
    encodeNumber(d, s_.number);
    put(s_.number);
    return true;
  }

  const char* p_;
  const char* const end_;
  char* const base_;
  char* w_;
  ReencodeScratch& s_;
};

ReencodeScratch& reencodeScratch() { return util::scratch().reencode; }

// Re-encodes the value at [p, end) onto the end of `out`; on success `p` is moved past it. The
// output is written to the scratch buffer first (one that grew for a large text is let go
// afterwards), then appended.
Reencoder::Result reencodeAt(const char*& p, const char* end, std::string& out) {
  ReencodeScratch& s = reencodeScratch();
  const size_t need = kGrowth * static_cast<size_t>(end - p) + 32;
  if (s.outputSize < need) {
    s.output.reset(new char[need]);
    s.outputSize = need;
  }
  Reencoder r(p, end, s.output.get(), s);
  const Reencoder::Result result = r.value(0);
  if (result == Reencoder::Result::Ok) {
    out.append(s.output.get(), r.written());
    p = r.pos();
  }
  if (s.outputSize > limits::kJsonKeptOutputBytes) {
    s.output.reset();
    s.outputSize = 0;
  }
  return result;
}

}  // namespace

bool reencode(std::string_view text, std::string& out) {
  const char* p = text.data();
  const char* const end = p + text.size();
  switch (reencodeAt(p, end, out)) {
    case Reencoder::Result::Ok:
      while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
      return p == end;
    case Reencoder::Result::Bad:
      return false;
    case Reencoder::Result::TooDeep:
      break;
  }
  ValuePtr v;
  if (!decode(text, v)) return false;
  encode(v, out);
  return true;
}

bool Reader::reencodeValue(int depth, std::string& out) {
  skipSpace();
  if (depth + kReencodeDepth < kMaxNesting) {
    switch (reencodeAt(p_, end_, out)) {
      case Reencoder::Result::Ok:
        return true;
      case Reencoder::Result::Bad:
        return false;
      case Reencoder::Result::TooDeep:
        break;
    }
  }
  ValuePtr v;
  if (!readValue(depth, v)) return false;
  encode(v, out);
  return true;
}

std::optional<std::string_view> memberJson(std::string_view object, std::string_view key) {
  Reader r(object);
  if (!r.consume('{') || r.consume('}')) return std::nullopt;
  std::string k;
  do {
    if (!r.readString(k) || !r.consume(':')) return std::nullopt;
    const char* start = r.position();
    if (!r.skipValue(1)) return std::nullopt;
    if (k == key) return std::string_view(start, static_cast<size_t>(r.position() - start));
  } while (r.consume(','));
  return std::nullopt;
}

void mergeMembers(std::string_view object, std::initializer_list<EncodedMember> extra,
                  std::string& out) {
  out += '{';
  bool first = true;
  auto put = [&](auto writeKey, std::string_view value) {
    if (!first) out += ',';
    first = false;
    writeKey();
    out += ':';
    out.append(value);
  };
  auto putExtra = [&](const EncodedMember& m) {
    put([&] { encodeString(m.first, out); }, m.second);
  };
  auto next = extra.begin();
  Reader r(object);
  if (!object.empty() && r.consume('{') && !r.consume('}')) {
    std::string key;
    do {
      const char* keyStart = r.position();
      if (!r.readString(key)) break;
      std::string_view keyText(keyStart, static_cast<size_t>(r.position() - keyStart));
      if (!r.consume(':')) break;
      const char* valueStart = r.position();
      if (!r.skipValue(1)) break;
      std::string_view value(valueStart, static_cast<size_t>(r.position() - valueStart));
      while (next != extra.end() && std::string_view(next->first) < key) putExtra(*next++);
      if (next != extra.end() && next->first == key) {
        putExtra(*next++);
      } else {
        put([&] { out.append(keyText); }, value);
      }
    } while (r.consume(','));
  }
  while (next != extra.end()) putExtra(*next++);
  out += '}';
}

}  // namespace vostrel::wire
