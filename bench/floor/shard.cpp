/*
 * Runs one shard's event loop: each pass waits on epoll, takes the records other shards have
 * pushed, reads the sockets that are ready, and ends by handing over its own batches and then
 * writing. Bytes read go from readFrom through consume and frames to onMessage, which looks the
 * target up in peers_ and either appends to a local connection's out or writes a record for the
 * shard that owns it. Connections are named by slot and generation, so a key kept in a list, an
 * event or a record stops matching once the slot is freed.
 */
#include "floor/shard.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vostrel::floor {

namespace {

// One buffer serves all connections of a shard, so unfinished input must be copied out before the
// next read.
constexpr size_t kReadBufferBytes = 64 * 1024;
// Reads per connection per pass before the others get their turn; the rest waits for the next
// pass (the connection goes on a list, since no new edge will come for bytes already there).
constexpr int kReadsPerTurn = 16;
constexpr int kEventsPerWait = 256;
// A closing connection gets this long for its close frame to leave and the peer's end to come.
constexpr std::chrono::milliseconds kCloseTime{1000};
// Buffers above this are given back once empty, so idle connections hold none.
constexpr size_t kKeepBufferBytes = 64 * 1024;

constexpr size_t kSpareBatches = 16;

// These two share the number space of keyOf; a connection would need slot 4294967295 or 4294967294
// to collide with them.
constexpr uint64_t kListenKey = ~0ull;
constexpr uint64_t kWakeKey = ~0ull - 1;

// Records in a batch: a kind byte, then fixed-size fields, then any text.
enum Record : uint8_t {
  kFrame = 1,   // slot u32, gen u32, op u8, length u32, payload
  kRegister,    // shard u32, slot u32, gen u32, seq u64, id length u32, id
  kUnregister,  // seq u64, id length u32, id
  kSocket,      // fd i32: a newly accepted connection for this shard
};

template <class T>
void put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}
// Fields lie unaligned one after another, so each is copied out with memcpy. Reads must follow the
// order in which the record was written.
template <class T>
T get(const char*& p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  p += sizeof v;
  return v;
}
// The view points into the batch and holds only until its bytes are cleared.
std::string_view getText(const char*& p) {
  auto n = get<uint32_t>(p);
  std::string_view s(p, n);
  p += n;
  return s;
}

// Wall-clock time, for the timestamps sent to peers; closing deadlines use the steady Clock, which
// clock changes do not move.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// clear() keeps the capacity, so the storage is given back by swapping with a fresh string.
void releaseIfLarge(std::string& s) {
  if (s.empty() && s.capacity() > kKeepBufferBytes) std::string().swap(s);
}

int makeEpoll() {
  int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(errno));
  return fd;
}

int makeEventFd() {
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
  return fd;
}

}  // namespace

// Members are initialised in the order the class declares them, so eventFd_ exists before inbox_
// is built with it.
Shard::Shard(unsigned index, const std::vector<Shard*>& shards, std::atomic<uint64_t>& admissions,
             int listenFd)
    : index_(index),
      shards_(shards),
      admissions_(admissions),
      listenFd_(listenFd),
      ep_(makeEpoll()),
      eventFd_(makeEventFd()),
      inbox_(eventFd_),
      readBuf_(new char[kReadBufferBytes]) {
  // Both registered once. The eventfd is never read: under edge triggering every write queues a
  // fresh event, and a 64-bit counter does not fill up.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u64 = kWakeKey;
  if (epoll_ctl(ep_, EPOLL_CTL_ADD, eventFd_, &ev) != 0)
    throw std::runtime_error(std::string("epoll_ctl: ") + std::strerror(errno));
  if (listenFd_ >= 0) {
    ev.data.u64 = kListenKey;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, listenFd_, &ev) != 0)
      throw std::runtime_error(std::string("epoll_ctl: ") + std::strerror(errno));
  }
}

Shard::~Shard() {
  for (auto& c : conns_)
    if (c.fd >= 0) close(c.fd);
  close(eventFd_);
  close(ep_);
}

// Splits a key made by keyOf: 0x0000000300000005 is slot 5, generation 3. The result is null once
// that connection is gone, even if another now sits in the slot.
Shard::Conn* Shard::find(uint64_t key) {
  auto slot = static_cast<uint32_t>(key);
  auto gen = static_cast<uint32_t>(key >> 32);
  if (slot >= conns_.size()) return nullptr;
  Conn& c = conns_[slot];
  return c.gen == gen && c.state != Conn::State::Free ? &c : nullptr;
}

// Milliseconds for epoll_wait: 0 when input is still unread, 10 to retry the listener, 100 to
// check closing deadlines, -1 to sleep until an event. With both a retry and closing connections
// the smaller wins, so 10.
int Shard::waitTimeout() const {
  if (!readAgain_.empty()) return 0;
  int timeout = -1;
  if (acceptRetry_) timeout = 10;
  if (!closing_.empty()) timeout = timeout < 0 ? 100 : std::min(timeout, 100);
  return timeout;
}

void Shard::run() {
  // Sized here and not in the constructor, because main is still filling the shard list while the
  // shards are built.
  outgoing_.assign(shards_.size(), nullptr);
  epoll_event events[kEventsPerWait];
  for (;;) {
    int timeout = waitTimeout();
    // With a timeout of 0 no sleep is announced, so producers skip the eventfd write. When a batch
    // is already waiting, the wait becomes a mere poll for socket events.
    if (timeout != 0 && !inbox_.prepareSleep()) timeout = 0;
    int n = epoll_wait(ep_, events, kEventsPerWait, timeout);
    inbox_.awake();
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The inbox first: a peer's registration reaches every shard before the peer can know it
    // was admitted (its "connected" is written after the batches are handed over).
    takeInbox();
    for (int i = 0; i < n; ++i) {
      uint64_t key = events[i].data.u64;
      if (key == kListenKey) {
        acceptAll();
        continue;
      }
      if (key == kWakeKey) continue;
      Conn* c = find(key);
      if (!c) continue;  // freed earlier in this pass
      // A new registration reports the socket as writable too, so an output edge matters only
      // after a short write. The bytes themselves are sent in endPass.
      if ((events[i].events & EPOLLOUT) && c->blocked) {
        c->blocked = false;
        if (!c->out.empty()) markDirty(static_cast<uint32_t>(key));
      }
      // Hang-ups and errors go through a read as well, which is where the end or the error shows
      // up.
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP))
        readFrom(static_cast<uint32_t>(key));
    }
    if (acceptRetry_) acceptAll();
    if (!readAgain_.empty()) {
      // Swapped out first, since readFrom may append to readAgain_ during the loop. What it adds
      // is served in the next pass, for which waitTimeout returns 0.
      std::vector<uint64_t> again;
      again.swap(readAgain_);
      for (uint64_t key : again) {
        if (Conn* c = find(key)) {
          c->readAgain = false;
          readFrom(static_cast<uint32_t>(key));
        }
      }
    }
    if (!closing_.empty()) expireClosing();
    endPass();
  }
}

// Accepts until the queue is empty, as the edge-triggered listener reports nothing more for
// connections already waiting. For the same reason, running out of descriptors or memory sets
// acceptRetry_, so that run tries again without an event.
void Shard::acceptAll() {
  acceptRetry_ = false;
  for (;;) {
    // The listener has TCP_NODELAY set, and accepted sockets inherit it.
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        acceptRetry_ = true;
      return;
    }
    unsigned to = nextShard_++ % static_cast<unsigned>(shards_.size());
    if (to == index_) {
      adopt(fd);
    } else {
      std::string& r = recordsFor(to);
      put<uint8_t>(r, kSocket);
      put<int32_t>(r, fd);
    }
  }
}

// Takes over fd and gives it a slot, reusing a freed one if it can. A freed slot had its
// generation raised, so the key registered here differs from the earlier connection's.
void Shard::adopt(int fd) {
  uint32_t slot;
  if (!freeSlots_.empty()) {
    slot = freeSlots_.back();
    freeSlots_.pop_back();
  } else {
    slot = static_cast<uint32_t>(conns_.size());
    conns_.emplace_back();
  }
  Conn& c = conns_[slot];
  c.fd = fd;
  // Set before the registration, because release does nothing for a Free slot and would leave fd
  // open if epoll_ctl failed.
  c.state = Conn::State::Handshake;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = keyOf(slot, c.gen);
  if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) release(slot);
}

// One turn reads at most 16 times 64 KiB, which is 1 MiB. Stopping before EAGAIN works only
// because the key then goes on readAgain_; the flag keeps it from being listed twice.
void Shard::readFrom(uint32_t slot) {
  Conn& c = conns_[slot];
  uint32_t gen = c.gen;
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    ssize_t n = read(c.fd, readBuf_.get(), kReadBufferBytes);
    if (n > 0) {
      if (c.state == Conn::State::Closing) continue;  // drained and dropped
      consume(slot, readBuf_.get(), static_cast<size_t>(n));
      // consume may have freed the slot that c refers to, and the generation tells.
      if (c.gen != gen || c.state == Conn::State::Free) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // The peer's end, or a failed socket.
    if (c.state == Conn::State::Closing) {
      release(slot);
    } else {
      drop(slot);
    }
    return;
  }
  if (!c.readAgain) {
    c.readAgain = true;
    readAgain_.push_back(keyOf(slot, gen));
  }
}

// While c.in is empty, frames are parsed directly in data and only an unfinished tail is copied to
// c.in. Later input is joined to that tail and parsed there.
void Shard::consume(uint32_t slot, char* data, size_t len) {
  Conn& c = conns_[slot];
  if (c.state == Conn::State::Handshake) {
    c.in.append(data, len);
    Upgrade u = readUpgrade(c.in);
    if (u.result == Upgrade::Result::Incomplete) return;
    if (u.result == Upgrade::Result::Refused) {
      c.out = std::move(u.answer);
      startClosing(slot, 0);
      return;
    }
    // Frames may follow the head in the same read. They are copied before c.in is freed, into a
    // string of their own because unmasking writes to them.
    std::string rest = c.in.substr(u.headBytes);
    std::string().swap(c.in);  // an idle connection holds no input buffer
    admit(slot, u);
    if (!rest.empty() && c.state == Conn::State::Open) consume(slot, rest.data(), rest.size());
    return;
  }
  if (c.state != Conn::State::Open) return;
  uint32_t gen = c.gen;
  if (c.in.empty()) {
    size_t used = frames(slot, data, len);
    // Without this check the tail could be saved into a slot that is closing or already free.
    if (c.gen == gen && c.state == Conn::State::Open && used < len)
      c.in.assign(data + used, len - used);
    return;
  }
  c.in.append(data, len);
  size_t used = frames(slot, c.in.data(), c.in.size());
  if (c.gen != gen || c.state != Conn::State::Open) return;
  c.in.erase(0, used);
  releaseIfLarge(c.in);
}

// Returns how many bytes were used, and the caller keeps the rest. Once the connection closes or
// its slot is freed it returns len, so nothing is kept. Data must not be touched after that, as it
// may point into the c.in that was just freed.
size_t Shard::frames(uint32_t slot, char* data, size_t len) {
  Conn& c = conns_[slot];
  uint32_t gen = c.gen;
  size_t pos = 0;
  while (pos < len) {
    FrameEvent ev = nextFrame(data + pos, len - pos);
    switch (ev.kind) {
      case FrameEvent::Kind::NeedMore:
        return pos;
      case FrameEvent::Kind::Violation:
        startClosing(slot, 1002);
        return len;
      case FrameEvent::Kind::TooBig:
        startClosing(slot, 1009);
        return len;
      case FrameEvent::Kind::Frame:
        pos += ev.used;
        onFrame(slot, ev.op, ev.fin, ev.payload);
        if (c.gen != gen || c.state != Conn::State::Open) return len;
        break;
    }
  }
  return pos;
}

// A ping or pong between the fragments of a message leaves fragOp and frag as they are, so the
// message can go on after it.
void Shard::onFrame(uint32_t slot, uint8_t op, bool fin, std::string_view payload) {
  Conn& c = conns_[slot];
  switch (op) {
    case 0x1:
    case 0x2:
      if (c.fragOp != 0) return startClosing(slot, 1002);  // a new message inside another
      if (fin) return onMessage(slot, op, payload);
      c.fragOp = op;
      c.frag.assign(payload);
      return;
    case 0x0:
      if (c.fragOp == 0) return startClosing(slot, 1002);  // nothing to continue
      // nextFrame limits a single frame; this limits the sum of the fragments.
      if (c.frag.size() + payload.size() > kMaxMessageBytes) return startClosing(slot, 1009);
      c.frag.append(payload);
      if (fin) {
        std::string whole;
        // Moved to a local string so that the view passed on stays valid even if handling the
        // message frees this connection.
        whole.swap(c.frag);
        uint8_t wholeOp = c.fragOp;
        c.fragOp = 0;
        onMessage(slot, wholeOp, whole);
      }
      return;
    case 0x8: {
      // Answered with the same code and no reason (an empty close for an empty close).
      uint16_t code = 0;
      // The code is big-endian: bytes 0x03 0xE8 give 1000.
      if (payload.size() >= 2)
        code = static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) |
                                     static_cast<uint8_t>(payload[1]));
      return startClosing(slot, code);
    }
    case 0x9:
      appendFrameHeader(c.out, 0xA, payload.size());
      c.out.append(payload);
      markDirty(slot);
      return;
    default:
      return;  // a pong
  }
}

// The target is looked for first, so a ping that names a targetPeerId is relayed and not answered.
// A message without a target that is no ping, or with a target not in peers_, is dropped silently.
void Shard::onMessage(uint32_t slot, uint8_t op, std::string_view payload) {
  std::string_view target = targetOf(payload);
  if (target.empty()) {
    if (isPing(payload)) {
      Conn& c = conns_[slot];
      appendPong(c.out, c.peerId, nowMs());
      markDirty(slot);
    }
    return;
  }
  auto it = peers_.find(target);
  if (it == peers_.end()) return;
  const Entry& e = it->second;
  if (e.shard == index_) return deliver(e.slot, e.gen, op, payload);
  // Must match the kFrame reads in takeInbox field by field; a 5-byte payload makes a record of
  // 1+4+4+1+4+5 = 19 bytes.
  std::string& r = recordsFor(e.shard);
  put<uint8_t>(r, kFrame);
  put<uint32_t>(r, e.slot);
  put<uint32_t>(r, e.gen);
  put<uint8_t>(r, op);
  put<uint32_t>(r, static_cast<uint32_t>(payload.size()));
  r.append(payload);
}

// The state becomes Open first because unregister, which drop relies on, ignores other states. The
// HTTP answer is queued ahead of the "connected" frame, as the peer must see them in that order.
void Shard::admit(uint32_t slot, const Upgrade& u) {
  Conn& c = conns_[slot];
  c.state = Conn::State::Open;
  c.peerId = u.peerId;
  // Relaxed order is enough, since only a distinct, rising number is needed. The first admission
  // gets 1.
  c.seq = admissions_.fetch_add(1, std::memory_order_relaxed) + 1;
  c.out.append(u.answer);
  appendConnected(c.out, c.peerId, nowMs());
  markDirty(slot);
  learn(c.peerId, Entry{index_, slot, c.gen, c.seq});
  // learn drops this very connection if a newer one holds the id; it is then Free and must not be
  // announced.
  if (c.state == Conn::State::Open) announce(c, slot);
}

void Shard::deliver(uint32_t slot, uint32_t gen, uint8_t op, std::string_view payload) {
  Conn* c = find(keyOf(slot, gen));
  if (!c || c->state != Conn::State::Open) return;  // gone meanwhile
  // Tested before the append, so a queue at the 4 MiB limit still takes one more message. If
  // nothing drains, the next one drops the peer without a close frame.
  if (c->out.size() > kQueueLimitBytes) return drop(slot);
  appendFrameHeader(c->out, op, payload.size());
  c->out.append(payload);
  markDirty(slot);
}

void Shard::markDirty(uint32_t slot) {
  Conn& c = conns_[slot];
  if (c.dirty) return;
  c.dirty = true;
  dirty_.push_back(keyOf(slot, c.gen));
}

// Finds or starts this pass's batch for a shard; the reference holds until endPass hands the batch
// over. Returned spares are collected only when the local list is empty.
std::string& Shard::recordsFor(unsigned shard) {
  Batch*& b = outgoing_[shard];
  if (!b) {
    if (localSpares_.empty()) {
      for (Batch* s = spares_.takeAll(); s;) {
        Batch* next = s->next;
        // Past a busy spell many may come back; a few are plenty.
        if (localSpares_.size() < kSpareBatches) {
          localSpares_.push_back(s);
        } else {
          delete s;
        }
        s = next;
      }
    }
    if (localSpares_.empty()) {
      b = new Batch;
      b->origin = index_;
    } else {
      b = localSpares_.back();
      localSpares_.pop_back();
    }
  }
  return b->bytes;
}

// Records of one producer are applied in the order written, so a kRegister takes effect before the
// kUnregister that follows it.
void Shard::takeInbox() {
  for (Batch* b = inbox_.takeAll(); b;) {
    const char* p = b->bytes.data();
    const char* end = p + b->bytes.size();
    while (p < end) {
      switch (get<uint8_t>(p)) {
        case kFrame: {
          auto slot = get<uint32_t>(p);
          auto gen = get<uint32_t>(p);
          auto op = get<uint8_t>(p);
          std::string_view payload = getText(p);
          deliver(slot, gen, op, payload);
          break;
        }
        case kRegister: {
          Entry e{};
          e.shard = get<uint32_t>(p);
          e.slot = get<uint32_t>(p);
          e.gen = get<uint32_t>(p);
          e.seq = get<uint64_t>(p);
          learn(getText(p), e);
          break;
        }
        case kUnregister: {
          // Read into a local first: the order in which arguments are evaluated is not fixed, and
          // seq lies before the id.
          auto seq = get<uint64_t>(p);
          forget(getText(p), seq);
          break;
        }
        case kSocket:
          adopt(get<int32_t>(p));
          break;
        default:
          p = end;  // cannot happen: only this file writes records
      }
    }
    // Saved before the push, because the origin may reuse the batch as soon as it is among its
    // spares.
    Batch* next = b->next;
    b->next = nullptr;
    b->bytes.clear();
    releaseIfLarge(b->bytes);
    shards_[b->origin]->spares().push(b);
    b = next;
  }
}

void Shard::endPass() {
  // Batches before sockets: see run().
  for (size_t s = 0; s < outgoing_.size(); ++s) {
    if (!outgoing_[s]) continue;
    shards_[s]->inbox().push(outgoing_[s]);
    outgoing_[s] = nullptr;
  }
  // flush may free slots but adds nothing to dirty_, so the loop can run over it directly.
  for (uint64_t key : dirty_) {
    Conn* c = find(key);
    if (!c) continue;
    c->dirty = false;
    flush(static_cast<uint32_t>(key));
  }
  dirty_.clear();
}

// Makes at most one send. If 6000 of 10000 bytes are taken, 4000 stay in out, and blocked holds
// further writes back until the output edge.
void Shard::flush(uint32_t slot) {
  Conn& c = conns_[slot];
  if (!c.blocked && !c.out.empty()) {
    ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(c.out.size())) {
      c.out.clear();
      releaseIfLarge(c.out);
    } else if (n >= 0) {
      c.out.erase(0, static_cast<size_t>(n));
      c.blocked = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      c.blocked = true;
    } else if (errno != EINTR) {
      return c.state == Conn::State::Closing ? release(slot) : drop(slot);
    }
  }
  // Also reached in a later pass, once the last bytes have left; halfClosed keeps shutdown to a
  // single call.
  if (c.state == Conn::State::Closing && c.out.empty() && !c.halfClosed) {
    // Our side is done; the peer's end (or the time limit) frees the slot.
    shutdown(c.fd, SHUT_WR);
    c.halfClosed = true;
  }
}

void Shard::announce(const Conn& c, uint32_t slot) {
  for (unsigned s = 0; s < shards_.size(); ++s) {
    if (s == index_) continue;
    std::string& r = recordsFor(s);
    put<uint8_t>(r, kRegister);
    put<uint32_t>(r, index_);
    put<uint32_t>(r, slot);
    put<uint32_t>(r, c.gen);
    put<uint64_t>(r, c.seq);
    put<uint32_t>(r, static_cast<uint32_t>(c.peerId.size()));
    r.append(c.peerId);
  }
}

// The higher seq wins in whatever order records arrive: if 9 is known, 7 is ignored; if 7 is
// known, 9 replaces it.
void Shard::learn(std::string_view peerId, const Entry& e) {
  auto it = peers_.find(peerId);
  if (it == peers_.end()) {
    peers_.emplace(std::string(peerId), e);
    return;
  }
  Entry older = it->second;
  if (older.seq > e.seq) {
    // A newer connection under this id is known already; one of ours that lost ends now.
    if (e.shard == index_) drop(e.slot);
    return;
  }
  // Stored before the drop below, which calls forget with the old seq. That no longer matches, so
  // the new entry stays.
  it->second = e;
  // The connection replaced lives here: it ends without a close frame.
  if (older.shard == index_ && find(keyOf(older.slot, older.gen))) drop(older.slot);
}

// The seq must match, so a late unregister for connection 7 does not remove the entry of
// connection 9 that replaced it.
void Shard::forget(std::string_view peerId, uint64_t seq) {
  auto it = peers_.find(peerId);
  if (it != peers_.end() && it->second.seq == seq) peers_.erase(it);
}

void Shard::unregister(Conn& c) {
  if (c.state != Conn::State::Open) return;
  forget(c.peerId, c.seq);
  for (unsigned s = 0; s < shards_.size(); ++s) {
    if (s == index_) continue;
    std::string& r = recordsFor(s);
    put<uint8_t>(r, kUnregister);
    put<uint64_t>(r, c.seq);
    put<uint32_t>(r, static_cast<uint32_t>(c.peerId.size()));
    r.append(c.peerId);
  }
}

// Begins an orderly end; calling it again does nothing. unregister must run while the state is
// still Open. c.in is freed here, so callers must not use views into it afterwards.
void Shard::startClosing(uint32_t slot, uint16_t closeCode) {
  Conn& c = conns_[slot];
  if (c.state == Conn::State::Closing || c.state == Conn::State::Free) return;
  bool wasOpen = c.state == Conn::State::Open;
  unregister(c);
  c.state = Conn::State::Closing;
  c.fragOp = 0;
  std::string().swap(c.frag);
  std::string().swap(c.in);
  // Goes behind the frames already queued. A refused handshake gets no close frame, only its HTTP
  // answer.
  if (wasOpen) appendClose(c.out, closeCode);
  c.closeBy = Clock::now() + kCloseTime;
  closing_.push_back(keyOf(slot, c.gen));
  markDirty(slot);
}

// Ends the connection at once, losing what is left in out. unregister comes first because release
// clears the id and seq it sends.
void Shard::drop(uint32_t slot) {
  Conn& c = conns_[slot];
  if (c.state == Conn::State::Free) return;
  unregister(c);
  release(slot);
}

void Shard::release(uint32_t slot) {
  Conn& c = conns_[slot];
  if (c.state == Conn::State::Free) return;
  close(c.fd);  // also takes it out of the epoll: the descriptor is never shared
  c.fd = -1;
  c.state = Conn::State::Free;
  // From here on stored keys miss in find, so closing_, dirty_ and readAgain_ need no cleaning up.
  ++c.gen;
  c.dirty = c.blocked = c.readAgain = c.halfClosed = false;
  c.fragOp = 0;
  c.seq = 0;
  std::string().swap(c.peerId);
  std::string().swap(c.in);
  std::string().swap(c.out);
  std::string().swap(c.frag);
  freeSlots_.push_back(slot);
}

void Shard::expireClosing() {
  auto now = Clock::now();
  // release may be called from the predicate because it leaves closing_ alone. Keys whose
  // connection has already gone are removed as well.
  std::erase_if(closing_, [&](uint64_t key) {
    Conn* c = find(key);
    if (!c || c->state != Conn::State::Closing) return true;
    if (now < c->closeBy) return false;
    release(static_cast<uint32_t>(key));
    return true;
  });
}

}  // namespace vostrel::floor
