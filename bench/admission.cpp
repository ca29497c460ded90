// CPU per admission: what the hub process spends (user + system time, from /proc) to admit a
// peer and see it go, without a token and with signed tokens of each kind.
//
//   admission --hub build/vostrel [--admissions 2000] [--clients 4] [--modes none,es256,eddsa]
//
// For each mode the tool starts a fresh hub on a free loopback port (with a key it makes and the
// matching AUTH_JWT_* setting), signs one token per admission beforehand (the signing is the
// application's cost, not the hub's), then has --clients threads each open connections one
// after the other: TCP connect, the WebSocket handshake with "Authorization: Bearer", read up
// to "connected", close. The hub's CPU time over the run divided by the admissions is the
// figure; a refused or failed admission fails the run (exit 1).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/base64url.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
  std::string hub;
  int admissions = 2000;
  int clients = 4;
  std::vector<std::string> modes = {"none", "es256", "eddsa"};
};

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// The hub's user + system CPU time in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  size_t close = text.rfind(')');
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

struct Key {
  EVP_PKEY* pkey = nullptr;
  std::string alg;
};

Key makeKey(const std::string& mode) {
  Key k;
  if (mode == "es256") {
    k.pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    k.alg = "ES256";
  } else {
    k.pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    k.alg = "EdDSA";
  }
  return k;
}

std::string publicPem(EVP_PKEY* k) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, k);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

std::string sign(const Key& k, const std::string& sub, long exp) {
  std::string input = vostrel::auth::base64urlEncode(R"({"alg":")" + k.alg + R"("})") + "." +
                      vostrel::auth::base64urlEncode(R"({"sub":")" + sub + R"(","exp":)" +
                                                     std::to_string(exp) + "}");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, k.alg == "ES256" ? EVP_sha256() : nullptr, nullptr, k.pkey);
  size_t len = 0;
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                 input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  if (k.alg == "ES256") {  // DER to r || s
    const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    unsigned char raw[64];
    BN_bn2binpad(ECDSA_SIG_get0_r(s), raw, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(s), raw + 32, 32);
    ECDSA_SIG_free(s);
    sig.assign(reinterpret_cast<char*>(raw), 64);
  }
  return input + "." + vostrel::auth::base64urlEncode(sig);
}

// One admission: handshake, "connected", close. False when the hub did not admit.
bool admitOnce(int port, const std::string& peerId, const std::string& token) {
  int fd = connectTo(port);
  if (fd < 0) return false;
  std::string req = "GET /ws?peerId=" + peerId +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
                    "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  req += "\r\n";
  bool ok = send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  std::string got;
  char buf[4096];
  while (ok && got.find("\"connected\"") == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
      ok = false;
    else
      got.append(buf, static_cast<size_t>(n));
    // A refusal is a close frame (0x88) right after the 101.
    size_t body = got.find("\r\n\r\n");
    if (body != std::string::npos && got.size() > body + 4 &&
        static_cast<unsigned char>(got[body + 4]) == 0x88)
      ok = false;
  }
  close(fd);
  return ok;
}

int runMode(const Settings& s, const std::string& mode) {
  const int port = freePort();
  char dir[] = "/tmp/vostrel-admission-XXXXXX";
  if (!mkdtemp(dir)) return 2;
  std::vector<std::string> env = {"PORT=" + std::to_string(port), "HOST=127.0.0.1",
                                  "MAX_CONNECTIONS=100000", "SHARDS=1"};
  std::vector<std::string> tokens(static_cast<size_t>(s.admissions));
  std::vector<std::string> ids(tokens.size());
  char hex[41];
  for (size_t i = 0; i < ids.size(); ++i) {
    std::snprintf(hex, sizeof hex, "%040zx", i + 1);
    ids[i] = hex;
  }
  if (mode != "none") {
    Key k = makeKey(mode);
    std::string file = std::string(dir) + "/keys.pem";
    std::ofstream(file) << publicPem(k.pkey);
    env.push_back("AUTH_JWT_KEYS_FILE=" + file);
    const long exp = static_cast<long>(time(nullptr)) + 3600;
    for (size_t i = 0; i < ids.size(); ++i) tokens[i] = sign(k, ids[i], exp);
    EVP_PKEY_free(k.pkey);
  }
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(s.hub.c_str()), nullptr};
    execve(s.hub.c_str(), argv, envp.data());
    _exit(127);
  }
  // Serving once a connection is taken.
  for (int i = 0; i < 200; ++i) {
    int fd = connectTo(port);
    if (fd >= 0) {
      close(fd);
      break;
    }
    usleep(25000);
  }
  // A warm-up admission, then the measured ones.
  admitOnce(port, std::string(40, 'f'), mode == "none" ? "" : tokens.back());
  std::atomic<int> next{0}, failed{0};
  const long before = cpuTicks(pid);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < s.clients; ++c)
    threads.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < s.admissions;)
        if (!admitOnce(port, ids[static_cast<size_t>(i)], tokens[static_cast<size_t>(i)])) ++failed;
    });
  for (auto& t : threads) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  usleep(200000);  // the last departures
  const long ticks = cpuTicks(pid) - before;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::string cleanup = std::string("rm -rf ") + dir;
  if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir);
  const double cpuUs = static_cast<double>(ticks) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::printf(
      "%-6s admissions %d  failed %d  wall %.2f s  hub CPU %.0f ms  per admission %.1f us\n",
      mode.c_str(), s.admissions, failed.load(), wall, cpuUs / 1000, cpuUs / s.admissions);
  return failed.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--hub") {
      s.hub = v;
    } else if (a == "--admissions") {
      s.admissions = std::atoi(v.c_str());
    } else if (a == "--clients") {
      s.clients = std::atoi(v.c_str());
    } else if (a == "--modes") {
      s.modes.clear();
      std::stringstream in(v);
      for (std::string m; std::getline(in, m, ',');) s.modes.push_back(m);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (s.hub.empty() || s.admissions <= 0 || s.clients <= 0) {
    std::fprintf(stderr,
                 "usage: admission --hub PATH [--admissions N] [--clients N] [--modes "
                 "none,es256,eddsa]\n");
    return 2;
  }
  int status = 0;
  for (const auto& m : s.modes) {
    if (m != "none" && m != "es256" && m != "eddsa") {
      std::fprintf(stderr, "unknown mode %s\n", m.c_str());
      return 2;
    }
    status |= runMode(s, m);
  }
  return status;
}
