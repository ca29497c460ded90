// Events for the application's backend: what happens to this hub's peers (admitted, announced,
// left a network, said goodbye, departed), POSTed as JSON batches to EVENTS_URL.
//
// Contract. Each event is queued by the thread that handles it (a shard, under a short lock: a
// push onto a deque, never an encode of anything large, never I/O) and sent by a thread of the
// sink's own, so a slow or dead receiver costs the peers nothing. Events leave in the order
// they were queued, oldest first, in batches; a batch is removed only once the receiver answers
// it 2xx, and is sent again (with back-off) otherwise, so every event is delivered at least
// once while the hub runs and the queue holds it. The queue is bounded by count and by bytes:
// past either bound the oldest events are dropped and counted. Every body is signed:
// "X-Vostrel-Signature: t=<unix seconds>,v1=<hex HMAC-SHA256(secret, t + "." + body)>".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "server/options.h"
#include "server/peer_id.h"
#include "server/rank.h"
#include "util/limits.h"
#include "util/thread_annotations.h"

namespace vostrel::server {

// Where events go: the parts of an http:// or https:// URL.
struct EventsTarget {
  bool tls = false;
  std::string host;        // without brackets
  std::string port;        // "80" or "443" when the URL names none
  std::string hostHeader;  // as the URL writes host and port
  std::string target;      // path and query, "/" at least
};
// Nothing when `url` is not an http:// or https:// URL with a host (and no user part or
// fragment).
std::optional<EventsTarget> parseEventsUrl(std::string_view url);

// The signature header's value for `body` signed at `unixSeconds`.
std::string eventsSignature(std::string_view secret, int64_t unixSeconds, std::string_view body);

class EventSink {
 public:
  struct Limits {
    size_t maxEvents = defaults::kEventsMaxQueued;  // EventsMaxQueued
    size_t maxBytes = limits::kEventsQueueBytes;
    size_t batchEvents = limits::kEventsBatch;
    size_t batchBytes = limits::kEventsBatchBytes;
    int64_t timeoutMs =
        limits::kEventsTimeout.count();  // connect, TLS handshake, write, and read, each
    int64_t firstRetryMs = limits::kEventsFirstRetry.count();
    int64_t maxRetryMs = limits::kEventsLongestRetry.count();
  };
  struct Counts {
    uint64_t queued = 0;       // events waiting now
    uint64_t queuedBytes = 0;  // their bytes
    uint64_t delivered = 0;    // events the receiver took (2xx)
    uint64_t dropped = 0;      // events dropped at the queue's bounds
    uint64_t postsFailed = 0;  // batches that failed (no answer, or not 2xx)
  };

  EventSink(EventsTarget target, std::string secret, Limits limits);
  ~EventSink();
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;

  // Starts the sending thread; stop() ends it (events still queued are not sent).
  void start() EXCLUDES(mu_);
  void stop() EXCLUDES(mu_);
  // Goes on sending until every queued event is delivered or `by` has come, then stops.
  // Returns the events that were not delivered (still queued).
  uint64_t finish(std::chrono::steady_clock::time_point by) EXCLUDES(mu_);
  // A random id of this hub process, in every event's "id" and in each batch's "hub".
  const std::string& hubId() const { return hubId_; }

  // The events, from any thread. `dataJson` is JSON text ("null" when empty).
  void admitted(const PeerId& id, Rank rank, std::string_view remote);
  void announced(const PeerId& id, Rank rank, std::string_view network, std::string_view dataJson);
  void leftNetwork(const PeerId& id, Rank rank, std::string_view network, std::string_view why);
  void goodbye(const PeerId& id, Rank rank, std::string_view dataJson);
  void departed(const PeerId& id, Rank rank, std::string_view cause, std::string_view reason);

  Counts counts() const EXCLUDES(mu_);

 private:
  struct Item {
    uint64_t seq;
    std::string json;
  };
  class Poster;
  // Queues one event: its type, peer and connection, the time, `fields` (members, each led by a
  // comma), and its sequence number and id, given under the lock.
  void push(std::string_view type, const PeerId& id, Rank rank, std::string_view fields)
      EXCLUDES(mu_);
  void run() EXCLUDES(mu_);
  void send(Poster& poster) EXCLUDES(mu_);

  const EventsTarget target_;
  const std::string secret_;
  const Limits limits_;
  const std::string hubId_;

  mutable util::Mutex mu_;
  util::CondVar cv_;
  util::CondVar drained_;  // the queue became empty, or the sending thread ended
  std::deque<Item> queue_ GUARDED_BY(mu_);
  size_t queuedBytes_ GUARDED_BY(mu_) = 0;
  uint64_t nextSeq_ GUARDED_BY(mu_) = 1;
  bool stop_ GUARDED_BY(mu_) = false;
  bool running_ GUARDED_BY(mu_) = false;      // the sending thread is in run()
  Poster* poster_ GUARDED_BY(mu_) = nullptr;  // the sending thread's, while it runs
  std::atomic<bool> cancelled_{false};
  std::atomic<uint64_t> delivered_{0}, dropped_{0}, postsFailed_{0};
  std::thread thread_;
};

}  // namespace vostrel::server
