// Writing the Prometheus text exposition format, version 0.0.4: each metric family once, with
// its HELP and TYPE lines, followed by its samples.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace vostrel::util {

class PrometheusText {
 public:
  using Label = std::pair<std::string_view, std::string_view>;
  // The Content-Type of the format.
  static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

  // Starts a family: `type` is "counter", "gauge" or "histogram".
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, std::initializer_list<Label> labels, uint64_t value);
  void sample(std::string_view name, std::initializer_list<Label> labels, int64_t value);
  void sample(std::string_view name, std::initializer_list<Label> labels, double value);
  // A histogram's samples: `cumulative[i]` observations at or under `boundsNs[i]`, `count` in
  // all (the +Inf bucket), their sum in nanoseconds; bounds and sum are written in seconds.
  void histogram(std::string_view name, const uint64_t* boundsNs, const uint64_t* cumulative,
                 size_t bounds, uint64_t count, uint64_t sumNs);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

  // Nanoseconds as seconds in plain decimal ("0.0000025", "1").
  static std::string seconds(uint64_t ns);

 private:
  void head(std::string_view name, std::initializer_list<Label> labels);
  std::string out_;
};

}  // namespace vostrel::util
