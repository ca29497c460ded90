// A typed use of the installed package, as an application would write it: checked with
// `tsc --noEmit` (strict) by package.test.mjs. The lines marked @ts-expect-error must not
// compile: tsc fails on each that does.
import {
  HubClient,
  MAX_MESSAGE_BYTES,
  PeerLink,
  PeerMesh,
  VostrelError,
  isPeerId,
  randomPeerId,
  tabPeerId,
  type ErrorCode,
  type Json,
  type PeerDiscoveredMessage,
} from 'vostrel-client';
import { RTCPeerConnection } from 'node-datachannel/polyfill';

const hub = new HubClient({
  url: 'ws://localhost:5111/ws',
  token: 's3cret',
  peerId: await tabPeerId({ storage: null, locks: null }),
  reconnect: { initialDelayMs: 250, maxDelayMs: 10_000 },
  pingIntervalMs: 15_000,
});
const mesh = new PeerMesh(hub, { RTCPeerConnection, rtcConfig: { iceServers: [] }, openTimeoutMs: 20_000 });

const names = new Map<string, string>();
hub.on('peer-discovered', (msg: PeerDiscoveredMessage) => {
  const { peerId, name } = msg.data;
  if (typeof name === 'string') names.set(peerId, name);
});
hub.on('peer-disconnected', ({ data }) => console.log(data.peerId, 'left:', data.reason.toUpperCase()));
hub.on('reconnecting', ({ attempt, delayMs, error }) => console.log(attempt, delayMs, error.code));
hub.on('reconnected', ({ message }) => console.log('back as', message.data.peerId));
hub.on('close', ({ code, reason, error }) => console.log(code, reason, error?.closeCode));

function explain(err: VostrelError): string {
  switch (err.code) {
    case 'unauthorized':
    case 'invalid-peer-id':
      return `refused (${err.status ?? 'status unknown'})`;
    case 'max-connections':
    case 'going-away':
    case 'network-error':
      return 'try again later';
    case 'message-too-big':
    case 'protocol-error':
      return err.data ?? err.message;
    case 'negotiation-failed':
      return `no link to ${err.peerId}`;
    case 'replaced':
      return 'another tab took over';
    case 'token-expired':
    case 'peer-id-not-allowed':
    case 'id-taken':
    case 'origin-not-allowed':
    case 'network-not-allowed':
    case 'secret-required':
      return `identity: ${err.closeCode ?? ''} ${err.closeReason ?? err.message}`;
    default: {
      const unknown: never = err.code;
      return unknown;
    }
  }
}
hub.on('error', (err) => console.log(explain(err)));
// A token function, as an application whose backend issues short-lived signed tokens uses.
const signed = new HubClient({
  url: 'wss://hub.example/ws',
  token: async () => (await fetch('/hub-token')).text(),
  peerSecret: 'a secret this tab keeps',
});
signed.on('token-refreshed', ({ data }) => console.log(data.exp + 1));
signed.on('announce-refused', ({ data }) => console.log(data.networkName, data.reason));

mesh.on('open', (link: PeerLink) => link.send(`hello from ${hub.peerId}`));
mesh.on('message', ({ peerId, data }) => console.log(names.get(peerId) ?? peerId, String(data)));
mesh.on('error', (err) => console.log(err.peerId, err.code));

const connected = await hub.connect();
const me: string = connected.data.peerId;
hub.announce('demo', { name: 'alice', tags: ['x', 'y'], seats: 2, away: false, note: null });
// An application's own interface, with no index signature, nested and optional parts.
interface Profile {
  name: string;
  seats: number;
  tags: readonly string[];
  away?: boolean;
  room: { id: string; capacity: number | null };
}
const profile: Profile = { name: 'bob', seats: 1, tags: ['z'], room: { id: 'r1', capacity: null } };
hub.announce('demo', profile);
interface Candidate {
  candidate: string;
  sdpMid: string | null;
}
const candidate: Candidate = { candidate: 'candidate:1 1 udp 1 127.0.0.1 9 typ host', sdpMid: '0' };
hub.signal('ice-candidate', randomPeerId(), candidate);
hub.goodbye(profile);
// Data already typed as Json passes as it is.
const relayed: Json = JSON.parse('{"a":[1,"b",null]}');
hub.announce('demo', relayed);
const retrying = new HubClient({ url: 'ws://localhost:5111/ws', retryFirstConnect: true, reconnect: { maxAttempts: 5 } });
void retrying;
const sent: boolean = hub.signal('offer', randomPeerId(), { type: 'offer', sdp: 'v=0' });
const link = mesh.link(randomPeerId());
const channel: RTCDataChannel = await link.opened;
console.log(me, sent, isPeerId(me), MAX_MESSAGE_BYTES, channel.label, link.polite, hub.state, mesh.broadcast('hi'));
const pong = await hub.next('pong', (msg) => msg.data.timestamp > 0, 5000);
console.log(pong.timestamp);
hub.goodbye({ reason: 'done' });
mesh.close();

// @ts-expect-error: "hello" is not a signal type
hub.signal('hello', randomPeerId(), {});
// @ts-expect-error: there is no such event
hub.on('peer-found', () => {});
// @ts-expect-error: the codes are a closed set
const wrong: ErrorCode = 'timeout';
// @ts-expect-error: announced data is JSON, and a function is not
hub.announce('demo', { onJoin: () => {} });
interface WithCallback {
  name: string;
  onJoin(): void;
}
const withCallback: WithCallback = { name: 'carol', onJoin: () => {} };
// @ts-expect-error: a method is not JSON, in an interface either
hub.announce('demo', withCallback);
// @ts-expect-error: nor is a bigint deep inside
hub.announce('demo', { room: { seats: 2n } });
// @ts-expect-error: a peer-disconnected's reason is text
hub.on('peer-disconnected', ({ data }) => data.reason.toFixed());
// @ts-expect-error: the url is required
new HubClient({ peerId: randomPeerId() });
void wrong;
