/*
 * Reads a whole JSON text into a tree of Json values by recursive descent, or gives nothing at the
 * first departure from the grammar. One cursor moves forward over the caller's text: value() picks
 * a reader by the first byte, and object() and array() call back into it for what they contain. A
 * reader that fails may leave its output half filled, and document() then discards the whole tree.
 */
#include "auth/strict_json.h"

#include <charconv>
#include <cmath>

#include "util/utf8.h"

namespace vostrel::auth {

Json::Json() = default;
Json::Json(const Json&) = default;
Json::Json(Json&&) noexcept = default;
Json& Json::operator=(const Json&) = default;
Json& Json::operator=(Json&&) noexcept = default;
Json::~Json() = default;

// Null both for an absent key and for a value that is not an object. The pointer refers into
// members, so changing or destroying this value can invalidate it. Parsed objects hold no
// duplicate keys, so the first match is the only one.
const Json* Json::get(std::string_view key) const {
  if (kind != Kind::Object) return nullptr;
  for (const auto& [k, v] : members)
    if (k == key) return &v;
  return nullptr;
}

namespace {

// The text need not end in a zero byte, so p_ is compared with end_ before a read. It must outlive
// the parser, which keeps only pointers into it.
class Parser {
 public:
  explicit Parser(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  std::optional<Json> document() {
    Json v;
    if (!value(v, 0)) return std::nullopt;
    skipSpace();
    if (p_ != end_) return std::nullopt;
    return v;
  }

 private:
  const char* p_;
  const char* end_;

  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // Does not look at the byte after the word: "truex" passes here and fails in the caller, which
  // finds neither a separator nor the end.
  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  // `depth` counts the containers around this value; only objects and arrays add to it, so in
  // "[[1]]" the arrays get 1 and 2. `out` must be a fresh Json, because the readers append to it
  // and "false" leaves boolean as it was.
  bool value(Json& out, size_t depth) {
    skipSpace();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"':
        out.kind = Json::Kind::String;
        return string(out.text);
      case 't':
        out.kind = Json::Kind::Bool;
        out.boolean = true;
        return literal("true");
      case 'f':
        out.kind = Json::Kind::Bool;
        return literal("false");
      case 'n':
        out.kind = Json::Kind::Null;
        return literal("null");
      default:
        out.kind = Json::Kind::Number;
        return number(out.number);
    }
  }

  bool object(Json& out, size_t depth) {
    // Bounds the recursion, and with it the stack that nested input can use.
    if (depth > kMaxJsonDepth) return false;
    out.kind = Json::Kind::Object;
    ++p_;  // '{'
    skipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!string(key)) return false;
      for (const auto& m : out.members)
        if (m.first == key) return false;
      skipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      Json v;
      if (!value(v, depth)) return false;
      out.members.push_back(Json::Member{std::move(key), std::move(v)});
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      // The loop now demands another key, so a comma before '}' is refused.
      ++p_;
    }
  }

  bool array(Json& out, size_t depth) {
    if (depth > kMaxJsonDepth) return false;
    out.kind = Json::Kind::Array;
    ++p_;  // '['
    skipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      Json v;
      // In "[1,]" the ']' after the comma reaches number(), which refuses it.
      if (!value(v, depth)) return false;
      out.items.push_back(std::move(v));
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(uint32_t& cp) {
    if (end_ - p_ < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex(p_[i]);
      if (h < 0) return false;
      cp = (cp << 4) | static_cast<uint32_t>(h);
    }
    p_ += 4;
    return true;
  }

  // One UTF-8 sequence starting at p_, copied to `out`: shortest form, no surrogates, at most
  // U+10FFFF.
  bool utf8(std::string& out) {
    const auto* s = reinterpret_cast<const unsigned char*>(p_);
    size_t left = static_cast<size_t>(end_ - p_);
    unsigned char c = s[0];
    size_t n;
    uint32_t cp;
    // C0 and C1 could only start overlong forms, F5 and above lie past U+10FFFF, and 80 to BF are
    // continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (left < n) return false;
    for (size_t i = 1; i < n; ++i) {
      if ((s[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i] & 0x3F);
    }
    // E0 80 80 gives 0, which is overlong, and ED A0 80 gives the surrogate D800. Two-byte forms
    // need no test, since a lead of C2 already starts at 0x80.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    out.append(p_, n);
    p_ += n;
    return true;
  }

  // Expects p_ on the opening quote and leaves it after the closing one; the decoded text is
  // appended to `out`.
  bool string(std::string& out) {
    ++p_;  // '"'
    for (;;) {
      if (p_ == end_) return false;
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!utf8(out)) return false;
        continue;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        ++p_;
        continue;
      }
      ++p_;
      if (p_ == end_) return false;
      char e = *p_++;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a lone low surrogate
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            // Each half carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          util::appendUtf8(cp, out);
          break;
        }
        default:
          return false;
      }
    }
  }

  // RFC 8259's number grammar exactly; the value must be finite as a double.
  bool number(double& out) {
    const char* start = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_) return false;
    // A leading zero stands alone: "01" stops before the 1, which the caller then refuses.
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      const char* digits = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      // The grammar is checked by hand because from_chars is looser: it would accept "1." as 1.
      if (p_ == digits) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* digits = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == digits) return false;
    }
    // Converts just the span scanned above; a result that stops short of p_ is refused.
    auto r = std::from_chars(start, p_, out);
    // Out of range either way: a time claim so far off is no time at all.
    if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(out)) return false;
    return true;
  }
};

}  // namespace

std::optional<Json> parseStrictJson(std::string_view text) { return Parser(text).document(); }

}  // namespace vostrel::auth
