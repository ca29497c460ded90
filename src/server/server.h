// The hub: its settings, registries, lifecycle and every operation on peers.
//
// One Server owns the whole state of a hub. Each registry is a hash table keyed by text behind
// its own mutex; locks are taken one at a time, except in the documented orders
// (networkMu -> peersMu, networkMu -> a link's queue, bootstrapMu -> a link's queue, and
// admission closing a replaced connection under wsMu). The cross-hub cache is a type of its own
// with its own (leaf) lock. No registry lock is held while a message is encoded, and a send
// only appends to the recipient's outbound queue.
//
// Where the operations live: lifecycle and routes in server.cpp, the life of a peer connection
// (admission, departure, sends) in peers.cpp, message dispatch in dispatch.cpp, announcement
// and discovery in discovery.cpp, signal routing in signaling.cpp, the status endpoints in
// status.cpp.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/http_session.h"
#include "net/link_session.h"
#include "net/ws_dialer.h"
#include "net/peer_session.h"
#include "server/cross_hub_cache.h"
#include "server/options.h"
#include "server/relay_ledger.h"
#include "wire/json.h"
#include "wire/message.h"

namespace vostrel::server {

using wire::ValuePtr;
using Conn = std::shared_ptr<net::PeerSession>;
// A JSON value kept as its encoding (keys ascending, compact), shared and never changed: the
// text costs what the peer sent, where a decoded tree costs tens of times that.
using JsonText = std::shared_ptr<const std::string>;

// One admitted peer id. Fields are read and written under peersMu.
struct peerInfo {
  std::string PeerId;
  int64_t ConnectedAt = 0;
  int64_t LastActivity = 0;
  std::string RemoteAddress;
  bool Connected = false;
  bool Announced = false;
  int64_t AnnouncedAt = 0;
  std::string NetworkName;
  JsonText Data;  // the announced data object, null when none
  bool IsHub = false;
  uint64_t admission = 0;  // rank of the admission of the connection it belongs to
};

// One local peer registered as a hub. Never changed in place.
struct hubInfo {
  std::string PeerId;
  int64_t RegisteredAt = 0;
  int64_t LastActivity = 0;
  std::string NetworkName;
  JsonText Data;  // the announced data object, null when none
  uint64_t admission = 0;  // rank of the connection whose announce made it
};

// One bootstrap link. Fields under bootstrapMu. Shared by the registry, the link's reader and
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
};

class Server : private net::PeerSession::Handler {
 public:
  explicit Server(Options opts);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Probes for a free port, registers the routes, starts the cleanup and bootstrap tasks and
  // serves HTTP in the calling thread (plus one more thread per further core). Returns only
  // when serving ends, with the error's text: "http: Server closed" when no port is free.
  std::string Start();
  // Stops the cleanup ticks and closes the bootstrap links; serving and peers go on.
  void Stop();

  // Ends serving: Start returns "http: Server closed". For embedding and tests.
  void Shutdown();
  // Waits until Start serves (true) or has failed (false).
  bool waitServing(std::chrono::milliseconds timeout);
  // The port actually listened on (differs from port() only when port() is 0).
  uint16_t listeningPort() const { return listeningPort_.load(); }

  int64_t port() const { return port_.load(); }
  const std::string& hubPeerId() const { return hubPeerId_; }
  int64_t uptime() const;
  bool isRunning() const { return running.load(); }

  // Serves one accepted connection (HTTP, then WebSocket once admitted) on the socket's own
  // executor, as the listener does with each connection it accepts.
  void serveConnection(boost::asio::ip::tcp::socket socket);

  // Operations of the hub, public so tests can drive them directly.
  int64_t tryPort(int64_t port, int64_t maxRetries, std::string& err);
  static std::string generatePeerId();

  bool sendToConn(const Conn& conn, const wire::outboundMessage& m);
  bool forwardToLocalTarget(const std::string& peerId, const wire::outboundMessage& m);
  int broadcastToOthers(const std::string& sender, wire::outboundMessage m);
  Conn getConn(const std::string& peerId);
  std::optional<peerInfo> getPeerInfo(const std::string& peerId);
  std::vector<std::string> getActivePeers(const std::string& excluded, const std::string& network);
  void forwardToLocalPeers(const std::string& network, const wire::outboundMessage& m);
  // The frame of one message to a peer: its JSON text in a single unmasked text frame.
  static net::FramePtr encodeFrame(const wire::outboundMessage& m);
  // One message for many targets: the text around the target is encoded once and shared by
  // every target's frame, which holds only the target of its own.
  class FrameParts {
   public:
    explicit FrameParts(const wire::outboundMessage& m);
    net::OutFrame frameFor(std::string_view target);

   private:
    std::string head_;
    net::FramePtr tail_;
    size_t framedFor_ = SIZE_MAX;  // the target length framedHead_ was built for
    net::FramePtr framedHead_;     // frame header and head_, for targets of that length
  };
  // The connected members of a network other than `excluded`, by ascending id.
  std::vector<std::pair<std::string, Conn>> activeMembers(const std::string& excluded,
                                                          const std::string& network);
  static ValuePtr mergeMap(const ValuePtr& a, const wire::Object& b);
  static std::string hashSignalData(const ValuePtr& data);
  void performCleanup();
  size_t connectionsSize();

  ValuePtr getStats();
  std::vector<hubInfo> getConnectedHubs();

  // Status record writers (bodies of the four endpoints, line feed included).
  std::string healthJSON();
  std::string hubsJSON();
  std::string statsJSON();
  std::string hubStatsJSON();

  // The intake of one message that the bootstrap link `uri` read (hubs.cpp).
  void handleBootstrapMessage(const std::string& uri, std::string_view bytes);

 private:
  // PeerSession::Handler
  void onMessage(net::PeerSession& s, std::string_view message) override;
  void onEnd(net::PeerSession& s, const net::ws::ReadFailure& why) override;

  void buildRoutes();
  void handleWS(net::HttpExchange& ex);
  void handleMessage(net::PeerSession& s, const std::string& peerId, std::string_view bytes);
  void handlePing(const std::string& peerId);
  void handleGoodbye(net::PeerSession& s, const std::string& peerId,
                     const wire::outboundMessage& envelope);
  void handleDisconnect(net::PeerSession& s, const std::string& peerId, const std::string& reason);
  void cleanupPeer(net::PeerSession& s, const std::string& peerId);
  // Takes the peer out of one network it joined through `s`, unless a newer connection's
  // announce holds the membership now; drops the network when it has no member left.
  void leaveNetwork(net::PeerSession& s, const std::string& peerId, const std::string& network);
  void handleAnnounce(net::PeerSession& s, const std::string& peerId,
                      const wire::inboundMessage& m);
  void registerHub(const std::string& peerId, const std::string& network, const JsonText& data,
                   uint64_t admission);
  void broadcastPeerDiscovered(const std::string& peerId, const std::string& network, bool hubFlag,
                               const JsonText& data);
  // A newcomer's list: the connected members of its network, then the cached cross-hub peers,
  // queued on its connection a few frames at a time under the connection's backpressure.
  struct Listing;
  void sendExistingPeersToNew(net::PeerSession& s, const std::string& peerId,
                              const std::string& network);
  bool produceListing(net::PeerSession& s, Listing& l);
  void handleSignaling(const std::string& peerId, const wire::inboundMessage& m,
                       const wire::outboundMessage& envelope);
  void forwardSignalToBootstrap(const std::string& target, const wire::outboundMessage& envelope);

  // Bootstrap links and what arrives over them (hubs.cpp).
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
  // Stores one report in the cross-hub cache; true when it is to be passed on to the local
  // members (a new entry, or one whose data changed).
  bool cacheCrossHubPeer(const std::string& network, const std::string& peerId,
                         const ValuePtr& data, std::string_view dataJson);
  void emitHubDiscovered(const std::string& peerId, const std::string& uri);

 public:
  void disconnectBootstrap();

 private:

  void startCleanupTask();
  void scheduleCleanupTick();
  // Liveness: every PeerTimeoutMs / 3, pings each peer connection and ends those from which
  // nothing has arrived for PeerTimeoutMs.
  void scheduleSweep();
  void sweepPeers();
  // Runs `f` as an entry point of its own: a failure is reported on standard error and ends
  // only that operation.
  template <class F>
  void guarded(const char* what, F&& f);
  void acceptLoop();
  void acceptAgainLater();
  void writeStatus(net::HttpExchange& ex, std::string body);

 public:
  // Registries. Public for white-box tests; take the lock before touching one.
  std::mutex wsMu;
  std::unordered_map<std::string, Conn> wsConns;
  uint64_t admissions = 0;  // under wsMu: the rank of the latest admission
  std::mutex peersMu;
  std::unordered_map<std::string, peerInfo> peerData;
  std::mutex networkMu;
  // network name -> member id -> admission rank of the connection whose announce added it
  std::unordered_map<std::string, std::unordered_map<std::string, uint64_t>> networkPeers;
  std::mutex hubsMu;
  std::unordered_map<std::string, hubInfo> hubs;
  RelayLedger relayLedger;
  std::mutex bootstrapMu;
  std::unordered_map<std::string, std::shared_ptr<bootstrapConn>> bootstrapConns;

  std::atomic<bool> running{false};
  std::atomic<int64_t> startTime{0};

 private:
  const Options opts;

 public:
  // What bootstrap hubs reported, bounded by the settings (owns its lock).
  CrossHubCache crossHubCache;

 private:
  std::atomic<int64_t> port_;
  std::string hubPeerId_;

  boost::asio::io_context ioc_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  // Only the accept loop touches these; it has one operation pending at a time.
  std::unique_ptr<boost::asio::steady_timer> acceptTimer_;
  std::chrono::milliseconds acceptBackoff_{0};
  std::string listenerPanic_;  // how a failure of the listener's is reported, set by Start
  net::Router engine_;
  boost::asio::strand<boost::asio::io_context::executor_type> timerStrand_;
  std::unique_ptr<boost::asio::steady_timer> cleanupTicker_;
  bool cleanupStopped_ = false;  // on timerStrand_
  std::chrono::steady_clock::time_point nextTick_;
  std::unique_ptr<boost::asio::steady_timer> kickoffTimer_;
  net::HttpTimeouts httpTimeouts_;  // from opts, as in force
  net::DialOptions dialOptions_;  // proxies from the environment, read once
  // Every link still alive (under bootstrapMu), registered or not, so shutdown can free them.
  std::vector<std::weak_ptr<net::LinkSession>> liveLinks_;
  std::vector<std::thread> workers_;
  // Every peer connection from admission to its end (registered or not): the liveness sweep
  // walks them.
  std::mutex sessionsMu_;
  std::unordered_map<uint64_t, std::weak_ptr<net::PeerSession>> sessions_;
  std::unique_ptr<boost::asio::steady_timer> sweepTimer_;  // on timerStrand_

  std::mutex stateMu_;
  std::condition_variable stateCv_;
  int serveState_ = 0;  // 0 not yet, 1 serving, -1 failed
  std::atomic<uint16_t> listeningPort_{0};
  std::string serveError_;
};

// Makes an idle server: nothing listens until Start.
std::unique_ptr<Server> NewServer(Options opts);

}  // namespace vostrel::server
