// forwarder: the hub's relay without its JSON. The hub's own HTTP session, shards, WebSocket
// framing and per-connection outbound queue, and nothing else: a peer is admitted under the
// peer id of its URL, and each message it sends goes unchanged to the connection registered
// under the message's "targetPeerId", found by a byte search. No JSON is decoded or encoded.
//
// Settings from the environment: PORT (default 0: a port the system chooses), HOST (default
// 127.0.0.1) and SHARDS, the number of threads (default: one per core). It serves until killed.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/frames.h"
#include "net/http_session.h"
#include "net/http_util.h"
#include "net/peer_connection.h"
#include "net/shard.h"
#include "net/ws_accept.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using vostrel::net::PeerConnection;

// The value of the first "targetPeerId" key: the quoted text after it, taken as it stands
// (peer ids hold no escapes). Empty when there is none.
std::string_view targetOf(std::string_view msg) {
  constexpr std::string_view key = "\"targetPeerId\"";
  auto at = msg.find(key);
  if (at == std::string_view::npos) return {};
  size_t i = at + key.size();
  auto blank = [&](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (i < msg.size() && blank(msg[i])) ++i;
  if (i >= msg.size() || msg[i] != ':') return {};
  ++i;
  while (i < msg.size() && blank(msg[i])) ++i;
  if (i >= msg.size() || msg[i] != '"') return {};
  size_t start = ++i;
  auto end = msg.find('"', start);
  if (end == std::string_view::npos) return {};
  return msg.substr(start, end - start);
}

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Peer final : vostrel::net::PeerContext {
  explicit Peer(std::string id) : id(std::move(id)) {}
  std::string id;
};

// The hub's own HTTP layer on one control thread, and its shards for the peers.
class Forwarder : public PeerConnection::Handler {
 public:
  Forwarder(asio::io_context& ioc, unsigned shards) : ioc_(ioc) {
    for (unsigned i = 0; i < shards; ++i)
      shards_.push_back(std::make_unique<vostrel::net::Shard>(i, shards));
    for (auto& s : shards_) ptrs_.push_back(s.get());
    for (auto& s : shards_) s->link(ptrs_);
    router_.get("/ws", [this](vostrel::net::HttpExchange& ex) { admit(ex); });
    router_.get("/", [this](vostrel::net::HttpExchange& ex) { admit(ex); });
  }

  void run(const tcp::endpoint& ep) {
    acceptor_.emplace(ioc_);
    acceptor_->open(ep.protocol());
    acceptor_->set_option(asio::socket_base::reuse_address(true));
    acceptor_->bind(ep);
    acceptor_->listen(asio::socket_base::max_listen_connections);
    accept();
    std::vector<std::thread> threads;
    for (auto& s : shards_) threads.emplace_back([s = s.get()] { s->run(); });
    ioc_.run();
    for (auto& s : shards_) s->stop();
    for (auto& t : threads) t.join();
  }

 private:
  void accept() {
    acceptor_->async_accept(ioc_, [this](const boost::system::error_code& ec, tcp::socket s) {
      if (!ec) std::make_shared<vostrel::net::HttpSession>(std::move(s), router_)->start();
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors, most likely: try again shortly rather than spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      accept();
    });
  }

  void admit(vostrel::net::HttpExchange& ex) {
    std::string peerId = vostrel::net::queryValue(ex.target().rawQuery, "peerId").value_or("");
    auto answer = vostrel::net::upgradeAnswer(ex.request());
    if (peerId.empty() || !answer) {
      ex.respond(vostrel::net::textError(400, "Bad Request"));
      return;
    }
    std::string leftover;
    auto transport = std::make_shared<std::unique_ptr<vostrel::net::Transport>>(
        vostrel::net::takeTransport(ex, leftover));
    if (!*transport) return;
    auto& shard = *shards_[next_++ % shards_.size()];
    shard.post([this, &shard, transport, peerId, leftover = std::move(leftover),
                answer = *answer]() mutable {
      int fd = (*transport)->fd();
      auto owned = std::make_unique<PeerConnection>(std::move(*transport), 1u << 20, this,
                                                    std::make_unique<Peer>(peerId));
      PeerConnection& conn = *owned;
      if (!shard.adopt(std::move(owned), fd)) return;
      conn.sendControl(answer);
      std::optional<vostrel::net::ConnRef> replaced;
      {
        std::lock_guard<std::mutex> lk(mu_);
        auto [it, added] = conns_.try_emplace(peerId, conn.ref());
        if (!added) {
          replaced = it->second;
          it->second = conn.ref();
        }
      }
      if (replaced) {
        auto* other = ptrs_[replaced->shard];
        other->post([other, ref = *replaced] {
          if (auto* c = other->find(ref)) static_cast<PeerConnection*>(c)->replace();
        });
      }
      // The same first message as the hub's, so clients can tell admission happened.
      auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
      conn.send(vostrel::net::makeTextFrame(
          R"({"type":"connected","data":{"peerId":")" + peerId +
          R"("},"fromPeerId":"system","networkName":"global","timestamp":)" + std::to_string(now) +
          "}"));
      conn.start(std::move(leftover));
    });
  }

  void onMessage(PeerConnection&, std::string_view message) override {
    std::string_view target = targetOf(message);
    if (target.empty()) return;
    vostrel::net::ConnRef to;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = conns_.find(target);
      if (it == conns_.end()) return;
      to = it->second;
    }
    vostrel::net::Shard::send(ptrs_, to, vostrel::net::makeTextFrame(message), false);
  }

  void onEnd(PeerConnection& c, const vostrel::net::ws::ReadFailure&) override {
    auto& p = static_cast<Peer&>(c.context());
    std::lock_guard<std::mutex> lk(mu_);
    auto it = conns_.find(p.id);
    if (it != conns_.end() && it->second == c.ref()) conns_.erase(it);
  }

  asio::io_context& ioc_;
  std::optional<tcp::acceptor> acceptor_;
  vostrel::net::Router router_;
  std::vector<std::unique_ptr<vostrel::net::Shard>> shards_;
  std::vector<vostrel::net::Shard*> ptrs_;
  unsigned next_ = 0;
  std::mutex mu_;
  std::unordered_map<std::string, vostrel::net::ConnRef, TextHash, std::equal_to<>> conns_;
};

}  // namespace

int main() {
  const char* portText = std::getenv("PORT");
  const char* hostText = std::getenv("HOST");
  auto port = static_cast<uint16_t>(portText && *portText ? std::atoi(portText) : 0);
  std::string host = hostText && *hostText ? hostText : "127.0.0.1";
  try {
    asio::io_context ioc(1);
    // As the hub: one shard per core, unless SHARDS says how many.
    const char* shardsText = std::getenv("SHARDS");
    unsigned shards = shardsText && *shardsText
                          ? static_cast<unsigned>(std::max(1, std::atoi(shardsText)))
                          : std::max(1u, std::thread::hardware_concurrency());
    Forwarder fwd(ioc, shards);
    fwd.run(tcp::endpoint(asio::ip::make_address(host), port));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "forwarder: %s\n", e.what());
    return 1;
  }
  return 1;
}
