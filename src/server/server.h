// The hub: its settings, registries, threads and lifecycle, and every operation on peers.
//
// Threads. One control thread runs an io_context for everything that is not a peer's traffic:
// the listener, HTTP requests (the status endpoints and the opening handshake), the bootstrap
// links and the timers of the cleanup task and the kick-off. Each admitted peer connection is
// handed to one of the shards (one thread and one epoll each, net/shard.h), round-robin, and
// lives there until it ends: its messages are read, handled and answered on that shard, and a
// message for a peer on another shard crosses in that shard's inbound batch.
//
// Registries. Each is a type that owns its lock and its invariants (connection_table.h,
// peer_records.h, memberships.h, hub_records.h, relay_ledger.h, cross_hub_cache.h); what a
// connection registers carries its admission rank, and the rule of rank.h decides what a
// departure may remove. No two registry locks are held at once except in Memberships::forEach
// callers (memberships, then peer records) and in the connection table's writes (its lock,
// then the peer directory's); no lock is held while a frame is encoded or queued. A relayed
// signal takes none: the peer directory is read without a lock on the shards, and the target's
// network is checked on the target's shard (Server::admits).
//
// The mesh seam (mesh.h) carries everything exchanged with other hubs; the bootstrap links of
// hub mode are its first implementation (bootstrap_mesh.h), the cluster over NATS its second
// (in the cluster's own directory), asked first when configured. The entry point builds both and
// hands them in (attachMeshes): nothing here knows the cluster but through the seam.
//
// Where the operations live: lifecycle, threads and routes in server.cpp; the life of a peer
// connection (admission, departure, sends) in peers.cpp; message dispatch in dispatch.cpp;
// announcement and discovery in discovery.cpp; signal routing in signaling.cpp; the status
// endpoints in status.cpp; every limit and time in limits.h.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "net/frames.h"
#include "net/peer_connection.h"
#include "net/shard.h"
#include "server/connection_table.h"
#include "server/cross_hub_cache.h"
#include "server/hub_records.h"
#include "server/memberships.h"
#include "server/mesh.h"
#include "server/options.h"
#include "server/peer_id.h"
#include "server/peer_records.h"
#include "server/relay_ledger.h"
#include "util/metrics.h"
#include "util/rate_limit.h"
#include "util/thread_annotations.h"
#include "wire/json.h"
#include "wire/message.h"

namespace vostrel::net {
class HttpExchange;
class Router;
struct HttpTimeouts;
class TlsServerContext;
}  // namespace vostrel::net

namespace vostrel::auth {
class Verifier;
}  // namespace vostrel::auth

namespace vostrel::server {

using wire::ValuePtr;
class BootstrapMesh;
class EventSink;
class LinkHost;

// What the hub knows of a peer on its connection: its id, the rank of its admission, and the
// networks its announces joined. Touched by the connection's shard only.
struct Peer final : net::PeerContext {
  Peer(const PeerId& id) : id(id) {}
  std::string name() const override { return "peer " + id.str(); }
  PeerId id;
  bool isHub = false;     // IsHub of the latest announce
  bool departed = false;  // its registrations are removed ("goodbye", or its end)
  Rank rank = 0;
  // The networks joined, oldest first, the latest announce's last; made at the first announce,
  // so a peer that never announces does not pay for it.
  std::unique_ptr<std::vector<std::string>> networks;
  // Admitted by a signed token: the networks it lets the peer announce into (null: every
  // one) and when it runs out (seconds since the epoch; 0: admitted without a token).
  std::shared_ptr<const std::vector<std::string>> allowedNetworks;
  double tokenExp = 0;

  // The network a signal for this peer must name: its latest announce's ("global" before
  // any). The latest announce's network is the last joined: a "leave" of it makes the latest
  // remaining one's current, and the bound on networks drops the oldest, never the last.
  std::string_view signalNetwork() const {
    return networks && !networks->empty() ? std::string_view(networks->back()) : "global";
  }
};

// Gates of relayed signals (net::Gate, judged on the target's shard): the key is the network
// the signal names. A local peer's signal is counted there (routed, or dropped for its
// network); one from another hub is not counted again.
constexpr uint8_t kSignalGate = 1;
constexpr uint8_t kRemoteSignalGate = 2;

// What admission learnt of who holds a connection, handed to its shard: the owner's digest
// (empty: ids are not owned) and, with a signed token, what the token grants.
// The close of a connection under an id another holder owns (here or on another hub).
constexpr uint16_t kIdTaken = 4409;
net::FramePtr idTakenFrame();

struct Grant {
  std::string holder;
  std::shared_ptr<const std::vector<std::string>> networks;
  double tokenExp = 0;
};

// A peer connection as a look-up hands it out: where it lives and its admission's rank.
using ConnEntry = ConnectionTable::Entry;

class Server : private net::PeerConnection::Handler,
               private MeshListener,
               private net::Shard::GateKeeper {
 public:
  explicit Server(Options opts);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the TLS certificate and key when they are set, probes for a free port, starts the
  // shards, registers the routes, starts the cleanup task and the meshes, and serves in the
  // calling thread (the control thread). Returns only when serving ends, with the error's text:
  // "http: Server closed" when no port is free, "tls: ..." when the TLS files cannot be used.
  std::string Start();
  // Stops the cleanup ticks and the meshes (the bootstrap links close); serving and peers go
  // on.
  void Stop();
  // Ends serving: Start returns "http: Server closed". For embedding and tests.
  void Shutdown();
  // The clean end, from any thread (the process's signal handling calls it; `why` names the
  // signal in the log): "/ready" answers 503 from this call on; ShutdownDrainMs later
  // accepting stops, the meshes are told the hub is leaving, every peer is closed with 1001
  // "going away" (its departure is not told to the others), the meshes and the cleanup task
  // stop (Stop), and Start returns "" once every peer connection has closed or
  // ShutdownTimeoutMs has passed since the drain. Later calls do nothing.
  void beginShutdown(std::string why);
  bool shuttingDown() const { return shutdownRequested_.load(); }
  // After Start returned "": whether every connection closed within ShutdownTimeoutMs after
  // what was queued for it and its close were delivered, and how many were still open
  // otherwise.
  bool shutdownComplete() const {
    return shutdownOpen_.load() == 0 && shutdownUndelivered_.load() == 0 && eventsUndelivered_ == 0;
  }
  size_t shutdownOpenConnections() const { return shutdownOpen_.load(); }
  // Peer connections the shutdown closed before what was queued for them and their close
  // were delivered (the time bound ran out, or their transport failed).
  size_t shutdownUndelivered() const { return shutdownUndelivered_.load(); }
  // Events for EVENTS_URL that the receiver had not taken when the time bound ran out.
  uint64_t eventsUndelivered() const { return eventsUndelivered_; }
  // Waits until Start serves (true) or has failed (false).
  bool waitServing(std::chrono::milliseconds timeout);
  // The port actually listened on (differs from port() only when port() is 0).
  uint16_t listeningPort() const { return listeningPort_.load(); }
  // With TLS: reads the certificate and key files again (the hub does so on SIGHUP). New
  // connections use them; connections already open keep theirs; when the files cannot be used
  // the old ones stay. Logs the outcome and returns the error text (empty on success, and when
  // TLS is off, which makes it do nothing). Any thread, once Start serves.
  std::string reloadTls();

  int64_t port() const { return port_.load(); }
  const std::string& hubPeerId() const { return hubPeerId_; }
  // What the bootstrap links present as the owner's secret of the hub peer id ("peerSecret").
  const std::string& hubSecret() const { return hubSecret_; }
  // The token a bootstrap link presents: BOOTSTRAP_TOKEN, else (with AUTH_JWT_SECRET) one
  // signed here for this hub's peer id, else none.
  std::string dialToken() const;
  int64_t uptime() const;
  bool isRunning() const { return running.load(); }
  const Options& options() const { return opts; }

  // Serves one accepted connection (HTTP, then WebSocket once admitted), as the listener does
  // with each connection it accepts. On the control thread's io_context.
  void serveConnection(boost::asio::ip::tcp::socket socket);
  boost::asio::io_context& controlContext() { return ioc_; }
  // One pass of every shard on the calling thread, for a driver that starts no threads (the
  // fuzz harness drives a Server that never listens); returns how much work was done.
  int driveShards();

  // Operations of the hub, public so tests can drive them.
  int64_t tryPort(int64_t port, int64_t maxRetries, std::string& err);
  static std::string generatePeerId();
  // The connection registered under `peerId`, or nothing.
  std::optional<ConnEntry> getConn(const std::string& peerId);
  std::optional<peerInfo> getPeerInfo(const std::string& peerId);
  // The connected members of `network` but `excluded`, ascending.
  std::vector<std::string> getActivePeers(const std::string& excluded, const std::string& network);
  size_t connectionsSize();
  std::vector<hubInfo> getConnectedHubs();
  // Writes `m` to the peer registered under `peerId` (unchanged); false when there is none.
  bool forwardToLocalTarget(const std::string& peerId, const wire::outboundMessage& m);
  // Writes `m` to every connected member of `network`.
  void forwardToLocalPeers(const std::string& network, const wire::outboundMessage& m);
  // Writes `m` to every registered peer but `sender`, each with its own id as target; returns
  // how many.
  int broadcastToOthers(const std::string& sender, const wire::outboundMessage& m);
  void performCleanup();

  // The frame of one message to a peer: its JSON text in a single unmasked text frame.
  static net::FramePtr encodeFrame(const wire::outboundMessage& m);
  // One message for many targets: the text around the target is encoded once and shared by
  // every target's frame, which holds only the target of its own.
  class FrameParts {
   public:
    explicit FrameParts(const wire::outboundMessage& m);
    net::OutFrame frameFor(std::string_view target);

   private:
    static std::string head(const wire::outboundMessage& m);
    static std::string tail(const wire::outboundMessage& m);
    net::SharedFrame frame_;
  };
  static ValuePtr mergeMap(const ValuePtr& a, const wire::Object& b);
  static std::string hashSignalData(const ValuePtr& data);

  ValuePtr getStats();
  // The "/metrics" body, in the Prometheus text format (util/prometheus.h).
  std::string metricsText();
  // The counters of the calling thread: its shard's, or the control thread's (which only the
  // control thread may write).
  util::Counters& statsHere();
  // Status record writers (bodies of the four endpoints, line feed included).
  std::string healthJSON();
  std::string hubsJSON();
  std::string statsJSON();
  std::string hubStatsJSON();
  std::string clusterJSON();

  // The meshes, built by the entry point and handed in once, before Start: the bootstrap links
  // (present whatever the mode, idle outside hub mode) and, in a cluster, its node (null
  // otherwise). The node is asked first: it knows where its peers are, and the bootstrap links
  // take whatever nobody knows.
  void attachMeshes(std::unique_ptr<BootstrapMesh> links, std::unique_ptr<MeshNode> node = {});
  // What the meshes tell the hub, and what the bootstrap links ask of it (they are built with
  // them).
  MeshListener& meshListener() { return *this; }
  LinkHost& linkHost() { return *linkHost_; }
  // The bootstrap links.
  BootstrapMesh& bootstrap() { return *bootstrap_; }
  // The intake of one message that the bootstrap link `uri` read.
  void handleBootstrapMessage(const std::string& uri, std::string_view bytes);
  void disconnectBootstrap();

  // Registries, public so that tests drive them through their operations.
  ConnectionTable wsConns;
  PeerRecords peerData;
  Memberships networkPeers;
  HubRecords hubs;
  RelayLedger relayed;
  CrossHubCache crossHubCache;

  std::atomic<bool> running{false};
  std::atomic<int64_t> startTime{0};

 private:
  // PeerConnection::Handler
  void onMessage(net::PeerConnection& c, std::string_view message) override;
  void onEnd(net::PeerConnection& c, const net::ws::ReadFailure& why) override;
  void onCloseCut(net::PeerConnection& c) override;
  // Shard::GateKeeper: a relayed signal reaches its target only in the network the target is
  // in now (what its shard knows, announces and leaves having run there in order).
  bool admits(net::Connection* c, const net::Gate& gate) override;
  // MeshListener
  void deliverLocal(const std::string& target, const wire::outboundMessage& m) override;
  void tellMembers(const std::string& network, const wire::outboundMessage& m) override;
  void tellEach(const std::vector<PeerId>& to, const wire::outboundMessage& m) override;
  void tellEveryone(const std::string& except, const wire::outboundMessage& m) override;
  void tellSharing(const std::vector<std::string>& networks, const std::string& except,
                   const wire::outboundMessage& m) override;
  void deliverSignal(const std::string& target, std::string_view network,
                     std::string_view envelopeJson) override;
  void closeOlder(const PeerId& id, Rank rank) override;
  void closeTaken(const PeerId& id, Rank rank) override;
  void post(std::function<void()> task) override;
  // A departure ("peer-disconnected", "goodbye") of the local peer `p`: to every other peer, or
  // with scoped departures to those sharing one of its networks.
  void tellDeparture(const Peer& p, const wire::outboundMessage& m);

  static Peer& peerOf(net::PeerConnection& c) { return static_cast<Peer&>(c.context()); }

  void buildRoutes();
  void handleWS(net::HttpExchange& ex);
  // On the chosen shard: the connection's admission proper (replacement, the limit, the
  // record, "connected") and the start of its reading.
  void adopt(net::Shard& shard, std::unique_ptr<net::Transport> transport, std::string leftover,
             PeerId id, std::string remote, net::FramePtr answer, Grant grant);
  // Identity and access (access.cpp). Off unless a setting of it is set: the hub then admits
  // as it always has.
  bool identityChecks() const { return identityOn_; }
  // Reads the keys of signed tokens; the start error when they do not read.
  std::string loadIdentity();
  // The checks of an upgrade request when identity checks are on: the grant, or the close
  // code and reason that refuse it.
  struct Refusal {
    uint16_t code;
    std::string reason;
  };
  std::variant<Grant, Refusal> checkIdentity(net::HttpExchange& ex, const std::string& peerId);
  // Whether the request presents AUTH_TOKEN: in the Authorization header (Bearer) or, failing
  // that, in the "token" parameter.
  bool sharedTokenPresented(net::HttpExchange& ex) const;
  // Completes the handshake and closes at once with `code` and `reason`: nothing is
  // registered and nobody is told; a browser's page reads the code.
  void refuseUpgraded(net::HttpExchange& ex, net::FramePtr answer, uint16_t code,
                      const std::string& reason);
  // A fresh token for the connection's own identity ("refresh-token").
  void handleRefresh(net::PeerConnection& c, const wire::inboundMessage& m);
  // False (and the peer told why) when its token does not let it announce into `network`.
  bool announceAllowed(net::PeerConnection& c, const std::string& network);
  // Ends the connection when its token has run out and no fresh one came.
  void watchTokenExpiry(net::PeerConnection& c);
  // Runs `f` on the connection at `ref`, on its shard, if it is still there.
  void onConnection(net::ConnRef ref, std::function<void(net::PeerConnection&)> f);
  void sendTo(net::ConnRef ref, net::OutFrame frame, net::Gate gate = {});

  void handleMessage(net::PeerConnection& c, std::string_view bytes);
  void handlePing(net::PeerConnection& c);
  // TURN credentials (ice_servers.cpp): the "ice-servers" message for `id`, and the answer to
  // a peer that asks for it again.
  net::FramePtr iceServersFrame(const PeerId& id);
  void handleIceServers(net::PeerConnection& c);
  void handleGoodbye(net::PeerConnection& c, const wire::outboundMessage& envelope);
  void handleDisconnect(net::PeerConnection& c, const std::string& reason);
  void cleanupPeer(net::PeerConnection& c);
  void leaveNetwork(Peer& p, const std::string& network);
  void handleAnnounce(net::PeerConnection& c, const wire::inboundMessage& m);
  // "leave": the connection leaves one network it announced into; the network's other members
  // are told "peer-disconnected", its other networks and the connection stay.
  void handleLeave(net::PeerConnection& c, std::string_view network);
  void broadcastPeerDiscovered(const Peer& p, const std::string& network, bool hubFlag,
                               const JsonText& data);
  // A newcomer's list: the connected members of its network, then the members its meshes know
  // elsewhere, queued on its connection a few frames at a time under its backpressure.
  struct Listing;
  void sendExistingPeersToNew(net::PeerConnection& c, const std::string& network);
  bool produceListing(net::PeerConnection& c, Listing& l);
  // The connected members of `network` but `excluded`, with their connections and ids as
  // text, ascending.
  struct Member {
    PeerId id;
    net::ConnRef ref;
    std::string text;
  };
  std::vector<Member> activeMembers(const PeerId* excluded, const std::string& network);
  void handleSignaling(net::PeerConnection& c, const wire::inboundMessage& m,
                       const wire::outboundMessage& envelope);

  void startShards();
  void stopShards();
  void startCleanupTask();
  void scheduleCleanupTick();
  // Liveness, on each shard every PeerTimeoutMs / 3: pings its peers and ends those from which
  // nothing has arrived for PeerTimeoutMs.
  void scheduleSweep(net::Shard& shard);
  void sweepPeers(net::Shard& shard);
  void acceptLoop();
  // Shutdown steps on the control thread (shutdown.cpp).
  void closeForShutdown();
  void pollShutdown();
  // Logging of refusals and dropped peers, rate-limited per class (see util/rate_limit.h).
  void logRefusal(util::Admission what, const std::string& remote, std::string_view target,
                  std::string_view peer);
  void logDroppedPeer(const Peer& p);
  void scheduleLogFlush();
  void acceptAgainLater();
  // TLS (server_tls.cpp): the credentials when TLS_CERT_FILE and TLS_KEY_FILE are set (the
  // start error otherwise), and SIGHUP on the control thread calling reloadTls.
  std::string loadTls();
  void watchReloadSignal();
  void writeStatus(net::HttpExchange& ex, std::string body, unsigned status = 200);

  const Options opts;
  std::atomic<int64_t> port_;
  std::string hubPeerId_;
  std::string hubSecret_;

  boost::asio::io_context ioc_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  // Only the accept loop touches these; it has one operation pending at a time.
  std::unique_ptr<boost::asio::steady_timer> acceptTimer_;
  std::chrono::milliseconds acceptBackoff_{0};
  std::string listenerPanic_;  // how a failure of the listener's is reported, set by Start
  std::unique_ptr<net::Router> engine_;
  std::unique_ptr<net::HttpTimeouts> httpTimeouts_;
  std::unique_ptr<net::TlsServerContext> tls_;  // set by Start before serving; null: plain
  std::unique_ptr<boost::asio::signal_set> reloadSignal_;
  std::unique_ptr<boost::asio::steady_timer> cleanupTicker_;
  bool cleanupStopped_ = false;  // on the control thread
  std::chrono::steady_clock::time_point nextTick_;

  std::vector<std::unique_ptr<net::Shard>> shards_;
  std::vector<net::Shard*> shardPtrs_;
  std::vector<std::thread> shardThreads_;
  std::atomic<uint32_t> nextShard_{0};

  std::unique_ptr<LinkHost> linkHost_;
  std::unique_ptr<BootstrapMesh> bootstrap_;
  std::unique_ptr<MeshNode> cluster_;  // null when in no cluster
  std::unique_ptr<EventSink> events_;  // null without EVENTS_URL
  uint64_t eventsUndelivered_ = 0;     // set once Start has ended
  std::vector<Mesh*> meshes_;          // in the order they are asked; the bootstrap links last

  // Whether Start serves, for waitServing; held alone.
  util::Mutex stateMu_;
  util::CondVar stateCv_;
  int serveState_ GUARDED_BY(stateMu_) = 0;  // 0 not yet, 1 serving, -1 failed
  std::atomic<uint16_t> listeningPort_{0};
  std::string serveError_ GUARDED_BY(stateMu_);

  // Shutdown. The request is seen at once (by "/ready"); the rest runs on the control thread.
  enum class Phase : uint8_t { Serving, Draining, Closing, Done };
  std::atomic<bool> shutdownRequested_{false};
  Phase phase_ = Phase::Serving;           // on the control thread
  std::atomic<bool> closingPeers_{false};  // departures from here on are not told
  std::atomic<size_t> shutdownOpen_{0};
  std::atomic<size_t> shutdownUndelivered_{0};
  std::unique_ptr<boost::asio::steady_timer> shutdownTimer_;
  std::chrono::steady_clock::time_point shutdownDeadline_;
  std::chrono::steady_clock::time_point shutdownStarted_;

  std::unique_ptr<auth::Verifier> verifier_;  // null: no signed tokens
  bool identityOn_ = false;
  util::Counters controlStats_;
  // One per refusal class (401, 403, 400, 1008) and one for dropped slow peers.
  util::LogRateLimit refusalLog_[4];
  util::LogRateLimit droppedLog_;
  std::unique_ptr<boost::asio::steady_timer> logFlushTimer_;
};

// Makes an idle server with its bootstrap links and no cluster: nothing listens until Start.
std::unique_ptr<Server> NewServer(Options opts);
// The bootstrap links for `hub`, to be handed to its attachMeshes.
std::unique_ptr<BootstrapMesh> makeBootstrapLinks(Server& hub);

}  // namespace vostrel::server
