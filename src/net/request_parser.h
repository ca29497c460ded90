// Reading one HTTP/1.1 request within the hub's limits.
//
// Beast's parser finds the syntax; this one decides what is kept. Every limit is checked
// before anything is stored, so no request, however shaped, reaches a place that throws or
// makes the hub hold more than the limits below (Beast's field store takes at most 64 KiB
// per name and per value and throws past that, which is why a field has a limit of its own).
// The body is counted and thrown away: no route reads one.
//
// The body's length must have one reading only. Beast takes a Transfer-Encoding whose last
// coding is not chunked as no body at all, and checks it against Content-Length only when
// chunked came first; a proxy in front may read either differently, and what one takes for a
// body the other serves as the next request. So a request is refused (and the connection
// closed) whenever two readers could disagree: a Transfer-Encoding that does not end in exactly
// chunked, one in HTTP/1.0, Transfer-Encoding with Content-Length in either order, and more
// than one Content-Length (repeated or listed, equal or not).
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/limits.h"

namespace vostrel::net {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

struct HttpLimits {
  static constexpr size_t kMaxHeadBytes = limits::kMaxHeadBytes;
  static constexpr size_t kMaxTargetBytes = limits::kMaxTargetBytes;
  static constexpr size_t kMaxFieldBytes = limits::kMaxFieldBytes;
  static constexpr size_t kMaxFields = limits::kMaxFields;
  static constexpr uint64_t kMaxBodyBytes = limits::kMaxBodyBytes;
};

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  // Which limit refused the request, when one did (the parse then fails with header_limit).
  enum class Overrun { None, Head, Target, Field, FieldCount };

  RequestParser();

  // Feeds the parser as basic_parser::put does, keeping the head's limit over every call of
  // one request (Beast applies its own limit to what each call is handed).
  size_t feed(boost::asio::const_buffer bytes, boost::beast::error_code& ec);
  // After a header_limit failure, with the bytes the parser left unread: which limit it was.
  Overrun overrun(std::string_view unparsed) const;

  HttpRequest& get() { return req_; }

 private:
  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view method_str,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                            boost::beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  HttpRequest req_;
  size_t headUsed_ = 0;  // bytes of the head consumed so far
  size_t fields_ = 0;
  bool lineDone_ = false;  // the request line has been read
  // The framing fields as they came, judged once the head is whole.
  std::string transferEncoding_;  // every Transfer-Encoding line, joined by ","
  size_t transferEncodings_ = 0;
  size_t contentLengths_ = 0;
  bool contentLengthListed_ = false;  // a Content-Length with a comma in it
  Overrun overrun_ = Overrun::None;
};

}  // namespace vostrel::net
