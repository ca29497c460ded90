// Type declarations of the vostrel client (vostrel.js).

/** What a program can switch on in a VostrelError. */
export type ErrorCode =
  | 'unauthorized'
  | 'invalid-peer-id'
  | 'max-connections'
  | 'message-too-big'
  | 'protocol-error'
  | 'going-away'
  | 'network-error'
  | 'negotiation-failed'
  | 'replaced'
  // From a hub that checks identity (signed tokens, owned ids, allowed origins).
  | 'token-expired'
  | 'peer-id-not-allowed'
  | 'id-taken'
  | 'origin-not-allowed'
  | 'network-not-allowed'
  | 'secret-required';

export class VostrelError extends Error {
  constructor(code: ErrorCode, message: string, details?: VostrelErrorDetails);
  readonly name: 'VostrelError';
  readonly code: ErrorCode;
  /** The WebSocket close that caused the error, when one did. */
  readonly closeCode?: number;
  readonly closeReason?: string;
  /** The HTTP status of a refused handshake, where the runtime tells it (Node with `ws`). */
  readonly status?: number;
  /** The remote peer of the link the error is about. */
  readonly peerId?: string;
  /** The start of an offending message (up to 200 characters). */
  readonly data?: string;
}

export interface VostrelErrorDetails {
  closeCode?: number;
  closeReason?: string;
  status?: number;
  peerId?: string;
  data?: string;
  cause?: unknown;
}

/** A JSON value as the hub relays it. */
export type Json = string | number | boolean | null | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: Json };
/**
 * `T` where every part of it is a JSON value: an application's own interfaces and types pass
 * (they need no index signature), while functions, symbols, bigints and undefined-only values
 * make it `never`.
 */
export type JsonCompatible<T> = T extends string | number | boolean | null
  ? T
  : T extends (...args: never[]) => unknown
    ? never
    : T extends object
      ? { [K in keyof T]: JsonCompatible<T[K]> }
      : never;

/** A message from the hub. `timestamp` is the hub's time in ms since the Unix epoch. */
export interface HubMessage<Type extends string = string, Data = Json> {
  type: Type;
  data: Data;
  fromPeerId: string;
  targetPeerId?: string;
  networkName: string;
  timestamp: number;
}

export type ConnectedMessage = HubMessage<'connected', { peerId: string }>;
export type PongMessage = HubMessage<'pong', { timestamp: number }>;
/** One ICE server as RTCConfiguration takes it. */
export interface IceServer {
  urls: string | string[];
  username?: string;
  credential?: string;
}
/** TURN credentials from the hub; `expiresAt` in ms since the Unix epoch. */
export type IceServersMessage = HubMessage<'ice-servers', { iceServers: IceServer[]; expiresAt: number }>;
/** Another peer of a network: its announced data with "peerId" and "isHub" set. */
export type PeerDiscoveredMessage = HubMessage<'peer-discovered', JsonObject & { peerId: string; isHub?: boolean }>;
export type PeerDisconnectedMessage = HubMessage<
  'peer-disconnected',
  { peerId: string; isHub: boolean; reason: string; timestamp: number }
>;
export type GoodbyeMessage = HubMessage<'goodbye'>;
export type SignalType = 'offer' | 'answer' | 'ice-candidate';
export type SignalMessage<Type extends SignalType = SignalType> = HubMessage<Type>;
export type AnyHubMessage =
  | ConnectedMessage
  | PongMessage
  | IceServersMessage
  | PeerDiscoveredMessage
  | PeerDisconnectedMessage
  | GoodbyeMessage
  | SignalMessage;

/** A function that removes the handler it was returned for. */
export type Unsubscribe = () => void;

export class Emitter<Events extends object> {
  on<K extends keyof Events & string>(type: K, handler: (event: Events[K]) => void): Unsubscribe;
  once<K extends keyof Events & string>(type: K, handler: (event: Events[K]) => void): Unsubscribe;
  off<K extends keyof Events & string>(type: K, handler: (event: Events[K]) => void): void;
  listenerCount(type: keyof Events & string): number;
  /** The next event of `type` that passes `accept`; rejects after `timeoutMs` (10000). */
  next<K extends keyof Events & string>(
    type: K,
    accept?: (event: Events[K]) => boolean,
    timeoutMs?: number,
  ): Promise<Events[K]>;
  emit<K extends keyof Events & string>(type: K, event: Events[K]): void;
}

/**
 * A WebSocket constructor with the browser's interface: the global WebSocket, or the `ws`
 * package's in Node (which names a refused handshake's HTTP status).
 */
export type WebSocketConstructor = new (url: string) => any;

export interface ReconnectOptions {
  /** First delay (500 ms); each later one is `factor` (2) times the one before, up to maxDelayMs (30000). */
  initialDelayMs?: number;
  maxDelayMs?: number;
  factor?: number;
  /** Share of a delay taken off at random (0.5: between half and all of it). */
  jitter?: number;
  /** Attempts in a row before the client gives up (Infinity). */
  maxAttempts?: number;
}

export interface HubClientOptions {
  /** ws:// or wss:// URL of the hub's WebSocket, e.g. "ws://localhost:5111/ws". */
  url: string;
  /** 40 hexadecimal digits; a random id when omitted. */
  peerId?: string;
  /**
   * The hub's access token, sent as the "token" query parameter; or a function giving one (a
   * signed token from the application's backend), called before every connect and before the
   * current token expires, when the fresh one is handed to the hub on the open connection.
   */
  token?: string | (() => string | Promise<string>);
  /** The secret that owns the peer id (PEER_ID_OWNERSHIP); by default made when the hub asks
   *  and kept for the tab in sessionStorage. */
  peerSecret?: string;
  /** A WebSocket constructor with the browser's interface (the global one by default). */
  WebSocket?: WebSocketConstructor;
  /** Quiet time before a keep-alive ping (20000); 0 turns keep-alive off. */
  pingIntervalMs?: number;
  /** How long a ping may wait for its pong before the connection counts as dead (10000). */
  pongTimeoutMs?: number;
  /** How long an attempt may take until the hub's "connected" (10000). */
  connectTimeoutMs?: number;
  /** false: no reconnecting. */
  reconnect?: false | ReconnectOptions;
  /**
   * true: a failed first connect() is retried with the reconnect back-off (each retry emits
   * "reconnecting") until it succeeds, maxAttempts retries have failed, or close() is called;
   * a refused token or peer id is not retried. Needs `reconnect` (false throws). Default false.
   */
  retryFirstConnect?: boolean;
  /** Largest message the client sends, as UTF-8 (1 MiB, the hub's limit). */
  maxMessageBytes?: number;
}

export interface CloseEvent {
  code: number;
  reason: string;
  /** Why the client stopped, when close() did not stop it. */
  error?: VostrelError;
}

export interface HubClientEvents {
  connected: ConnectedMessage;
  pong: PongMessage;
  'ice-servers': IceServersMessage;
  'peer-discovered': PeerDiscoveredMessage;
  'peer-disconnected': PeerDisconnectedMessage;
  goodbye: GoodbyeMessage;
  offer: SignalMessage<'offer'>;
  answer: SignalMessage<'answer'>;
  'ice-candidate': SignalMessage<'ice-candidate'>;
  'announce-refused': HubMessage<'announce-refused', { networkName: string; reason: string }>;
  'token-refreshed': HubMessage<'token-refreshed', { exp: number }>;
  'token-refresh-refused': HubMessage<'token-refresh-refused', { reason: string }>;
  signal: SignalMessage;
  message: AnyHubMessage;
  reconnecting: { attempt: number; delayMs: number; error: VostrelError };
  reconnected: { attempt: number; message: ConnectedMessage };
  error: VostrelError;
  close: CloseEvent;
}

export type HubClientState = 'idle' | 'connecting' | 'open' | 'reconnecting' | 'closed';

export class HubClient extends Emitter<HubClientEvents> {
  constructor(options: HubClientOptions);
  readonly peerId: string;
  /** The network of the latest announce. */
  readonly networkName: string | undefined;
  /** The WebSocket URL with peerId (and token) in the query. */
  readonly url: string;
  readonly state: HubClientState;
  readonly isOpen: boolean;
  /** The networks joined, in order, with the data announced in each. */
  readonly networks: Map<string, Json>;
  /** The ICE servers (TURN credentials) the hub handed out; empty when it has none. */
  readonly iceServers: IceServer[];
  connect(): Promise<ConnectedMessage>;
  /** `data`: any JSON object, an application's own interfaces included (see JsonCompatible). */
  announce(networkName: string, data?: Json): void;
  announce<T extends object>(networkName: string, data: T & JsonCompatible<T>): void;
  /** Leaves one network (its members are told "peer-disconnected"); false when not connected. */
  leave(networkName: string): boolean;
  signal(type: SignalType, targetPeerId: string, data: Json, networkName?: string): boolean;
  signal<T extends object>(type: SignalType, targetPeerId: string, data: T & JsonCompatible<T>, networkName?: string): boolean;
  ping(): boolean;
  goodbye(data?: Json): void;
  goodbye<T extends object>(data: T & JsonCompatible<T>): void;
  send(message: { type: string; [key: string]: unknown }): boolean;
  close(code?: number, reason?: string): void;
}

/** The hub's limit on an incoming message: 1 MiB. */
export const MAX_MESSAGE_BYTES: number;

export interface PeerLinkOptions {
  /**
   * An RTCPeerConnection constructor: the global one by default; in Node, node-datachannel's
   * polyfill, whose own declarations differ in small ways from the DOM's, hence the loose type.
   */
  RTCPeerConnection?: new (config?: any) => object;
  /** Passed to the RTCPeerConnection (default: no ICE servers). */
  rtcConfig?: RTCConfiguration & Record<string, unknown>;
  /** Label of the data channel the impolite side opens ("vostrel"). */
  label?: string;
  /** A link whose data channel is not open by then fails with "negotiation-failed" (30000; 0: never). */
  openTimeoutMs?: number;
  /** true: the link takes the remote's signals from the hub itself (PeerMesh routes them instead). */
  listen?: boolean;
}

export interface PeerLinkEvents {
  channel: RTCDataChannel;
  open: RTCDataChannel;
  message: { channel: RTCDataChannel; data: unknown };
  state: RTCPeerConnectionState;
  collision: { ignored: boolean };
  error: VostrelError;
  closed: PeerLink;
}

export class PeerLink extends Emitter<PeerLinkEvents> {
  constructor(hub: HubClient, remotePeerId: string, options?: PeerLinkOptions);
  readonly remotePeerId: string;
  /** True on the side whose peer id sorts first: it yields when offers cross. */
  readonly polite: boolean;
  readonly linkId: string;
  readonly remoteLinkId: string | undefined;
  readonly pc: RTCPeerConnection;
  /** The first data channel, once there is one. */
  readonly channel: RTCDataChannel | null;
  readonly closed: boolean;
  /** performance.now() at creation and when the first data channel opened. */
  readonly createdAt: number;
  readonly openedAt: number | undefined;
  /** Resolves with the first data channel once open; rejects if the link closes first. */
  readonly opened: Promise<RTCDataChannel>;
  handleSignal(message: SignalMessage): boolean;
  send(data: string | ArrayBuffer | ArrayBufferView | Blob): boolean;
  close(): void;
}

export interface PeerMeshOptions extends Omit<PeerLinkOptions, 'listen'> {
  /** Delay before a closed link to a peer still present is made again (1000), doubling up to maxRelinkDelayMs (30000). */
  relinkDelayMs?: number;
  maxRelinkDelayMs?: number;
}

export interface PeerMeshEvents {
  link: PeerLink;
  open: PeerLink;
  message: { peerId: string; channel: RTCDataChannel; data: unknown };
  closed: PeerLink;
  error: VostrelError;
}

export class PeerMesh extends Emitter<PeerMeshEvents> {
  constructor(hub: HubClient, options?: PeerMeshOptions);
  /** The current link of each peer. */
  readonly links: Map<string, PeerLink>;
  link(peerId: string): PeerLink;
  broadcast(data: string | ArrayBuffer | ArrayBufferView | Blob): number;
  close(): void;
}

/** True when `id` is exactly 40 hexadecimal digits. */
export function isPeerId(id: unknown): id is string;
/** A new random peer id (40 lower-case hexadecimal digits). */
export function randomPeerId(): string;

export interface TabPeerIdOptions {
  /** sessionStorage key ("vostrel-peer-id"). */
  key?: string;
  storage?: Pick<Storage, 'getItem' | 'setItem'> | null;
  locks?: LockManager | null;
  /** How long to wait for a reloading page to release the id (500 ms). */
  waitMs?: number;
}
/** A peer id of this browser tab: kept across reloads and re-joins, new in a duplicated tab. */
export function tabPeerId(options?: TabPeerIdOptions): Promise<string>;
