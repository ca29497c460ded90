// A fresh client connection: the bytes a client sends to the hub's port (request line, headers,
// the WebSocket handshake, token and peer id, and once upgraded the frames that follow), read
// by the hub's own HTTP session, router and admission, and then by the peer connection.
//
// Each input is served by an open hub (no token, room for many peers) and, when it carries a
// token at all ("token" or "Bearer" somewhere in it), by a guarded one too (a token, hub mode,
// one connection allowed and taken by a resident peer, so a new peer id is refused at the limit
// and the resident's id replaces it); without one the guarded hub could only answer 401. Residents
// in a few networks receive what the input's peer causes. Besides the harness's checks: whatever
// the hub writes starts as an HTTP answer, and an admitted peer's first message is "connected".
//
// The input is written in the compact language of expand.h, so a short input can stand for a
// request of megabytes (up to 2 MiB); the largest one reached is reported at the end of a run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "expand.h"
#include "hub_harness.h"

using namespace vostrel;

namespace {

fuzz::Harness* openHub() {
  server::Options o;
  o.Port = 0;
  o.CleanupIntervalMs = 0;
  auto* h = new fuzz::Harness(o);  // lives for the whole run
  h->addResident("1111111111111111111111111111111111111111", "global");
  h->addResident("2222222222222222222222222222222222222222", "lobby");
  return h;
}

fuzz::Harness* guardedHub() {
  server::Options o;
  o.Port = 0;
  o.CleanupIntervalMs = 0;
  o.AuthToken = "fuzz-token";
  o.MaxConnections = 1;
  o.IsHub = true;
  auto* h = new fuzz::Harness(o);
  h->addResident("3333333333333333333333333333333333333333", o.HubMeshNamespace, o.AuthToken);
  return h;
}

void serve(fuzz::Harness& h, std::string_view input) {
  auto client = h.connect();
  client->send(input, true);
  fuzz::ClientEnd* c = client.get();
  h.settle({c}, [c] { return c->sawEnd(); });

  const std::string& got = c->received();
  fuzz::check(got.empty() || got.starts_with("HTTP/1."),
              "the hub answered with no HTTP status line", got);
  auto texts = c->takeFrames(true);
  if (!texts.empty()) {
    wire::inboundMessage first;
    fuzz::check(wire::decodeInbound(texts.front(), first) && first.Type == "connected",
                "an admitted peer's first message is not \"connected\"", texts.front());
  }
  client.reset();
  h.restore();
  h.resetLeftovers();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::Harness* open = openHub();
  static fuzz::Harness* guarded = guardedHub();
  std::string_view input = fuzz::expandedInput(data, size);
  serve(*open, input);
  if (input.find("token") != std::string_view::npos ||
      input.find("earer") != std::string_view::npos)
    serve(*guarded, input);
  return 0;
}
