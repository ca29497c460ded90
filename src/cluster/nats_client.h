// The node's one connection to NATS, over the C client (libnats): connecting and reconnecting
// for ever, subscriptions, publishing, and the connection's state.
//
// libnats runs its own threads: the socket's reader and flusher, and the delivery of messages
// to subscriptions. All subscriptions of this client share one delivery thread (the library's
// delivery pool), so messages reach onMessage one at a time, in the order the server sent
// them, whatever subject they came on. onMessage and onState run on libnats threads and must
// not block for long. Publishing may wait on the socket: call it from a thread of the caller's
// own, never from a shard.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/settings.h"

namespace vostrel::cluster {

class NatsClient {
 public:
  enum class State { Connecting, Connected, Reconnecting, Closed };
  struct Config {
    NatsUrls servers;
    std::string credsFile;
    std::string name;  // how the server lists the connection
    int64_t pingIntervalMs = 1000;
  };
  using OnMessage = std::function<void(std::string_view subject, std::string_view data)>;
  using OnState = std::function<void(State, const std::string& detail)>;

  NatsClient(Config config, OnMessage onMessage, OnState onState);
  // Closes the connection and waits (a few seconds at most) until no callback runs any more.
  ~NatsClient();
  NatsClient(const NatsClient&) = delete;
  NatsClient& operator=(const NatsClient&) = delete;

  // Connects and subscribes to `subjects`. When no server answers, returns at once all the
  // same: the client keeps trying in the background, as it does after every later loss. False
  // (with `err`) only for what retrying cannot mend (a credentials file that does not load).
  bool start(const std::vector<std::string>& subjects, std::string& err);
  // Hands `data` to the client for `subject`. False when it cannot take it now (disconnected
  // with its reconnect buffer full, or closed).
  bool publish(const std::string& subject, std::string_view data);
  // The largest message the server takes (its max_payload); nats-server's default
  // (limits::kClusterNatsMaxPayload) before connecting.
  int64_t maxPayload() const;
  State state() const;
  // The server connected to (or last connected to), without user information.
  std::string connectedUrl() const;
  // Messages the library dropped for this client (its delivery queue full: a slow consumer).
  uint64_t slowConsumerDrops() const;

 private:
  struct Impl;  // the library's objects and callbacks (nats_client.cpp)
  std::shared_ptr<Impl> impl_;
};

}  // namespace vostrel::cluster
