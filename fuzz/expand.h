// A compact input language for the fuzz targets, so that a short fuzzer input can stand for a
// large one (a header field of megabytes, thousands of header lines, a long run of frames):
// libFuzzer mutates inputs of a few kilobytes well, but finds a limit at 64 KiB or 1 MiB only
// if something turns a few bytes into that many.
//
// Every byte stands for itself except 0xFF, which begins a command with the byte after it:
//   FF FF      a literal 0xFF byte;
//   FF 00      a mark: the run starts at the next byte written;
//   FF k       (k from 01 to 7F) the run written k more times;
//   FF k       (k from 80 to FE) the run doubled k - 7F times: FF 80 writes it once more,
//              FF 8F makes 65,536 copies of it.
// The run is everything written since the mark, or the last byte written when there is no
// mark; the mark stays, so repeats in a row multiply. "a FF 8F" is 65,536 a's, and
// "FF 00 X: v\r\n FF 63" a hundred header lines. A 0xFF at the very end is dropped. The
// expansion stops growing at `cap` bytes (what would go past it is dropped), so no input costs
// more than that.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vostrel::fuzz {

constexpr size_t kMaxExpandedBytes = 2u << 20;

namespace detail {
inline std::atomic<size_t> largestExpansion{0};
}

// The largest expansion made so far in this process (for a run's final report).
inline size_t largestExpansion() { return detail::largestExpansion.load(); }

// Expands `in` into `out` (its old contents are replaced), at most `cap` bytes.
inline void expand(std::string_view in, std::string& out, size_t cap = kMaxExpandedBytes) {
  out.clear();
  size_t mark = std::string::npos;
  for (size_t i = 0; i < in.size() && out.size() < cap; ++i) {
    auto b = static_cast<uint8_t>(in[i]);
    if (b != 0xFF) {
      out.push_back(static_cast<char>(b));
      continue;
    }
    if (++i == in.size()) break;
    auto k = static_cast<uint8_t>(in[i]);
    if (k == 0xFF) {
      out.push_back('\xFF');
    } else if (k == 0) {
      mark = out.size();
    } else if (!out.empty()) {
      size_t from = mark != std::string::npos && mark < out.size() ? mark : out.size() - 1;
      const size_t run = out.size() - from;
      if (k < 0x80) {
        out.reserve(std::min(cap, out.size() + run * k));
        for (unsigned n = 0; n < k && out.size() < cap; ++n)
          out.append(out, from, std::min(run, cap - out.size()));
      } else {
        for (unsigned n = 0; n < k - 0x7Fu && out.size() < cap; ++n)
          out.append(out, from, std::min(out.size() - from, cap - out.size()));
      }
    }
  }
  size_t seen = detail::largestExpansion.load();
  while (out.size() > seen && !detail::largestExpansion.compare_exchange_weak(seen, out.size())) {
  }
}

// The bytes that expand to `raw` (every 0xFF doubled): how seeds are written.
inline std::string literal(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    out.push_back(c);
    if (c == '\xFF') out.push_back('\xFF');
  }
  return out;
}

// A target's input expanded (into a buffer reused from call to call). Says on standard error
// each time the expansion first passes a power of two from 64 KiB on, and the largest one when
// the process ends, so that a run's log tells how far its inputs reached.
inline std::string_view expandedInput(const uint8_t* data, size_t size) {
  static std::string expanded;
  static size_t nextReport = 64u << 10;
  static const bool reporting =
      std::atexit([] {
        std::fprintf(stderr, "largest expanded input: %zu bytes\n", largestExpansion());
      }) == 0;
  (void)reporting;
  expand(std::string_view(reinterpret_cast<const char*>(data), size), expanded);
  if (expanded.size() >= nextReport) {
    std::fprintf(stderr, "expanded input reached %zu bytes\n", expanded.size());
    while (nextReport <= expanded.size()) nextReport *= 2;
  }
  return expanded;
}

}  // namespace vostrel::fuzz
