/*
 * Reads Linux process, socket and limit data from /proc, and starts, pins and stops server
 * processes for a load generator. A Child is forked with a prepared environment and CPU set, then
 * waitListening polls until one of the child's descriptors matches a listening socket in the
 * kernel's TCP tables. That match is made by socket inode, and the same join run the other way
 * finds the process behind a port. The affinity saved by the first effective pinGenerator call is
 * shared state: later children get it by default, and parseCpuList checks new lists against it.
 * Descriptor limits are raised or refused with an explanation, while kernel settings are merely
 * reported as advice.
 */
#include "loadgen/proc.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace loadgen {

namespace {

// An unreadable file and an empty one both give an empty string, so callers treat the two alike as
// no data.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<uint64_t> readNumberFile(const std::string& path) {
  std::string s = readFile(path);
  if (s.empty()) return std::nullopt;
  return std::stoull(s);
}

// Socket inodes listening on `port` (when port is 0: every listening socket), from the
// kernel's TCP tables: local address "ADDR:PORT" in hex, state 0A is LISTEN.
std::set<unsigned long> listeningInodes(uint16_t port, std::set<unsigned long>* within = nullptr,
                                        uint16_t* foundPort = nullptr) {
  std::set<unsigned long> out;
  // IPv4 and IPv6 sockets are in separate tables; a server bound to an IPv6 address shows up in
  // the second one.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout;
      unsigned long inode = 0;
      // The two queue sizes form one colon-joined token, as do the timer fields, so the inode is
      // the tenth token on the line.
      if (!(ls >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
            inode))
        continue;
      if (state != "0A") continue;
      auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // The port is hexadecimal: "0100007F:1F90" gives 0x1F90, which is 8080.
      auto p = static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
      if (port != 0 && p != port) continue;
      if (within && !within->count(inode)) continue;
      // Keeps the first match. The test against `within` has to come before this, or the port of
      // some other process could be reported.
      if (foundPort && *foundPort == 0) *foundPort = p;
      out.insert(inode);
    }
  }
  return out;
}

// Each descriptor in /proc/PID/fd is a symbolic link, and a socket's link reads like
// "socket:[12345]", where the number is the inode listed in the TCP tables. A process that is gone
// or may not be inspected gives an empty set.
std::set<unsigned long> socketInodesOf(pid_t pid) {
  std::set<unsigned long> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  char target[128];
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string link = dir + "/" + e->d_name;
    // readlink does not terminate the string, so one byte is held back for the terminator.
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::strncmp(target, "socket:[", 8) == 0) out.insert(std::strtoul(target + 8, nullptr, 10));
  }
  closedir(d);
  return out;
}

}  // namespace

std::optional<double> processCpuSeconds(pid_t pid) {
  auto t = processCpuTimes(pid);
  return t ? std::optional<double>(t->total()) : std::nullopt;
}

std::optional<CpuTimes> processCpuTimes(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name may itself contain spaces and parentheses, so the last ')' is the one that
  // reliably ends it.
  auto paren = stat.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  // After "pid (comm)" come the fields from the third on; utime and stime are the 14th and 15th.
  std::istringstream in(stat.substr(paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Counting starts at 3 so that i equals the field number in the stat line.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // The kernel counts in clock ticks: 250 ticks at 100 per second are 2.5 seconds.
  auto tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return CpuTimes{static_cast<double>(utime) / tick, static_cast<double>(stime) / tick};
}

double selfCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

std::optional<Memory> processMemory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return std::nullopt;
  Memory m;
  std::string line;
  while (std::getline(in, line)) {
    // The label is six characters long; stoull skips the blanks after it and stops before the "
    // kB" unit.
    if (line.rfind("VmRSS:", 0) == 0) m.rssKiB = std::stoull(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) m.hwmKiB = std::stoull(line.substr(6));
  }
  return m;
}

std::optional<pid_t> pidListeningOn(uint16_t port) {
  // The listening inodes are collected once, then each process's sockets are compared with them.
  // If several processes share the socket, the first one met in /proc is returned.
  auto inodes = listeningInodes(port);
  if (inodes.empty()) return std::nullopt;
  DIR* d = opendir("/proc");
  if (!d) return std::nullopt;
  std::optional<pid_t> found;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    for (auto ino : socketInodesOf(pid)) {
      if (inodes.count(ino)) {
        found = pid;
        break;
      }
    }
    if (found) break;
  }
  closedir(d);
  return found;
}

// The reverse of pidListeningOn: port 0 asks for every listening socket, and `mine` narrows that
// to this process. With several listeners, the first in table order wins, IPv4 before IPv6.
std::optional<uint16_t> listeningPortOf(pid_t pid) {
  auto mine = socketInodesOf(pid);
  if (mine.empty()) return std::nullopt;
  uint16_t port = 0;
  listeningInodes(0, &mine, &port);
  if (port == 0) return std::nullopt;
  return port;
}

// The port is left at 0 in the bind, so the kernel picks a free one and getsockname reads it back.
// The socket is closed before returning, so nothing reserves the port afterwards.
uint16_t freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no free loopback port");
  close(fd);
  return ntohs(a.sin_port);
}

namespace {
// The CPUs the generator had before pinGenerator, for the processes it starts.
std::optional<cpu_set_t> gUnpinned;
}  // namespace

// Accepts comma-separated numbers and inclusive ranges: "0,2-3" sets CPUs 0, 2 and 3. Bad syntax,
// an empty list or a CPU outside the allowed set throws runtime_error.
cpu_set_t parseCpuList(const std::string& text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream in(text);
  std::string part;
  bool any = false;
  while (std::getline(in, part, ',')) {
    auto dash = part.find('-');
    try {
      size_t used = 0;
      unsigned long lo = std::stoul(part.substr(0, dash), &used);
      // stoul stops quietly at the first non-digit, so comparing the consumed length is what
      // rejects input such as "1x".
      if (used != part.substr(0, dash).size()) throw std::invalid_argument(part);
      unsigned long hi = lo;
      if (dash != std::string::npos) {
        std::string rest = part.substr(dash + 1);
        hi = std::stoul(rest, &used);
        if (used != rest.size()) throw std::invalid_argument(part);
      }
      // The upper bound must be checked before the loop, since CPU_SET may only be given indexes
      // inside the fixed-size set.
      if (hi < lo || hi >= CPU_SETSIZE) throw std::invalid_argument(part);
      for (unsigned long c = lo; c <= hi; ++c) CPU_SET(c, &set);
      any = true;
    } catch (const std::logic_error&) {
      throw std::runtime_error("a CPU list is like 0, 0-1 or 0,2-3, not \"" + text + "\"");
    }
  }
  if (!any) throw std::runtime_error("an empty CPU list");
  // Once the generator is pinned, its current affinity is too narrow to judge by; the saved set
  // still admits CPUs meant for the processes it starts.
  cpu_set_t allowed = gUnpinned ? *gUnpinned : currentAffinity();
  cpu_set_t both;
  CPU_AND(&both, &set, &allowed);
  if (!CPU_EQUAL(&both, &set))
    throw std::runtime_error("CPUs " + text +
                             " are not all available here (this process may run on " +
                             cpuListText(allowed) + ")");
  return set;
}

// Writes the form parseCpuList reads, joining neighbours into ranges: CPUs 0, 1, 2 and 5 become
// "0-2,5".
std::string cpuListText(const cpu_set_t& set) {
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    int end = c;
    while (end + 1 < CPU_SETSIZE && CPU_ISSET(end + 1, &set)) ++end;
    if (!out.empty()) out += ',';
    out += std::to_string(c);
    if (end > c) out += "-" + std::to_string(end);
    c = end;
  }
  return out;
}

cpu_set_t currentAffinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  return set;
}

// An empty `cpus` restores the saved affinity, or does nothing if no pin was ever requested. Pid 0
// means the calling thread: threads it creates later inherit the mask, while those already running
// keep their own.
void pinGenerator(const std::optional<cpu_set_t>& cpus) {
  if (!cpus && !gUnpinned) return;
  // Saved on the first pin only; saving again later would record the pinned set as the original.
  if (!gUnpinned) gUnpinned = currentAffinity();
  const cpu_set_t& want = cpus ? *cpus : *gUnpinned;
  if (sched_setaffinity(0, sizeof want, &want) != 0)
    throw std::runtime_error("cannot pin the generator to CPUs " + cpuListText(want) + ": " +
                             std::strerror(errno));
}

std::string loadAverage() {
  std::istringstream in(readFile("/proc/loadavg"));
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

Child::Child(const std::string& path, const std::vector<std::string>& extraEnv,
             const std::optional<cpu_set_t>& cpus)
    : path_(path) {
  // The environment is built before fork: the child only calls what is safe after fork.
  std::vector<std::string> env;
  // Inherited variables that extraEnv redefines are dropped, so the child never sees two entries
  // for one of those names.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    bool overridden = false;
    for (const auto& x : extraEnv)
      if (x.substr(0, x.find('=')) == key) overridden = true;
    if (!overridden) env.push_back(kv);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  // These pointers refer into the strings of `env`, which must not change or grow from here until
  // execve.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string p = path;
  char* argv[] = {p.data(), nullptr};
  pid_t parent = getpid();
  // Affinity is inherited across fork, so without this a child started after pinGenerator would
  // run on the generator's CPUs.
  std::optional<cpu_set_t> affinity = cpus ? cpus : gUnpinned;

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  if (pid_ == 0) {
    // Has the kernel kill the child when the thread that forked it ends, so a Child should be
    // created from a thread that outlives its use.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal would ever come; a changed parent pid
    // reveals that case.
    if (getppid() != parent) _exit(127);
    if (affinity && sched_setaffinity(0, sizeof *affinity, &*affinity) != 0) _exit(126);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    execve(argv[0], argv, envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
}

Child::~Child() { stop(); }

// Also reaps the child if it has ended. Setting pid_ to -1 then keeps stop() from signalling a pid
// the system may have reused.
bool Child::alive() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// Checks every 20 ms, testing for exit first so that a crash at start-up is reported at once
// instead of as a timeout. After a timeout the process is still running, and stop() or the
// destructor ends it.
uint16_t Child::waitListening(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!alive()) throw std::runtime_error(path_ + " exited during start-up");
    if (auto port = listeningPortOf(pid_)) return *port;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error(path_ + " did not listen within the time limit");
}

// Asks with SIGTERM, polls for 300 rounds of 10 ms, then kills. It can therefore block for about
// three seconds, also from the destructor, and calling it again is harmless.
void Child::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 300; ++i) {  // 3 s
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  int status = 0;
  // A blocking wait is fine here because SIGKILL cannot be caught; it collects the exit status so
  // no zombie remains.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Returns the soft limit in force afterwards, which may be below `want`; callers must compare.
uint64_t raiseFileLimit(uint64_t want) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur >= want) return rl.rlim_cur;
  if (rl.rlim_max < want) {
    // Works on a copy so that `rl` still holds the real hard limit for the fallback if this
    // attempt is refused.
    rlimit raised = rl;
    raised.rlim_max = want;
    raised.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return want;  // needs CAP_SYS_RESOURCE
  }
  // An unprivileged process may still raise its soft limit as far as the hard one.
  rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, want);
  setrlimit(RLIMIT_NOFILE, &rl);
  getrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur;
}

void requireFileLimit(uint64_t connections) {
  // For 1000 connections this asks for 1256 descriptors.
  uint64_t want = connections + 256;  // the generator's own files, /proc reads, the hub's listener
  uint64_t got = raiseFileLimit(want);
  if (got >= want) return;
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  throw std::runtime_error(
      "the descriptor limit is " + std::to_string(got) + " (hard limit " +
      std::to_string(rl.rlim_max) + ") and " + std::to_string(want) +
      " are needed; raising the hard limit needs CAP_SYS_RESOURCE, which this process lacks: "
      "run it where the hard limit is high enough (ulimit -Hn; prlimit --nofile), or with fewer "
      "connections (at most about " +
      std::to_string(got > 256 ? got - 256 : 0) + ")");
}

std::optional<uint64_t> processFileLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    // The label is 14 characters long, and the soft limit is the first column after it.
    std::istringstream ls(line.substr(14));
    std::string soft;
    ls >> soft;
    if (soft == "unlimited") return UINT64_MAX;
    try {
      return std::stoull(soft);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Only reads settings and returns one line of text per setting that is too low. A setting whose
// file cannot be read is skipped, as with connection tracking when its module is not loaded.
std::vector<std::string> systemAdvice(uint64_t connections, uint64_t sources) {
  std::vector<std::string> out;
  uint64_t perProcess = connections + 1024;
  if (auto nrOpen = readNumberFile("/proc/sys/fs/nr_open"); nrOpen && *nrOpen < perProcess)
    out.push_back("fs.nr_open=" + std::to_string(*nrOpen) + " caps descriptors per process below " +
                  std::to_string(perProcess) +
                  ": sysctl -w fs.nr_open=" + std::to_string(perProcess));
  // Both ends of every loopback connection are open files on this machine.
  uint64_t total = 2 * connections + 4096;
  if (auto fileMax = readNumberFile("/proc/sys/fs/file-max"); fileMax && *fileMax < total)
    out.push_back("fs.file-max=" + std::to_string(*fileMax) + " is below " + std::to_string(total) +
                  ": sysctl -w fs.file-max=" + std::to_string(total));
  std::istringstream range(readFile("/proc/sys/net/ipv4/ip_local_port_range"));
  uint64_t lo = 0, hi = 0;
  if (range >> lo >> hi && sources > 0) {
    // Rounds up, so 100000 connections over 3 source addresses need 33334 ports each. The range is
    // inclusive at both ends, hence the + 1 in the comparison below.
    uint64_t perSource = (connections + sources - 1) / sources;
    if (hi - lo + 1 < perSource)
      out.push_back("net.ipv4.ip_local_port_range gives " + std::to_string(hi - lo + 1) +
                    " ports per source address, fewer than the " + std::to_string(perSource) +
                    " needed: use more source addresses (--per-source) or sysctl -w "
                    "net.ipv4.ip_local_port_range=\"1024 65000\"");
  }
  if (auto ct = readNumberFile("/proc/sys/net/netfilter/nf_conntrack_max"); ct && *ct < total)
    out.push_back("connection tracking holds at most " + std::to_string(*ct) +
                  " entries: sysctl -w net.netfilter.nf_conntrack_max=" + std::to_string(total));
  return out;
}

// Returns the body of a 200 answer from loopback, and nullopt for any other status or a failed
// connection. The body is passed on as received, with no decoding of chunked transfers.
std::optional<std::string> httpGet(uint16_t port, const std::string& target,
                                   std::chrono::milliseconds timeout) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. The
  // limit applies to each socket call separately, not to the whole exchange.
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string resp;
  // MSG_NOSIGNAL turns a closed connection into an error return; otherwise SIGPIPE could end the
  // process. The request asks for "Connection: close", so the end of the stream marks the end of
  // the response.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) resp.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  auto body = resp.find("\r\n\r\n");
  if (resp.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos) return std::nullopt;
  return resp.substr(body + 4);
}

}  // namespace loadgen
