// The messages the nodes of a cluster exchange over NATS, and their binary form.
//
// Every message: "VC", format 2, its kind, flags (bit 0: a MAC follows), the sender's node id
// (16 bytes), the sender's sequence number (8 bytes, little-endian like every number here),
// the fields of its kind (an admission of an owned id, and a snapshot's peer of one, end with the
// SHA-256 digest of the owner's secret, 32 bytes: with ids not owned nothing differs from what
// format 2 always was). Under a cluster secret (bit 0 set) the fields are encrypted and a
// nonce and tag follow (mac.h): the header stays readable, and is authenticated. Texts are a 4-byte
// length and the bytes; peer ids their 40 characters.
//
// A node numbers the messages it publishes on each subject 1, 2, 3...: a receiver that sees one
// not above the last it saw from that node on that subject has a replay or a duplicate, and
// one more than a step above it tells how many were lost on the way.
//
// Decoding takes the same care as a peer's message: every length is checked against what is
// there, peer ids must be valid, and the JSON texts that reach peers must be well-formed (a
// peer's data also in the canonical form the hub stores). A message that fails is dropped whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/mac.h"
#include "cluster/order.h"
#include "server/peer_id.h"
#include "server/peer_records.h"

namespace vostrel::cluster {

using server::JsonText;
using server::PeerId;

enum class Kind : uint8_t {
  Heartbeat = 1,     // a node is alive: its membership version, its clock, its peer count
  Admit = 2,         // a connection was admitted under a peer id
  Announce = 3,      // a peer announced into a network
  LeaveNetwork = 4,  // a peer left one network (one too many, or its own "leave": told)
  Left = 5,          // a peer's connection ended (told, or silently: replaced)
  Goodbye = 6,       // a peer said "goodbye": relayed, and its registrations go
  Signal = 7,        // a signal for a peer connected at the receiving node
  SyncRequest = 8,   // send me your peers, please (with a challenge to answer)
  SyncChunk = 9,     // one part of a node's peers at one membership version (the answer)
};

// One peer of a node as a snapshot carries it.
struct SnapshotPeer {
  PeerId id;
  int64_t stamp = 0;
  bool isHub = false;
  JsonText data;                      // null when it never announced an object
  std::vector<std::string> networks;  // joined, the latest last
  std::string holder;                 // the digest of its owner's secret; empty: not owned
};

// The size of an owner's digest as the messages carry it.
inline constexpr size_t kHolderSize = 32;

struct Message {
  Kind kind = Kind::Heartbeat;
  NodeId sender{};
  uint64_t seq = 0;
  // Membership events, Heartbeat, SyncChunk: the sender's membership version (after the event).
  uint64_t version = 0;
  // Events: the stamp of the peer's admission (its Order with the sender). Heartbeat: the
  // sender's clock.
  int64_t stamp = 0;
  PeerId peer;
  // Admit: the digest of the secret that owns the id (PEER_ID_OWNERSHIP); empty: not owned.
  std::string holder;
  // Announce, LeaveNetwork: the network. Left, Goodbye: the message's "networkName". Signal:
  // the network the signal names.
  std::string network;
  // Announce: the peer's data object (empty: none). Left, LeaveNetwork: the departure's data.
  // Goodbye: the envelope's data (empty: null). Signal: the whole relay envelope.
  std::string json;
  bool isHub = false;    // Announce: the record's IsHub afterwards
  bool hubFlag = false;  // Announce: the hub flag of this announce's data
  // Left: the local peers were told (false: the connection was replaced, nobody is told).
  // LeaveNetwork: the network's members are told (the peer's own "leave").
  // Goodbye: the envelope is carried (false: it was too large for the NATS).
  bool told = false;
  std::string from;       // Goodbye: the envelope's "fromPeerId"
  int64_t timestamp = 0;  // Left, LeaveNetwork, Goodbye: the message's time stamp
  uint64_t peers = 0;     // Heartbeat
  std::string target;     // Signal: "targetPeerId"
  // SyncRequest: a random challenge; SyncChunk: the challenge of the request it answers. A
  // node that answers one proves it is running now, not a recording of the past.
  uint64_t nonce = 0;
  uint32_t chunk = 0;                  // SyncChunk: its index, from 0
  bool last = false;                   // SyncChunk: the snapshot's last
  std::vector<SnapshotPeer> snapshot;  // SyncChunk; a peer may continue in the next chunk
};

inline constexpr size_t kHeaderSize = 29;

// The bytes of `m` with sequence number 0 and no MAC (seal() completes them).
std::string encode(const Message& m);
// The chunks of a snapshot of `peers` at `version`, each at most `limit` bytes before its
// MAC when one peer's record allows (a peer's data never splits; its networks may).
std::vector<std::string> encodeSnapshot(const NodeId& sender, uint64_t version,
                                        const std::vector<SnapshotPeer>& peers, size_t limit,
                                        uint64_t nonce = 0);
// Sets the sequence number and, with a MAC, appends the tag for `subject`.
void seal(std::string& bytes, uint64_t seq, const Mac* mac, std::string_view subject);
// The size seal() gives bytes of size `n`.
inline size_t sealedSize(size_t n, const Mac* mac) { return n + (mac ? Mac::kSize : 0); }

enum class Decoded { Ok, Malformed, BadMac };
// Decodes `bytes` received on `subject`. Under a cluster secret (`mac`) a message must carry a
// tag that verifies; without one it must carry none.
Decoded decode(std::string_view subject, std::string_view bytes, const Mac* mac, Message& out);

}  // namespace vostrel::cluster
