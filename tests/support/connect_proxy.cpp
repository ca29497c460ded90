/*
 * Each accepted client gets a coroutine on one io_context thread: serve reads the request head,
 * records it, connects to the forward port and hands both sockets to two pipe coroutines, one per
 * direction. Test threads share the request list with that thread under a mutex, while the ports
 * are set before the thread starts and then stay as they are. Destruction stops the loop and joins
 * the thread before the state goes.
 */
#include "support/connect_proxy.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <thread>

namespace vostrel::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Copies one direction of a tunnel until it ends. An orderly end is passed on as a
// half-close, so the other direction can still finish; an error ends both.
asio::awaitable<void> pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::array<char, 16384> data;
  error_code ignored;
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(data), tuple);
    if (ec == asio::error::eof) {
      to->shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    // The write's result replaces the read's, so the one check below covers both.
    if (!ec) std::tie(ec, n) = co_await asio::async_write(*to, asio::buffer(data, n), tuple);
    if (ec) {
      // Closing both sockets also fails whatever the opposite pipe is waiting for, so that
      // coroutine ends too.
      from->close(ignored);
      to->close(ignored);
      co_return;
    }
  }
}

}  // namespace

struct ConnectProxy::Impl {
  uint16_t forwardPort = 0;
  uint16_t port = 0;
  mutable std::mutex mu;
  std::vector<std::string> requests;  // under mu
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(tuple);
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket client) {
    std::string buffered;
    auto [ec, headEnd] =
        co_await asio::async_read_until(client, asio::dynamic_buffer(buffered), "\r\n\r\n", tuple);
    if (ec) co_return;
    const std::string head = buffered.substr(0, headEnd);
    // The read may go past the blank line: with 120 bytes read and headEnd 100, the last 20
    // already belong to the tunnel and stay in buffered.
    buffered.erase(0, headEnd);
    {
      // Recorded before any answer is written, so a client that has its answer can already find
      // its request in requests().
      std::lock_guard lock(mu);
      requests.push_back(head);
    }
    if (!head.starts_with("CONNECT ")) {
      co_await reply(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
      co_return;
    }
    auto upstream = std::make_shared<tcp::socket>(io);
    std::tie(ec) = co_await upstream->async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), forwardPort), tuple);
    if (ec) {
      co_await reply(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      co_return;
    }
    co_await reply(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    // Early tunnel bytes must go out before the pipes start, or later data could overtake them.
    if (!buffered.empty()) co_await asio::async_write(*upstream, asio::buffer(buffered), tuple);
    // Both pipes share the two sockets, which live until the second direction has ended.
    auto downstream = std::make_shared<tcp::socket>(std::move(client));
    asio::co_spawn(io, pipe(downstream, upstream), asio::detached);
    asio::co_spawn(io, pipe(upstream, downstream), asio::detached);
  }

  static asio::awaitable<void> reply(tcp::socket& client, std::string text) {
    co_await asio::async_write(client, asio::buffer(text), tuple);
  }
};

ConnectProxy::ConnectProxy(uint16_t forwardPort) : impl_(std::make_unique<Impl>()) {
  impl_->forwardPort = forwardPort;
  const tcp::endpoint any(asio::ip::address_v4::loopback(), 0);
  impl_->acceptor.open(any.protocol());
  impl_->acceptor.bind(any);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread calls run(), which would return at once if it had no work.
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

ConnectProxy::~ConnectProxy() {
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t ConnectProxy::port() const { return impl_->port; }

std::vector<std::string> ConnectProxy::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace vostrel::test
