// A strict JSON reader for what signed tokens carry (RFC 8259 with no leniency): valid UTF-8
// only, no duplicate keys in an object (a token must mean one thing to every reader), no
// control characters in strings, no trailing text, and bounded nesting. Unlike the peer codec
// it replaces nothing and matches keys exactly.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/limits.h"

namespace vostrel::auth {

struct Json {
  struct Member;
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Json> items;      // Array
  std::vector<Member> members;  // Object, in the text's order

  // Defined where Member is complete.
  Json();
  Json(const Json&);
  Json(Json&&) noexcept;
  Json& operator=(const Json&);
  Json& operator=(Json&&) noexcept;
  ~Json();

  // The member under exactly `key`, or null when this is no object or has none.
  const Json* get(std::string_view key) const;
};

struct Json::Member {
  std::string first;
  Json second;
};

// Deepest nesting accepted (util/limits.h says why).
constexpr size_t kMaxJsonDepth = limits::kTokenJsonDepth;

// The value `text` holds, or nothing when it is not exactly one strict JSON value.
std::optional<Json> parseStrictJson(std::string_view text);

}  // namespace vostrel::auth
