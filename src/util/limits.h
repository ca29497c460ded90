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
// Frames already written at a queue's front are cut from its storage once there are this many
// and they are at least half of it: fewer are cheaper to step over than to move.
inline constexpr size_t kQueueCompactEntries = 64;
// A queue that has just been emptied gives its storage back when it had grown past this many
// entries (a burst's), and keeps a smaller one for the next frames.
inline constexpr size_t kQueueKeptEntries = 16;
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

// --- A shard's loop (net/shard.h) ---
// Readiness events taken from epoll in one wait. More wait in the kernel for the next pass,
// which follows at once; a pass handles at most this many connections' edges before it runs
// its timers and flushes.
inline constexpr int kEpollEventsPerWait = 256;
// The longest a loop sleeps while a timer is pending: the wait's int of milliseconds never
// overflows however far off the timer is, and a far timer is looked at again within a minute.
inline constexpr milliseconds kLongestWait{60000};
// While another shard is behind with what this one handed it, a loop with reads left for later
// looks again this soon instead of sleeping until the next event.
inline constexpr milliseconds kBehindPoll{1};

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
// What one read of a lingering connection takes (and throws away): a close's worth of stray
// frames in one call, little memory per thread.
inline constexpr size_t kLingerReadBytes = 16u << 10;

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
// What one read of a request asks for. The parser refuses a head once it holds kMaxHeadBytes
// unread, so the buffer never needs more than that and one read.
inline constexpr size_t kHttpReadChunkBytes = 64u << 10;

// --- Bootstrap links ---
// A link carries the traffic of many peers, so its backlog may be larger than one peer's.
inline constexpr size_t kLinkQueueLimitBytes = 16u << 20;
// Largest message read on a link (a link relays what many peers send).
inline constexpr uint64_t kLinkReadLimitBytes = 16u << 20;
// Connecting, TLS and the handshake of one dial together.
inline constexpr milliseconds kDialTimeout{45000};
// Delay between start and the first dials, so the listener is up before the far end answers.
inline constexpr milliseconds kKickoffDelay{1000};
// A link's read buffer kept between messages; one grown for a larger message is given back
// after it, so a burst of large messages does not pin its size for the link's life.
inline constexpr size_t kLinkKeptBufferBytes = 64u << 10;

// --- Signals for peers that are not here ---
// A repeat of one signal on one connection for one target is dropped for this long (the cleanup
// tick forgets it once it is older).
inline constexpr int64_t kRelayWindowMs = 5000;

// --- Ids ---
// How long an owned id stays its owner's after its connection ended (on every hub that heard
// of it): long enough for the client package's reconnect, short enough that an id given up is
// free again soon.
inline constexpr int64_t kOwnerHoldMs = 60000;

// --- The cluster (cluster/node.h) ---
// Messages for the NATS waiting for the node's thread, on each lane of the outbox (one per
// shard, cluster/outbox.h). Past it (NATS slower than the peers for a long while) messages are
// dropped and counted; lost membership events are mended by a resynchronisation, as after an
// outage.
inline constexpr size_t kClusterOutboxBytes = 64u << 20;
// Messages from the NATS waiting for the node's thread to apply them; past it they are dropped
// and counted likewise. Holds a snapshot of a node of 100,000 peers several times over.
inline constexpr size_t kClusterInboxBytes = 64u << 20;
// Messages the node's thread applies in one round before it publishes what waits again.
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
// Such a file is read this much at a time (a certificate with its chain in a read or two).
inline constexpr size_t kTlsFileReadBytes = 16u << 10;

// --- JSON messages (wire/json.h) ---
// Deepest nesting of arrays and objects a message may have; deeper is refused. Far past any
// signal a client sends; the decoder keeps its own stack, so depth costs memory, not the
// thread's stack.
inline constexpr int kJsonMaxNesting = 10000;
// The re-encoder recurses on the thread's stack: containers nested deeper than this are left to
// decode + encode, which does not.
inline constexpr int kJsonReencodeDepth = 64;
// The re-encoder's output buffer is kept between texts on a thread up to this size; one grown
// for a larger text is let go after it.
inline constexpr size_t kJsonKeptOutputBytes = 256u << 10;

// --- Access tokens (auth/token.h) ---
// Tokens longer than this are refused unread: a header and the claims a hub needs fit in a
// small fraction of it.
inline constexpr size_t kMaxTokenBytes = 4096;
// Clock skew allowed between a token's issuer and the hub, on exp, nbf and iat.
inline constexpr int64_t kTokenLeewaySeconds = 5;
// Most network names or prefixes a token may list.
inline constexpr size_t kMaxTokenNetworks = 256;
// Deepest nesting a token's JSON may have; tokens need two or three levels.
inline constexpr size_t kTokenJsonDepth = 16;

// --- The events sink (server/events.h) ---
// Bytes of events waiting to be posted; past it the oldest are dropped and counted, so a
// receiver down for long costs the hub this much memory and no more.
inline constexpr size_t kEventsQueueBytes = 64u << 20;
// One post carries at most this many events and bytes (one event always): small enough for
// a receiver's usual body limit, large enough that a burst leaves in few posts.
inline constexpr size_t kEventsBatch = 500;
inline constexpr size_t kEventsBatchBytes = 1u << 20;
// Connecting, the TLS handshake, writing and reading a post's answer, each.
inline constexpr milliseconds kEventsTimeout{10000};
// A failed post is tried again after this, doubling up to kEventsLongestRetry.
inline constexpr milliseconds kEventsFirstRetry{250};
inline constexpr milliseconds kEventsLongestRetry{30000};
// The receiver's answer is read up to this size (only its status matters).
inline constexpr size_t kEventsAnswerBytes = 64u << 10;

// --- Time settings ---
// No time setting reaches past a week: beyond it the clock's arithmetic could overflow.
inline constexpr int64_t kLongestTimeMs = 7LL * 24 * 3600 * 1000;

// --- The cluster's plumbing (src/cluster) ---
// The NATS server's largest message until the connection has told the server's own: nats-server's
// default max_payload (MAX_PAYLOAD_SIZE, 1 MiB), which the C client only learns from the
// server's INFO on connecting.
inline constexpr int64_t kClusterNatsMaxPayload = 1024 * 1024;
// Room kept for a message's fields (kind, ids, numbers) beside its data when a node checks that
// an announce, a leave or a goodbye fits the NATS before it records it.
inline constexpr size_t kClusterFieldsRoom = 64;
// A snapshot part is kept this far below the NATS limit (room for its envelope), and never
// smaller than the floor.
inline constexpr size_t kClusterSnapshotHeadroom = 512;
inline constexpr size_t kClusterSnapshotChunkFloor = 4096;
// The warm-up after the first NATS connection, in half heartbeats: every node has beaten by
// then and its beat been applied.
inline constexpr int64_t kClusterWarmUpHalfBeats = 3;
// A sender that never answered its challenge is forgotten after this many node timeouts.
inline constexpr int64_t kClusterUnprovenTimeouts = 2;
// Lanes of the outbox (cluster/outbox.h): the first this many shards have one of their own.
inline constexpr size_t kClusterOutboxLanes = 256;
// The settings' defaults and ranges (cluster/settings.h): a heartbeat and a node timeout, the
// shortest secret, the longest cluster name (a subject token).
inline constexpr int64_t kClusterHeartbeatMs = 1000;
inline constexpr int64_t kClusterNodeTimeoutMs = 6000;
inline constexpr int64_t kClusterHeartbeatMinMs = 50;
inline constexpr int64_t kClusterHeartbeatMaxMs = 60000;
inline constexpr int64_t kClusterNodeTimeoutMinBeats = 4;
inline constexpr int64_t kClusterNodeTimeoutMaxMs = 600000;
inline constexpr size_t kClusterSecretMinBytes = 16;
inline constexpr size_t kClusterNameMaxChars = 64;
// The NATS client (cluster/nats_client.cpp): reconnect for ever, every 250 ms plus a jitter of
// up to 100 ms (500 ms over TLS); connect and flush within 2 s; a server that misses two pings
// in a row is gone; the library keeps up to 1M messages or 256 MiB per subscription for the
// delivery thread; closing waits this long for the library's last callbacks.
inline constexpr int kNatsReconnectWaitMs = 250;
inline constexpr int kNatsReconnectJitterMs = 100;
inline constexpr int kNatsReconnectJitterTlsMs = 500;
inline constexpr int kNatsTimeoutMs = 2000;
inline constexpr int kNatsMaxPingsOut = 2;
inline constexpr int kNatsPendingMessages = 1 << 20;
inline constexpr int kNatsPendingBytes = 256 << 20;
inline constexpr milliseconds kNatsCloseWait{5000};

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
