// One open bootstrap link after the dial: its reader loop and its outbound queue.
//
// Every message the link reads is handed to the reader callback, one at a time, in arrival
// order, on the link's executor. write() is safe from any thread: it appends the message to the
// link's FIFO (the link's write lock) and the executor writes them one after the other. The
// queue is bounded: a far end that stops reading while kQueueLimitBytes pile up has its link
// closed, which ends the read and runs the link's drop handling.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "net/ws_dialer.h"

namespace vostrel::net {

class LinkSession : public std::enable_shared_from_this<LinkSession> {
 public:
  // A link carries the traffic of many peers, so its backlog may be larger than one peer's.
  static constexpr size_t kQueueLimitBytes = 16u << 20;

  explicit LinkSession(std::unique_ptr<ClientConnection> conn);

  // Starts the reader: `onMessage` for every message, then `onEnd` once when the read fails.
  void start(std::function<void(std::string_view)> onMessage, std::function<void()> onEnd);
  // Queues one whole message. Dropped once the link is closed.
  void write(std::shared_ptr<const std::string> text);
  // Closes the transport at once, without a close frame. Safe from any thread.
  void close();
  // Forgets the callbacks (and what they hold). Only while the executor runs nothing, as when
  // the owner shuts down.
  void detach();

 private:
  void readNext();
  void writeNext();

  std::unique_ptr<ClientConnection> conn_;
  std::function<void(std::string_view)> onMessage_;
  std::function<void()> onEnd_;
  boost::beast::flat_buffer buffer_;

  std::mutex mu_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  size_t queued_ = 0;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace vostrel::net
