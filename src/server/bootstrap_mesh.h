// The bootstrap links of hub mode, as one implementation of the mesh seam (mesh.h): the links
// dialled to the configured bootstrap hubs, their opening exchange and redials, the relay of
// signals for peers that are not here, and the intake of what bootstrap hubs send (signals for
// local peers, reports of their peers, kept in the cross-hub cache and listed to newcomers).
//
// Runs on the hub's control thread; deliver() is called from the shards and only queues on
// the links. The link registry is guarded by its own mutex.
//
// It sees of the hub only what it needs: the settings, the narrow LinkHost below, what it tells
// the local peers (MeshListener), the relay ledger its relays are recorded in and the cross-hub
// cache it keeps. The entry point builds it and hands it to the hub (Server::attachMeshes).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/link_session.h"
#include "net/ws_dialer.h"
#include "server/mesh.h"
#include "server/options.h"
#include "util/metrics.h"
#include "util/thread_annotations.h"

namespace vostrel::server {

class CrossHubCache;
class RelayLedger;

// What the bootstrap links ask of the hub they belong to.
class LinkHost {
 public:
  virtual ~LinkHost() = default;
  // The control thread's context: the links' dials, timers and sessions run on it.
  virtual boost::asio::io_context& controlContext() = 0;
  // The port the hub listens on (never dialled as a bootstrap hub).
  virtual int64_t port() const = 0;
  // The hub peer id the links are admitted under, and the owner's secret of it.
  virtual const std::string& hubPeerId() const = 0;
  virtual const std::string& hubSecret() const = 0;
  // The token a link presents: BOOTSTRAP_TOKEN, else one signed by the hub, else none.
  virtual std::string dialToken() const = 0;
  // Whether the hub serves: a dropped link is redialled only while it does.
  virtual bool isRunning() const = 0;
  // The counters of the calling thread.
  virtual util::Counters& statsHere() = 0;
  // Every local peer's membership (network, peer id), and whether a peer has announced: what
  // a new link is told of the local peers.
  virtual std::vector<std::pair<std::string, PeerId>> memberships() = 0;
  virtual bool announced(const PeerId& id) = 0;
};

// One bootstrap link. `uri` is set before the record is shared and never changes; the other
// fields are under the mesh's mutex (the analysis cannot name another object's mutex, so this
// is written here instead of with GUARDED_BY). Shared by the registry, the link's reader and
// its pending redial; the connection closes when the last of them lets the record go, and the
// session is then released on its own executor (whichever thread lets the record go).
struct bootstrapConn {
  ~bootstrapConn() { net::LinkSession::closeAndRelease(std::move(ws)); }
  std::string uri;
  std::shared_ptr<net::LinkSession> ws;
  bool connected = false;
  int64_t lastAttempt = 0;
  int64_t attemptNum = 0;
  std::shared_ptr<boost::asio::steady_timer> reconnectTimer;
  // While the link stands on a token this hub signs itself: when the next fresh one is sent.
  std::shared_ptr<boost::asio::steady_timer> refreshTimer;
};

class BootstrapMesh final : public Mesh {
 public:
  BootstrapMesh(const Options& opts, LinkHost& hub, MeshListener& listener, RelayLedger& relayed,
                CrossHubCache& crossHubCache);
  ~BootstrapMesh() override;

  // Mesh
  void start() override;  // the kick-off: dials every bootstrap hub after a second (hub mode)
  void stop() override;   // disconnectBootstrap: no more redials, every link closed
  bool knows(std::string_view) override { return false; }
  void deliver(const RemoteSignal& s) override;
  void announced(const PeerId&, Rank, const std::string&, const JsonText&, bool, bool) override {}
  void leftNetwork(const PeerId&, Rank, const std::string&,
                   const wire::outboundMessage* = nullptr) override {}
  void left(const PeerId&, Rank, const wire::outboundMessage*) override {}
  void goodbye(const PeerId&, Rank, const wire::outboundMessage&) override {}
  void admitted(const PeerId&, Rank, const std::string&) override {}
  // A link admitted on a token this hub signed itself hands the far end a fresh one every
  // half hour ("refresh-token"), so that its expiry never ends the link.
  void scheduleTokenRefresh(const std::shared_ptr<bootstrapConn>& record);
  bool heldElsewhere(const PeerId&, Rank) override { return false; }
  std::unique_ptr<RemoteMembers> remoteMembers(const PeerId& newcomer,
                                               const std::string& network) override;

  // The intake of one message that the link `uri` read.
  void handleBootstrapMessage(const std::string& uri, std::string_view bytes);

  // For the status endpoints.
  struct LinkStatus {
    std::string uri;
    bool connected;
    int64_t attemptNum, lastAttempt;
  };
  std::vector<LinkStatus> links();
  int64_t connectedLinks();
  // Lets every link go while the control thread runs nothing (the hub's end).
  void shutdown();

 private:
  void connectToBootstrapHubs();
  void dialBootstrapFrom(size_t index);
  void connectToHub(const std::string& uri, int64_t attempt, std::function<void()> done);
  // The completion of one dial: registers and opens the link, or leaves no trace.
  void onDialed(const std::string& uri, int64_t attempt, boost::system::error_code ec,
                std::unique_ptr<net::ClientConnection> conn);
  void handleBootstrapOpen(const std::shared_ptr<bootstrapConn>& record);
  void handleBootstrapClose(const std::shared_ptr<bootstrapConn>& record);
  void sendAnnouncementToBootstrap(net::LinkSession& link);
  void announceLocalPeersToBootstrap(net::LinkSession& link);
  void emitBootstrapConnected(const std::string& uri);
  // Writes the signal to every connected link; returns how many.
  size_t forwardSignalToBootstrap(const wire::outboundMessage& envelope);
  // Stores one report in the cross-hub cache; true when it is to be passed on to the local
  // members (a new entry, or one whose data changed).
  bool cacheCrossHubPeer(const std::string& network, const std::string& peerId,
                         std::string_view dataJson, bool idIsString);
  void emitHubDiscovered(const std::string& peerId, const std::string& uri);

  const Options& opts_;
  LinkHost& hub_;
  MeshListener& listener_;
  RelayLedger& relayed_;
  CrossHubCache& crossHubCache_;
  net::DialOptions dialOptions_;  // proxies from the environment, read once
  std::unique_ptr<boost::asio::steady_timer> kickoffTimer_;

  // Order: this mutex, then a link's own (LinkSession::mu_): links are written and closed under
  // it. Never the other way round: a link calls its reader and end handlers, which take this
  // one, without its own held. (The analysis cannot check the order of mutexes of two classes
  // that do not see each other; it is written here.)
  util::Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<bootstrapConn>> bootstrapConns_ GUARDED_BY(mu_);
  // Every link still alive, registered or not, so shutdown can free them.
  std::vector<std::weak_ptr<net::LinkSession>> liveLinks_ GUARDED_BY(mu_);
};

}  // namespace vostrel::server
