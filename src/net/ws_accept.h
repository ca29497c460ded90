// The WebSocket opening handshake as the hub and its benchmark forwarder accept it: the check
// of the request and the 101 answer (no subprotocol, no extension, no "Server" header), and the
// hand-over of the connection from the HTTP layer to a shard.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "net/http_session.h"
#include "net/outbound_queue.h"
#include "net/transport.h"

namespace vostrel::net {

// The 101 answer when `req` is a WebSocket opening handshake the hub accepts (Connection:
// upgrade, Upgrade: websocket, version 13, a well-formed key); nothing otherwise.
std::optional<FramePtr> upgradeAnswer(const HttpRequest& req);

// The exchange's connection as a shard's transport, taken from the HTTP layer (and its event
// loop): plain, or TLS with the SSL object that did the handshake. In `leftover` the bytes
// already read beyond the request. Null when it cannot be taken.
std::unique_ptr<Transport> takeTransport(HttpExchange& ex, std::string& leftover);

}  // namespace vostrel::net
