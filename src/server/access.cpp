// Identity and access: signed tokens at admission and on the open connection, owned peer ids,
// allowed origins, and the refusals a browser's page can tell apart.
//
// With none of the settings set nothing here runs and admission answers 401 and 403 as it
// always has. With any set, a WebSocket handshake that a check refuses is completed and then
// closed at once with a code of the 4400 range (a browser hides an HTTP status from the page,
// but hands it the close code); the connection is never registered, gets no "connected", and
// nobody is told of it.
#include <openssl/evp.h>

#include <boost/beast/http.hpp>
#include <fstream>
#include <sstream>

#include "auth/origin.h"
#include "auth/token.h"
#include "net/frames.h"
#include "net/http_session.h"
#include "net/ws_accept.h"
#include "server/server.h"
#include "util/clock.h"
#include "util/limits.h"
#include "util/log.h"

namespace vostrel::server {

namespace http = boost::beast::http;
using wire::Value;

namespace {

// Close codes of refusals and of a token that ran out (documented in the README).
constexpr uint16_t kInvalidPeerId = 4400;
constexpr uint16_t kUnauthorized = 4401;
constexpr uint16_t kTokenExpired = 4402;
constexpr uint16_t kPeerIdNotAllowed = 4403;
constexpr uint16_t kOriginNotAllowed = 4405;
constexpr uint16_t kSessionExpired = 4408;

// The owner's secret is kept only as a digest.
std::string digest(std::string_view secret) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(secret.data(), secret.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), len);
}

double nowSeconds() { return static_cast<double>(util::nowMs()) / 1000.0; }

// The bearer token of the request: the Authorization header's, else the "token" parameter.
std::optional<std::string> presentedToken(net::HttpExchange& ex) {
  auto auth = ex.request()[http::field::authorization];
  std::string_view header(auth.data(), auth.size());
  if (header.size() > 7 && header.substr(0, 7) == "Bearer ") return std::string(header.substr(7));
  return net::queryValue(ex.target().rawQuery, "token");
}

}  // namespace

net::FramePtr idTakenFrame() {
  static const net::FramePtr frame =
      std::make_shared<const std::string>(net::ws::buildCloseFrame(kIdTaken, "id taken"));
  return frame;
}

std::string Server::loadIdentity() {
  if (opts.AuthJwtSecret.empty() && opts.AuthJwtKeysFile.empty()) return {};
  auth::VerifierSettings s;
  s.secret = opts.AuthJwtSecret;
  s.issuer = opts.AuthJwtIssuer;
  s.audience = opts.AuthJwtAudience;
  if (!opts.AuthJwtKeysFile.empty()) {
    std::ifstream in(opts.AuthJwtKeysFile, std::ios::binary);
    if (!in) return "AUTH_JWT_KEYS_FILE: cannot read " + opts.AuthJwtKeysFile;
    std::ostringstream text;
    text << in.rdbuf();
    s.keysText = text.str();
    if (s.keysText.empty()) return "AUTH_JWT_KEYS_FILE: " + opts.AuthJwtKeysFile + " is empty";
  }
  std::string error;
  verifier_ = auth::Verifier::create(s, error);
  if (!verifier_) return error;
  if (!opts.AuthToken.empty())
    util::logEvent(util::LogLevel::Info, "auth_token_ignored",
                   {{"why", "signed tokens are set: AUTH_TOKEN no longer admits peers"}});
  return {};
}

std::string Server::dialToken() const {
  if (!opts.BootstrapToken.empty()) return opts.BootstrapToken;
  if (opts.AuthJwtSecret.empty()) return {};
  // A hub that shares the secret admits this one as any peer: sub is the hub's peer id. An
  // hour; the link hands a fresh one over every half hour (BootstrapMesh).
  const int64_t now = util::nowMs() / 1000;
  std::string claims = R"({"sub":")" + hubPeerId_ + R"(","iat":)" + std::to_string(now) +
                       R"(,"exp":)" + std::to_string(now + limits::kLinkTokenLifeS);
  auto add = [&claims](const char* key, const std::string& value) {
    if (value.empty()) return;
    claims += ",\"";
    claims += key;
    claims += "\":";
    wire::encodeString(value, claims);
  };
  add("iss", opts.AuthJwtIssuer);
  add("aud", opts.AuthJwtAudience);
  claims += "}";
  return auth::signHs256(opts.AuthJwtSecret, claims);
}

std::variant<Grant, Server::Refusal> Server::checkIdentity(net::HttpExchange& ex,
                                                           const std::string& peerId) {
  const auto& req = ex.request();
  if (!opts.AllowedOrigins.empty()) {
    // No Origin: not a browser, which no origin rule could hold back anyway.
    auto origin = req.find(http::field::origin);
    if (origin != req.end() &&
        !auth::originAllowed(opts.AllowedOrigins,
                             std::string_view(origin->value().data(), origin->value().size())))
      return Refusal{kOriginNotAllowed, "origin not allowed"};
  }
  Grant grant;
  std::optional<auth::TokenResult> token;
  if (verifier_) {
    auto presented = presentedToken(ex);
    if (!presented || presented->empty()) return Refusal{kUnauthorized, "missing token"};
    token = verifier_->verify(*presented, nowSeconds());
    if (token->error == auth::TokenError::Expired) return Refusal{kTokenExpired, "token expired"};
    if (token->error != auth::TokenError::None)
      return Refusal{kUnauthorized, auth::describe(token->error)};
  } else if (!opts.AuthToken.empty() && !sharedTokenPresented(ex)) {
    return Refusal{kUnauthorized, "unauthorized"};
  }
  if (!PeerId::parse(peerId)) return Refusal{kInvalidPeerId, "invalid peerId"};
  if (token) {
    // The token names whose id this is: only its holder may connect under it.
    if (token->claims.sub != peerId) return Refusal{kPeerIdNotAllowed, "peerId not allowed"};
    if (token->claims.networks)
      grant.networks =
          std::make_shared<const std::vector<std::string>>(std::move(*token->claims.networks));
    grant.tokenExp = token->claims.exp;
  } else if (opts.PeerIdOwnership) {
    auto secret = net::queryValue(ex.target().rawQuery, "peerSecret");
    if (!secret || secret->size() < limits::kPeerSecretMinBytes ||
        secret->size() > limits::kPeerSecretMaxBytes)
      return Refusal{kUnauthorized, "peerSecret required"};
    grant.holder = digest(*secret);
    // Refused here already when plainly taken, here or on another hub; the shard's
    // admission decides for good.
    const PeerId id = *PeerId::parse(peerId);
    bool allowed = wsConns.mayHold(id, grant.holder, net::Shard::nowMs());
    for (Mesh* m : meshes_) allowed = allowed && m->mayHold(id, grant.holder);
    if (!allowed) return Refusal{kIdTaken, "id taken"};
  }
  return grant;
}

bool Server::sharedTokenPresented(net::HttpExchange& ex) const {
  auto auth = ex.request()[http::field::authorization];
  std::string_view header(auth.data(), auth.size());
  if (header.size() >= 7 && header.substr(0, 7) == "Bearer " &&
      auth::sameSecret(header.substr(7), opts.AuthToken))
    return true;
  // A wrong header still lets a right parameter admit.
  auto query = net::queryValue(ex.target().rawQuery, "token");
  return query && auth::sameSecret(*query, opts.AuthToken);
}

void Server::refuseUpgraded(net::HttpExchange& ex, net::FramePtr answer, uint16_t code,
                            const std::string& reason) {
  // Counted and logged (at most a line a second) with the 401 class: every one of these
  // refusals is one of access.
  controlStats_.count(util::Admission::Unauthorized);
  if (util::logEnabled(util::LogLevel::Info)) {
    const auto& target = ex.request().target();
    logRefusal(util::Admission::Unauthorized, ex.remoteAddress(),
               std::string_view(target.data(), target.size()), {});
  }
  std::string leftover;
  auto transport =
      std::make_shared<std::unique_ptr<net::Transport>>(net::takeTransport(ex, leftover));
  if (!*transport) return;
  net::Shard& shard = *shards_[nextShard_.fetch_add(1, std::memory_order_relaxed) % shards_.size()];
  auto close = std::make_shared<const std::string>(net::ws::buildCloseFrame(code, reason));
  shard.post([this, &shard, transport, answer = std::move(answer), close]() mutable {
    const int fd = (*transport)->fd();
    auto owned = std::make_unique<net::PeerConnection>(
        std::move(*transport), static_cast<uint64_t>(opts.MaxMessageBytes),
        static_cast<net::PeerConnection::Handler*>(this), std::make_unique<Peer>(PeerId()));
    net::PeerConnection& conn = *owned;
    if (!shard.adopt(std::move(owned), fd)) return;
    conn.sendControl(std::move(answer));
    conn.refuse(close);  // rank 0: never admitted, so its end tells nobody
  });
}

bool Server::announceAllowed(net::PeerConnection& c, const std::string& network) {
  Peer& p = peerOf(c);
  if (!p.allowedNetworks || auth::networkAllowed(*p.allowedNetworks, network)) return true;
  wire::outboundMessage m;
  m.Type = "announce-refused";
  m.Data = Value::makeObject({{"networkName", Value::makeString(network)},
                              {"reason", Value::makeString("network not allowed")}});
  m.FromPeerId = "system";
  m.TargetPeer = p.id.str();
  m.NetworkName = network;
  m.Timestamp = util::nowMs();
  c.send(encodeFrame(m));
  return false;
}

void Server::handleRefresh(net::PeerConnection& c, const wire::inboundMessage& m) {
  Peer& p = peerOf(c);
  if (!verifier_ || p.tokenExp == 0) return;
  auto answer = [&](const char* type, ValuePtr data) {
    wire::outboundMessage out;
    out.Type = type;
    out.Data = std::move(data);
    out.FromPeerId = "system";
    out.TargetPeer = p.id.str();
    out.NetworkName = "global";
    out.Timestamp = util::nowMs();
    c.send(encodeFrame(out));
  };
  auto refused = [&](const std::string& why) {
    answer("token-refresh-refused", Value::makeObject({{"reason", Value::makeString(why)}}));
  };
  ValuePtr token;
  auto json = wire::memberJson(m.DataJson, "token");
  if (!json || !wire::decode(*json, token) || !token || !token->isString())
    return refused("missing token");
  auto r = verifier_->verify(token->asString(), nowSeconds());
  if (r.error != auth::TokenError::None) return refused(auth::describe(r.error));
  if (r.claims.sub != p.id.str()) return refused("peerId not allowed");
  // Only ever later: an old token handed again does not shorten or lengthen anything.
  if (r.claims.exp <= p.tokenExp) return refused("not later than the current token");
  p.tokenExp = r.claims.exp;
  p.allowedNetworks =
      r.claims.networks
          ? std::make_shared<const std::vector<std::string>>(std::move(*r.claims.networks))
          : nullptr;
  answer("token-refreshed",
         Value::makeObject({{"exp", Value::makeInt(static_cast<int64_t>(p.tokenExp))}}));
  watchTokenExpiry(c);
}

void Server::watchTokenExpiry(net::PeerConnection& c) {
  Peer& p = peerOf(c);
  if (p.tokenExp == 0) return;
  const double end = p.tokenExp + auth::kLeewaySeconds;
  const auto waitMs = static_cast<int64_t>((end - nowSeconds()) * 1000.0) + 1;
  net::Shard& shard = c.shard();
  shard.at(net::Shard::nowMs() + std::max<int64_t>(waitMs, 0), [&shard, ref = c.ref(), end] {
    auto* conn = static_cast<net::PeerConnection*>(shard.find(ref));
    if (!conn || conn->ended()) return;
    // A refresh since moved the end; its own watch takes over.
    if (peerOf(*conn).tokenExp + auth::kLeewaySeconds > end) return;
    static const net::FramePtr expired = std::make_shared<const std::string>(
        net::ws::buildCloseFrame(kSessionExpired, "token expired"));
    conn->closeWith(expired, kSessionExpired, util::Departure::Timeout);
  });
}

}  // namespace vostrel::server
