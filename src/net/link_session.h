// One open bootstrap link after the dial: its reader loop and its outbound queue.
//
// Every message the link reads is handed to the reader callback, one at a time, in arrival
// order, on the link's executor. write() is safe from any thread: it appends the message to the
// link's FIFO (the link's write lock) and the executor writes them one after the other. The
// queue is bounded: a far end that stops reading while kQueueLimitBytes pile up has its link
// closed, which ends the read and runs the link's drop handling.
//
// An exception from the reader callback ends the link (one line on standard error names the
// link and the failure) as a failed read would; one from the end callback is logged. Neither
// leaves the handler.
//
// Ownership: the session lives while its handlers run and while somebody holds it. Everything
// that holds it away from its executor hands it back with closeAndRelease(), so the session,
// its connection and the executor they run on are destroyed on that executor after its last
// handler, never while another thread is still inside one of its handlers.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/ws_dialer.h"
#include "util/limits.h"
#include "util/thread_annotations.h"

namespace vostrel::net {

class LinkSession : public std::enable_shared_from_this<LinkSession> {
 public:
  // A link carries the traffic of many peers, so its backlog may be larger than one peer's.
  static constexpr size_t kQueueLimitBytes = limits::kLinkQueueLimitBytes;
  // Read buffer kept between messages; a larger one is given back after its message.
  static constexpr size_t kKeptBufferBytes = limits::kLinkKeptBufferBytes;

  // `name` names the link in log lines (its URI).
  LinkSession(std::unique_ptr<ClientConnection> conn, std::string name);

  // Starts the reader: `onMessage` for every message, then `onEnd` once when the read fails
  // (the connection is then closed). Call once, from any thread; the reader begins on the
  // link's executor after the caller's current handler.
  void start(std::function<void(std::string_view)> onMessage, std::function<void()> onEnd);
  // Queues one whole message. Dropped once the link is closed.
  void write(std::shared_ptr<const std::string> text);
  // Closes the transport at once, without a close frame. Safe from any thread.
  void close();
  // close(), then lets `link` go on the link's own executor. Null does nothing.
  static void closeAndRelease(std::shared_ptr<LinkSession> link);
  // Forgets the callbacks (and what they hold). Only while the executor runs nothing, as when
  // the owner shuts down.
  void detach();

 private:
  void readNext();
  void writeNext();
  // Stops the link and runs the end callback, once.
  void end();
  // Marks the link closed and drops its queue; the caller closes the transport.
  void stop();

  std::unique_ptr<ClientConnection> conn_;
  const std::string name_;
  std::function<void(std::string_view)> onMessage_;
  std::function<void()> onEnd_;
  boost::beast::flat_buffer buffer_;

  util::Mutex mu_;
  std::deque<std::shared_ptr<const std::string>> queue_ GUARDED_BY(mu_);
  size_t queued_ GUARDED_BY(mu_) = 0;
  bool writing_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace vostrel::net
