// flood: what one peer flooding the hub does to everybody else. A measuring pair trades
// offers and answers one at a time (x sends, y answers at once) while one peer streams offers
// as fast as its socket takes them: in turn at nobody (quiet), at a peer that reads everything,
// and at a peer id that is not connected. Each phase runs on a fresh hub; the figures are the
// pair's round trips (p50, p99, max) and what the flooder got through.
//
// Plain blocking sockets and one thread per role: the roles are few, and a flooder that writes
// big batches with one call is as fast as a client can be.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loadgen/commands.h"

namespace loadgen {

namespace {

using namespace std::chrono_literals;

// A blocking client socket past its opening handshake, with a reader of the hub's frames.
class Peer {
 public:
  Peer(uint16_t port, const std::string& id) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("flood: cannot connect to the hub");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeouts(200ms);
    write("GET " + peerTarget(id, {}) +
          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    auto deadline = Clock::now() + 5s;
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (Clock::now() > deadline || !fill()) throw std::runtime_error("flood: no handshake");
    }
    if (buf_.compare(0, 12, "HTTP/1.1 101") != 0)
      throw std::runtime_error("flood: handshake refused");
    buf_.erase(0, buf_.find("\r\n\r\n") + 4);
    std::string m;
    if (!next(m, 5s) || m.find("\"connected\"") == std::string::npos)
      throw std::runtime_error("flood: no \"connected\"");
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void timeouts(std::chrono::milliseconds t) {
    timeval tv{static_cast<time_t>(t.count() / 1000),
               static_cast<suseconds_t>(t.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  // Writes all of `bytes`; false when the connection failed. Gives up (false) after `stop`.
  bool write(std::string_view bytes, const std::atomic<bool>* stop = nullptr) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (stop && stop->load()) return false;
      } else {
        return false;
      }
    }
    return true;
  }
  bool write(const std::string& s) { return write(std::string_view(s)); }
  // Reads whatever comes and drops it; the bytes read, 0 on timeout, -1 at the end.
  ssize_t discard() {
    thread_local char sink[1 << 16];
    ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
    return n == 0 ? -1 : n;
  }
  // The next text message within `wait`.
  bool next(std::string& out, std::chrono::milliseconds wait) {
    auto deadline = Clock::now() + wait;
    while (true) {
      if (buf_.size() >= 2) {
        size_t len = static_cast<unsigned char>(buf_[1]) & 0x7F, head = 2;
        if (len == 126 && buf_.size() >= 4) {
          len = (size_t(static_cast<unsigned char>(buf_[2])) << 8) |
                static_cast<unsigned char>(buf_[3]);
          head = 4;
        } else if (len == 127 && buf_.size() >= 10) {
          len = 0;
          for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(buf_[i]);
          head = 10;
        } else if (len >= 126) {
          head = SIZE_MAX;
        }
        if (head != SIZE_MAX && buf_.size() >= head + len) {
          int op = buf_[0] & 0x0F;
          out.assign(buf_, head, len);
          buf_.erase(0, head + len);
          if (op == 1) return true;
          continue;  // pings and the rest: not what is measured
        }
      }
      if (Clock::now() > deadline || !fill()) return false;
    }
  }

 private:
  bool fill() {
    char tmp[1 << 16];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) buf_.append(tmp, static_cast<size_t>(n));
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
  }
  int fd_ = -1;
  std::string buf_;
};

// A masked text frame (a zero mask leaves the payload as it is).
std::string masked(const std::string& payload) {
  std::string f(1, '\x81');
  size_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  f.append(4, '\0');
  return f + payload;
}

struct Phase {
  std::string name;
  int flood;  // 0: none, 1: at a reading peer, 2: at an id nobody holds
};

struct PhaseFigures {
  std::vector<double> rttUs;
  uint64_t lost = 0;
  double floodMBps = 0;
  double victimMBps = 0;
};

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * double(v.size())))];
}

PhaseFigures runPhase(const TargetBinary& bin, const Placement& where, const Phase& ph,
                      double seconds, size_t payloadBytes, uint32_t run) {
  Target t = startBinary(bin, where);
  PhaseFigures f;
  {
    const std::string xId = peerId(run, 1, 0), yId = peerId(run, 2, 0), vId = peerId(run, 3, 0),
                      fId = peerId(run, 4, 0), absent = peerId(run, 5, 0);
    // Admitted in this order, so that with several shards the roles spread over them.
    Peer victim(t.port, vId), flooder(t.port, fId), x(t.port, xId), y(t.port, yId);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> flooded{0}, drained{0};

    std::thread victimThread([&] {
      while (!stop) {
        ssize_t n = victim.discard();
        if (n < 0) break;
        drained += static_cast<uint64_t>(n);
      }
    });
    std::thread floodThread([&] {
      if (ph.flood == 0) return;
      const std::string& target = ph.flood == 1 ? vId : absent;
      std::string batch;
      std::string sdp(payloadBytes > 100 ? payloadBytes - 100 : 1, 's');
      for (int i = 0; i < 256; ++i)
        batch += masked(R"({"type":"offer","targetPeerId":")" + target + R"(","data":{"sdp":")" +
                        sdp + "\"}}");
      while (!stop && flooder.write(batch, &stop)) flooded += batch.size();
    });
    std::thread answerThread([&] {
      std::string m;
      while (!stop) {
        if (!y.next(m, 200ms)) continue;
        auto at = m.find("\"data\":");
        if (m.find("\"type\":\"offer\"") == std::string::npos || at == std::string::npos) continue;
        auto end = m.find('}', at);
        std::string data = m.substr(at + 7, end - at - 6);
        y.write(masked(R"({"type":"answer","targetPeerId":")" + xId + R"(","data":)" + data + "}"));
      }
    });

    std::this_thread::sleep_for(300ms);  // the flood under way
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    const auto started = Clock::now();
    const uint64_t flood0 = flooded, drain0 = drained;
    std::string m;
    for (uint64_t n = 0; Clock::now() < end; ++n) {
      const std::string tag = "\"n\":" + std::to_string(n) + "}";
      auto t0 = Clock::now();
      x.write(masked(R"({"type":"offer","targetPeerId":")" + yId + R"(","data":{)" + tag + "}"));
      bool got = false;
      while (!got && Clock::now() - t0 < 5s)
        got = x.next(m, 5s) && m.find("\"answer\"") != std::string::npos &&
              m.find(tag) != std::string::npos;
      if (!got) {
        ++f.lost;
        continue;
      }
      f.rttUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      std::this_thread::sleep_for(2ms);  // a signalling pace, not a second flood
    }
    const double secs = std::chrono::duration<double>(Clock::now() - started).count();
    f.floodMBps = double(flooded - flood0) / secs / 1e6;
    f.victimMBps = double(drained - drain0) / secs / 1e6;
    stop = true;
    floodThread.join();
    victimThread.join();
    answerThread.join();
  }
  t.stop();
  return f;
}

}  // namespace

int cmdFlood(const Args& a) {
  auto bins = targetBinaries(a, {"hub"});
  if (bins.empty()) throw std::runtime_error("flood needs --hub PATH");
  const double seconds = a.num("duration", 3.0);
  if (seconds <= 0 || seconds > 120) throw std::runtime_error("--duration is seconds up to 120");
  const auto payload = static_cast<size_t>(a.num("payload-bytes", 200));
  if (payload < 100 || payload > (1u << 20)) throw std::runtime_error("--payload-bytes 100..1 MiB");
  const Phase phases[] = {{"quiet", 0}, {"flood a reader", 1}, {"flood an absent id", 2}};
  for (const Placement& where : placementsFrom(a)) {
    std::vector<std::string> cols;
    std::vector<PhaseFigures> figs;
    for (const Phase& ph : phases) {
      cols.push_back(ph.name);
      figs.push_back(runPhase(bins[0], where, ph, seconds, payload, runTag()));
    }
    Table table(
        "flood: a pair's offer/answer round trip while one peer floods (" + where.describe() + ")",
        cols);
    auto row = [&](const std::string& label, auto get, const std::string& unit, int dec) {
      std::vector<std::string> cells;
      for (auto& f : figs) cells.push_back(fmt(get(f), dec));
      table.row(label, cells, unit);
    };
    row(
        "round trip p50", [](auto& f) { return quantile(f.rttUs, 0.5) / 1000; }, "ms", 2);
    row(
        "round trip p99", [](auto& f) { return quantile(f.rttUs, 0.99) / 1000; }, "ms", 2);
    row(
        "round trip max", [](auto& f) { return quantile(f.rttUs, 1.0) / 1000; }, "ms", 2);
    row(
        "round trips", [](auto& f) { return double(f.rttUs.size()); }, "", 0);
    row(
        "lost (5 s)", [](auto& f) { return double(f.lost); }, "", 0);
    row(
        "flooder wrote", [](auto& f) { return f.floodMBps; }, "MB/s", 1);
    row(
        "reader read", [](auto& f) { return f.victimMBps; }, "MB/s", 1);
    table.print();
    Json j;
    j.str("workload", "flood").str("placement", where.describe()).num("duration_s", seconds);
    j.integer("payload_bytes", static_cast<int64_t>(payload));
    for (size_t i = 0; i < figs.size(); ++i) {
      Json p;
      p.num("p50_ms", quantile(figs[i].rttUs, 0.5) / 1000)
          .num("p99_ms", quantile(figs[i].rttUs, 0.99) / 1000)
          .num("max_ms", quantile(figs[i].rttUs, 1.0) / 1000)
          .integer("round_trips", static_cast<int64_t>(figs[i].rttUs.size()))
          .integer("lost", static_cast<int64_t>(figs[i].lost))
          .num("flood_mb_per_s", figs[i].floodMBps, 1)
          .num("reader_mb_per_s", figs[i].victimMBps, 1);
      j.raw(phases[i].flood == 0 ? "quiet" : phases[i].flood == 1 ? "reader" : "absent", p.text());
    }
    std::printf("%s\n", j.text().c_str());
  }
  return 0;
}

}  // namespace loadgen
