#include "net/shard.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "util/limits.h"
#include "util/log.h"

namespace vostrel::net {

namespace {
// Which shard's loop runs on this thread: the one per-thread variable of the network layer
// (everything else the loop keeps is in its shard, see Shard::Scratch).
thread_local Shard* currentShard = nullptr;
constexpr int kMaxEvents = limits::kEpollEventsPerWait;
// The eventfd's key in epoll; connections use their slot + 1.
constexpr uint64_t kWakeKey = 0;

template <class F>
void guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    util::logLine(std::string("shard: ") + what + ": " + e.what());
  } catch (...) {
    util::logLine(std::string("shard: ") + what + ": unknown failure");
  }
}
}  // namespace

void Connection::wantFlush() {
  if (flushQueued_) return;
  flushQueued_ = true;
  shard_->toFlush_.push_back(this);
}

size_t Connection::readBudget() {
  if (readPass_ != shard_->pass_) {
    readPass_ = shard_->pass_;
    readUsed_ = 0;
  }
  return limits::kReadBytesPerPass - std::min<size_t>(readUsed_, limits::kReadBytesPerPass);
}

void Connection::spendReadBudget(size_t n) {
  readBudget();  // starts this pass's count when it is the first read of the pass
  readUsed_ =
      static_cast<uint32_t>(std::min<size_t>(size_t(readUsed_) + n, limits::kReadBytesPerPass));
}

Shard::Shard(uint32_t index, uint32_t count) : index_(index), outgoing_(count) {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  eventfd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epfd_ < 0 || eventfd_ < 0) throw std::runtime_error("shard: no epoll or eventfd");
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u64 = kWakeKey;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, eventfd_, &ev) != 0)
    throw std::runtime_error("shard: cannot watch its eventfd");
}

Shard::~Shard() {
  Batch* b = inbound_.exchange(nullptr);
  while (b) {
    Batch* next = b->next;
    delete b;
    b = next;
  }
  // Connections close their sockets as they go.
  for (auto& s : slots_) s.conn.reset();
  released_.clear();
  if (eventfd_ >= 0) ::close(eventfd_);
  if (epfd_ >= 0) ::close(epfd_);
}

Shard* Shard::current() { return currentShard; }

int64_t Shard::nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool Shard::adopt(std::unique_ptr<Connection> c, int fd) {
  uint32_t slot;
  if (!freeSlots_.empty()) {
    slot = freeSlots_.back();
    freeSlots_.pop_back();
  } else {
    slot = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  Slot& s = slots_[slot];
  c->shard_ = this;
  c->ref_ = {index_, slot, s.generation};
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = uint64_t(slot) + 1;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    c->ref_ = {};
    freeSlots_.push_back(slot);
    return false;
  }
  s.conn = std::move(c);
  liveShared_.store(++live_, std::memory_order_relaxed);
  s.conn->onAdopted();
  return true;
}

void Shard::release(Connection& c) {
  ConnRef r = c.ref_;
  if (r.shard != index_ || r.slot >= slots_.size()) return;
  Slot& s = slots_[r.slot];
  if (s.conn.get() != &c) return;
  released_.push_back(std::move(s.conn));
  // The generation moves on, so that frames still on their way to the old one are dropped.
  if (++s.generation == 0) s.generation = 1;
  freeSlots_.push_back(r.slot);
  liveShared_.store(--live_, std::memory_order_relaxed);
}

Connection* Shard::find(ConnRef ref) const {
  if (ref.shard != index_ || ref.slot >= slots_.size()) return nullptr;
  const Slot& s = slots_[ref.slot];
  return s.generation == ref.generation ? s.conn.get() : nullptr;
}

void Shard::post(Task t) {
  if (currentShard == this) {
    tasks_.push_back(std::move(t));
    return;
  }
  auto* b = new Batch;
  b->tasks.push_back(std::move(t));
  pushBatch(b);
}

void Shard::send(const std::vector<Shard*>& all, ConnRef ref, OutFrame frame, bool own,
                 ConnRef from, Gate gate) {
  if (!ref || ref.shard >= all.size()) return;
  Shard* here = currentShard;
  Shard* dest = all[ref.shard];
  if (here == dest) {
    Delivery d{ref, std::move(frame), own, from, std::move(gate)};
    here->deliverHere(d);
    return;
  }
  if (here) {
    auto& out = here->outgoing_[ref.shard];
    if (!out) out = std::make_unique<Batch>();
    out->deliveries.push_back({ref, std::move(frame), own, from, std::move(gate)});
    return;
  }
  auto* b = new Batch;
  b->deliveries.push_back({ref, std::move(frame), own, from, std::move(gate)});
  dest->pushBatch(b);
}

void Shard::postTo(uint32_t shardIndex, Task t) {
  if (shardIndex < all_.size()) all_[shardIndex]->post(std::move(t));
}

void Shard::deliverHere(Delivery& d) {
  Connection* c = find(d.ref);
  if (d.gate && gateKeeper_ && !gateKeeper_->admits(c, d.gate)) return;
  if (c) c->deliver(std::move(d.frame), d.own, d.from);
}

void Shard::enterPass() {
  // A quiescent point, then reading: the store and the fence pair with the writer's publish
  // and fence, so that either the writer sees this pass begun or this pass sees what the
  // writer published.
  quiescent_.store(((++quiescentCount_) << 1) | 1, std::memory_order_release);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void Shard::leavePass() { quiescent_.store((++quiescentCount_) << 1, std::memory_order_release); }

bool Shard::mayRead() const {
  for (const Shard* s : all_)
    if (s != this && s->inboundBytes_.load(std::memory_order_relaxed) > limits::kHandOffLimitBytes)
      return false;
  return true;
}

void Shard::readLater(Connection& c) {
  if (c.readLaterQueued_) return;
  c.readLaterQueued_ = true;
  readLater_.push_back(c.ref());
}

int Shard::readAgain() {
  if (readLater_.empty() || !mayRead()) return 0;
  std::vector<ConnRef> refs;
  refs.swap(readLater_);
  for (ConnRef r : refs)
    if (Connection* c = find(r)) {
      c->readLaterQueued_ = false;
      guarded("connection", [c] { c->onReadAgain(); });
    }
  return static_cast<int>(refs.size());
}

void Shard::pushBatch(Batch* b) {
  // Push the whole list (b may be a single node) with one exchange loop.
  size_t bytes = 0;
  Batch* last = b;
  for (auto& d : last->deliveries) bytes += d.frame.size();
  while (last->next) {
    last = last->next;
    for (auto& d : last->deliveries) bytes += d.frame.size();
  }
  if (bytes) inboundBytes_.fetch_add(bytes, std::memory_order_relaxed);
  Batch* head = inbound_.load(std::memory_order_relaxed);
  do {
    last->next = head;
  } while (!inbound_.compare_exchange_weak(head, b, std::memory_order_seq_cst,
                                           std::memory_order_relaxed));
  // Wake it only when it has said it is about to sleep (it checks its queue after saying so).
  if (sleeping_.load(std::memory_order_seq_cst)) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(eventfd_, &one, sizeof one);
  }
}

void Shard::at(int64_t whenMs, Task t) { timers_.push({whenMs, ++timerSeq_, std::move(t)}); }

int Shard::waitTimeoutMs() const {
  if (!tasks_.empty()) return 0;
  // Reads left for later go on at once, or, while another shard is behind, soon.
  if (!readLater_.empty()) return mayRead() ? 0 : static_cast<int>(limits::kBehindPoll.count());
  if (timers_.empty()) return -1;
  int64_t left = timers_.top().when - nowMs();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left, limits::kLongestWait.count()));
}

int Shard::takeInbound() {
  int work = 0;
  Batch* b = inbound_.exchange(nullptr, std::memory_order_acquire);
  // Pushed newest first: reverse, so batches are handled in the order they came.
  Batch* ordered = nullptr;
  while (b) {
    Batch* next = b->next;
    b->next = ordered;
    ordered = b;
    b = next;
  }
  while (ordered) {
    std::unique_ptr<Batch> batch(ordered);
    ordered = ordered->next;
    size_t bytes = 0;
    for (auto& d : batch->deliveries) {
      bytes += d.frame.size();
      deliverHere(d);
    }
    if (bytes) inboundBytes_.fetch_sub(bytes, std::memory_order_relaxed);
    for (auto& t : batch->tasks) guarded("task", t);
    work += static_cast<int>(batch->deliveries.size() + batch->tasks.size());
  }
  return work;
}

int Shard::runTimers() {
  int work = 0;
  int64_t now = nowMs();
  while (!timers_.empty() && timers_.top().when <= now) {
    Task t = std::move(const_cast<Timer&>(timers_.top()).task);
    timers_.pop();
    guarded("timer", t);
    ++work;
  }
  return work;
}

void Shard::flushAll() {
  // A flush may queue more (a producer refilling), which lands in toFlush_ again.
  for (size_t i = 0; i < toFlush_.size(); ++i) {
    Connection* c = toFlush_[i];
    c->flushQueued_ = false;
    guarded("flush", [c] { c->flush(); });
  }
  toFlush_.clear();
}

void Shard::handOff() {
  for (size_t i = 0; i < outgoing_.size(); ++i) {
    if (!outgoing_[i]) continue;
    all_[i]->pushBatch(outgoing_[i].release());
  }
}

void Shard::stop() {
  stopping_ = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(eventfd_, &one, sizeof one);
}

void Shard::run() {
  while (!stopping_.load(std::memory_order_relaxed))
    if (runPass(-1) < 0) break;
}

int Shard::runPass(int timeoutMs) {
  Shard* previous = currentShard;
  currentShard = this;
  util::Scratch* previousScratch = util::useScratch(&scratch_.common);
  epoll_event events[kMaxEvents];
  // Say we are about to sleep, then look at the queue once more: a producer either sees the
  // flag (and wakes us) or pushed before we looked.
  sleeping_.store(true, std::memory_order_seq_cst);
  int timeout = inbound_.load(std::memory_order_seq_cst) ? 0 : waitTimeoutMs();
  if (timeoutMs >= 0 && (timeout < 0 || timeout > timeoutMs)) timeout = timeoutMs;
  int n = epoll_wait(epfd_, events, kMaxEvents, timeout);
  enterPass();
  sleeping_.store(false, std::memory_order_relaxed);
  if (n < 0) {
    leavePass();
    currentShard = previous;
    util::useScratch(previousScratch);
    if (errno == EINTR) return 0;
    util::logLine(std::string("shard: epoll_wait: ") + std::strerror(errno));
    return -1;
  }
  if (++pass_ == 0) pass_ = 1;
  // What was left for later goes first, listed in an earlier pass; each connection's reads in
  // this pass, whichever edge or listing asks for them, share one budget.
  int work = readAgain();
  for (int i = 0; i < n; ++i) {
    uint64_t key = events[i].data.u64;
    if (key == kWakeKey) {
      uint64_t count;
      [[maybe_unused]] ssize_t r = ::read(eventfd_, &count, sizeof count);
      continue;
    }
    uint32_t slot = static_cast<uint32_t>(key - 1);
    if (slot >= slots_.size() || !slots_[slot].conn) continue;
    Connection* c = slots_[slot].conn.get();
    uint32_t ev = events[i].events;
    guarded("connection", [c, ev] { c->onReady(ev); });
    ++work;
  }
  work += takeInbound();
  work += runTimers();
  // Tasks posted during the pass (they may post more, which wait for the next pass).
  std::vector<Task> tasks;
  tasks.swap(tasks_);
  for (auto& t : tasks) guarded("task", t);
  work += static_cast<int>(tasks.size());
  work += static_cast<int>(toFlush_.size());
  flushAll();
  handOff();
  released_.clear();
  // Between passes (and while another shard's pass runs on this thread, as the fuzz driver
  // does) nothing is held.
  leavePass();
  currentShard = previous;
  util::useScratch(previousScratch);
  return work;
}

}  // namespace vostrel::net
