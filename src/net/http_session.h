// The hub's HTTP/1.1 layer: one session per TCP connection, reading requests one after another
// (keep-alive) and routing GET requests by exact path.
//
// Routing: a GET of a registered path runs its handler; a GET of a registered path plus one
// trailing slash is redirected there with 301; everything else (other paths, other methods,
// HEAD and OPTIONS included) is answered 404 "404 page not found". A handler that throws is
// answered 500 with an empty body when it has not answered yet, reported on standard error,
// and the server goes on. There is no request logging.
//
// Limits (HttpLimits): a request over one of them is answered 414 (a long target) or 431 (a
// long head, a long field, too many fields), one that cannot be read 400, and the connection is
// closed. Time limits: reading a request (head and body) and writing its answer each have
// `request` to finish, counted for the first request from the accept; a kept-alive connection
// may wait `keepAlive` for the first byte of its next request. A connection the hub closes
// itself after an answer is closed gracefully (lingerClose), so the answer is not lost to a
// reset when the client has sent more than was read.
//
// TLS: over a TLS stream (http_stream.h) the handshake comes first, within the first request's
// time limit; a client that sends plain HTTP instead is answered 400 in plain text ("Client
// sent an HTTP request to an HTTPS server.") and closed, one that fails the handshake is
// closed after OpenSSL's alert.
//
// No exception leaves a session: a failure ends that one connection with the line
// "http: panic serving ADDR: WHAT" on standard error.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/http_stream.h"
#include "net/http_util.h"
#include "net/request_parser.h"
#include "util/limits.h"

namespace vostrel::net {

struct HttpResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A plain-text error answer: the body plus a line feed, "text/plain; charset=utf-8" and
// "X-Content-Type-Options: nosniff".
HttpResponse textError(unsigned status, std::string_view body);

// What a handler sees of one request.
class HttpExchange {
 public:
  const HttpRequest& request() const { return req_; }
  const Target& target() const { return target_; }
  const std::string& remoteAddress() const { return remote_; }

  // Answers the request; the session then reads the next one (when keep-alive allows).
  void respond(HttpResponse r) { response_ = std::move(r); }
  // Takes the connection over for another protocol: the stream (the socket, with TLS its SSL
  // object) and the bytes that the session had already read beyond this request. The session
  // ends without writing; the stream is the caller's to release() at once.
  HttpStream& takeStream(std::string& leftover);

 private:
  friend class HttpSession;
  friend class Router;
  HttpExchange(HttpRequest& req, Target target, std::string remote, HttpStream& stream,
               boost::beast::flat_buffer& buffer)
      : req_(req),
        target_(std::move(target)),
        remote_(std::move(remote)),
        stream_(stream),
        buffer_(buffer) {}
  HttpRequest& req_;
  Target target_;
  std::string remote_;
  HttpStream& stream_;
  boost::beast::flat_buffer& buffer_;
  std::optional<HttpResponse> response_;
  bool taken_ = false;
};

class Router {
 public:
  using Handler = std::function<void(HttpExchange&)>;
  // Registers a GET route for exactly `path`.
  void get(std::string path, Handler h) { routes_.emplace_back(std::move(path), std::move(h)); }
  // Runs the request through the routes, the redirect, the 404 and the recovery layer.
  void dispatch(HttpExchange& ex) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

// The time limits of an HTTP connection (see above).
struct HttpTimeouts {
  std::chrono::milliseconds request = limits::kRequestTimeout;
  std::chrono::milliseconds keepAlive = limits::kKeepAliveTimeout;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // Takes the accepted socket over; `router` must outlive the session.
  HttpSession(boost::asio::ip::tcp::socket socket, const Router& router,
              HttpTimeouts timeouts = {});
  // The same over `stream` (plain, or TLS with its handshake still to do).
  HttpSession(HttpStream stream, const Router& router, HttpTimeouts timeouts = {});
  // Starts the TLS handshake, if any, and reading the first request (on the session's own
  // strand).
  void start();

 private:
  using Strand = boost::asio::strand<boost::asio::ip::tcp::socket::executor_type>;

  void onHandshake(const boost::beast::error_code& ec);
  void readRequest();
  void readMore();
  void onReadSome(const boost::beast::error_code& ec, size_t n);
  void parseBuffered();
  void serve();
  // Answers `status` ("431 Request Header Fields Too Large") in plain text and closes.
  void refuse(std::string_view status);
  void write(HttpResponse r, bool keepAlive, unsigned version, bool headersOnly);
  void arm(std::chrono::milliseconds limit);
  // Ends the connection: gracefully after a written answer, otherwise at once.
  void end(bool graceful);
  // Runs one entry point of the session; whatever it throws ends this connection only.
  template <class F>
  void guard(F&& f);
  void panic(const char* what);

  HttpStream stream_;
  const Router& router_;
  HttpTimeouts timeouts_;
  Strand strand_;
  boost::asio::steady_timer timer_;
  boost::beast::flat_buffer buffer_;
  unsigned timerGen_ = 0;  // a wait whose generation has passed is stale
  bool timedOut_ = false;
  bool waitingIdle_ = false;  // kept alive, no byte of the next request yet
  bool ended_ = false;
  std::optional<RequestParser> parser_;
  std::shared_ptr<boost::beast::http::response<boost::beast::http::string_body>> res_;
  std::string remote_;
};

}  // namespace vostrel::net
