/*
 * Posts peer events to one HTTP(S) receiver as signed JSON batches, oldest first and with retries.
 * Callers' threads write each event as text into a bounded queue under mu_; one sending thread
 * copies the oldest into a body, posts it with the lock released, and takes them off the queue
 * once the receiver has answered 2xx. An event may therefore arrive twice, under the same id.
 * Events pushed before start() just wait in the queue. finish() gives the queue until a deadline
 * to empty and then calls stop(), after which the sink cannot be started again.
 */
#include "server/events.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <chrono>

#include "util/clock.h"
#include "util/limits.h"
#include "util/log.h"
#include "util/text.h"
#include "wire/json.h"

namespace vostrel::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

std::optional<EventsTarget> parseEventsUrl(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  const std::string scheme = util::toLowerAscii(u.scheme());
  if ((scheme != "http" && scheme != "https") || !u.has_authority() || u.has_userinfo() ||
      u.has_fragment() || u.encoded_host().empty())
    return std::nullopt;
  EventsTarget t;
  t.tls = scheme == "https";
  // The host without the brackets of an IPv6 literal, as the resolver wants it; hostHeader below
  // keeps them.
  t.host = u.host_address();
  // An explicit port must be digits from 1 to 65535 ("http://h:/" names none).
  t.port = u.has_port() ? std::string(u.port()) : std::string();
  if (t.port.empty()) {
    if (u.has_port()) return std::nullopt;
    t.port = t.tls ? "443" : "80";
  }
  // The order matters: std::stoi throws on text that is no number or is out of range, so it is
  // reached only with one to five digits.
  if (t.port.find_first_not_of("0123456789") != std::string::npos || t.port.size() > 5 ||
      std::stoi(t.port) < 1 || std::stoi(t.port) > 65535)
    return std::nullopt;
  t.hostHeader = u.encoded_host_and_port();
  t.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.target += "?" + std::string(u.encoded_query());
  return t;
}

// Signs the time together with the body, so neither can be changed without the signature failing.
// For time 1700000000 and body "{}" the signed text is "1700000000.{}", and the result is
// "t=1700000000,v1=" followed by the 64 hex digits of the SHA-256 MAC.
std::string eventsSignature(std::string_view secret, int64_t unixSeconds, std::string_view body) {
  const std::string stamp = std::to_string(unixSeconds);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::string signed_ = stamp + "." + std::string(body);
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signed_.data()), signed_.size(), mac, &len);
  static const char* hex = "0123456789abcdef";
  std::string out = "t=" + stamp + ",v1=";
  for (unsigned i = 0; i < len; ++i) {
    out += hex[mac[i] >> 4];
    out += hex[mac[i] & 15];
  }
  return out;
}

namespace {

std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Appends one more string member to an object under way, hence the leading comma. The key is
// written as it stands and must need no escaping; the value is encoded.
void appendString(std::string& out, std::string_view key, std::string_view value) {
  out += ",\"";
  out += key;
  out += "\":";
  wire::encodeString(value, out);
}

}  // namespace

// One kept-alive HTTP(S) connection to the receiver, driven by the sending thread alone: each
// step is started on the thread's own io_context and run to its end, within the time limit.
class EventSink::Poster {
 public:
  // `cancelled` is kept by reference and must outlive the poster. Verification is set on the
  // context before a stream is made from it, because a stream takes its settings from the context
  // when it is created.
  Poster(const EventsTarget& t, int64_t timeoutMs, const std::atomic<bool>& cancelled)
      : target_(t),
        timeout_(std::chrono::milliseconds(timeoutMs)),
        cancelled_(cancelled),
        tls_(ssl::context::tls_client) {
    tls_.set_default_verify_paths();
    tls_.set_verify_mode(ssl::verify_peer);
  }

  // POSTs `body`; true when the receiver answered 2xx.
  bool post(const std::string& body, const std::string& signature) {
    beast::error_code ec;
    // An open connection is used again; otherwise this post makes one first.
    if (!open_ && !connect(ec)) return false;
    http::request<http::string_body> req{http::verb::post, target_.target, 11};
    req.set(http::field::host, target_.hostHeader);
    req.set(http::field::content_type, "application/json");
    req.set("X-Vostrel-Signature", signature);
    req.keep_alive(true);
    req.body() = body;
    req.prepare_payload();
    http::response_parser<http::string_body> parser;
    // A longer answer ends the read with an error, and the post then counts as failed whatever its
    // status.
    parser.body_limit(limits::kEventsAnswerBytes);
    if (target_.tls) {
      ec = run([&](auto done) { http::async_write(*stream_, req, done); });
      if (!ec) ec = run([&](auto done) { http::async_read(*stream_, buffer_, parser, done); });
    } else {
      ec = run([&](auto done) { http::async_write(*plain_, req, done); });
      if (!ec) ec = run([&](auto done) { http::async_read(*plain_, buffer_, parser, done); });
    }
    // After a failed step the stream may hold half a message, so it is given up and the next post
    // connects anew.
    if (ec) {
      close();
      return false;
    }
    const auto& res = parser.get();
    if (!res.keep_alive()) close();
    return res.result_int() >= 200 && res.result_int() < 300;
  }

  // Also clears the buffer, so that bytes read from the old connection are not parsed as an answer
  // on the next.
  void close() {
    open_ = false;
    stream_.reset();
    plain_.reset();
    buffer_.clear();
  }

 private:
  // Starts `start(handler)` and runs the io_context until it completes; the stream's time limit
  // ends it with beast::error::timeout.
  template <class Start>
  beast::error_code run(Start start) {
    // Stays in place when run() is stopped before the step completes, so a cancelled step counts
    // as an error.
    beast::error_code result = asio::error::would_block;
    auto& layer = target_.tls ? beast::get_lowest_layer(*stream_) : *plain_;
    // Set anew for each step: a post that has to connect over TLS has the whole limit four times,
    // for connect, handshake, write and read.
    layer.expires_after(timeout_);
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    // restart() must come before the check of cancelled_. A stop() that came earlier is wiped by
    // restart() but seen in the flag, and one that comes later ends run().
    ioc_.restart();
    // stop() from another thread ends run() at once, even before it starts.
    if (!cancelled_.load()) ioc_.run();
    return result;
  }

 public:
  asio::io_context& context() { return ioc_; }

 private:
  bool connect(beast::error_code& ec) {
    close();
    tcp::resolver resolver(ioc_);
    auto endpoints = resolver.resolve(target_.host, target_.port, ec);
    if (ec) return false;
    if (target_.tls) {
      stream_.emplace(ioc_, tls_);
      SSL* ssl = stream_->native_handle();
      // The first call names the host in the handshake, for servers with several certificates; the
      // second has the certificate checked against that name, which verify_peer alone does not do.
      if (SSL_set_tlsext_host_name(ssl, target_.host.c_str()) != 1 ||
          SSL_set1_host(ssl, target_.host.c_str()) != 1)
        return false;
      ec = run([&](auto done) {
        beast::get_lowest_layer(*stream_).async_connect(
            endpoints, [done](beast::error_code e, const tcp::endpoint&) mutable { done(e); });
      });
      if (!ec)
        ec = run([&](auto done) { stream_->async_handshake(ssl::stream_base::client, done); });
    } else {
      plain_.emplace(ioc_);
      ec = run([&](auto done) {
        plain_->async_connect(
            endpoints, [done](beast::error_code e, const tcp::endpoint&) mutable { done(e); });
      });
    }
    if (ec) {
      close();
      return false;
    }
    open_ = true;
    return true;
  }

  const EventsTarget target_;
  const std::chrono::milliseconds timeout_;
  const std::atomic<bool>& cancelled_;
  asio::io_context ioc_{1};
  ssl::context tls_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> stream_;
  std::optional<beast::tcp_stream> plain_;
  beast::flat_buffer buffer_;
  bool open_ = false;
};

// The hub id is 16 random hex digits drawn for each sink, which keeps event ids of different runs
// apart although their numbers start over.
EventSink::EventSink(EventsTarget target, std::string secret, Limits limits)
    : target_(std::move(target)),
      secret_(std::move(secret)),
      limits_(limits),
      hubId_(randomHex(8)) {}

EventSink::~EventSink() { stop(); }

void EventSink::start() {
  util::Lock lk(mu_);
  if (thread_.joinable() || stop_) return;
  // Set before the thread exists, so a finish() right after start() waits for the queue instead of
  // taking the sender for ended.
  running_ = true;
  thread_ = std::thread([this] { run(); });
}

void EventSink::stop() {
  {
    util::Lock lk(mu_);
    stop_ = true;
    // A post under way ends now rather than at its time limit.
    cancelled_.store(true);
    // Null while no sender is in send(); one that is about to begin finds stop_ set instead.
    if (poster_) poster_->context().stop();
  }
  cv_.notifyAll();
  // Joined without the lock, because the sender needs mu_ to finish. A second stop() finds nothing
  // to join.
  if (thread_.joinable()) thread_.join();
}

// Builds the event up to its number before taking the lock. `type` goes in unescaped, and `fields`
// must be empty or start with a comma.
void EventSink::push(std::string_view type, const PeerId& id, Rank rank, std::string_view fields) {
  std::string json;
  json.reserve(160 + fields.size() + hubId_.size());
  json += "{\"type\":\"";
  json += type;
  json += "\",\"peerId\":\"";
  id.appendTo(json);
  json += "\",\"connection\":";
  json += std::to_string(rank);
  json += ",\"time\":";
  json += std::to_string(util::nowMs());
  json += fields;
  json += ",\"seq\":";
  {
    util::Lock lk(mu_);
    // Numbered under the same lock that queues it, so the queue is in order of seq; send() relies
    // on this when it removes a batch.
    const uint64_t seq = nextSeq_++;
    const std::string n = std::to_string(seq);
    json += n;
    json += ",\"id\":\"";
    json += hubId_;
    json += '-';
    json += n;
    json += "\"}";
    queuedBytes_ += json.size();
    queue_.push_back({seq, std::move(json)});
    // Past either bound the oldest go (the newest always stays).
    while (queue_.size() > 1 &&
           (queue_.size() > limits_.maxEvents || queuedBytes_ > limits_.maxBytes)) {
      queuedBytes_ -= queue_.front().json.size();
      queue_.pop_front();
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  cv_.notifyOne();
}

void EventSink::admitted(const PeerId& id, Rank rank, std::string_view remote) {
  std::string f;
  appendString(f, "remoteAddress", remote);
  push("peer.admitted", id, rank, f);
}

void EventSink::announced(const PeerId& id, Rank rank, std::string_view network,
                          std::string_view dataJson) {
  std::string f;
  appendString(f, "network", network);
  f += ",\"data\":";
  // Inserted as it is, so it must already be valid JSON.
  f += dataJson.empty() ? std::string_view("null") : dataJson;
  push("peer.announced", id, rank, f);
}

void EventSink::leftNetwork(const PeerId& id, Rank rank, std::string_view network,
                            std::string_view why) {
  std::string f;
  appendString(f, "network", network);
  appendString(f, "reason", why);
  push("peer.left-network", id, rank, f);
}

void EventSink::goodbye(const PeerId& id, Rank rank, std::string_view dataJson) {
  std::string f = ",\"data\":";
  f += dataJson.empty() ? std::string_view("null") : dataJson;
  push("peer.goodbye", id, rank, f);
}

void EventSink::departed(const PeerId& id, Rank rank, std::string_view cause,
                         std::string_view reason) {
  std::string f;
  appendString(f, "cause", cause);
  appendString(f, "reason", reason);
  push("peer.departed", id, rank, f);
}

EventSink::Counts EventSink::counts() const {
  Counts c;
  {
    util::Lock lk(mu_);
    c.queued = queue_.size();
    c.queuedBytes = queuedBytes_;
  }
  // Read outside the lock, so the counters may be slightly later than the queue figures.
  c.delivered = delivered_.load(std::memory_order_relaxed);
  c.dropped = dropped_.load(std::memory_order_relaxed);
  c.postsFailed = postsFailed_.load(std::memory_order_relaxed);
  return c;
}

void EventSink::run() {
  // Nothing here may end the process: a failure to set up the sender (TLS context, memory)
  // leaves the events queued and counted, and a failed post is retried like any other.
  try {
    Poster poster(target_, limits_.timeoutMs, cancelled_);
    send(poster);
  } catch (const std::exception& e) {
    util::logLine(std::string("events: the sender stopped: ") + e.what());
  }
  util::Lock lk(mu_);
  poster_ = nullptr;
  // Tells finish() to stop waiting, since nobody will empty the queue now.
  running_ = false;
  drained_.notifyAll();
}

void EventSink::send(Poster& poster) {
  int64_t backoffMs = 0;
  util::UniqueLock lk(mu_);
  poster_ = &poster;
  for (;;) {
    cv_.wait(lk, [this] {
      mu_.assertHeld();
      return stop_ || !queue_.empty();
    });
    if (stop_) break;
    // The batch: the oldest events, copied, since the queue may drop them meanwhile.
    std::string body = "{\"hub\":\"" + hubId_ + "\",\"events\":[";
    uint64_t last = 0;
    size_t n = 0;
    for (const Item& item : queue_) {
      // The first event is taken whatever its size, or one larger than batchBytes would block the
      // queue for good. With batchBytes 1000 and a body of 400, an event of 700 waits for the next
      // batch.
      if (n > 0 &&
          (n >= limits_.batchEvents || body.size() + item.json.size() > limits_.batchBytes))
        break;
      if (n > 0) body += ',';
      body += item.json;
      last = item.seq;
      ++n;
    }
    body += "]}";
    lk.unlock();
    // Taken for each attempt, so a retry carries a fresh time and signature.
    const int64_t now = util::nowMs() / 1000;
    bool ok = false;
    try {
      ok = poster.post(body, eventsSignature(secret_, now, body));
    } catch (const std::exception& e) {
      poster.close();
      util::logLine(std::string("events: a post failed: ") + e.what());
    }
    lk.lock();
    if (ok) {
      uint64_t taken = 0;
      // Compares numbers rather than counting n, since push() may have dropped some of the batch
      // during the post. If events 1 to 5 were sent and 1 and 2 dropped meanwhile, three count as
      // delivered and two as dropped.
      while (!queue_.empty() && queue_.front().seq <= last) {
        queuedBytes_ -= queue_.front().json.size();
        queue_.pop_front();
        ++taken;
      }
      delivered_.fetch_add(taken, std::memory_order_relaxed);
      if (queue_.empty()) drained_.notifyAll();
      backoffMs = 0;
      continue;
    }
    postsFailed_.fetch_add(1, std::memory_order_relaxed);
    // Doubles up to maxRetryMs: from 1000 with a maximum of 5000 the waits are 1000, 2000, 4000,
    // 5000. A success sets it back.
    backoffMs = backoffMs == 0 ? limits_.firstRetryMs : std::min(backoffMs * 2, limits_.maxRetryMs);
    // Waits for stop_ alone, so new events do not cut the pause short.
    cv_.waitFor(lk, std::chrono::milliseconds(backoffMs), [this] {
      mu_.assertHeld();
      return stop_;
    });
    if (stop_) break;
  }
}

// Returns how many events were left undelivered. A batch still being posted at the deadline is
// among them, as its events stay queued until it succeeds. Without a running sender there is no
// wait.
uint64_t EventSink::finish(std::chrono::steady_clock::time_point by) {
  {
    util::UniqueLock lk(mu_);
    drained_.waitUntil(lk, by, [this] {
      mu_.assertHeld();
      return queue_.empty() || !running_;
    });
  }
  stop();
  util::Lock lk(mu_);
  return queue_.size();
}

}  // namespace vostrel::server
