// Every limit and time of the hub, with why it is what it is. Settings an operator may change
// are in server/options.h (their defaults are written there once); what is here is fixed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vostrel::limits {

using std::chrono::milliseconds;

// --- A peer connection's outbound queue (net/outbound_queue.h) ---
// Others' traffic waiting for one peer past which the connections whose messages fill it are
// held back (not read) until it is below kLowWaterBytes: the senders are slowed to the pace
// the receiver reads at, and the receiver is never dropped for it.
inline constexpr size_t kHoldSendersBytes = 1u << 20;
// Others' traffic waiting for one peer past which the peer is dropped at once whatever it
// does. Held senders stop adding to it within a few passes (what they had read on the way
// still arrives), so only many senders' messages already on their way, or traffic that no
// connection of this hub sent (other hubs', departures), get there.
inline constexpr size_t kQueueLimitBytes = 64u << 20;
// A connection over kHighWaterBytes, holding senders back, or paused and not yet below
// kLowWaterBytes, whose queue has not moved (no byte written) for this long is dropped: its peer
// has stopped reading (a phone that lost its network, a client that reads nothing). So is one
// that has held senders for this long without a break, whatever trickled out meanwhile.
inline constexpr std::chrono::milliseconds kStallTime{10000};
// A connection's own answers (pongs, a newcomer's list): past the high-water mark it stops
// being read until its queue is below the low-water mark. The gap keeps a reading peer from
// pausing and resuming on every frame.
inline constexpr size_t kHighWaterBytes = 1u << 20;
inline constexpr size_t kLowWaterBytes = 256u << 10;
// One gather write: enough buffers and bytes to empty a busy queue in one system call, few
// enough that one write never holds the shard long.
inline constexpr int kGatherBuffers = 256;
inline constexpr size_t kGatherBytes = 1u << 20;
// A newcomer's list is queued in batches of at most this many frames and bytes, checked
// against the high-water mark between batches.
inline constexpr size_t kListingBatchFrames = 16;
inline constexpr size_t kListingBatchBytes = 64 * 1024;
// Bytes read from a socket at once (one buffer per shard, shared by its connections).
inline constexpr size_t kReadBufferBytes = 64 * 1024;
// What one connection may read in one pass of its loop before the others get their turn (the
// rest waits for the next pass): one read. A pass with a flooder on it lasts as long as
// handling this much takes, and every other peer of the shard waits that long: 256 KiB of
// small signals (some 1,300) kept another pair's round trip at 20-60 ms on a loaded machine;
// a bulk reader loses little, since passes with nothing else to do are short.
inline constexpr size_t kReadBytesPerPass = 64 * 1024;
// Frames a loop has handed to another loop that it has not taken yet. Past this the loop reads
// no more from its sockets until the other catches up, so a reader faster than the thread it
// feeds never piles its messages up in between.
inline constexpr size_t kHandOffLimitBytes = 8u << 20;

// --- What one connection may make the hub keep ---
// The names of the networks one connection is a member of, together (each is kept twice: in
// the connection's list and as the membership's key). Past it an announce into one more network
// leaves the oldest, as past the count bound; one name as long as a message still fits.
inline constexpr size_t kNetworkNameBytesPerConnection = 1u << 20;

// --- Ending a connection (net/linger.h, net/peer_connection.h) ---
// A close frame the hub sends gets this long to leave before the transport is cut.
inline constexpr milliseconds kCloseWriteTime{1000};
// Afterwards the hub drains what the client still sends, so its stack reads the close instead
// of a reset: for at most this long and this many bytes, and for this many connections at once
// (each holds a descriptor).
inline constexpr milliseconds kLingerTime{2000};
inline constexpr size_t kLingerBytes = 16u << 20;
inline constexpr size_t kMaxLingering = 1024;

// --- HTTP requests (net/request_parser.h); past one of them a request is refused ---
// The head: request line, header lines and the blank line that ends them.
inline constexpr size_t kMaxHeadBytes = 1u << 20;
// The request target (path and query) as sent. Leaves room for a long access token in the
// query while keeping a redirect's Location header far below what a field can hold.
inline constexpr size_t kMaxTargetBytes = 16u << 10;
// One header field: its name and its value (without the colon and the blanks around the
// value). A browser's largest cookie header fits several times over.
inline constexpr size_t kMaxFieldBytes = 32u << 10;
// Header lines in one request; browsers send about twenty. Each stored field costs a node
// besides its bytes, so a head of tiny lines would otherwise cost many times its size.
inline constexpr size_t kMaxFields = 100;
// A body is read and thrown away up to this size; a longer one is refused.
inline constexpr uint64_t kMaxBodyBytes = 1u << 20;
// Default time limits on reading a request and on an idle kept-alive connection (settings).
inline constexpr milliseconds kRequestTimeout{10000};
inline constexpr milliseconds kKeepAliveTimeout{60000};

// --- Bootstrap links ---
// A link carries the traffic of many peers, so its backlog may be larger than one peer's.
inline constexpr size_t kLinkQueueLimitBytes = 16u << 20;
// Largest message read on a link (a link relays what many peers send).
inline constexpr uint64_t kLinkReadLimitBytes = 16u << 20;
// Connecting, TLS and the handshake of one dial together.
inline constexpr milliseconds kDialTimeout{45000};
// Delay between start and the first dials, so the listener is up before the far end answers.
inline constexpr milliseconds kKickoffDelay{1000};

// --- Signals for peers that are not here ---
// A repeat of one signal on one connection for one target is dropped for this long (the cleanup
// tick forgets it once it is older).
inline constexpr int64_t kRelayWindowMs = 5000;

// --- The cluster (cluster/node.h) ---
// Messages for the NATS waiting for the node's thread. Past it (NATS slower than the peers for
// a long while) messages are dropped and counted; lost membership events are mended by a
// resynchronisation, as after an outage.
inline constexpr size_t kClusterOutboxBytes = 64u << 20;
// Messages from the NATS waiting for the hub's mesh executor; past it they are dropped and
// counted likewise. Holds a snapshot of a node of 100,000 peers several times over.
inline constexpr size_t kClusterInboxBytes = 64u << 20;
// Messages the mesh executor applies in one task before it lets the shard serve its peers.
inline constexpr size_t kClusterDrainBatch = 4096;
// One part of a snapshot of a node's peers: small enough for any NATS limit worth having,
// large enough that a node of 20,000 idle peers needs a few dozen.
inline constexpr size_t kClusterSnapshotChunkBytes = 256u << 10;
// Departures from a dead node, or found missing on resynchronisation, are told this many at a
// time, one round every kClusterDeparturePace: a peer is sent at most about 1,300 of them a
// second, well within what any reading client takes, so a node's death never overflows the
// queues of the living and drops more peers.
inline constexpr size_t kClusterDeparturesPerRound = 64;
inline constexpr milliseconds kClusterDeparturePace{50};

// --- The listener ---
// When accepting fails (out of descriptors), the listener waits before it tries again, longer
// each time up to this.
inline constexpr milliseconds kAcceptBackoffMax{1000};

// --- TLS ---
// A certificate or key file is read whole, up to this size: a server certificate with its
// chain is a few KiB, and a path that names something else (a log, a device) must not make
// the hub read without end.
inline constexpr size_t kMaxTlsFileBytes = 1u << 20;

// --- Time settings ---
// No time setting reaches past a week: beyond it the clock's arithmetic could overflow.
inline constexpr int64_t kLongestTimeMs = 7LL * 24 * 3600 * 1000;

// --- The hub's own threads and timers (server/) ---
// Most shards (SHARDS, and one per core): past a few dozen cores more event loops only add
// hand-off between them; the bound keeps a shard's index and its batches small.
inline constexpr int64_t kMaxShards = 256;
// The listener's first wait after a failed accept, doubled up to kAcceptBackoffMax: short
// enough that a brief lack of descriptors costs little, long enough not to spin.
inline constexpr milliseconds kAcceptBackoffMin{5};
// How often the control thread looks whether the last connection has closed in a shutdown:
// often enough that the process ends soon after, rarely enough to cost nothing.
inline constexpr milliseconds kShutdownPoll{10};
// How long before the shutdown's bound the shards cut connections whose queue is not out
// (at most a tenth of the bound), so that the process ends within it.
inline constexpr int64_t kShutdownCutEarlyMs = 100;
// The watchdog's margin past the drain and the shutdown time before it ends a hung clean end.
inline constexpr milliseconds kShutdownBackstop{2000};
// Held-back refusal and dropped-peer log lines are summed up this often: the rate of the
// per-class log limit (one line a second).
inline constexpr milliseconds kLogFlushInterval{1000};

// --- Hub identity toward bootstrap hubs (server/access.cpp, server/bootstrap_mesh.cpp) ---
// A link token this hub signs for itself lasts an hour: a stolen one is not worth long.
inline constexpr int64_t kLinkTokenLifeS = 3600;
// The link hands the far end a fresh one at half its life, so its expiry never ends the link.
inline constexpr std::chrono::minutes kLinkTokenRefresh{30};
// A "peerSecret" (PEER_ID_OWNERSHIP) is 16 to 256 bytes: shorter is guessable, longer is no
// secret anyone generates and only costs the digest.
inline constexpr size_t kPeerSecretMinBytes = 16;
inline constexpr size_t kPeerSecretMaxBytes = 256;

}  // namespace vostrel::limits
