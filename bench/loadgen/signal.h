// The signals the relay workloads send: an ICE candidate (~200 B) or an offer (~1 KB), each
// carrying a sequence number that the receiver finds again in what the target delivers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace loadgen {

constexpr size_t kSeqDigits = 10;

// The signal's text around its sequence number. The number sits where a real signal has a
// varying field (an ICE candidate's foundation, an offer's session id), so every signal's data
// differs, as the hubs' relay de-duplication expects of real traffic.
struct SignalShape {
  std::string type;    // "ice-candidate" or "offer"
  std::string before;  // data text up to the number
  std::string after;   // data text after it
  std::string marker;  // what precedes the number, found again in what the receiver gets
};

// "ice" or "sdp"; throws for anything else.
SignalShape shapeFor(const std::string& payload);
// Appends `seq` as kSeqDigits decimal digits.
void appendSeq(std::string& out, uint64_t seq);
// The sequence number after `marker`, or nothing.
std::optional<uint64_t> findSeq(std::string_view msg, std::string_view marker);

}  // namespace loadgen
