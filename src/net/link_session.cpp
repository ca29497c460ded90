#include "net/link_session.h"

#include <boost/asio/post.hpp>
#include <exception>

#include "util/log.h"

namespace vostrel::net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::string whatOf(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

LinkSession::LinkSession(std::unique_ptr<ClientConnection> conn, std::string name)
    : conn_(std::move(conn)), name_(std::move(name)) {}

void LinkSession::start(std::function<void(std::string_view)> onMessage,
                        std::function<void()> onEnd) {
  onMessage_ = std::move(onMessage);
  onEnd_ = std::move(onEnd);
  asio::post(conn_->executor(), [self = shared_from_this()] { self->readNext(); });
}

void LinkSession::readNext() {
  conn_->asyncRead(buffer_, [self = shared_from_this()](error_code ec, size_t) {
    if (ec) return self->end();
    try {
      if (!self->onMessage_) return;
      auto data = self->buffer_.cdata();
      self->onMessage_(std::string_view(static_cast<const char*>(data.data()), data.size()));
      self->buffer_.consume(self->buffer_.size());
      // One large message must not leave its room allocated for the rest of the link's life.
      if (self->buffer_.capacity() > kKeptBufferBytes) self->buffer_.shrink_to_fit();
      self->readNext();
    } catch (...) {
      // The link's state after a failed message is unknown: give the link up, as a drop.
      util::logLine("bootstrap link " + self->name_ + ": " + whatOf(std::current_exception()) +
                    " (link closed)");
      self->end();
    }
  });
}

void LinkSession::end() {
  stop();
  conn_->close();
  onMessage_ = nullptr;
  auto onEnd = std::move(onEnd_);
  onEnd_ = nullptr;
  if (!onEnd) return;
  try {
    onEnd();
  } catch (...) {
    util::logLine("bootstrap link " + name_ + ": " + whatOf(std::current_exception()) +
                  " (while ending the link)");
  }
}

void LinkSession::stop() {
  util::Lock lk(mu_);
  closed_ = true;
  queue_.clear();
  queued_ = 0;
}

void LinkSession::write(std::shared_ptr<const std::string> text) {
  util::Lock lk(mu_);
  if (closed_) return;
  if (queued_ + text->size() > kQueueLimitBytes) {
    // The far end has stopped reading: give the link up rather than hold writers or memory.
    closed_ = true;
    queue_.clear();
    queued_ = 0;
    asio::post(conn_->executor(), [self = shared_from_this()] { self->conn_->close(); });
    return;
  }
  queued_ += text->size();
  queue_.push_back(std::move(text));
  if (!writing_) {
    writing_ = true;
    asio::post(conn_->executor(), [self = shared_from_this()] { self->writeNext(); });
  }
}

void LinkSession::writeNext() {
  std::shared_ptr<const std::string> next;
  {
    util::Lock lk(mu_);
    if (queue_.empty() || closed_) {
      writing_ = false;
      return;
    }
    next = queue_.front();
  }
  conn_->asyncWrite(asio::buffer(*next), [self = shared_from_this(), next](error_code ec, size_t) {
    {
      util::Lock lk(self->mu_);
      if (!self->queue_.empty() && self->queue_.front() == next) {
        self->queue_.pop_front();
        self->queued_ -= next->size();
      }
      if (ec) {
        // A failed write is not reported to writers; the read fails next and ends the link.
        self->closed_ = true;
        self->queue_.clear();
        self->queued_ = 0;
        self->writing_ = false;
        return;
      }
    }
    self->writeNext();
  });
}

void LinkSession::detach() {
  onMessage_ = nullptr;
  onEnd_ = nullptr;
}

void LinkSession::close() {
  stop();
  asio::post(conn_->executor(), [self = shared_from_this()] { self->conn_->close(); });
}

void LinkSession::closeAndRelease(std::shared_ptr<LinkSession> link) {
  if (!link) return;
  link->stop();
  auto executor = link->conn_->executor();
  // The handler holds what may be the last reference: the session goes when the handler is
  // destroyed, inside the executor, after every handler queued before it.
  asio::post(executor, [link = std::move(link)] { link->conn_->close(); });
}

}  // namespace vostrel::net
