/*
 * Serves HTTP requests on one connection, plain or TLS, one after another. start() leads through
 * the handshake to a loop of readMore(), onReadSome() and parseBuffered(); a complete request goes
 * to serve(), which has the router fill in an exchange and then either writes the answer or lets
 * go of a connection that a handler took over. After a kept-alive answer readRequest() begins
 * again, otherwise end() closes. Handlers run on one strand with at most one read or write
 * pending, so the state needs no lock. Each pending operation holds a shared pointer to the
 * session, which keeps it alive.
 */
#include "net/http_session.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>

#include "util/fault.h"
#include "util/limits.h"
#include "util/log.h"

namespace vostrel::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {
// The buffer's growth (doubling) is capped at the head's limit and one read (see
// limits::kHttpReadChunkBytes).
constexpr size_t kReadChunk = limits::kHttpReadChunkBytes;
constexpr size_t kMaxBuffered = HttpLimits::kMaxHeadBytes + kReadChunk;
}  // namespace

HttpResponse textError(unsigned status, std::string_view body) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"}};
  r.body = std::string(body) + "\n";
  return r;
}

// Marks the exchange as taken, so that no answer is written for it. Bytes already read past the
// request are handed over in `leftover`, copied before the buffer lets them go; the new owner must
// process them before it reads from the stream.
HttpStream& HttpExchange::takeStream(std::string& leftover) {
  taken_ = true;
  auto data = buffer_.data();
  leftover.assign(static_cast<const char*>(data.data()), data.size());
  buffer_.consume(buffer_.size());
  return stream_;
}

// Leaves the exchange either answered or taken, which serve() relies on when it dereferences the
// response. Only GET is matched against the routes, by exact path, so any other method, HEAD
// included, gets the 404 at the end.
void Router::dispatch(HttpExchange& ex) const {
  const std::string& path = ex.target().path;
  bool isGet = ex.request().method() == http::verb::get;
  if (isGet) {
    for (const auto& [routePath, handler] : routes_) {
      if (routePath != path) continue;
      try {
        handler(ex);
      } catch (const std::exception& e) {
        util::logLine(std::string("http: panic serving ") + ex.remoteAddress() + ": " + e.what());
        // An answer given before the exception is kept, and a taken stream is no longer ours to
        // answer on.
        if (!ex.response_ && !ex.taken_) ex.respond({500, {}, {}});
      } catch (...) {
        util::logLine("http: panic serving " + ex.remoteAddress() + ": unknown failure");
        if (!ex.response_ && !ex.taken_) ex.respond({500, {}, {}});
      }
      // A handler that returns without answering means an empty 200.
      if (!ex.response_ && !ex.taken_) ex.respond({200, {}, {}});
      return;
    }
    // Just one slash is cut, and only if the rest is a route: /x/?a=1 is redirected to /x?a=1. The
    // root path is left out, since cutting it would leave nothing.
    if (path.size() > 1 && path.back() == '/') {
      std::string_view trimmed(path.data(), path.size() - 1);
      for (const auto& route : routes_) {
        if (route.first != trimmed) continue;
        std::string location(trimmed);
        if (!ex.target().rawQuery.empty()) location += "?" + ex.target().rawQuery;
        HttpResponse r;
        r.status = 301;
        r.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Location", location}};
        // The query comes from the client and lands in a quoted HTML attribute, so the characters
        // with a meaning there are written as entities. The Location header keeps the raw text.
        std::string escaped;
        for (char c : location) {
          switch (c) {
            case '&':
              escaped += "&amp;";
              break;
            case '<':
              escaped += "&lt;";
              break;
            case '>':
              escaped += "&gt;";
              break;
            case '"':
              escaped += "&#34;";
              break;
            case '\'':
              escaped += "&#39;";
              break;
            default:
              escaped += c;
          }
        }
        r.body = "<a href=\"" + escaped + "\">Moved Permanently</a>.\n\n";
        ex.respond(std::move(r));
        return;
      }
    }
  }
  ex.respond({404, {{"Content-Type", "text/plain"}}, "404 page not found"});
}

HttpSession::HttpSession(asio::ip::tcp::socket socket, const Router& router, HttpTimeouts timeouts)
    : HttpSession(HttpStream(std::move(socket)), router, timeouts) {}

HttpSession::HttpSession(HttpStream stream, const Router& router, HttpTimeouts timeouts)
    : stream_(std::move(stream)),
      router_(router),
      timeouts_(timeouts),
      strand_(asio::make_strand(stream_.get_executor())),
      timer_(strand_),
      buffer_(kMaxBuffered) {
  // The client may be gone already. The error code keeps this from throwing, and the address is
  // then left unset.
  beast::error_code ec;
  auto ep = stream_.socket().remote_endpoint(ec);
  if (!ec) remote_ = endpointText(ep.address(), ep.port());
  stream_.socket().set_option(asio::ip::tcp::no_delay(true), ec);
}

// Not part of the constructor, because shared_from_this() needs a shared pointer that already owns
// the session.
void HttpSession::start() {
  asio::post(strand_, [self = shared_from_this()] {
    self->guard([&] {
      // The first request's time runs from the accept (the TLS handshake included): a
      // connection that never sends a byte is no better than one that stops halfway.
      self->arm(self->timeouts_.request);
      if (self->stream_.tls()) {
        self->stream_.async_handshake(asio::bind_executor(
            self->strand_,
            [self](const beast::error_code& ec) { self->guard([&] { self->onHandshake(ec); }); }));
        return;
      }
      self->parser_.emplace();
      self->readMore();
    });
  });
}

void HttpSession::onHandshake(const beast::error_code& ec) {
  // Checked first, since the cancelled handshake also reports an error and would be taken for a
  // failure of its own.
  if (timedOut_) return end(false);
  if (stream_.spokePlainHttp()) {
    // Said in the client's own protocol, which is all it can read; then the connection goes.
    static const std::string body = "Client sent an HTTP request to an HTTPS server.\n";
    // Static, because the write only refers to these bytes and they must last until it completes.
    static const std::string answer =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    arm(timeouts_.request);
    // Sent on the bare socket: there is no TLS session to carry it.
    asio::async_write(stream_.socket(), asio::buffer(answer),
                      asio::bind_executor(
                          strand_, [self = shared_from_this()](const beast::error_code& e, size_t) {
                            self->guard([&] { self->end(!e); });
                          }));
    return;
  }
  // A failed handshake: what OpenSSL had to say (an alert) is written; let it be read.
  if (ec) return end(ec != asio::error::eof && ec != asio::error::operation_aborted);
  parser_.emplace();
  readMore();
}

// Wraps the body of each completion handler. An exception that left a handler would come out of
// the I/O context's run() and concern every connection there; here it ends just this one.
template <class F>
void HttpSession::guard(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    panic(e.what());
  } catch (...) {
    panic("unknown failure");
  }
}

void HttpSession::panic(const char* what) {
  // Building or writing the log line can throw as well; that must not keep the connection from
  // being closed.
  try {
    util::logLine("http: panic serving " + remote_ + ": " + what);
  } catch (...) {
  }
  end(false);
}

void HttpSession::arm(std::chrono::milliseconds limit) {
  // Called only while no read or write is pending, so a limit that passed has been dealt with.
  timedOut_ = false;
  // Cancelling a timer cannot recall a handler that is already queued. Such a handler carries an
  // older number, say 4 when the count is now 5, and returns without touching the newer operation.
  const unsigned gen = ++timerGen_;
  timer_.expires_after(limit);
  timer_.async_wait(
      asio::bind_executor(strand_, [self = shared_from_this(), gen](const beast::error_code& ec) {
        if (ec || gen != self->timerGen_ || self->ended_) return;
        self->guard([&] {
          // Whatever is pending (a read or a write) completes as aborted and ends the
          // connection there.
          self->timedOut_ = true;
          beast::error_code ig;
          self->stream_.socket().cancel(ig);
        });
      }));
}

void HttpSession::readRequest() {
  // The next request on a kept-alive connection.
  parser_.emplace();
  // With bytes left over no new limit is armed: the one write() set for the previous answer stays
  // in force.
  if (buffer_.size() == 0) {
    waitingIdle_ = true;
    arm(timeouts_.keepAlive);
    readMore();
    return;
  }
  parseBuffered();  // a pipelined request: its time has been running since it arrived
}

void HttpSession::readMore() {
  // Never more than the buffer may still grow, since prepare() throws beyond its maximum size.
  const size_t room = std::min(kReadChunk, buffer_.max_size() - buffer_.size());
  if (room == 0) return refuse("431 Request Header Fields Too Large");  // not reached: see above
  stream_.async_read_some(buffer_.prepare(room),
                          asio::bind_executor(strand_, [self = shared_from_this()](
                                                           const beast::error_code& ec, size_t n) {
                            self->guard([&] { self->onReadSome(ec, n); });
                          }));
}

void HttpSession::onReadSome(const beast::error_code& ec, size_t n) {
  buffer_.commit(n);
  if (timedOut_) return end(false);  // no answer to protect: the descriptor goes back at once
  if (ec) return end(false);         // the client left (or the connection failed)
  // The first byte ends the idle wait and starts the request's own limit. Later reads do not arm
  // it again, so a client sending byte by byte gains no time.
  if (waitingIdle_ && n > 0) {
    waitingIdle_ = false;
    arm(timeouts_.request);
  }
  parseBuffered();
}

// Feeds the parser until it needs more input, fails or has a whole request. Only what it used is
// consumed, so the start of a pipelined request stays in the buffer for readRequest().
void HttpSession::parseBuffered() {
  while (true) {
    auto data = buffer_.data();
    if (data.size() == 0) return readMore();
    beast::error_code ec;
    size_t used = parser_->feed(data, ec);
    buffer_.consume(used);
    if (ec == http::error::need_more) return readMore();
    if (ec == http::error::header_limit) {
      auto rest = buffer_.data();
      // The parser stopped at its limit; the unconsumed bytes help it tell whether the request
      // target or the header fields were too long.
      bool target =
          parser_->overrun(std::string_view(static_cast<const char*>(rest.data()), rest.size())) ==
          RequestParser::Overrun::Target;
      return refuse(target ? "414 URI Too Long" : "431 Request Header Fields Too Large");
    }
    if (ec) return refuse("400 Bad Request");
    if (parser_->is_done()) return serve();
    // No progress and no error: without new bytes the loop would spin.
    if (used == 0) return readMore();
  }
}

void HttpSession::refuse(std::string_view text) {
  // A request we cannot read: answer as a plain HTTP/1.1 server does and hang up.
  auto raw = std::make_shared<std::string>(
      "HTTP/1.1 " + std::string(text) +
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
      std::string(text));
  arm(timeouts_.request);
  asio::async_write(stream_, asio::buffer(*raw),
                    asio::bind_executor(strand_, [self = shared_from_this(), raw](
                                                     const beast::error_code& ec, size_t) {
                      self->guard([&] { self->end(!ec); });
                    }));
}

void HttpSession::serve() {
  // Refers into the parser, so it is valid only until readRequest() replaces that.
  HttpRequest& req = parser_->get();
  util::faultPoint(util::FaultPoint::HttpRequest);
  auto target = parseTarget(std::string_view(req.target().data(), req.target().size()));
  if (!target) return refuse("400 Bad Request");
  HttpExchange ex(req, std::move(*target), remote_, stream_, buffer_);
  router_.dispatch(ex);
  if (ex.taken_) {
    // The connection now belongs to another protocol, with no time limit of ours.
    ended_ = true;
    ++timerGen_;
    timer_.cancel();
    return;
  }
  bool keepAlive = req.keep_alive();
  unsigned version = req.version();
  write(std::move(*ex.response_), keepAlive, version, req.method() == http::verb::head);
}

void HttpSession::write(HttpResponse r, bool keepAlive, unsigned version, bool headersOnly) {
  // Held by the session, because the write refers to the message until it completes.
  res_ = std::make_shared<http::response<http::string_body>>();
  // Set before keep_alive(), which chooses the Connection field by version: 1.0 must ask for
  // keep-alive, 1.1 has it by default.
  res_->version(version);
  res_->result(r.status);
  // set() replaces, so a header given twice keeps its last value, and a Date from the handler
  // gives way to the one below.
  for (auto& [k, v] : r.headers) res_->set(k, v);
  res_->set(http::field::date, httpDate());
  res_->body() = std::move(r.body);
  res_->keep_alive(keepAlive);
  // Derives Content-Length from the body and so must precede the clearing below: HEAD answered
  // with the 404 text reports 18 bytes and sends none.
  res_->prepare_payload();
  if (headersOnly) res_->body().clear();  // a HEAD answer has the length but not the body
  arm(timeouts_.request);
  http::async_write(stream_, *res_,
                    asio::bind_executor(strand_, [self = shared_from_this(), keepAlive](
                                                     const beast::error_code& ec, size_t) {
                      self->guard([&] {
                        self->res_.reset();
                        // Only a fully written answer on a kept-alive connection leads to another
                        // request.
                        if (ec || !keepAlive) return self->end(!ec);
                        self->readRequest();
                      });
                    }));
}

// Works once; later calls return at once, so a failure path may call it whatever happened before.
// Callers pass true when an answer was just written that the client should get to read.
void HttpSession::end(bool graceful) {
  if (ended_) return;
  ended_ = true;
  ++timerGen_;
  // A throwing cancel must not skip the close below.
  try {
    timer_.cancel();
  } catch (...) {
  }
  stream_.close(graceful);
}

}  // namespace vostrel::net
