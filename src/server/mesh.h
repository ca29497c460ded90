// The mesh seam: everything the hub exchanges with other hubs goes through these two
// interfaces, so that neither the bootstrap links nor a cluster leaks into admission, dispatch
// or discovery.
//
// Mesh is what the hub asks of the other hubs; MeshListener is what they ask of the hub. The
// bootstrap links are one Mesh; a cluster is another; the hub holds any number of them, in
// order. Calls into a Mesh come from the shard handling the message that causes them and must
// not block; calls into the MeshListener may come from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "server/peer_id.h"
#include "server/peer_records.h"
#include "server/rank.h"
#include "wire/message.h"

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

  // A local peer's announce, departure (its connection's registrations removed) and
  // "goodbye" (as relayed to every local peer), for meshes that tell other hubs of them.
  virtual void announced(const PeerId& id, Rank rank, const std::string& network,
                         const JsonText& data, bool isHub) = 0;
  virtual void left(const PeerId& id, Rank rank, const wire::outboundMessage& departure) = 0;
  virtual void goodbye(const PeerId& id, const wire::outboundMessage& envelope) = 0;
  // A connection was admitted here under `id`: an older one elsewhere is to be closed.
  virtual void admitted(const PeerId& id, Rank rank) = 0;

  // The members of `network` this mesh knows elsewhere, for a newcomer; null when none.
  virtual std::unique_ptr<RemoteMembers> remoteMembers(const std::string& network) = 0;
};

class MeshListener {
 public:
  virtual ~MeshListener() = default;
  // A message for the local peer `target` (a signal from elsewhere), written unchanged.
  virtual void deliverLocal(const std::string& target, const wire::outboundMessage& m) = 0;
  // The same message to every local member of `network` (a peer that arrived elsewhere).
  virtual void tellMembers(const std::string& network, const wire::outboundMessage& m) = 0;
  // The same message to every local peer but `except` (a peer that left elsewhere).
  virtual void tellEveryone(const std::string& except, const wire::outboundMessage& m) = 0;
  // Ends the local connection under `id` when another hub admitted the id after it.
  virtual void closeOlder(const PeerId& id) = 0;
};

}  // namespace vostrel::server
