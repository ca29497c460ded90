/*
 * Accepts WebSocket links on one io_context thread and keeps a record of each for test threads to
 * query or wait on. serve adds TLS where configured, and serveWs reads the handshake, refuses or
 * accepts it, then reads until the connection ends. Records are shared under mu, with cv notified
 * at each change, while sessions belong to the io thread. Writes and drops are therefore posted to
 * that thread, and the caller gets control back without waiting for them.
 */
#include "support/fake_hub.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

namespace vostrel::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using boost::system::error_code;

namespace {

// Used where an error is an ordinary outcome, such as the end of a link. Steps awaited with plain
// use_awaitable throw instead, and detached discards the exception, so a failed handshake ends
// just that connection.
constexpr auto tuple = asio::as_tuple(use_awaitable);

// What the test thread sees of one link.
struct LinkRecord {
  std::string handshake;
  std::vector<std::string> frames;
  std::string raw;  // a raw hub's: every byte read after the handshake
  bool closed = false;
};

// A server frame (unmasked) holding one whole text message, for a raw hub.
std::string textFrame(const std::string& text) {
  // 0x81 marks a final text frame. The length follows in 1, 3 or 9 bytes, high byte first: 5 gives
  // 05, 300 gives 7e 01 2c, 65536 gives 7f 00 00 00 00 00 01 00 00.
  std::string f(1, '\x81');
  const size_t n = text.size();
  if (n < 126) {
    f += static_cast<char>(n);
  } else if (n < 65536) {
    f += '\x7e';
    for (int shift : {8, 0}) f += static_cast<char>((n >> shift) & 0xFF);
  } else {
    f += '\x7f';
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 0xFF);
  }
  return f + text;
}

// The io thread's side of one link.
class Session {
 public:
  virtual ~Session() = default;
  virtual void send(std::string text) = 0;
  virtual void sendRaw(std::string bytes) = 0;
  virtual void drop() = 0;
};

// Next is the transport under the WebSocket layer, a plain or a TLS stream. The methods run on the
// io thread, which is why the outbox needs no lock.
template <class Next>
class WsSession final : public Session, public std::enable_shared_from_this<WsSession<Next>> {
 public:
  WsSession(Next next, bool raw) : ws(std::move(next)), raw_(raw) {}

  void send(std::string text) override {
    if (raw_) return queue({textFrame(text), true});
    queue({std::move(text), false});
  }
  void sendRaw(std::string bytes) override { queue({std::move(bytes), true}); }
  // Doesn't wait for the outbox: the pending read fails, which marks the link closed, and messages
  // still queued are discarded once a write fails.
  void drop() override { beast::get_lowest_layer(ws).close(); }

  websocket::stream<Next> ws;

 private:
  struct Out {
    std::string bytes;
    bool raw;  // written under the WebSocket layer, as they are
  };

  void queue(Out out) {
    outbox_.push_back(std::move(out));
    // A running writeAll picks the new entry up itself; a second one would put two writes on the
    // stream at once.
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(ws.get_executor(), writeAll(this->shared_from_this()), asio::detached);
  }

  // One write at a time, in the order the messages were sent.
  static asio::awaitable<void> writeAll(std::shared_ptr<WsSession> self) {
    while (!self->outbox_.empty()) {
      // The reference stays valid across the awaits below: push_back on a deque doesn't move
      // existing elements, and the front is popped after its write is done.
      const Out& out = self->outbox_.front();
      error_code ec;
      if (out.raw) {
        std::tie(ec, std::ignore) =
            co_await asio::async_write(self->ws.next_layer(), asio::buffer(out.bytes), tuple);
      } else {
        self->ws.text(true);
        std::tie(ec, std::ignore) = co_await self->ws.async_write(asio::buffer(out.bytes), tuple);
      }
      if (ec) break;
      self->outbox_.pop_front();
    }
    self->outbox_.clear();
    self->writing_ = false;
  }

  const bool raw_;
  std::deque<Out> outbox_;
  bool writing_ = false;
};

}  // namespace

struct FakeHub::Impl {
  std::optional<ssl::context> tls;  // outlives io: the sessions' TLS streams use it
  int refuseStatus = 0;
  bool rawMode = false;
  uint16_t port = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<LinkRecord> records;  // by link number; under mu

  // Weak, so a link's own coroutines keep it alive; once they end, sends to it do nothing.
  std::vector<std::weak_ptr<Session>> sessions;  // by link number; io thread only
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  // done runs with mu held, so it may read records but must not call a member that locks mu. The
  // result is false if the time runs out with done still false.
  template <class Pred>
  bool waitFor(std::chrono::milliseconds timeout, Pred done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, done);
  }

  template <class F>
  void withSession(size_t link, F f) {
    asio::post(io, [this, link, f = std::move(f)] {
      if (link >= sessions.size()) return;
      if (auto s = sessions[link].lock()) f(*s);
    });
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(tuple);
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    if (!tls) {
      co_await serveWs(beast::tcp_stream(std::move(socket)));
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
    co_await stream.async_handshake(ssl::stream_base::server, use_awaitable);
    co_await serveWs(std::move(stream));
  }

  template <class Next>
  asio::awaitable<void> serveWs(Next stream) {
    // Read the request head ourselves so it is kept exactly as it came.
    std::string raw;
    const size_t headEnd = co_await asio::async_read_until(stream, asio::dynamic_buffer(raw),
                                                           "\r\n\r\n", use_awaitable);
    // Drops anything read past the blank line, so this relies on a client that sends no frames
    // before it has the 101 answer.
    raw.resize(headEnd);
    http::request_parser<http::empty_body> parser;
    error_code ec;
    parser.put(asio::buffer(raw), ec);
    if (ec || !parser.is_header_done()) co_return;

    // A refused handshake leaves no record and takes no link number; the connection closes as the
    // stream goes out of scope.
    if (refuseStatus != 0) {
      http::response<http::empty_body> res{static_cast<http::status>(refuseStatus), 11};
      res.set(http::field::connection, "close");
      res.prepare_payload();
      co_await http::async_write(stream, res, use_awaitable);
      co_return;
    }

    auto session = std::make_shared<WsSession<Next>>(std::move(stream), rawMode);
    co_await session->ws.async_accept(parser.get(), use_awaitable);
    size_t link;
    {
      std::lock_guard lock(mu);
      link = records.size();
      records.push_back(LinkRecord{raw, {}, {}, false});
    }
    // No await lies between the two insertions, so the indexes match, and a task posted by a
    // thread that has just seen the record runs after the session is in place.
    sessions.push_back(session);
    cv.notify_all();

    if (rawMode) {
      char bytes[4096];
      for (;;) {
        // Reading under the WebSocket layer keeps Beast from seeing pings and closes, which it
        // would answer on its own.
        auto [readError, n] =
            co_await session->ws.next_layer().async_read_some(asio::buffer(bytes), tuple);
        std::lock_guard lock(mu);
        if (readError) {
          records[link].closed = true;
          cv.notify_all();
          co_return;
        }
        records[link].raw.append(bytes, n);
        cv.notify_all();
      }
    }

    beast::flat_buffer buffer;
    for (;;) {
      auto [readError, n] = co_await session->ws.async_read(buffer, tuple);
      // Taken after the await and released at the end of each pass: held across a suspension, it
      // would block test threads and any other link's coroutine on this same thread.
      std::lock_guard lock(mu);
      if (readError) {
        records[link].closed = true;
        cv.notify_all();
        co_return;
      }
      records[link].frames.push_back(beast::buffers_to_string(buffer.data()));
      buffer.consume(n);
      cv.notify_all();
    }
  }
};

FakeHub::FakeHub() : FakeHub(Options{}) {}

FakeHub::FakeHub(Options o) : impl_(std::make_unique<Impl>()) {
  // A certificate or key that can't be loaded throws here, before there is a thread that would
  // have to be joined.
  if (!o.certFile.empty() && !o.keyFile.empty()) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(o.certFile);
    impl_->tls->use_private_key_file(o.keyFile, ssl::context::pem);
  }
  impl_->refuseStatus = o.refuseStatus;
  impl_->rawMode = o.raw;
  const tcp::endpoint any(asio::ip::address_v4::loopback(), 0);
  impl_->acceptor.open(any.protocol());
  impl_->acceptor.bind(any);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeHub::~FakeHub() {
  // Coroutines still suspended are not resumed after this; they are destroyed together with io,
  // once the thread is joined.
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t FakeHub::port() const { return impl_->port; }

size_t FakeHub::links() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records.size();
}

// n is a count, not a link number: wait for 1 before using link 0.
bool FakeHub::waitLinks(size_t n, std::chrono::milliseconds timeout) {
  return impl_->waitFor(timeout, [&] { return impl_->records.size() >= n; });
}

std::string FakeHub::handshake(size_t link) const {
  std::lock_guard lock(impl_->mu);
  return link < impl_->records.size() ? impl_->records[link].handshake : std::string();
}

std::vector<std::string> FakeHub::frames(size_t link) const {
  std::lock_guard lock(impl_->mu);
  return link < impl_->records.size() ? impl_->records[link].frames : std::vector<std::string>();
}

bool FakeHub::waitFrames(size_t link, size_t n, std::chrono::milliseconds timeout) {
  // The range check is repeated at each wake-up, so waiting may begin before the link exists.
  return impl_->waitFor(timeout, [&] {
    return link < impl_->records.size() && impl_->records[link].frames.size() >= n;
  });
}

void FakeHub::send(size_t link, const std::string& text) {
  impl_->withSession(link, [text](Session& s) { s.send(text); });
}

void FakeHub::sendRaw(size_t link, const std::string& bytes) {
  impl_->withSession(link, [bytes](Session& s) { s.sendRaw(bytes); });
}

std::string FakeHub::rawBytes(size_t link) const {
  std::lock_guard lock(impl_->mu);
  return link < impl_->records.size() ? impl_->records[link].raw : std::string();
}

// Returns without waiting for the close; waitClosed tells when the read loop has noticed it.
void FakeHub::drop(size_t link) {
  impl_->withSession(link, [](Session& s) { s.drop(); });
}

bool FakeHub::closed(size_t link) const {
  std::lock_guard lock(impl_->mu);
  return link < impl_->records.size() && impl_->records[link].closed;
}

bool FakeHub::waitClosed(size_t link, std::chrono::milliseconds timeout) {
  return impl_->waitFor(
      timeout, [&] { return link < impl_->records.size() && impl_->records[link].closed; });
}

}  // namespace vostrel::test
