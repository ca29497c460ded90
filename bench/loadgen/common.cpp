/*
 * Gives the workloads their command-line settings, the processes they measure, threads to run
 * connections on, and the figures they print. Args turns argv into a multimap, from which
 * targetBinaries and placementsFrom work out what to start and on which CPUs. startBinary joins
 * one of each into a running Target, while Target::attach wraps a process that already runs behind
 * a URL. Figures collected over rounds go through spreadOf and come out as table cells by way of
 * fmtSpread or as JSON by way of spreadJson. Bad settings are reported by throwing
 * std::runtime_error.
 */
#include "loadgen/common.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <stdexcept>

namespace loadgen {

Pool::Pool(unsigned threads) {
  // At least one context must exist, because at() takes the index modulo their number.
  threads = std::max(1u, threads);
  for (unsigned i = 0; i < threads; ++i) {
    // The contexts sit behind pointers since an io_context cannot be moved, and the threads keep
    // the raw address while the vector grows.
    ctx_.push_back(std::make_unique<boost::asio::io_context>(1));
    // Without a work guard run() would return at once, as nothing is queued when the threads
    // start.
    guards_.push_back(boost::asio::make_work_guard(*ctx_.back()));
  }
  for (auto& c : ctx_) threads_.emplace_back([ioc = c.get()] { ioc->run(); });
}

Pool::~Pool() { stop(); }

// Handlers still queued are not run; they stay in the contexts until these are destroyed. A second
// call finds no threads and does nothing more, so an explicit stop followed by the destructor is
// fine.
void Pool::stop() {
  for (auto& c : ctx_) c->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

// Reads three forms: "--name=value", "--name value" and a bare "--name", stored with an empty
// value. The split is at the first '=', so "--env=A=1" gives env the value "A=1". A value that
// itself begins with "--" needs the '=' form.
Args::Args(int argc, char** argv, int first) {
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) throw std::runtime_error("unexpected argument " + a);
    a = a.substr(2);
    auto eq = a.find('=');
    if (eq != std::string::npos) {
      values_.emplace(a.substr(0, eq), a.substr(eq + 1));
    } else if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) {
      values_.emplace(a, argv[++i]);
    } else {
      values_.emplace(a, "");
    }
  }
}

// A bare flag yields its empty value, not `def`. When a name was given several times, find may
// return any of its values, so repeatable options go through all().
std::string Args::str(const std::string& name, const std::string& def) const {
  auto it = values_.find(name);
  return it == values_.end() ? def : it->second;
}

std::vector<std::string> Args::all(const std::string& name) const {
  std::vector<std::string> out;
  auto [b, e] = values_.equal_range(name);
  // A multimap keeps equal keys in insertion order, so the values come out as they stood on the
  // command line.
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

double Args::num(const std::string& name, double def) const {
  auto it = values_.find(name);
  if (it == values_.end()) return def;
  try {
    // stod throws on text without a leading number, including the empty value of a bare flag; the
    // message is replaced by one that names the option.
    return std::stod(it->second);
  } catch (...) {
    throw std::runtime_error("--" + name + " wants a number, not \"" + it->second + "\"");
  }
}

std::vector<std::string> Args::unknown(const std::vector<std::string>& known) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : values_)
    if (std::find(known.begin(), known.end(), k) == known.end()) out.push_back(k);
  return out;
}

Target Target::start(const std::string& label, const std::string& path,
                     std::vector<std::string> env, uint16_t port,
                     const std::optional<cpu_set_t>& cpus) {
  if (access(path.c_str(), X_OK) != 0) throw std::runtime_error(path + " is not an executable");
  Target t;
  t.label = label;
  if (port == 0) port = freeLoopbackPort();
  std::vector<std::string> base = {"PORT=" + std::to_string(port), "HOST=127.0.0.1",
                                   "MAX_CONNECTIONS=100000000"};
  base.insert(base.end(), env.begin(), env.end());
  t.child = std::make_unique<Child>(path, base, cpus);
  t.pid = t.child->pid();
  t.port = t.child->waitListening(std::chrono::seconds(15));
  return t;
}

Target Target::attach(const std::string& label, const std::string& url, std::optional<pid_t> pid) {
  // ws://127.0.0.1:PORT[/path]: loopback only.
  std::string rest = url;
  if (rest.rfind("ws://", 0) == 0) rest = rest.substr(5);
  auto slash = rest.find('/');
  std::string hostPort = rest.substr(0, slash);
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("the URL needs a port: " + url);
  std::string host = hostPort.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost")
    throw std::runtime_error("loopback targets only (127.0.0.1 or localhost): " + url);
  Target t;
  t.label = label;
  t.port = static_cast<uint16_t>(std::stoul(hostPort.substr(colon + 1)));
  t.pid = pid ? pid : pidListeningOn(t.port);
  return t;
}

std::vector<TargetBinary> targetBinaries(const Args& a, const std::vector<std::string>& labels) {
  std::vector<TargetBinary> out;
  for (const auto& label : labels) {
    if (!a.has(label)) continue;
    TargetBinary s;
    s.label = label;
    s.path = a.str(label);
    if (s.path.empty()) throw std::runtime_error("--" + label + " needs a path");
    s.hub = label == "hub" || label == "baseline";
    // The --env settings are for hubs; the other labels start with the defaults of Target::start
    // alone.
    if (s.hub) s.env = a.all("env");
    out.push_back(std::move(s));
  }
  return out;
}

std::string Placement::describe() const {
  std::string d = shards ? "SHARDS=" + std::to_string(*shards) : std::string("shards: default");
  d += targetCpus ? ", targets on CPUs " + cpuListText(*targetCpus) : ", targets unpinned";
  d +=
      generatorCpus ? ", generator on CPUs " + cpuListText(*generatorCpus) : ", generator unpinned";
  return d;
}

namespace {

// The CPU set for shard count `count` from repeated "--name [N:]CPUS" options.
std::optional<cpu_set_t> cpusFor(const Args& a, const std::string& name,
                                 std::optional<unsigned> count) {
  // A set given for this very count wins over a general one, whatever their order; among equals
  // the last wins. With "0-3" and "2:4-5", count 2 runs on 4-5 and count 1 on 0-3.
  std::optional<cpu_set_t> any, exact;
  for (const auto& v : a.all(name)) {
    auto colon = v.find(':');
    if (colon == std::string::npos) {
      any = parseCpuList(v);
    } else if (v.substr(0, colon) == (count ? std::to_string(*count) : std::string("default"))) {
      exact = parseCpuList(v.substr(colon + 1));
    }
  }
  return exact ? exact : any;
}

}  // namespace

std::vector<Placement> placementsFrom(const Args& a) {
  std::vector<std::optional<unsigned>> counts;
  if (a.has("shards")) {
    std::string list = a.str("shards");
    size_t at = 0;
    // The bound includes the end of the text, so an empty list or a trailing comma produces an
    // empty part, which is rejected below instead of being dropped.
    while (at <= list.size()) {
      auto comma = list.find(',', at);
      std::string part =
          list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      if (part == "default") {  // SHARDS left unset: the target's own default
        counts.push_back(std::nullopt);
        if (comma == std::string::npos) break;
        at = comma + 1;
        continue;
      }
      char* end = nullptr;
      // strtol stops at the first character it cannot use, so `end` short of the terminator means
      // trailing text as in "2x". An empty part leaves `end` on the terminator and needs its own
      // test.
      long n = std::strtol(part.c_str(), &end, 10);
      if (part.empty() || *end != '\0' || n < 1 || n > 256)
        throw std::runtime_error(
            "--shards is a list of counts from 1 to 256 or \"default\", like 1,2,default");
      counts.push_back(static_cast<unsigned>(n));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  } else {
    counts.push_back(std::nullopt);
  }
  std::vector<Placement> out;
  for (auto count : counts) {
    Placement p;
    p.shards = count;
    p.targetCpus = cpusFor(a, "taskset", count);
    p.generatorCpus = cpusFor(a, "generator-cpus", count);
    out.push_back(p);
  }
  return out;
}

Target startBinary(const TargetBinary& binary, const Placement& where) {
  std::vector<std::string> env = binary.env;
  if (where.shards) env.push_back("SHARDS=" + std::to_string(*where.shards));
  return Target::start(binary.label, binary.path, env, 0, where.targetCpus);
}

std::string peerTarget(const std::string& peerId, const std::string& token) {
  std::string t = "/ws?peerId=" + peerId;
  if (!token.empty()) t += "&token=" + token;
  return t;
}

// The widths add up to 8 + 1 + 31 = 40 digits. Run 1a2b3c4d, role 3, index 255 gives "1a2b3c4d3",
// then 29 zeros and "ff".
std::string peerId(uint32_t run, unsigned role, uint64_t index) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%08x%01x%031llx", run, role & 0xF,
                static_cast<unsigned long long>(index));
  return buf;
}

uint32_t runTag() {
  std::random_device rd;
  return rd();
}

void Json::key(const std::string& k) {
  if (!body_.empty()) body_ += ',';
  body_ += '"' + k + "\":";
}

Json& Json::num(const std::string& k, double v, int decimals) {
  key(k);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  body_ += buf;
  return *this;
}

Json& Json::integer(const std::string& k, int64_t v) {
  key(k);
  body_ += std::to_string(v);
  return *this;
}

// Escapes quotes and backslashes and copies the rest as it is, so the text must hold no control
// characters.
Json& Json::str(const std::string& k, const std::string& v) {
  key(k);
  body_ += '"';
  for (char c : v) {
    if (c == '"' || c == '\\') body_ += '\\';
    body_ += c;
  }
  body_ += '"';
  return *this;
}

Json& Json::boolean(const std::string& k, bool v) {
  key(k);
  body_ += v ? "true" : "false";
  return *this;
}

// The text goes in unquoted, which is how objects and arrays are nested; it must already be valid
// JSON.
Json& Json::raw(const std::string& k, const std::string& json) {
  key(k);
  body_ += json;
  return *this;
}

Table::Table(std::string title, std::vector<std::string> columns)
    : title_(std::move(title)), columns_(std::move(columns)) {}

// Pass one cell per column: the label and unit are added at the ends, and print() matches cells to
// headings by position.
void Table::row(const std::string& label, std::vector<std::string> cells, const std::string& unit) {
  cells.insert(cells.begin(), label);
  cells.push_back(unit);
  rows_.push_back(std::move(cells));
}

void Table::print() const {
  std::vector<std::string> head = {""};
  head.insert(head.end(), columns_.begin(), columns_.end());
  head.push_back("");
  std::vector<size_t> width(head.size(), 0);
  auto fit = [&](const std::vector<std::string>& r) {
    for (size_t i = 0; i < r.size() && i < width.size(); ++i)
      width[i] = std::max(width[i], r[i].size());
  };
  fit(head);
  for (const auto& r : rows_) fit(r);
  std::printf("%s\n", title_.c_str());
  auto line = [&](const std::vector<std::string>& r) {
    for (size_t i = 0; i < r.size(); ++i) {
      // The label and the unit are set to the left, the figures between them to the right so that
      // their digits line up.
      bool left = i == 0 || i + 1 == r.size();
      std::printf(left ? "  %-*s" : "  %*s", static_cast<int>(width[i]), r[i].c_str());
    }
    std::printf("\n");
  };
  line(head);
  for (const auto& r : rows_) line(r);
}

std::string fmt(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::optional<Spread> spreadOf(std::vector<double> v) {
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  Spread s;
  s.n = v.size();
  s.min = v.front();
  s.max = v.back();
  // An even count takes the mean of the middle two: 1, 2, 3, 4 gives (2 + 3) / 2 = 2.5, while 1,
  // 3, 5 gives 3.
  s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return s;
}

std::string fmtSpread(const std::optional<Spread>& s, int decimals) {
  if (!s) return "n/a";
  if (s->n == 1) return fmt(s->median, decimals);
  return fmt(s->median, decimals) + " [" + fmt(s->min, decimals) + "-" + fmt(s->max, decimals) +
         "]";
}

std::string spreadJson(const std::optional<Spread>& s, int decimals) {
  if (!s) return "null";
  Json j;
  j.num("median", s->median, decimals).num("min", s->min, decimals).num("max", s->max, decimals);
  return j.text();
}

std::string fmtOpt(const std::optional<double>& v, int decimals) {
  return v ? fmt(*v, decimals) : std::string("n/a");
}

}  // namespace loadgen
