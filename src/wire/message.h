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
  ValuePtr Data;            // "data": any JSON value, null when absent; built only on request
  std::string DataJson;     // "data" in the encoder's form ("null" when absent)
  std::string TargetPeer;   // "targetPeerId"
  std::string NetworkName;  // "networkName"
  std::string FromPeerId;   // "fromPeerId"
};

// Decodes one incoming message. The top level must be an object or the text null (which gives
// an all-empty message). Keys match a field exactly or, failing that, without regard to letter
// case (Unicode simple case folding); unknown keys are skipped after a syntax check only; the
// later of several keys for one field wins. A text field given anything but a string or null,
// or a number out of range anywhere under a "data" key, fails the whole message. Returns false
// on failure, leaving `out` unspecified. `Data` is built only when `buildData` is set;
// `DataJson` always holds the data's encoding. The strings of `out` keep their capacity, so a
// message reused for decoding allocates nothing once warm.
bool decodeInbound(std::string_view bytes, inboundMessage& out, bool buildData = true);

// One outgoing message. Keys go out in field order; "targetPeerId" only when not empty.
struct outboundMessage {
  std::string Type;
  ValuePtr Data;
  std::string FromPeerId;
  std::string TargetPeer;
  std::string NetworkName;
  int64_t Timestamp = 0;
  std::string_view DataJson;  // when not empty, the data's encoding, written in place of Data
};

// Appends the compact JSON text of `m`:
// {"type":..,"data":..,"fromPeerId":..[,"targetPeerId":..],"networkName":..,"timestamp":N}
void encodeOutbound(const outboundMessage& m, std::string& out);

// The text of encodeOutbound around the target, for one message sent to many targets: the head
// runs up to and including the "targetPeerId" key and its colon, the tail follows the target's
// value. head + encodeString(target) + tail is encodeOutbound with that target.
void encodeOutboundHead(const outboundMessage& m, std::string& out);
void encodeOutboundTail(const outboundMessage& m, std::string& out);

}  // namespace vostrel::wire
