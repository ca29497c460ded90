/*
 * Written entries stay in the vector as a prefix that head_ skips, and offset_ marks progress
 * inside the front frame. The caller gathers buffers, writes them, then consumes the count that
 * went out; until then nothing advances, so a failed write loses no position.
 */
#include "net/outbound_queue.h"

#include <algorithm>

#include "util/limits.h"

namespace vostrel::net {

bool OutboundQueue::push(OutFrame f, bool own) {
  // The new frame's size is not weighed, so the one that crosses the limit still gets in.
  if (!own && othersBytes() > kQueueLimitBytes) return false;
  append(std::move(f), own);
  return true;
}

void OutboundQueue::append(OutFrame f, bool own) {
  auto n = static_cast<uint32_t>(f.size());
  bytes_ += n;
  if (own) ownBytes_ += n;
  entries_.push_back({std::move(f), n, own});
}

size_t OutboundQueue::gather(iovec* iov, size_t maxIov, size_t maxBytes) const {
  size_t count = 0, total = 0, skip = offset_;
  // maxBytes is tested only between frames, so the last one may overshoot it.
  for (size_t i = head_; i < entries_.size() && count < maxIov && total < maxBytes; ++i) {
    const OutFrame& f = entries_[i].frame;
    const std::string* parts[3] = {f.head.get(), f.middle.empty() ? nullptr : &f.middle,
                                   f.tail.get()};
    for (const std::string* p : parts) {
      if (!p || p->empty()) continue;
      // With a head of 10 bytes, a middle of 4 and offset_ 12, the head is passed over and the
      // first buffer is the middle's last 2 bytes.
      if (skip >= p->size()) {
        skip -= p->size();
        continue;
      }
      if (count == maxIov) return count;
      iov[count].iov_base = const_cast<char*>(p->data() + skip);
      iov[count].iov_len = p->size() - skip;
      total += iov[count].iov_len;
      ++count;
      skip = 0;
    }
  }
  return count;
}

void OutboundQueue::consume(size_t n) {
  while (n > 0 && head_ < entries_.size()) {
    Entry& e = entries_[head_];
    size_t left = e.size - offset_;
    size_t used = std::min(n, left);
    offset_ += used;
    n -= used;
    bytes_ -= used;
    if (e.own) ownBytes_ -= used;
    if (offset_ == e.size) popFront();
  }
}

void OutboundQueue::popFront() {
  entries_[head_].frame = OutFrame();  // free the frame now, not when the vector is reused
  ++head_;
  offset_ = 0;
  if (head_ == entries_.size()) {
    head_ = 0;
    if (entries_.capacity() > limits::kQueueKeptEntries) {
      std::vector<Entry>().swap(entries_);
    } else {
      entries_.clear();
    }
  } else if (head_ >= limits::kQueueCompactEntries && head_ * 2 >= entries_.size()) {
    // At least half the entries are written by now, so no more are moved than removed.
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

void OutboundQueue::dropUnsent() {
  // A begun frame must finish, or the far end would take the next frame's bytes for its rest.
  size_t keep = head_ + (offset_ != 0 ? 1 : 0);
  for (size_t i = keep; i < entries_.size(); ++i) {
    bytes_ -= entries_[i].size;
    if (entries_[i].own) ownBytes_ -= entries_[i].size;
  }
  entries_.resize(keep);
  if (head_ == entries_.size()) {
    entries_.clear();
    head_ = 0;
  }
}

void OutboundQueue::clear() {
  std::vector<Entry>().swap(entries_);
  head_ = offset_ = bytes_ = ownBytes_ = 0;
}

}  // namespace vostrel::net
