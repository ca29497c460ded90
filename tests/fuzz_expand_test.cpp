// The fuzz targets' compact input language: what each command expands to, and the cap.
#include <gtest/gtest.h>

#include "../fuzz/expand.h"

namespace vostrel {
namespace {

TEST(FuzzExpand, CommandsAndCap) {
  const std::string H = "\xFF";
  struct Case {
    std::string input;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"a" + H + H + "b",
       "a\xFF"
       "b"},
      {"ab" + H + "\x03", "abbbb"},  // the last byte, no mark
      {"x" + H + '\0' + "ab" + H + "\x02" + "c",
       "xababab"
       "c"},                                                    // the run since the mark
      {H + '\0' + "ab" + H + "\x01" + H + "\x01", "abababab"},  // repeats in a row multiply
      {"ab" + H + "\x80", "abb"},                               // doubled once
      {H + '\x05' + "a", "a"},                                  // nothing to repeat yet
      {"a" + H, "a"},                                           // a command cut short
  };
  std::string out;
  for (const auto& c : cases) {
    fuzz::expand(c.input, out);
    EXPECT_EQ(out, c.want) << c.input;
    fuzz::expand(fuzz::literal(c.want), out);
    EXPECT_EQ(out, c.want) << "literal of " << c.want;
  }
  // Doubling: "a FF 8F" is 64 KiB; the cap holds whatever the input asks for.
  fuzz::expand("a" + H + "\x8F", out);
  EXPECT_EQ(out, std::string(1u << 16, 'a'));
  fuzz::expand(H + '\0' + "xy" + H + "\xFE" + H + "\xFE" + "tail", out, 1000);
  EXPECT_EQ(out.size(), 1000u);
  EXPECT_EQ(out.substr(0, 4), "xyxy");
  fuzz::expand(H + '\0' + "xy" + H + "\xFE", out);
  EXPECT_EQ(out.size(), fuzz::kMaxExpandedBytes);
  EXPECT_GE(fuzz::largestExpansion(), fuzz::kMaxExpandedBytes);
}

}  // namespace
}  // namespace vostrel
