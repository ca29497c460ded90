// Client for the vostrel signalling hub, for browsers and Node (20 or later).
//
// HubClient speaks the peer protocol over one WebSocket: admission under a peer id, "announce"
// into a network, the discovery and departure events, signals to other peers and the ping/pong
// keep-alive. PeerLink wires one RTCPeerConnection to one remote peer through a HubClient with
// the perfect-negotiation pattern; PeerMesh keeps one PeerLink per peer of the network.
//
// No dependencies: WebSocket, RTCPeerConnection and crypto are taken from the global scope
// unless the caller passes its own (Node 20 needs --experimental-websocket for the global one).

const PEER_ID = /^[0-9a-fA-F]{40}$/;
const SIGNAL_TYPES = new Set(['offer', 'answer', 'ice-candidate']);
// What a hub sends; each is emitted as an event of its own name.
const HUB_TYPES = new Set(['connected', 'pong', 'peer-discovered', 'peer-disconnected', 'goodbye', ...SIGNAL_TYPES]);

/** True when `id` is a peer id the hub admits: exactly 40 hexadecimal digits. */
export function isPeerId(id) {
  return typeof id === 'string' && PEER_ID.test(id);
}

/** A new random peer id (40 lower-case hexadecimal digits). */
export function randomPeerId() {
  const bytes = globalThis.crypto.getRandomValues(new Uint8Array(20));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

/** Minimal event emitter: on() returns a function that removes the handler. */
export class Emitter {
  #handlers = new Map();

  on(type, handler) {
    if (!this.#handlers.has(type)) this.#handlers.set(type, new Set());
    this.#handlers.get(type).add(handler);
    return () => this.off(type, handler);
  }

  off(type, handler) {
    this.#handlers.get(type)?.delete(handler);
  }

  listenerCount(type) {
    return this.#handlers.get(type)?.size ?? 0;
  }

  /** Resolves with the next event of `type` that passes `accept`; rejects after `timeoutMs`. */
  next(type, accept = () => true, timeoutMs = 10000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        off();
        reject(new Error(`no "${type}" event within ${timeoutMs} ms`));
      }, timeoutMs);
      const off = this.on(type, (event) => {
        if (!accept(event)) return;
        clearTimeout(timer);
        off();
        resolve(event);
      });
    });
  }

  /** Calls the handlers of `type`. A handler that throws, and an "error" event that nobody
   *  handles, end up as an uncaught exception, as with EventTarget. */
  emit(type, event) {
    const handlers = this.#handlers.get(type);
    if (!handlers?.size) {
      if (type === 'error') setTimeout(() => { throw event; });
      return;
    }
    // A snapshot, so handlers may add or remove handlers while they run.
    for (const handler of [...handlers]) {
      try {
        handler(event);
      } catch (err) {
        setTimeout(() => { throw err; });
      }
    }
  }
}

/**
 * One peer's connection to a hub.
 *
 * Options: url (ws:// or wss://, e.g. "ws://localhost:5111/ws"), peerId (40 hex digits; random
 * when omitted), token (sent as the "token" query parameter), WebSocket (a constructor with the
 * browser's interface), pingIntervalMs (0: no keep-alive).
 *
 * Events, each with the hub's message as it arrived ({type, data, fromPeerId, targetPeerId,
 * networkName, timestamp}): "connected", "peer-discovered", "peer-disconnected", "goodbye",
 * "pong", "offer", "answer", "ice-candidate", "signal" (any of the three), "message" (every
 * message). Besides: "close" ({code, reason}) and "error" (an Error from the WebSocket, only
 * emitted to those who listen).
 *
 * Keep-alive: every pingIntervalMs a "ping" goes out; when the previous one got no "pong" by
 * then, the connection is taken for dead and closed with code 4000 "no pong".
 */
export class HubClient extends Emitter {
  #ws = null;
  #WebSocket;
  #url;
  #token;
  #pingIntervalMs;
  #pingTimer = null;
  #awaitingPong = false;
  #closing = null;

  constructor({ url, peerId = randomPeerId(), token, WebSocket = globalThis.WebSocket, pingIntervalMs = 0 }) {
    super();
    if (!isPeerId(peerId)) throw new TypeError(`peer id must be 40 hexadecimal digits: ${peerId}`);
    if (typeof WebSocket !== 'function') throw new TypeError('no WebSocket implementation');
    this.peerId = peerId;
    this.networkName = undefined;
    this.#url = url;
    this.#token = token;
    this.#WebSocket = WebSocket;
    this.#pingIntervalMs = pingIntervalMs;
  }

  /** The WebSocket URL with peerId (and token) in the query. */
  get url() {
    const u = new URL(this.#url);
    u.searchParams.set('peerId', this.peerId);
    if (this.#token) u.searchParams.set('token', this.#token);
    return u.toString();
  }

  /** True while the WebSocket is open. */
  get isOpen() {
    return this.#ws !== null && this.#ws.readyState === 1;
  }

  /**
   * Opens the WebSocket; resolves with the hub's "connected" message. Rejects when the socket
   * closes or fails first (a refused token or peer id, a full hub) or after timeoutMs.
   */
  connect(timeoutMs = 10000) {
    if (this.#ws) return Promise.reject(new Error('already connected'));
    const ws = new this.#WebSocket(this.url);
    this.#ws = ws;
    this.#closing = null;
    const connected = new Promise((resolve, reject) => {
      const timer = setTimeout(() => fail(new Error(`no "connected" within ${timeoutMs} ms`)), timeoutMs);
      const offs = [
        this.on('connected', (msg) => {
          settle();
          resolve(msg);
        }),
        this.on('close', ({ code, reason }) =>
          fail(new Error(`hub closed the connection before "connected": ${code} ${reason}`)),
        ),
        // A refused handshake (401, 403) may end in an error without a close event.
        this.on('error', (err) => fail(new Error(`hub connection failed before "connected": ${err.message}`))),
      ];
      const settle = () => {
        clearTimeout(timer);
        for (const off of offs) off();
      };
      const fail = (err) => {
        settle();
        this.close();
        if (this.#ws === ws) this.#ws = null;
        reject(err);
      };
    });
    ws.onmessage = (event) => this.#receive(event.data);
    ws.onclose = (event) => this.#closed(ws, event.code, event.reason);
    // Informational: a "close" follows (except on some refused handshakes, see above).
    ws.onerror = (event) => {
      if (this.listenerCount('error')) this.emit('error', new Error(event?.message || 'WebSocket error'));
    };
    return connected;
  }

  /** Joins `networkName` and describes this peer to its members with `data` (an object). */
  announce(networkName, data = {}) {
    this.networkName = networkName;
    this.send({ type: 'announce', networkName, data });
  }

  /**
   * Sends an "offer", "answer" or "ice-candidate" to `target`. The hub delivers it only when
   * `networkName` (by default the last announced one) is the network the target announced into.
   */
  signal(type, target, data, networkName = this.networkName) {
    if (!SIGNAL_TYPES.has(type)) throw new TypeError(`not a signal type: ${type}`);
    this.send({ type, targetPeerId: target, networkName, data });
  }

  ping() {
    this.send({ type: 'ping' });
  }

  /** Tells every other peer of the hub that this one leaves; the hub forgets this peer's
   *  registrations but keeps the connection open until close(). */
  goodbye(data) {
    this.send({ type: 'goodbye', networkName: this.networkName, data });
  }

  /** Sends one protocol message (an object); dropped when the socket is not open. */
  send(message) {
    if (!this.isOpen) return false;
    this.#ws.send(JSON.stringify(message));
    return true;
  }

  /** Closes the WebSocket; `code` is 1000 or 3000 to 4999. The "close" event then reports
   *  this code and reason (the hub echoes the code only). */
  close(code = 1000, reason = '') {
    this.#stopKeepAlive();
    if (this.#ws && this.#ws.readyState <= 1) {
      this.#closing ??= { code, reason };
      this.#ws.close(code, reason);
    }
  }

  #receive(raw) {
    let msg;
    try {
      msg = JSON.parse(raw);
    } catch {
      return;
    }
    if (msg === null || typeof msg !== 'object' || Array.isArray(msg)) return;
    if (msg.type === 'connected') this.#startKeepAlive();
    if (msg.type === 'pong') this.#awaitingPong = false;
    this.emit('message', msg);
    if (HUB_TYPES.has(msg.type)) this.emit(msg.type, msg);
    if (SIGNAL_TYPES.has(msg.type)) this.emit('signal', msg);
  }

  #closed(ws, code, reason) {
    if (ws !== this.#ws) return;
    this.#ws = null;
    this.#stopKeepAlive();
    this.emit('close', this.#closing ?? { code, reason });
  }

  #startKeepAlive() {
    if (!(this.#pingIntervalMs > 0) || this.#pingTimer) return;
    this.#pingTimer = setInterval(() => {
      if (this.#awaitingPong) {
        this.close(4000, 'no pong');
        return;
      }
      this.#awaitingPong = true;
      this.ping();
    }, this.#pingIntervalMs);
  }

  #stopKeepAlive() {
    clearInterval(this.#pingTimer);
    this.#pingTimer = null;
    this.#awaitingPong = false;
  }
}

/**
 * One RTCPeerConnection to `remotePeerId`, negotiated through `hub` with perfect negotiation:
 * the peer whose id sorts first is polite (it yields when both sides offer at once), the other
 * impolite. The impolite side opens the data channel `label`, so the first negotiation has one
 * offerer; later ones (channels or tracks the application adds on either side) may collide and
 * are resolved by the pattern.
 *
 * The offerer holds its ICE candidates until the answer is in: some stacks fail DTLS when the
 * answerer sees candidates (and starts checks) before it has answered.
 *
 * Options: RTCPeerConnection (constructor), rtcConfig (default: no ICE servers), label.
 * Events: "channel" (RTCDataChannel, each one the link opens or receives), "open" (the first
 * data channel, once open), "message" ({channel, data}), "state" (connectionState),
 * "collision" ({ignored}: both sides offered at once; the impolite side ignores the other's
 * offer, the polite one rolls its own back), "closed", "error".
 */
export class PeerLink extends Emitter {
  #hub;
  #offHub;
  #makingOffer = false;
  #ignoreOffer = false;
  #settingRemoteAnswer = false;
  #heldCandidates = [];
  #queue = Promise.resolve();

  constructor(hub, remotePeerId, { RTCPeerConnection = globalThis.RTCPeerConnection, rtcConfig = { iceServers: [] }, label = 'vostrel' } = {}) {
    super();
    if (remotePeerId === hub.peerId) throw new Error('a peer cannot link to itself');
    this.#hub = hub;
    this.remotePeerId = remotePeerId;
    this.polite = hub.peerId < remotePeerId;
    this.channel = null;
    this.pc = new RTCPeerConnection(rtcConfig);
    this.opened = new Promise((resolve, reject) => {
      this.on('open', resolve);
      this.on('closed', () => reject(new Error(`link to ${remotePeerId} closed before a data channel opened`)));
    });
    this.opened.catch(() => {}); // callers that never await it must not see an unhandled rejection

    this.pc.onnegotiationneeded = () => this.#enqueue(() => this.#offer());
    this.pc.onicecandidate = ({ candidate }) => this.#localCandidate(candidate);
    this.pc.ondatachannel = ({ channel }) => this.#adopt(channel);
    this.pc.onconnectionstatechange = () => {
      this.emit('state', this.pc.connectionState);
      if (this.pc.connectionState === 'failed') this.close();
    };
    this.#offHub = hub.on('signal', (msg) => {
      if (msg.fromPeerId === remotePeerId) this.handleSignal(msg);
    });
    if (!this.polite) this.#adopt(this.pc.createDataChannel(label));
  }

  /** Feeds one signal from the remote peer (done by the link itself for signals it hears). */
  handleSignal(msg) {
    this.#enqueue(() => (msg.type === 'ice-candidate' ? this.#remoteCandidate(msg.data) : this.#description(msg.data)));
  }

  /** Sends on the first data channel. */
  send(data) {
    this.channel.send(data);
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    this.#offHub();
    try {
      this.pc.close();
    } catch {
      // already closed by the stack
    }
    this.emit('closed');
  }

  // Signals are applied one at a time, in arrival order: each step awaits the stack.
  #enqueue(step) {
    this.#queue = this.#queue.then(step).catch((err) => this.emit('error', err));
  }

  async #offer() {
    if (this.closed) return;
    try {
      this.#makingOffer = true;
      await this.pc.setLocalDescription();
      this.#sendDescription();
    } finally {
      this.#makingOffer = false;
    }
  }

  async #description(description) {
    if (this.closed || !description || typeof description.sdp !== 'string') return;
    const readyForOffer = !this.#makingOffer && (this.pc.signalingState === 'stable' || this.#settingRemoteAnswer);
    const collision = description.type === 'offer' && !readyForOffer;
    this.#ignoreOffer = !this.polite && collision;
    if (collision) this.emit('collision', { ignored: this.#ignoreOffer });
    if (this.#ignoreOffer) return;
    if (description.type === 'offer' && this.pc.signalingState === 'have-local-offer') {
      // Our own offer is rolled back: candidates gathered for it are of no use to the remote.
      this.#heldCandidates = [];
    }
    this.#settingRemoteAnswer = description.type === 'answer';
    try {
      await this.pc.setRemoteDescription({ type: description.type, sdp: description.sdp });
    } finally {
      this.#settingRemoteAnswer = false;
    }
    if (description.type === 'offer') {
      await this.pc.setLocalDescription();
      this.#sendDescription();
    } else {
      const held = this.#heldCandidates;
      this.#heldCandidates = [];
      for (const candidate of held) this.#hub.signal('ice-candidate', this.remotePeerId, candidate);
    }
  }

  async #remoteCandidate(candidate) {
    if (this.closed || !candidate) return;
    try {
      await this.pc.addIceCandidate(candidate);
    } catch (err) {
      if (!this.#ignoreOffer) throw err;
    }
  }

  #sendDescription() {
    const { type, sdp } = this.pc.localDescription;
    this.#hub.signal(type, this.remotePeerId, { type, sdp });
  }

  #localCandidate(candidate) {
    if (!candidate || !candidate.candidate) return; // end of gathering
    const init = { candidate: candidate.candidate, sdpMid: candidate.sdpMid, sdpMLineIndex: candidate.sdpMLineIndex };
    if (this.pc.signalingState === 'have-local-offer') this.#heldCandidates.push(init);
    else this.#hub.signal('ice-candidate', this.remotePeerId, init);
  }

  #adopt(channel) {
    const first = this.channel === null;
    if (first) this.channel = channel;
    channel.onmessage = (event) => this.emit('message', { channel, data: event.data });
    this.emit('channel', channel);
    if (first) {
      if (channel.readyState === 'open') this.emit('open', channel);
      else channel.addEventListener('open', () => this.emit('open', channel), { once: true });
    }
  }
}

/**
 * One PeerLink for every peer of the hub client's network: a link is made for each
 * "peer-discovered" and for an offer from a peer not yet known, and closed on that peer's
 * "peer-disconnected" or "goodbye". Events: "link" (a new PeerLink), "open" (a link whose data
 * channel opened), "message" ({peerId, channel, data}), "closed" (a link that ended).
 */
export class PeerMesh extends Emitter {
  #hub;
  #options;
  #offs;

  constructor(hub, options = {}) {
    super();
    this.#hub = hub;
    this.#options = options;
    this.links = new Map();
    this.#offs = [
      hub.on('peer-discovered', (msg) => {
        const id = msg.data?.peerId;
        if (isPeerId(id) && id !== hub.peerId && !msg.data?.isHub) this.link(id);
      }),
      // An offer can overtake the discovery message of its sender. The new link does not hear
      // the signal being emitted now, so it is handed over here.
      hub.on('signal', (msg) => {
        if (msg.type === 'offer' && isPeerId(msg.fromPeerId) && !this.links.has(msg.fromPeerId)) {
          this.link(msg.fromPeerId).handleSignal(msg);
        }
      }),
      hub.on('peer-disconnected', (msg) => this.links.get(msg.data?.peerId)?.close()),
      hub.on('goodbye', (msg) => this.links.get(msg.fromPeerId)?.close()),
    ];
  }

  /** The link to `peerId`, made when there is none. */
  link(peerId) {
    let link = this.links.get(peerId);
    if (link) return link;
    link = new PeerLink(this.#hub, peerId, this.#options);
    this.links.set(peerId, link);
    link.on('open', () => this.emit('open', link));
    link.on('message', ({ channel, data }) => this.emit('message', { peerId, channel, data }));
    link.on('error', (err) => this.emit('error', err));
    link.on('closed', () => {
      if (this.links.get(peerId) === link) this.links.delete(peerId);
      this.emit('closed', link);
    });
    this.emit('link', link);
    return link;
  }

  /** Sends `data` on the open data channel of every link; returns how many took it. */
  broadcast(data) {
    let sent = 0;
    for (const link of this.links.values()) {
      if (link.channel?.readyState === 'open') {
        link.send(data);
        sent++;
      }
    }
    return sent;
  }

  close() {
    for (const off of this.#offs) off();
    for (const link of [...this.links.values()]) link.close();
  }
}
