// The mesh seam: everything the hub exchanges with other hubs goes through these two
// interfaces, so that neither the bootstrap links nor a cluster leaks into admission, dispatch
// or discovery.
//
// Mesh is what the hub asks of the other hubs; MeshListener is what they ask of the hub. The
// bootstrap links are one Mesh; a cluster is another; the hub holds any number of them, in
// order. Calls into a Mesh come from the shard handling the message that causes them and must
// not block; calls into the MeshListener may come from any thread.
//
// What a connection tells the meshes carries its admission rank (rank.h), so that a mesh can
// tell an older connection's late calls from those of the connection that now holds the id.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/peer_id.h"
#include "server/peer_records.h"
#include "server/rank.h"
#include "util/limits.h"
#include "wire/message.h"

namespace vostrel::util {
class PrometheusText;
}  // namespace vostrel::util

namespace vostrel::server {

// The remote members of one network, as a newcomer is told of them: drawn a few at a time,
// while the newcomer's queue allows.
class RemoteMembers {
 public:
  virtual ~RemoteMembers() = default;
  // The next member: its peer id (text: remote ids are not checked) and the data object the
  // newcomer is told of it ("peerId" in it already). False when none is left.
  virtual bool next(std::string& id, JsonText& data) = 0;
};

// How long an owned id stays its owner's after its connection ended (util/limits.h says why).
constexpr int64_t kOwnerHoldMs = limits::kOwnerHoldMs;

// A signal for a peer that is not connected here.
struct RemoteSignal {
  std::string_view type;                  // "offer", "answer" or "ice-candidate"
  const PeerId* connection;               // the peer id of the connection it came on
  std::string_view target;                // its "targetPeerId", as received
  std::string_view dataJson;              // its data's encoding
  const wire::outboundMessage* envelope;  // the relay envelope
};

class Mesh {
 public:
  virtual ~Mesh() = default;
  // Starts dialling, subscribing, ... Called once the hub serves.
  virtual void start() = 0;
  // Winds down (no more redials; links closed). The hub goes on serving its own peers.
  virtual void stop() = 0;
  // The hub is going away: tell the other hubs now, so that they need not wait for this one to
  // fall silent. Its peers are closed next, and their departures are not reported one by one
  // (no left() follows); stop() comes after. From the control thread.
  virtual void leaving() {}

  // True when this mesh knows where `target` is connected (a later mesh is then not asked).
  virtual bool knows(std::string_view target) = 0;
  // Takes a signal for a peer not connected here toward it.
  virtual void deliver(const RemoteSignal& s) = 0;

  // A local peer's announce into `network`: its record's data and IsHub afterwards, and the
  // hub flag of this announce's own data (what the members are told now).
  virtual void announced(const PeerId& id, Rank rank, const std::string& network,
                         const JsonText& data, bool isHub, bool hubFlag) = 0;
  // The connection left `network` while it stays: an announce into one network too many
  // (nobody told, `departure` null), or its own "leave", whose "peer-disconnected" the local
  // members of `network` were told (`departure`).
  virtual void leftNetwork(const PeerId& id, Rank rank, const std::string& network,
                           const wire::outboundMessage* departure = nullptr) = 0;
  // The connection ended and its registrations go. `departure` is the "peer-disconnected" the
  // local peers were told, or null when nobody was (a newer connection holds the id).
  virtual void left(const PeerId& id, Rank rank, const wire::outboundMessage* departure) = 0;
  // A "goodbye" (as relayed to the local peers); the connection's registrations go with it.
  virtual void goodbye(const PeerId& id, Rank rank, const wire::outboundMessage& envelope) = 0;
  // A connection was admitted here under `id`: an older one elsewhere is to be closed.
  // `holder`: the digest of the secret that owns the id (PEER_ID_OWNERSHIP); empty: not owned.
  virtual void admitted(const PeerId& id, Rank rank, const std::string& holder) = 0;
  // False when another hub knows `id` as owned by another holder than `holder` (connected
  // there, or left there less than the hold time ago).
  virtual bool mayHold(const PeerId& /*id*/, const std::string& /*holder*/) { return true; }
  // True when another hub admitted `id` after the local connection of rank `rank`: that
  // connection's end is then no departure of the peer, and nobody is told.
  virtual bool heldElsewhere(const PeerId& id, Rank rank) = 0;

  // The members of `network` this mesh knows elsewhere, for `newcomer`, which has just
  // announced into it (announced() came first, on this thread); null when none.
  virtual std::unique_ptr<RemoteMembers> remoteMembers(const PeerId& newcomer,
                                                       const std::string& network) = 0;
};

class MeshListener {
 public:
  virtual ~MeshListener() = default;
  // A message for the local peer `target` (a signal from elsewhere), written unchanged.
  virtual void deliverLocal(const std::string& target, const wire::outboundMessage& m) = 0;
  // The same message to every local member of `network` (a peer that arrived elsewhere).
  virtual void tellMembers(const std::string& network, const wire::outboundMessage& m) = 0;
  // The same message to each of the local peers `to` that is connected, each copy addressed to
  // its recipient ("targetPeerId"): a peer that announced elsewhere, told to the members the
  // mesh chose.
  virtual void tellEach(const std::vector<PeerId>& to, const wire::outboundMessage& m) = 0;
  // The same message to every local peer but `except`, each copy addressed to its recipient (a
  // peer that left elsewhere).
  virtual void tellEveryone(const std::string& except, const wire::outboundMessage& m) = 0;
  // As tellEveryone, to the local peers that are members of one of `networks` only (departures
  // scoped to the networks of the peer that left).
  virtual void tellSharing(const std::vector<std::string>& networks, const std::string& except,
                           const wire::outboundMessage& m) = 0;
  // A signal from elsewhere for the local peer `target`: `envelopeJson` (the relay envelope's
  // text) is delivered when `target` is connected here and its network is `network`.
  virtual void deliverSignal(const std::string& target, std::string_view network,
                             std::string_view envelopeJson) = 0;
  // Ends the local connection of rank `rank` under `id`, when it still holds the id: another
  // hub admitted the id after it.
  virtual void closeOlder(const PeerId& id, Rank rank) = 0;
  // Ends the local connection of rank `rank` under `id` with 4409 "id taken", when it still
  // holds the id: another hub admitted the id for another holder before it. (A listener that
  // does not tell the two apart ends it as replaced.)
  virtual void closeTaken(const PeerId& id, Rank rank) { closeOlder(id, rank); }
  // Runs `task` on the hub's executor for mesh work: always the same one, so tasks run one at a
  // time in the order posted, and what they send to peers leaves in batches.
  virtual void post(std::function<void()> task) = 0;
};

// A mesh that the entry point builds outside the hub (the cluster) and
// hands to it (Server::attachMeshes), with what it reports of itself: the hub serves the
// record on "/cluster" and adds the counters to "/metrics".
class MeshNode {
 public:
  virtual ~MeshNode() = default;
  // What the hub asks of it.
  virtual Mesh& mesh() = 0;
  // The "/cluster" record, line feed included.
  virtual std::string statusJSON() = 0;
  // Its counters for "/metrics".
  virtual void metrics(util::PrometheusText& p) = 0;
};

}  // namespace vostrel::server
