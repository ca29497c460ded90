/*
 * Appends metric families and samples to one growing buffer, out_, in call order, so the caller
 * must write a family's heading before its samples. Each sample is the part written by head, then
 * the value and a line feed. Histograms are built from the same pieces, with durations turned into
 * seconds by integer arithmetic.
 */
#include "util/prometheus.h"

#include <charconv>

namespace vostrel::util {

namespace {

// HELP text escapes the backslash and the line feed; label values the double quote too.
void appendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

void PrometheusText::family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

// Leaves the line open after one blank, ready for the value. Label names go out as they come; only
// their values are escaped.
void PrometheusText::head(std::string_view name, std::initializer_list<Label> labels) {
  out_ += name;
  if (labels.size() == 0) {
    out_ += ' ';
    return;
  }
  char sep = '{';
  for (const auto& [k, v] : labels) {
    out_ += sep;
    out_ += k;
    out_ += "=\"";
    appendEscaped(out_, v, true);
    out_ += '"';
    sep = ',';
  }
  out_ += "} ";
}

void PrometheusText::sample(std::string_view name, std::initializer_list<Label> labels,
                            uint64_t value) {
  head(name, labels);
  out_ += std::to_string(value);
  out_ += '\n';
}

void PrometheusText::sample(std::string_view name, std::initializer_list<Label> labels,
                            int64_t value) {
  head(name, labels);
  out_ += std::to_string(value);
  out_ += '\n';
}

void PrometheusText::sample(std::string_view name, std::initializer_list<Label> labels,
                            double value) {
  head(name, labels);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  out_ += '\n';
}

std::string PrometheusText::seconds(uint64_t ns) {
  std::string out = std::to_string(ns / 1'000'000'000);
  uint64_t frac = ns % 1'000'000'000;
  if (frac == 0) return out;
  std::string digits = std::to_string(frac);
  // Zeros in front keep the place value: 2500 ns gives "2500", then "000002500", and "0.0000025"
  // once the trailing zeros are gone. That loop stops because frac is not zero here.
  digits.insert(0, 9 - digits.size(), '0');
  while (digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

void PrometheusText::histogram(std::string_view name, const uint64_t* boundsNs,
                               const uint64_t* cumulative, size_t bounds, uint64_t count,
                               uint64_t sumNs) {
  std::string bucket = std::string(name) + "_bucket";
  for (size_t i = 0; i < bounds; ++i) {
    std::string le = seconds(boundsNs[i]);
    sample(bucket, {{"le", le}}, cumulative[i]);
  }
  sample(bucket, {{"le", "+Inf"}}, count);
  // Goes through head and seconds rather than the double form of sample, so a large sum keeps
  // every nanosecond.
  head(std::string(name) + "_sum", {});
  out_ += seconds(sumNs);
  out_ += '\n';
  sample(std::string(name) + "_count", {}, count);
}

}  // namespace vostrel::util
