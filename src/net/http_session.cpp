#include "net/http_session.h"

#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>

#include "util/log.h"

namespace vostrel::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {
// Requests larger than this are refused; the hub's own requests are a few hundred bytes.
constexpr uint32_t kMaxHeaderBytes = 1u << 20;
constexpr uint64_t kMaxBodyBytes = 1u << 20;

}  // namespace

HttpResponse textError(unsigned status, std::string_view body) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.body = std::string(body) + "\n";
  return r;
}

asio::ip::tcp::socket HttpExchange::takeSocket(std::string& leftover) {
  taken_ = true;
  auto data = buffer_.data();
  leftover.assign(static_cast<const char*>(data.data()), data.size());
  buffer_.consume(buffer_.size());
  return std::move(socket_);
}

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
        if (!ex.response_ && !ex.taken_) ex.respond({500, {}, {}});
      } catch (...) {
        util::logLine("http: panic serving " + ex.remoteAddress() + ": unknown failure");
        if (!ex.response_ && !ex.taken_) ex.respond({500, {}, {}});
      }
      if (!ex.response_ && !ex.taken_) ex.respond({200, {}, {}});
      return;
    }
    if (path.size() > 1 && path.back() == '/') {
      std::string_view trimmed(path.data(), path.size() - 1);
      for (const auto& route : routes_) {
        if (route.first != trimmed) continue;
        std::string location(trimmed);
        if (!ex.target().rawQuery.empty()) location += "?" + ex.target().rawQuery;
        HttpResponse r;
        r.status = 301;
        r.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Location", location}};
        std::string escaped;
        for (char c : location) {
          switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&#34;"; break;
            case '\'': escaped += "&#39;"; break;
            default: escaped += c;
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

HttpSession::HttpSession(asio::ip::tcp::socket socket, const Router& router)
    : socket_(std::move(socket)), router_(router) {
  beast::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (!ec) remote_ = endpointText(ep.address(), ep.port());
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
}

void HttpSession::start() { readRequest(); }

void HttpSession::readRequest() {
  parser_.emplace();
  parser_->header_limit(kMaxHeaderBytes);
  parser_->body_limit(kMaxBodyBytes);
  http::async_read(socket_, buffer_, *parser_,
                   [self = shared_from_this()](const beast::error_code& ec, size_t) {
                     self->onRead(ec);
                   });
}

void HttpSession::onRead(const beast::error_code& ec) {
  if (ec == http::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
    close();
    return;
  }
  if (ec) {
    // A request we cannot read: answer as a plain HTTP/1.1 server does and hang up.
    unsigned status = ec == http::error::header_limit ? 431 : 400;
    std::string text = status == 431 ? "431 Request Header Fields Too Large" : "400 Bad Request";
    auto raw = std::make_shared<std::string>(
        "HTTP/1.1 " + text +
        "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text);
    asio::async_write(socket_, asio::buffer(*raw),
                      [self = shared_from_this(), raw](const beast::error_code&, size_t) {
                        self->close();
                      });
    return;
  }
  HttpRequest& req = parser_->get();
  auto target = parseTarget(std::string_view(req.target().data(), req.target().size()));
  if (!target) {
    auto raw = std::make_shared<std::string>(
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\n\r\n400 Bad Request");
    asio::async_write(socket_, asio::buffer(*raw),
                      [self = shared_from_this(), raw](const beast::error_code&, size_t) {
                        self->close();
                      });
    return;
  }
  HttpExchange ex(req, std::move(*target), remote_, socket_, buffer_);
  router_.dispatch(ex);
  if (ex.taken_) return;  // the connection now belongs to another protocol
  bool keepAlive = req.keep_alive();
  unsigned version = req.version();
  write(std::move(*ex.response_), keepAlive, version, req.method() == http::verb::head);
}

void HttpSession::write(HttpResponse r, bool keepAlive, unsigned version, bool headersOnly) {
  res_ = std::make_shared<http::response<http::string_body>>();
  res_->version(version);
  res_->result(r.status);
  for (auto& [k, v] : r.headers) res_->set(k, v);
  res_->set(http::field::date, httpDate());
  res_->body() = std::move(r.body);
  res_->keep_alive(keepAlive);
  res_->prepare_payload();
  if (headersOnly) res_->body().clear();  // a HEAD answer has the length but not the body
  http::async_write(socket_, *res_,
                    [self = shared_from_this(), keepAlive](const beast::error_code& ec, size_t) {
                      self->res_.reset();
                      if (ec || !keepAlive) {
                        self->close();
                        return;
                      }
                      self->readRequest();
                    });
}

void HttpSession::close() {
  beast::error_code ig;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ig);
  socket_.close(ig);
}

}  // namespace vostrel::net
