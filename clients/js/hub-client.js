// HubClient: one peer's connection to a hub, kept up across drops.

import { Emitter } from './emitter.js';
import { VostrelError, errorFromClose, errorFromHandshake, isFinal } from './errors.js';
import { isPeerId, randomPeerId } from './peer-id.js';

export const SIGNAL_TYPES = new Set(['offer', 'answer', 'ice-candidate']);
// Every type a hub sends, with the test its message must pass to be used.
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const HUB_TYPES = new Map([
  ['connected', (msg) => isObject(msg.data) && typeof msg.data.peerId === 'string'],
  ['pong', () => true],
  ['ice-servers', (msg) => isObject(msg.data) && Array.isArray(msg.data.iceServers) && Number.isFinite(msg.data.expiresAt)],
  ['peer-discovered', (msg) => isObject(msg.data) && typeof msg.data.peerId === 'string'],
  ['peer-disconnected', (msg) => isObject(msg.data) && typeof msg.data.peerId === 'string'],
  ['goodbye', (msg) => typeof msg.fromPeerId === 'string'],
  ...[...SIGNAL_TYPES].map((type) => [type, (msg) => typeof msg.fromPeerId === 'string']),
  // From a hub that checks signed tokens.
  ['announce-refused', (msg) => isObject(msg.data) && typeof msg.data.networkName === 'string'],
  ['token-refreshed', (msg) => isObject(msg.data)],
  ['token-refresh-refused', (msg) => isObject(msg.data)],
]);

/** The `exp` (seconds) of a JWT, or undefined when `token` is none or does not say. */
function tokenExpiry(token) {
  try {
    const part = token.split('.')[1].replace(/-/g, '+').replace(/_/g, '/');
    const exp = JSON.parse(atob(part + '='.repeat((4 - (part.length % 4)) % 4))).exp;
    return typeof exp === 'number' ? exp : undefined;
  } catch {
    return undefined;
  }
}

/** The owner secret this tab keeps for `peerId` (sessionStorage: one per tab), made when missing. */
function tabSecret(peerId, make) {
  const key = `vostrel.peerSecret.${peerId}`;
  const storage = globalThis.sessionStorage;
  let secret;
  try {
    secret = storage?.getItem(key) ?? undefined;
  } catch {
    secret = undefined; // storage refused (privacy settings): kept in memory only
  }
  if (secret || !make) return secret;
  const bytes = crypto.getRandomValues(new Uint8Array(24));
  secret = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  try {
    storage?.setItem(key, secret);
  } catch {
    // as above
  }
  return secret;
}

// The hub's limit on an incoming message; a longer one costs the connection (close 1009).
export const MAX_MESSAGE_BYTES = 1 << 20;

const RECONNECT_DEFAULTS = { initialDelayMs: 500, maxDelayMs: 30000, factor: 2, jitter: 0.5, maxAttempts: Infinity };
const utf8 = new TextEncoder();
const utf8Decoder = new TextDecoder();

/** The UTF-8 length of `text`, or a length that is no more than `limit` when it is within. */
function utf8Length(text, limit) {
  return text.length * 3 <= limit ? text.length : utf8.encode(text).length;
}

/**
 * One peer's connection to a hub.
 *
 * Options: url (ws:// or wss://, e.g. "ws://localhost:5111/ws"), peerId (40 hex digits; random
 * when omitted), token (sent as the "token" query parameter: a string, or a function that
 * returns one or a promise of one, called before every connect and, for a signed token, again
 * before it expires to hand the hub a fresh one on the open connection), peerSecret (the
 * secret that owns the peer id on a hub with PEER_ID_OWNERSHIP; by default one is made when
 * the hub asks for it and kept for the tab in sessionStorage), WebSocket (a constructor with the
 * browser's interface; the global one by default), pingIntervalMs (20000; 0 turns keep-alive
 * off), pongTimeoutMs (10000), connectTimeoutMs (10000), reconnect (false, or the back-off:
 * initialDelayMs 500, maxDelayMs 30000, factor 2, jitter 0.5, maxAttempts Infinity),
 * retryFirstConnect (false; true: the first connect() retries with that back-off too),
 * maxMessageBytes (1 MiB, the hub's limit).
 *
 * Life: connect() opens the first connection. When an open connection ends without close(),
 * the client reconnects with capped exponential back-off and jitter, announces itself again in
 * every network it had joined, with the same data, and emits "reconnected". It stops for good
 * on close(), goodbye(), a refused token or peer id, and when the hub says a newer connection
 * under this peer id replaced it (close 4001 "replaced"), so two tabs under one id do not take
 * the id from each other in turn.
 *
 * Events: the hub's messages under their type ("connected", "ice-servers", "peer-discovered",
 * "peer-disconnected", "goodbye", "pong", "offer", "answer", "ice-candidate"), "signal" (any of
 * the last three) and "message" (each of them), each with the message as it arrived;
 * "reconnecting" ({attempt, delayMs, error}), "reconnected" ({attempt, message}), "error" (a
 * VostrelError) and "close" ({code, reason, error?}: the client has stopped). A message from
 * the hub that is malformed or of an unknown type is reported as one "error" with the code
 * "protocol-error" and otherwise ignored.
 */
export class HubClient extends Emitter {
  #WebSocket;
  #url;
  #token;
  #currentToken;
  #peerSecret;
  #pingIntervalMs;
  #pongTimeoutMs;
  #connectTimeoutMs;
  #reconnect;
  #maxMessageBytes;
  #state = 'idle';
  #conn = null; // the current socket and its bookkeeping
  #networks = new Map(); // network -> {data, json}, in order of the latest announce
  #attempt = 0;
  #retryTimer = null;
  #retryFirstConnect;
  #connectWait = null; // rejects a first connect() while it waits between attempts
  #iceServers = [];

  constructor({
    url,
    peerId = randomPeerId(),
    token,
    peerSecret,
    WebSocket = globalThis.WebSocket,
    pingIntervalMs = 20000,
    pongTimeoutMs = 10000,
    connectTimeoutMs = 10000,
    reconnect = {},
    retryFirstConnect = false,
    maxMessageBytes = MAX_MESSAGE_BYTES,
  } = {}) {
    super();
    if (!isPeerId(peerId)) {
      throw new VostrelError('invalid-peer-id', `a peer id is 40 hexadecimal digits, not ${JSON.stringify(peerId)}`);
    }
    if (typeof WebSocket !== 'function') throw new TypeError('no WebSocket implementation: pass one as `WebSocket`');
    new URL(url); // a malformed URL throws here rather than at the first connect
    this.peerId = peerId;
    this.networkName = undefined;
    this.#url = url;
    this.#token = token;
    this.#currentToken = typeof token === 'function' ? undefined : token;
    this.#peerSecret = peerSecret ?? tabSecret(peerId, false);
    this.#WebSocket = WebSocket;
    this.#pingIntervalMs = pingIntervalMs;
    this.#pongTimeoutMs = pongTimeoutMs;
    this.#connectTimeoutMs = connectTimeoutMs;
    this.#reconnect = reconnect === false ? null : { ...RECONNECT_DEFAULTS, ...reconnect };
    if (retryFirstConnect && !this.#reconnect) {
      throw new TypeError('retryFirstConnect retries with the reconnect back-off: it needs `reconnect` not false');
    }
    this.#retryFirstConnect = Boolean(retryFirstConnect);
    this.#maxMessageBytes = maxMessageBytes;
  }

  /** The WebSocket URL with peerId (and token) in the query. */
  get url() {
    const u = new URL(this.#url);
    u.searchParams.set('peerId', this.peerId);
    if (this.#currentToken) u.searchParams.set('token', this.#currentToken);
    if (this.#peerSecret) u.searchParams.set('peerSecret', this.#peerSecret);
    return u.toString();
  }

  /** "idle", "connecting", "open", "reconnecting" or "closed". */
  get state() {
    return this.#state;
  }

  /** True while a connection stands that the hub has admitted. */
  get isOpen() {
    return this.#state === 'open';
  }

  /**
   * The ICE servers (TURN credentials) the hub handed out, for every RTCPeerConnection; empty
   * when the hub has none. Renewed before they expire while the client is connected ("ice-servers"
   * event); PeerLink and PeerMesh add them to the application's own.
   */
  get iceServers() {
    return this.#iceServers;
  }

  /** The networks joined with announce(), in order, with the data announced in each. */
  get networks() {
    return new Map([...this.#networks].map(([name, { data }]) => [name, data]));
  }

  /**
   * Opens the connection; resolves with the hub's "connected" message, after which the client
   * announces itself again in the networks it had joined. Rejects with a VostrelError when
   * the attempt fails. With retryFirstConnect, a failure that another attempt could mend (not
   * a refused token or peer id) is retried with the reconnect back-off, each retry announced
   * by "reconnecting", and connect() rejects only once maxAttempts retries have failed or
   * close() was called; without it the first attempt is the only one (call connect() again).
   */
  connect() {
    if (this.#state !== 'idle' && this.#state !== 'closed') {
      return Promise.reject(new Error(`connect() while ${this.#state}`));
    }
    this.#state = 'connecting';
    return new Promise((resolve, reject) => {
      let attempt = 0;
      const give = (error) => {
        this.#connectWait = null;
        if (this.#state === 'connecting') this.#state = 'closed';
        reject(error);
      };
      const tryOnce = () => {
        this.#open().then(resolve, (error) => {
          if (this.#state !== 'connecting') return give(error); // close() ended it
          const delayMs = this.#retryFirstConnect && !isFinal(error) ? this.#delay(attempt + 1) : null;
          if (delayMs === null) return give(error);
          attempt++;
          this.emit('reconnecting', { attempt, delayMs, error });
          if (this.#state !== 'connecting') return give(error); // a handler stopped the client
          this.#connectWait = () => give(new VostrelError('network-error', 'close() was called before the hub admitted the client', { cause: error }));
          this.#retryTimer = setTimeout(() => {
            this.#retryTimer = null;
            this.#connectWait = null;
            tryOnce();
          }, delayMs);
        });
      };
      tryOnce();
    });
  }

  /**
   * Joins `networkName` and describes this peer to its members with `data` (an object). The
   * network is remembered with its data and announced again after every reconnect; when the
   * client is not connected it is announced at the next connection.
   */
  announce(networkName, data = {}) {
    // Encoded once: a reconnect repeats exactly this announce, and a message too big throws
    // here rather than at every reconnect.
    const json = this.#encode({ type: 'announce', networkName, data });
    this.#networks.delete(networkName); // the latest announce decides where signals go: last
    this.#networks.set(networkName, { data, json });
    this.networkName = networkName;
    if (this.isOpen) this.#conn.ws.send(json);
  }

  /**
   * Leaves `networkName` and forgets it (it is not announced again after a reconnect); the
   * network's members are told "peer-disconnected" with the reason "left the network", while
   * the connection and the other networks stay. Signals then go by default to the latest
   * remaining network. Returns false when the client was not connected (nothing was sent; the
   * network is forgotten all the same).
   */
  leave(networkName) {
    this.#networks.delete(networkName);
    this.networkName = [...this.#networks.keys()].at(-1);
    return this.send({ type: 'leave', networkName });
  }

  /**
   * Sends an "offer", "answer" or "ice-candidate" to `target`. The hub delivers it only when
   * `networkName` (by default the last announced one) is the network the target announced into.
   * Returns false when the client is not connected (the signal is dropped).
   */
  signal(type, target, data, networkName = this.networkName) {
    if (!SIGNAL_TYPES.has(type)) throw new TypeError(`not a signal type: ${type}`);
    return this.send({ type, targetPeerId: target, networkName, data });
  }

  /** Sends a "ping"; the hub answers with "pong". */
  ping() {
    return this.send({ type: 'ping' });
  }

  /** Leaves: tells every other peer of the hub ("goodbye", with `data`), forgets the joined
   *  networks and closes the connection. */
  goodbye(data) {
    this.send({ type: 'goodbye', networkName: this.networkName, data });
    this.#networks.clear();
    this.networkName = undefined;
    this.close();
  }

  /**
   * Sends one protocol message (an object). Returns false, sending nothing, when the client is
   * not connected. Throws a VostrelError "message-too-big" for a message over maxMessageBytes
   * as UTF-8, which the hub would answer by closing the connection.
   */
  send(message) {
    const json = this.#encode(message);
    if (!this.isOpen) return false;
    this.#conn.ws.send(json);
    return true;
  }

  /**
   * Stops the client: closes the connection with `code` (1000, or 3000 to 4999) and `reason`,
   * and ends any reconnecting. Emits "close" with this code and reason.
   */
  close(code = 1000, reason = '') {
    if (this.#state === 'idle' || this.#state === 'closed') return;
    const conn = this.#conn;
    this.#stop();
    if (conn) this.#release(conn, code, reason);
    conn?.reject?.(new VostrelError('network-error', 'close() was called before the hub admitted the client'));
    const wait = this.#connectWait;
    this.#connectWait = null;
    wait?.();
    this.emit('close', { code, reason });
  }

  #encode(message) {
    const json = JSON.stringify(message);
    const bytes = utf8Length(json, this.#maxMessageBytes);
    if (bytes > this.#maxMessageBytes) {
      throw new VostrelError('message-too-big', `a message of ${bytes} bytes is over the limit of ${this.#maxMessageBytes}`);
    }
    return json;
  }

  // One connection attempt: resolves with "connected", rejects with the reason it failed.
  // With a token function, a fresh token first; a hub asking for an owner secret gets one made
  // for the tab and is asked again at once.
  async #open() {
    if (typeof this.#token === 'function') {
      const state = this.#state;
      try {
        this.#currentToken = await this.#token();
      } catch (cause) {
        throw new VostrelError('unauthorized', `the token function failed: ${cause?.message}`, { cause });
      }
      if (this.#state !== state) throw new VostrelError('network-error', 'close() was called before the hub admitted the client');
    }
    try {
      return await this.#openSocket();
    } catch (error) {
      if (error.code !== 'secret-required' || this.#peerSecret) throw error;
      this.#peerSecret = tabSecret(this.peerId, true);
      return this.#openSocket();
    }
  }

  #openSocket() {
    let ws;
    try {
      ws = new this.#WebSocket(this.url);
    } catch (cause) {
      return Promise.reject(new VostrelError('network-error', `cannot open a WebSocket: ${cause?.message}`, { cause }));
    }
    ws.binaryType = 'arraybuffer';
    const conn = { ws, admitted: false, pingTimer: null, pongTimer: null, iceTimer: null, refreshTimer: null, resolve: null, reject: null };
    this.#conn = conn;
    const admitted = new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        fail(new VostrelError('network-error', `the hub did not admit the client within ${this.#connectTimeoutMs} ms`));
      }, this.#connectTimeoutMs);
      const fail = (error) => {
        clearTimeout(timer);
        conn.resolve = conn.reject = null;
        if (this.#conn === conn) this.#conn = null;
        this.#release(conn, 1000, '');
        reject(error);
      };
      conn.resolve = (msg) => {
        clearTimeout(timer);
        conn.resolve = conn.reject = null;
        resolve(msg);
      };
      conn.reject = fail;
    });
    ws.onmessage = (event) => this.#receive(conn, event.data);
    // Before admission an error ends the attempt: a refused handshake in Node's own WebSocket
    // fires "error" and never "close". After it, a "close" follows; should it not, the error
    // ends the connection a moment later.
    ws.onerror = (event) => {
      if (conn.reject) conn.reject(errorFromHandshake(event?.message ?? event?.error?.message));
      else setTimeout(() => this.#ended(conn, 1006, ''), 2000);
    };
    ws.onclose = (event) => {
      if (conn.reject) conn.reject(errorFromClose(event.code, event.reason, false));
      else this.#ended(conn, event.code, event.reason);
    };
    return admitted;
  }

  // A socket this client no longer uses: closed, and deaf to its last events. Handlers stay
  // set (as no-ops): some implementations throw an "error" that has no listener.
  #release(conn, code, reason) {
    clearTimeout(conn.pingTimer);
    clearTimeout(conn.refreshTimer);
    clearTimeout(conn.pongTimer);
    clearTimeout(conn.iceTimer);
    const { ws } = conn;
    ws.onmessage = ws.onclose = ws.onerror = () => {};
    try {
      if (ws.readyState <= 1) ws.close(code, reason);
    } catch {
      // a code the implementation refuses: the socket is dropped all the same
    }
  }

  #receive(conn, raw) {
    if (conn !== this.#conn) return;
    const text = typeof raw === 'string' ? raw : utf8Decoder.decode(raw);
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      msg = undefined;
    }
    const valid = HUB_TYPES.get(isObject(msg) ? msg.type : undefined);
    if (!valid || !valid(msg)) {
      this.emit(
        'error',
        new VostrelError('protocol-error', 'the hub sent a message that is malformed or of an unknown type; ignored', {
          data: text.slice(0, 200),
        }),
      );
      return;
    }
    if (msg.type === 'connected') this.#admitted(conn);
    else if (msg.type === 'pong') this.#ponged(conn);
    else if (msg.type === 'ice-servers') this.#renewIceServers(conn, msg);
    else if (msg.type === 'token-refreshed') this.#scheduleRefresh(conn);
    else if (msg.type === 'token-refresh-refused') {
      this.emit('error', new VostrelError('unauthorized', `the hub refused the fresh token: ${msg.data.reason}`, { data: text.slice(0, 200) }));
    } else if (msg.type === 'announce-refused') {
      // Not remembered: a reconnect must not announce it again.
      this.#networks.delete(msg.data.networkName);
      this.emit('error', new VostrelError('network-not-allowed', `the token does not allow the network ${JSON.stringify(msg.data.networkName)}`, { data: text.slice(0, 200) }));
    }
    this.emit('message', msg);
    this.emit(msg.type, msg);
    if (SIGNAL_TYPES.has(msg.type)) this.emit('signal', msg);
    if (msg.type === 'connected' && this.#attempt > 0 && this.#conn === conn) {
      const attempt = this.#attempt;
      this.#attempt = 0;
      this.emit('reconnected', { attempt, message: msg });
    }
    conn.resolve?.(msg);
  }

  #admitted(conn) {
    if (conn.admitted) return;
    conn.admitted = true;
    this.#state = 'open';
    for (const { json } of this.#networks.values()) conn.ws.send(json);
    this.#schedulePing(conn);
    this.#scheduleRefresh(conn);
  }

  // With a token function and a token that expires: a fresh one is asked for and handed to the
  // hub ("refresh-token") a while before the current one ends (a quarter of what is left, at
  // least a second and at most a minute before), so the connection never drops for it.
  #scheduleRefresh(conn) {
    clearTimeout(conn.refreshTimer);
    const exp = tokenExpiry(this.#currentToken);
    if (typeof this.#token !== 'function' || exp === undefined) return;
    const leftMs = exp * 1000 - Date.now();
    const delayMs = Math.max(0, leftMs - Math.min(60000, Math.max(1000, leftMs / 4)));
    conn.refreshTimer = setTimeout(async () => {
      if (conn !== this.#conn) return;
      let token;
      try {
        token = await this.#token();
      } catch (cause) {
        this.emit('error', new VostrelError('unauthorized', `the token function failed: ${cause?.message}`, { cause }));
        return;
      }
      if (conn !== this.#conn || typeof token !== 'string') return;
      this.#currentToken = token;
      conn.ws.send(JSON.stringify({ type: 'refresh-token', data: { token } }));
    }, delayMs);
  }

  // New credentials: kept, and asked for again when four fifths of their life has passed (the
  // lifetime is taken from the hub's own clock, so a skewed local clock does not matter).
  #renewIceServers(conn, msg) {
    this.#iceServers = msg.data.iceServers;
    clearTimeout(conn.iceTimer);
    const lifeMs = msg.data.expiresAt - (Number.isFinite(msg.timestamp) ? msg.timestamp : Date.now());
    conn.iceTimer = setTimeout(() => {
      if (conn === this.#conn) this.send({ type: 'ice-servers' });
    }, Math.max(1000, Math.min(lifeMs * 0.8, 2 ** 31 - 1)));
  }

  // Keep-alive: a ping after each quiet interval; no pong within the bound ends the connection.
  #schedulePing(conn) {
    if (!(this.#pingIntervalMs > 0)) return;
    conn.pingTimer = setTimeout(() => {
      if (conn !== this.#conn) return;
      this.ping();
      conn.pongTimer = setTimeout(() => {
        this.#release(conn, 4000, 'no pong');
        this.#ended(conn, 4000, 'no pong', new VostrelError(
          'network-error',
          `no pong from the hub within ${this.#pongTimeoutMs} ms: the connection is taken for dead`,
          { closeCode: 4000, closeReason: 'no pong' },
        ));
      }, this.#pongTimeoutMs);
    }, this.#pingIntervalMs);
  }

  #ponged(conn) {
    if (conn.pongTimer === null) return;
    clearTimeout(conn.pongTimer);
    conn.pongTimer = null;
    this.#schedulePing(conn);
  }

  // An admitted connection ended without close(): reconnect, or stop when that cannot help.
  #ended(conn, code, reason, error = errorFromClose(code, reason)) {
    if (conn !== this.#conn) return;
    this.#release(conn, 1000, '');
    this.#conn = null;
    this.emit('error', error);
    if (this.#state !== 'open') return; // a handler stopped the client
    if (this.#reconnect && !isFinal(error, typeof this.#token === 'function')) {
      this.#state = 'reconnecting';
      this.#retry(error);
    } else {
      this.#stop();
      this.emit('close', { code, reason, error });
    }
  }

  // The back-off before retry `n` (1, 2, …): capped exponential with jitter; null once
  // maxAttempts retries have been made.
  #delay(n) {
    const { initialDelayMs, maxDelayMs, factor, jitter, maxAttempts } = this.#reconnect;
    if (n > maxAttempts) return null;
    const ceiling = Math.min(maxDelayMs, initialDelayMs * factor ** (n - 1));
    return Math.round(ceiling * (1 - jitter * Math.random()));
  }

  #retry(error) {
    const delayMs = this.#delay(this.#attempt + 1);
    if (delayMs === null) {
      this.#stop();
      this.emit('close', { code: error.closeCode ?? 1006, reason: error.closeReason ?? '', error });
      return;
    }
    this.#attempt++;
    this.emit('reconnecting', { attempt: this.#attempt, delayMs, error });
    if (this.#state !== 'reconnecting') return; // a handler stopped the client
    this.#retryTimer = setTimeout(() => {
      this.#retryTimer = null;
      this.#open().catch((failure) => {
        if (this.#state !== 'reconnecting') return;
        if (isFinal(failure, typeof this.#token === 'function')) {
          this.#stop();
          this.emit('error', failure);
          this.emit('close', { code: failure.closeCode ?? 1006, reason: failure.closeReason ?? '', error: failure });
        } else {
          this.#retry(failure);
        }
      });
    }, delayMs);
  }

  #stop() {
    clearTimeout(this.#retryTimer);
    this.#retryTimer = null;
    this.#attempt = 0;
    this.#conn = null;
    this.#state = 'closed';
  }
}
