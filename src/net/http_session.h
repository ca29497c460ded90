// The hub's HTTP/1.1 layer: one session per TCP connection, reading requests one after another
// (keep-alive) and routing GET requests by exact path.
//
// Routing: a GET of a registered path runs its handler; a GET of a registered path plus one
// trailing slash is redirected there with 301; everything else (other paths, other methods,
// HEAD and OPTIONS included) is answered 404 "404 page not found". A handler that throws is
// answered 500 with an empty body when it has not answered yet, reported on standard error,
// and the server goes on. There is no request logging and no time limit on requests.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/http_util.h"

namespace vostrel::net {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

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
  // Takes the connection over for another protocol: the socket and the bytes that the
  // session had already read beyond this request. The session ends without writing.
  boost::asio::ip::tcp::socket takeSocket(std::string& leftover);

 private:
  friend class HttpSession;
  friend class Router;
  HttpExchange(HttpRequest& req, Target target, std::string remote,
               boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer)
      : req_(req), target_(std::move(target)), remote_(std::move(remote)), socket_(socket),
        buffer_(buffer) {}
  HttpRequest& req_;
  Target target_;
  std::string remote_;
  boost::asio::ip::tcp::socket& socket_;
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

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(boost::asio::ip::tcp::socket socket, const Router& router);
  void start();

 private:
  void readRequest();
  void onRead(const boost::beast::error_code& ec);
  void write(HttpResponse r, bool keepAlive, unsigned version, bool headersOnly);
  void close();

  boost::asio::ip::tcp::socket socket_;
  const Router& router_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::shared_ptr<boost::beast::http::response<boost::beast::http::string_body>> res_;
  std::string remote_;
};

}  // namespace vostrel::net
