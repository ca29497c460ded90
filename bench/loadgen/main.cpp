// loadgen: the hub's load generator. One binary, several workloads (relay, idle, fanout, mesh,
// cluster, flood); each prints a table and then one JSON line. Loopback only; every run is bounded
// in count and in time.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "loadgen/commands.h"

namespace {

// Printed whole, to stdout when help is asked for and to stderr on a usage error. It is plain text
// that nothing checks against the option lists in main: a new option has to be added in both
// places, since one described only here is still refused as unknown. The idle-worker command is
// accepted by main but is not described here.
const char kUsage[] = R"(usage: loadgen pairs|relay|idle|fanout|mesh|cluster|flood [options]

Target (the process under test), for every workload:
  --hub PATH            start the hub from PATH (a free port, HOST=127.0.0.1, MAX_CONNECTIONS
                        raised) and stop it at the end; mesh starts two, linked both ways
  --url ws://127.0.0.1:PORT/ws
                        use a running hub instead (mesh: give --url twice); its CPU and memory
                        are read from the process listening on PORT, or from --pid N
  --env NAME=VALUE      extra environment for a started hub (repeatable)
  --token TEXT          access token, sent as ?token=
  --threads N           generator threads (default 2)

Several binaries in one run (pairs, idle, fanout): rounds alternate between them, each a
fresh process per round, and ratios of the medians are printed.
  --baseline PATH       an older build of the hub (idle, fanout, pairs)
  --floor PATH          the bare forwarder, build/floor (pairs, idle)
  --forwarder PATH      the forwarder on the hub's own stack, build/forwarder (pairs)
  --shards N[,M...]     SHARDS=N for every started target (the hub's shard count, the floor's
                        and the forwarder's threads); a list runs each count in turn;
                        "default" leaves SHARDS unset (each target's own default: one per core)
  --taskset [N:]CPUS    pin the started targets to CPUS (as taskset writes them: 1, 0-1);
                        "N:CPUS" applies to shard count N only ("default:CPUS" likewise)
                        (repeatable)
  --generator-cpus [N:]CPUS
                        pin the generator likewise (default: wherever the system puts it)
  --rounds N            rounds (pairs: 5; idle, fanout: 1)

pairs    N pairs of raw clients on one epoll per generator thread; each sender keeps W
         signals in flight, every signal its own frame in its own write; the target's user and
         system CPU per delivered message, and ratios to the floor (and the baseline).
  --pairs N (100)  --window W (16)  --payload ice,sdp (both)  --warmup S (1)  --duration S (3)
  --rate R[,R...]       0: unpaced (default); R: R signals per second in all, evenly spaced in
                        time (a periodic timer per generator thread); a list runs each in turn
  --syscalls [perf|strace|both|auto]
                        then one more run per target under the tracer, counting epoll_ctl,
                        futex, epoll_wait, reads and writes per delivered message (the traffic
                        is paused while the tracer attaches)  --trace-duration S (2)
  --locks               likewise, counting lock acquisitions per delivered message: uprobes on
                        the C library's pthread mutex and rwlock entry points
                        (perf probe, made once as vostrel_locks:*; perf stat -p)
  --churn R             also run each target with R peers a second coming and going beside
                        the relay (on a thread of their own: connect, "connected", announce
                        into a churn network (hubs), ping, pong, close, the target's end),
                        with and without churn back to back in every round: p50/p99 and CPU
                        with churn and their ratios to without; cycles completed and failed
relay    P pairs of Beast clients; each sender keeps W signals in flight to its receiver.
  --pairs P (100)  --window W (16)  --payload ice|sdp (ice)  --warmup S (1)  --duration S (5)
  --rate R              offer R signals per second in all (default: as fast as W allows); the
                        CPU per message depends on the load, so compare targets at one rate
  --forwarder PATH | --forwarder-url URL [--forwarder-pid N]
                        also run against the forwarder, and print hub/forwarder CPU per message
  --repeat N (1)        N rounds, alternating between hub and forwarder; medians are printed
idle     C connections held idle, spread over source addresses 127.0.0.2, 127.0.0.3, ...
         (--hub, --baseline, --floor)
  --conns C (10000)  --per-source N (5000)  --concurrency K handshakes in flight (256)
  --settle S seconds before memory is read (1; with --nodes 5)
  --tls                 each started hub also runs serving TLS (a certificate made here), its
                        connections over TLS: a column "hub tls" next to "hub"
  --nodes N             over a cluster instead: a nats-server (--nats PATH) and N hubs from
                        --hub, connection i on node i % N, made by --generators G processes
                        (default: as many as the descriptor limit needs, plus one), each its
                        own share of source addresses; RSS is the hubs' added up, the CPU
                        counted the hubs' and the nats-server's. Then every peer leaves at once
                        and the teardown is timed until no node holds or knows a peer
                        (--teardown-limit S, 600; --no-teardown: the hubs are stopped first).
                        --leave-rate R: R departures a second in all, one after another
                        (default: all at once)
                        Departures as the hubs are set: --env SCOPED_DEPARTURES=true
fanout   N peers join one network one after another (--hub, --baseline).
  --peers N (1000)  --concurrency K (256)  --time-limit S for the joins (120 + 30e-6 * N * N)
  --nodes N             over a cluster instead: a nats-server (--nats PATH) and N hubs from
                        --hub, peer i on node i % N; the CPU counted is all of theirs
mesh     like relay, with each pair's sender and receiver on different hubs.
cluster  like mesh, over a cluster: a nats-server and N hubs (CLUSTER_NATS_URL) are started,
         each pair's sender on node i and its receiver on node i+1; the CPU counted is every
         node's and the nats-server's.
  --nodes N (3)  --nats PATH (nats-server)
flood    one pair trades offers and answers one at a time (x offers, y answers at once) while
         one peer streams offers as fast as its socket takes them: in turn at nobody, at a peer
         that reads everything, and at a peer id that is not connected, each on a fresh hub
         (--hub). The pair's round trip (p50, p99, max) in each, and the flood's throughput.
  --duration S (3)  --payload-bytes B (200, each offer's size)  --shards N[,M...]

Figures: the target's CPU is utime and stime from /proc/PID/stat over the measured window
(10 ms ticks: prefer windows of seconds), its memory VmRSS/VmHWM from /proc/PID/status. Every
workload prints the load average before and after.

Limits: the generator raises its own descriptor limit (RLIMIT_NOFILE) and a hub it starts
inherits it; raising the hard limit needs CAP_SYS_RESOURCE (root has it unless a container
drops it: then the run stops at once and says how far the limit goes). For 100,000
connections the system may also need (the tool says which when it starts):
  sysctl -w fs.nr_open=1100000        descriptors per process
  sysctl -w fs.file-max=2200000       both ends of every loopback connection are files here
  sysctl -w net.ipv4.ip_local_port_range="1024 65000"   or more source addresses
A hub started here is stopped before the generator's peers disconnect: every departure is
told to every other peer, which for C idle peers is C*(C-1)/2 messages. Against a running hub
(--url) that storm follows the run.
)";

}  // namespace

// Picks the workload by its first argument, gathers the option names that workload accepts,
// refuses others and only then runs it. The exit status is 2 when the command is absent or not
// known, 1 when an exception ended the run, and otherwise whatever the workload returned.
int main(int argc, char** argv) {
  using namespace loadgen;
  // The argc test has to come first: with no arguments argv[1] is a null pointer, which strcmp
  // must not be given.
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    // Help that was asked for is a normal result, on stdout with status 0, so it can be piped to a
    // pager. A bare call is an error, so the same text goes to stderr with status 2 and stdout
    // stays empty for a script that reads it.
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  // Declared outside the try block because the handler below names the command in its message.
  std::string cmd = argv[1];
  try {
    // Options start at index 2, after the program name and the workload. Parsing sits inside the
    // try block, so an exception from it is reported like one from the run itself.
    Args a(argc, argv, 2);
    // These names are accepted with every workload, and each branch below appends its own.
    // Acceptance here does not mean that a workload can do without its other options: cmdFlood
    // still throws when no hub binary was given, whatever else passed this check.
    std::vector<std::string> known = {"hub", "url", "pid", "env", "token", "threads"};
    // Every branch below either sets this pointer or returns, so the call at the end never goes
    // through null. A new branch has to keep to that.
    int (*run)(const Args&) = nullptr;
    if (cmd == "pairs") {
      // The widest list, as this workload can compare several binaries and also trace them. The
      // names stand without their leading dashes, as the error message below adds them itself.
      known.insert(known.end(), {"pairs", "window", "payload", "warmup", "duration", "rate",
                                 "rounds", "baseline", "forwarder", "floor", "shards", "taskset",
                                 "generator-cpus", "syscalls", "trace-duration", "churn", "locks"});
      run = cmdPairs;
    } else if (cmd == "relay" || cmd == "mesh") {
      // Both workloads share these load options, and the inner test then widens the list for relay
      // alone. So "relay --repeat 3" passes, while "mesh --repeat 3" stops with "unknown option
      // --repeat for mesh".
      known.insert(known.end(), {"pairs", "window", "payload", "warmup", "duration", "rate"});
      if (cmd == "relay")
        known.insert(known.end(), {"forwarder", "forwarder-url", "forwarder-pid", "repeat"});
      run = cmd == "relay" ? cmdRelay : cmdMesh;
    } else if (cmd == "cluster") {
      // The same load options as mesh, plus the node count and the path of the nats-server.
      known.insert(known.end(),
                   {"pairs", "window", "payload", "warmup", "duration", "rate", "nodes", "nats"});
      run = cmdCluster;
    } else if (cmd == "idle") {
      // Options for the single-hub form and for the --nodes form are accepted together. The list
      // cannot tell which combinations make sense, so that is left to the workload.
      known.insert(known.end(),
                   {"conns", "per-source", "concurrency", "settle", "rounds", "baseline", "floor",
                    "shards", "taskset", "generator-cpus", "tls", "nodes", "nats", "generators",
                    "teardown-limit", "no-teardown", "leave-rate"});
      run = cmdIdle;
    } else if (cmd == "idle-worker") {
      // The names ports, first and count are accepted by this command only.
      known.insert(known.end(),
                   {"ports", "first", "count", "per-source", "concurrency", "threads"});
      run = cmdIdleWorker;
    } else if (cmd == "fanout") {
      known.insert(known.end(), {"peers", "concurrency", "time-limit", "rounds", "baseline",
                                 "shards", "taskset", "generator-cpus", "nodes", "nats"});
      run = cmdFanout;
    } else if (cmd == "flood") {
      // Values are not looked at here. cmdFlood itself requires a duration above 0 and up to 120
      // seconds, and a payload from 100 bytes to 1 MiB. It runs its three phases once per
      // placement, so two placements mean six hub starts, two tables and two JSON lines.
      known.insert(known.end(),
                   {"duration", "payload-bytes", "shards", "taskset", "generator-cpus"});
      run = cmdFlood;
    } else {
      // An unknown workload gets the usage text and status 2 rather than an exception. The options
      // were already parsed by then, so an exception from parsing would be reported first, with
      // status 1.
      std::fputs(kUsage, stderr);
      return 2;
    }
    // This has to follow the branches, once the list is complete, and precede the run, so that a
    // misspelled option stops the program before any target is started or measured.
    auto bad = a.unknown(known);
    // Only the first unknown name is reported; with two misspelled options the second shows up on
    // the next try.
    if (!bad.empty()) throw std::runtime_error("unknown option --" + bad.front() + " for " + cmd);
    return run(a);
  } catch (const std::exception& e) {
    // Errors thrown deep inside a workload end here too, such as a flood peer that cannot connect,
    // which prints "loadgen flood: flood: cannot connect to the hub". They go to stderr, apart
    // from the table and the JSON line on stdout.
    std::fprintf(stderr, "loadgen %s: %s\n", cmd.c_str(), e.what());
    return 1;
  }
}
