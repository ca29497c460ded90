// The message envelope exchanged with peers and bootstrap hubs.
//
// `inboundMessage` is what the hub reads from every WebSocket message; `outboundMessage` is what
// it writes to peers. Field names follow the wire keys (see the table in each struct).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wire/json.h"

namespace vostrel::wire {

// One decoded incoming message. Missing or null keys leave a field empty (or `Data` null).
struct inboundMessage {
  std::string Type;         // "type"
  ValuePtr Data;            // "data": any JSON value, null when absent
  std::string TargetPeer;   // "targetPeerId"
  std::string NetworkName;  // "networkName"
  std::string FromPeerId;   // "fromPeerId"
};

// Decodes one incoming message. The top level must be an object or the text null (which gives
// an all-empty message). Keys match a field exactly or, failing that, without regard to letter
// case (Unicode simple case folding); unknown keys are skipped after a syntax check only; the
// later of several keys for one field wins. A text field given anything but a string or null,
// or a number out of range anywhere under a "data" key, fails the whole message. Returns false
// on failure, leaving `out` unspecified.
bool decodeInbound(std::string_view bytes, inboundMessage& out);

// One outgoing message. Keys go out in field order; "targetPeerId" only when not empty.
struct outboundMessage {
  std::string Type;
  ValuePtr Data;
  std::string FromPeerId;
  std::string TargetPeer;
  std::string NetworkName;
  int64_t Timestamp = 0;
};

// Appends the compact JSON text of `m`:
// {"type":..,"data":..,"fromPeerId":..[,"targetPeerId":..],"networkName":..,"timestamp":N}
void encodeOutbound(const outboundMessage& m, std::string& out);

}  // namespace vostrel::wire
