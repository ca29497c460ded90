// forwarder: the floor under the hub's relay cost. The hub's own HTTP session, WebSocket
// framing and per-connection outbound queue, and nothing else: a peer is admitted under the
// peer id of its URL, and each message it sends goes unchanged to the connection registered
// under the message's "targetPeerId", found by a byte search. No JSON is decoded or encoded.
//
// Settings from the environment: PORT (default 0: a port the system chooses), HOST (default
// 127.0.0.1) and SHARDS, the number of threads (default: one per core). It serves until killed.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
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

#include "net/http_session.h"
#include "net/http_util.h"
#include "net/peer_session.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using vostrel::net::PeerSession;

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

class Forwarder : public PeerSession::Handler {
 public:
  explicit Forwarder(asio::io_context& ioc) : ioc_(ioc) {
    router_.get("/ws", [this](vostrel::net::HttpExchange& ex) { admit(ex); });
    router_.get("/", [this](vostrel::net::HttpExchange& ex) { admit(ex); });
  }

  void listen(const tcp::endpoint& ep) {
    acceptor_.emplace(ioc_);
    acceptor_->open(ep.protocol());
    acceptor_->set_option(asio::socket_base::reuse_address(true));
    acceptor_->bind(ep);
    acceptor_->listen(asio::socket_base::max_listen_connections);
    accept();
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
    auto key = ex.request()[http::field::sec_websocket_key];
    if (peerId.empty() || key.empty()) {
      ex.respond(vostrel::net::textError(400, "Bad Request"));
      return;
    }
    auto answer = std::make_shared<const std::string>(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        vostrel::net::websocketAccept(std::string_view(key.data(), key.size())) + "\r\n\r\n");
    std::string leftover;
    auto socket = ex.takeSocket(leftover);
    auto conn = std::make_shared<PeerSession>(std::move(socket), std::move(leftover), 1u << 20,
                                              static_cast<PeerSession::Handler*>(this));
    conn->peerId = peerId;
    conn->sendRaw(answer);
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto [it, added] = conns_.try_emplace(peerId, conn);
      if (!added) {
        it->second->replace();
        it->second = conn;
      }
    }
    // The same first message as the hub's, so clients can tell admission happened.
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    conn->send(vostrel::net::makeTextFrame(
        R"({"type":"connected","data":{"peerId":")" + peerId +
        R"("},"fromPeerId":"system","networkName":"global","timestamp":)" + std::to_string(now) +
        "}"));
    conn->start();
  }

  void onMessage(PeerSession&, std::string_view message) override {
    std::string_view target = targetOf(message);
    if (target.empty()) return;
    std::shared_ptr<PeerSession> to;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = conns_.find(target);
      if (it == conns_.end()) return;
      to = it->second;
    }
    to->send(vostrel::net::makeTextFrame(message));
  }

  void onEnd(PeerSession& s, const vostrel::net::ws::ReadFailure&) override {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = conns_.find(s.peerId);
    if (it != conns_.end() && it->second.get() == &s) conns_.erase(it);
  }

  asio::io_context& ioc_;
  std::optional<tcp::acceptor> acceptor_;
  vostrel::net::Router router_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<PeerSession>, TextHash, std::equal_to<>> conns_;
};

}  // namespace

int main() {
  const char* portText = std::getenv("PORT");
  const char* hostText = std::getenv("HOST");
  auto port = static_cast<uint16_t>(portText && *portText ? std::atoi(portText) : 0);
  std::string host = hostText && *hostText ? hostText : "127.0.0.1";
  try {
    asio::io_context ioc;
    Forwarder fwd(ioc);
    fwd.listen(tcp::endpoint(asio::ip::make_address(host), port));
    // As the hub: one thread per core on one io_context, unless SHARDS says how many.
    const char* shardsText = std::getenv("SHARDS");
    unsigned threads = shardsText && *shardsText
                           ? static_cast<unsigned>(std::max(1, std::atoi(shardsText)))
                           : std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&ioc] { ioc.run(); });
    ioc.run();
    for (auto& t : workers) t.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "forwarder: %s\n", e.what());
    return 1;
  }
  return 1;
}
