#include "net/request_parser.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace vostrel::net {

namespace http = boost::beast::http;

RequestParser::RequestParser() {
  header_limit(static_cast<std::uint32_t>(HttpLimits::kMaxHeadBytes));
  body_limit(HttpLimits::kMaxBodyBytes);
}

size_t RequestParser::feed(boost::asio::const_buffer bytes, boost::beast::error_code& ec) {
  // Beast holds each call to its limit from where that call starts: the room left is what
  // makes it a limit on the whole head.
  const bool inHead = !is_header_done();
  if (inHead) header_limit(static_cast<std::uint32_t>(HttpLimits::kMaxHeadBytes - headUsed_));
  size_t used = put(bytes, ec);
  if (inHead && !is_header_done()) headUsed_ += used;
  return used;
}

RequestParser::Overrun RequestParser::overrun(std::string_view unparsed) const {
  if (overrun_ != Overrun::None || lineDone_)
    return overrun_ == Overrun::None ? Overrun::Head : overrun_;
  // Beast reads the request line only once the whole head is in, so the room can run out
  // with the line still unread: look at it here. A target over its limit (or one that fills
  // the room) makes it a long target; otherwise the head is what is too long.
  std::string_view line = unparsed.substr(0, HttpLimits::kMaxHeadBytes);
  line = line.substr(0, line.find("\r\n"));
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return Overrun::Head;  // a method that fills the room
  size_t end = line.find(' ', blank + 1);
  size_t target = (end == std::string_view::npos ? line.size() : end) - blank - 1;
  return target > HttpLimits::kMaxTargetBytes ? Overrun::Target : Overrun::Head;
}

void RequestParser::on_request_impl(http::verb method, boost::beast::string_view method_str,
                                    boost::beast::string_view target, int version,
                                    boost::beast::error_code& ec) {
  if (target.size() > HttpLimits::kMaxTargetBytes) {
    overrun_ = Overrun::Target;
    ec = http::error::header_limit;
    return;
  }
  lineDone_ = true;
  req_.target(target);
  if (method != http::verb::unknown) {
    req_.method(method);
  } else {
    req_.method_string(method_str);
  }
  req_.version(static_cast<unsigned>(version));
  // The header lines that follow in this same call get only the room the line has left:
  // "METHOD SP target SP HTTP/1.x CRLF".
  const size_t line = method_str.size() + 1 + target.size() + 1 + 8 + 2;
  header_limit(static_cast<std::uint32_t>(HttpLimits::kMaxHeadBytes - headUsed_ - line));
}

void RequestParser::on_field_impl(http::field name, boost::beast::string_view name_string,
                                  boost::beast::string_view value, boost::beast::error_code& ec) {
  if (++fields_ > HttpLimits::kMaxFields) {
    overrun_ = Overrun::FieldCount;
    ec = http::error::header_limit;
    return;
  }
  if (name_string.size() + value.size() > HttpLimits::kMaxFieldBytes) {
    overrun_ = Overrun::Field;
    ec = http::error::header_limit;
    return;
  }
  if (name == http::field::transfer_encoding) {
    if (transferEncodings_++ > 0) transferEncoding_ += ',';
    transferEncoding_.append(value.data(), value.size());
  } else if (name == http::field::content_length) {
    ++contentLengths_;
    if (value.find(',') != boost::beast::string_view::npos) contentLengthListed_ = true;
  }
  req_.insert(name, name_string, value);
}

void RequestParser::on_header_impl(boost::beast::error_code& ec) {
  if (contentLengths_ > 1 || contentLengthListed_) {
    ec = http::error::multiple_content_length;
    return;
  }
  if (transferEncodings_ == 0) return;
  if (contentLengths_ > 0 || req_.version() < 11) {
    ec = http::error::bad_transfer_encoding;
    return;
  }
  // The codings, the last of which must be chunked, and chunked nowhere else.
  std::string_view rest = transferEncoding_;
  bool chunkedLast = false;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view coding = rest.substr(0, comma);
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
      coding.remove_prefix(1);
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
      coding.remove_suffix(1);
    chunkedLast = boost::beast::iequals(coding, "chunked");
    if (comma == std::string_view::npos) break;
    if (chunkedLast || coding.empty()) break;  // chunked twice, or an empty element
    rest.remove_prefix(comma + 1);
  }
  if (!chunkedLast || rest.find(',') != std::string_view::npos)
    ec = http::error::bad_transfer_encoding;
}

}  // namespace vostrel::net
