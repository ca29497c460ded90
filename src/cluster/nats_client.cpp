#include "cluster/nats_client.h"

#include <nats/nats.h>

#include <chrono>
#include <cstdlib>

#include "util/limits.h"
#include "util/thread_annotations.h"

namespace vostrel::cluster {

struct NatsClient::Impl {
  Config config;
  OnMessage onMessage;
  OnState onState;
  natsOptions* opts = nullptr;
  natsConnection* conn = nullptr;
  std::vector<natsSubscription*> subs;
  std::atomic<bool> active{true};  // false once closing: callbacks then do nothing
  std::atomic<State> state{State::Connecting};
  std::atomic<int64_t> maxPayload{limits::kClusterNatsMaxPayload};
  std::atomic<uint64_t> slow{0};

  // Held alone: the node's thread reads the URL under its own natsMu_, so this one comes after
  // that (Node::natsMu_ is the only lock ever held while this one is taken).
  util::Mutex mu;
  util::CondVar cv;
  std::string url GUARDED_BY(mu);
  size_t subsDone GUARDED_BY(mu) = 0;
  bool closed GUARDED_BY(mu) = false;

  void setState(State s, natsConnection* nc, const std::string& detail) {
    if (nc) {
      int64_t mp = natsConnection_GetMaxPayload(nc);
      if (mp > 0) maxPayload.store(mp, std::memory_order_relaxed);
      char buf[512];
      if (natsConnection_GetConnectedUrl(nc, buf, sizeof buf) == NATS_OK && buf[0]) {
        util::Lock lk(mu);
        url = redactedUrl(buf);
      }
    }
    state.store(s, std::memory_order_relaxed);
    if (active.load() && onState) onState(s, detail);
  }

  static Impl& of(void* p) { return *static_cast<Impl*>(p); }

  static void onMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* p) {
    Impl& self = of(p);
    if (self.active.load(std::memory_order_relaxed)) {
      const char* subject = natsMsg_GetSubject(msg);
      self.onMessage(
          subject ? std::string_view(subject) : std::string_view(),
          std::string_view(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg))));
    }
    natsMsg_Destroy(msg);
  }
  static void onConnected(natsConnection* nc, void* p) {
    of(p).setState(State::Connected, nc, "connected");
  }
  static void onReconnected(natsConnection* nc, void* p) {
    of(p).setState(State::Connected, nc, "reconnected");
  }
  static void onDisconnected(natsConnection* nc, void* p) {
    const char* last = nullptr;
    std::string why = "disconnected";
    if (natsConnection_GetLastError(nc, &last) != NATS_OK && last && *last)
      why += std::string(": ") + last;
    of(p).setState(State::Reconnecting, nullptr, why);
  }
  static void onClosed(natsConnection*, void* p) {
    Impl& self = of(p);
    self.state.store(State::Closed);
    util::Lock lk(self.mu);
    self.closed = true;
    self.cv.notifyAll();
  }
  static void onError(natsConnection*, natsSubscription*, natsStatus s, void* p) {
    if (s == NATS_SLOW_CONSUMER) of(p).slow.fetch_add(1, std::memory_order_relaxed);
  }
  static void onSubscriptionDone(void* p) {
    Impl& self = of(p);
    util::Lock lk(self.mu);
    ++self.subsDone;
    self.cv.notifyAll();
  }

  ~Impl() {
    for (auto* s : subs) natsSubscription_Destroy(s);
    if (conn) natsConnection_Destroy(conn);
    if (opts) natsOptions_Destroy(opts);
  }
};

namespace {

std::string statusText(natsStatus s) {
  const char* last = nats_GetLastError(nullptr);
  std::string out = natsStatus_GetText(s);
  if (last && *last && out != last) out += std::string(": ") + last;
  return out;
}

}  // namespace

NatsClient::NatsClient(Config config, OnMessage onMessage, OnState onState)
    : impl_(std::make_shared<Impl>()) {
  impl_->config = std::move(config);
  impl_->onMessage = std::move(onMessage);
  impl_->onState = std::move(onState);
}

NatsClient::~NatsClient() {
  Impl& i = *impl_;
  i.active = false;
  if (!i.conn) return;
  natsConnection_Close(i.conn);
  // The library calls back on its own threads; the callbacks' object must outlive them.
  util::UniqueLock lk(i.mu);
  bool done = i.cv.waitFor(lk, limits::kNatsCloseWait, [&] {
    i.mu.assertHeld();
    return i.closed && i.subsDone == i.subs.size();
  });
  lk.unlock();
  // A callback still pending after that long: better a small leak than a use after free.
  if (!done) new std::shared_ptr<Impl>(impl_);
}

bool NatsClient::start(const std::vector<std::string>& subjects, std::string& err) {
  Impl& i = *impl_;
  const Config& c = i.config;
  std::vector<const char*> servers;
  for (const auto& u : c.servers.urls) servers.push_back(u.c_str());
  natsStatus s = natsOptions_Create(&i.opts);
  auto fail = [&](const char* what) {
    err = std::string(what) + ": " + statusText(s);
    return false;
  };
  if (s != NATS_OK) return fail("NATS options");
  s = natsOptions_SetServers(i.opts, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK) s = natsOptions_SetName(i.opts, c.name.c_str());
  // What this node publishes is for the others; its own copies would only be dropped again.
  if (s == NATS_OK) s = natsOptions_SetNoEcho(i.opts, true);
  // Reconnect for ever, quickly: a failover to another server must take far less than the
  // other nodes' patience with a silent node.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(i.opts, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(i.opts, limits::kNatsReconnectWaitMs);
  if (s == NATS_OK)
    s = natsOptions_SetReconnectJitter(i.opts, limits::kNatsReconnectJitterMs,
                                       limits::kNatsReconnectJitterTlsMs);
  if (s == NATS_OK) s = natsOptions_SetTimeout(i.opts, limits::kNatsTimeoutMs);
  // A server that vanishes without closing the socket is noticed by unanswered pings.
  if (s == NATS_OK) s = natsOptions_SetPingInterval(i.opts, c.pingIntervalMs);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(i.opts, limits::kNatsMaxPingsOut);
  // One delivery thread for all subscriptions: one order for everything the node receives.
  if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(i.opts, true);
  if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(i.opts, true, &Impl::onConnected, &i);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(i.opts, &Impl::onDisconnected, &i);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(i.opts, &Impl::onReconnected, &i);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(i.opts, &Impl::onClosed, &i);
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(i.opts, &Impl::onError, &i);
  if (s != NATS_OK) return fail("NATS options");
  if (c.servers.tls) {
    // The system's trust store (or the file SSL_CERT_FILE names), as for wss:// links.
    const char* file = std::getenv("SSL_CERT_FILE");
    s = natsOptions_SetSecure(i.opts, true);
    if (s == NATS_OK)
      s = natsOptions_LoadCATrustedCertificates(
          i.opts, file && *file ? file : "/etc/ssl/certs/ca-certificates.crt");
    if (s != NATS_OK) return fail("NATS TLS trust store");
  }
  if (!c.credsFile.empty()) {
    s = natsOptions_SetUserCredentialsFromFiles(i.opts, c.credsFile.c_str(), nullptr);
    if (s != NATS_OK) return fail("CLUSTER_CREDS");
  }
  s = natsConnection_Connect(&i.conn, i.opts);
  bool connected = s == NATS_OK;
  if (!connected && s != NATS_NOT_YET_CONNECTED) return fail("NATS connect");
  for (const auto& subject : subjects) {
    natsSubscription* sub = nullptr;
    s = natsConnection_Subscribe(&sub, i.conn, subject.c_str(), &Impl::onMsg, &i);
    if (s != NATS_OK) return fail("NATS subscribe");
    i.subs.push_back(sub);
    natsSubscription_SetOnCompleteCB(sub, &Impl::onSubscriptionDone, &i);
    // Bursts (a snapshot, a dead node's peers) must not be dropped by the library; what the
    // node keeps waiting for its own executor is bounded apart.
    natsSubscription_SetPendingLimits(sub, limits::kNatsPendingMessages, limits::kNatsPendingBytes);
  }
  if (connected) {
    // Said connected once the server has the subscriptions: nothing sent to this node after
    // that is missed.
    natsConnection_FlushTimeout(i.conn, limits::kNatsTimeoutMs);
    i.setState(State::Connected, i.conn, "connected");
  }
  return true;
}

bool NatsClient::publish(const std::string& subject, std::string_view data) {
  Impl& i = *impl_;
  if (!i.conn) return false;
  return natsConnection_Publish(i.conn, subject.c_str(), data.data(),
                                static_cast<int>(data.size())) == NATS_OK;
}

int64_t NatsClient::maxPayload() const { return impl_->maxPayload.load(); }
NatsClient::State NatsClient::state() const { return impl_->state.load(); }
uint64_t NatsClient::slowConsumerDrops() const { return impl_->slow.load(); }

std::string NatsClient::connectedUrl() const {
  util::Lock lk(impl_->mu);
  return impl_->url;
}

}  // namespace vostrel::cluster
