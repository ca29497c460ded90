// PeerMesh: one PeerLink to every peer of the hub client's network, kept up while they stay.

import { Emitter } from './emitter.js';
import { isPeerId } from './peer-id.js';
import { NO_RTC, PeerLink } from './peer-link.js';

/**
 * One PeerLink for every peer of the hub client's networks.
 *
 * A peer is present from its "peer-discovered" (or its first offer) until its "goodbye" or
 * "peer-disconnected". Every present peer gets a link; a link that closes while its peer is
 * still present is made again after a back-off (relinkDelayMs, doubling up to
 * maxRelinkDelayMs, reset when a link opens). "goodbye" closes the peer's link;
 * "peer-disconnected" closes it only while its data channel is not open: an open link does
 * not need the hub and stands until the connection itself ends. After the hub client
 * reconnects, links that had not opened are dropped (their signals may have been lost) and
 * the peers are learnt afresh from the discovery that follows the client's new announce; when
 * the hub client stops, such links are dropped and no link is made again.
 *
 * Options: those of PeerLink (RTCPeerConnection, rtcConfig, label, openTimeoutMs), and
 * relinkDelayMs (1000), maxRelinkDelayMs (30000).
 *
 * Events: "link" (a new PeerLink), "open" (a link whose data channel opened), "message"
 * ({peerId, channel, data}), "closed" (a link that ended), "error" (a VostrelError from a link,
 * with its peerId).
 */
export class PeerMesh extends Emitter {
  #hub;
  #options;
  #relinkDelayMs;
  #maxRelinkDelayMs;
  #offs;
  #present = new Set();
  #relinks = new Map(); // peer id -> {timer, delayMs}
  #closed = false;

  constructor(hub, { relinkDelayMs = 1000, maxRelinkDelayMs = 30000, ...options } = {}) {
    super();
    // Checked here rather than at the first peer's link, which comes from a hub event where a
    // throw would end a Node process as an uncaught error.
    const RTCPeerConnection = options.RTCPeerConnection ?? globalThis.RTCPeerConnection;
    if (typeof RTCPeerConnection !== 'function') throw new TypeError(NO_RTC);
    this.#hub = hub;
    this.#options = options;
    this.#relinkDelayMs = relinkDelayMs;
    this.#maxRelinkDelayMs = maxRelinkDelayMs;
    this.links = new Map();
    this.#offs = [
      hub.on('peer-discovered', ({ data }) => {
        if (!isPeerId(data.peerId) || data.peerId === hub.peerId || data.isHub === true) return;
        this.#present.add(data.peerId);
        this.link(data.peerId);
      }),
      hub.on('signal', (msg) => this.#route(msg)),
      hub.on('peer-disconnected', ({ data }) => {
        this.#present.delete(data.peerId);
        const link = this.links.get(data.peerId);
        if (link && link.openedAt === undefined) link.close();
      }),
      hub.on('goodbye', ({ fromPeerId }) => {
        this.#present.delete(fromPeerId);
        this.links.get(fromPeerId)?.close();
      }),
      // Links still negotiating may have lost signals to a dropped connection, and cannot go on
      // without the hub once it has stopped: both times only the open links are kept.
      hub.on('reconnected', () => this.#forgetPeers()),
      hub.on('close', () => this.#forgetPeers()),
    ];
  }

  /** The link to `peerId`, made when there is none. */
  link(peerId) {
    if (this.#closed) throw new Error('the mesh is closed');
    let link = this.links.get(peerId);
    if (link) return link;
    clearTimeout(this.#relinks.get(peerId)?.timer);
    link = new PeerLink(this.#hub, peerId, { ...this.#options, listen: false });
    this.links.set(peerId, link);
    link.on('open', () => {
      this.#relinks.delete(peerId);
      this.emit('open', link);
    });
    link.on('message', ({ channel, data }) => this.emit('message', { peerId, channel, data }));
    link.on('error', (err) => this.emit('error', err));
    link.on('closed', () => {
      if (this.links.get(peerId) === link) this.links.delete(peerId);
      this.emit('closed', link);
      this.#relinkLater(peerId);
    });
    this.emit('link', link);
    return link;
  }

  /** Sends `data` on the open data channel of every link; returns how many took it. */
  broadcast(data) {
    let sent = 0;
    for (const link of this.links.values()) if (link.send(data)) sent++;
    return sent;
  }

  /** Closes every link and stops following the hub client. */
  close() {
    if (this.#closed) return;
    this.#closed = true;
    for (const off of this.#offs) off();
    for (const { timer } of this.#relinks.values()) clearTimeout(timer);
    this.#relinks.clear();
    this.#present.clear();
    for (const link of [...this.links.values()]) link.close();
  }

  // A signal goes to the link of its sender. An offer or hello from a peer without a link makes
  // one (the offer can overtake the sender's discovery); a newer link of the remote replaces ours.
  #route(msg) {
    if (this.#closed || !isPeerId(msg.fromPeerId) || msg.fromPeerId === this.#hub.peerId) return;
    const peerId = msg.fromPeerId;
    const existing = this.links.get(peerId);
    if (existing?.handleSignal(msg)) return;
    // No link, or the remote has started a new one: only its offer or hello opens a link.
    if (msg.type !== 'offer' && msg.data?.hello !== true) return; // late signals of a closed link
    existing?.close();
    this.#present.add(peerId);
    this.link(peerId).handleSignal(msg);
  }

  #forgetPeers() {
    this.#present.clear();
    for (const { timer } of this.#relinks.values()) clearTimeout(timer);
    this.#relinks.clear();
    for (const link of [...this.links.values()]) if (link.openedAt === undefined) link.close();
  }

  #relinkLater(peerId) {
    if (this.#closed || !this.#present.has(peerId) || this.links.has(peerId)) return;
    const delayMs = this.#relinks.get(peerId)?.delayMs ?? this.#relinkDelayMs;
    const timer = setTimeout(() => {
      if (!this.#closed && this.#present.has(peerId) && !this.links.has(peerId)) this.link(peerId);
    }, delayMs);
    this.#relinks.set(peerId, { timer, delayMs: Math.min(delayMs * 2, this.#maxRelinkDelayMs) });
  }
}
