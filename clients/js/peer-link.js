// PeerLink: one RTCPeerConnection to one remote peer, negotiated through a HubClient.

import { Emitter } from './emitter.js';
import { VostrelError } from './errors.js';
import { randomHex } from './peer-id.js';

// Browsers have an RTCPeerConnection; Node has none of its own.
export const NO_RTC =
  'no RTCPeerConnection in this runtime (Node has none): pass a constructor as the `RTCPeerConnection` option, ' +
  "e.g. node-datachannel's: import { RTCPeerConnection } from 'node-datachannel/polyfill'";

/**
 * One RTCPeerConnection to `remotePeerId`, negotiated through `hub` with perfect negotiation:
 * the peer whose id sorts first is polite (it yields when both sides offer at once), the other
 * impolite. The impolite side opens the data channel `label` and makes the first offer itself,
 * so the first negotiation has one offerer and needs no "negotiationneeded" (which some stacks,
 * node-datachannel's polyfill among them, never fire); later ones (channels or tracks the
 * application adds on either side) may collide and are resolved by the pattern.
 *
 * The offerer holds its ICE candidates until the answer is in: some stacks fail DTLS when the
 * answerer sees candidates (and starts checks) before it has answered.
 *
 * Every signal names the link that sent it and, once known, the link it is for ("linkId",
 * "toLinkId" in its data), so that a peer that starts over (a reload, a new link after a
 * failure) is told apart from the late signals of its previous link. A polite link that has
 * heard nothing from the remote says hello (an "ice-candidate" with no candidate), which makes
 * the remote's older link, if any, give way to a new one.
 *
 * Options: RTCPeerConnection (constructor; the global one by default), rtcConfig (default: no
 * ICE servers of the application's own; those the hub hands out, hub.iceServers, are added after
 * them), label ("vostrel"), openTimeoutMs (30000: a link whose data channel is not open
 * by then fails with "negotiation-failed"), listen (true: the link takes the remote's signals
 * from the hub itself; PeerMesh passes false and routes them).
 *
 * Events: "channel" (each RTCDataChannel the link opens or receives), "open" (the first data
 * channel, once open), "message" ({channel, data}), "state" (connectionState), "collision"
 * ({ignored}: both sides offered at once; the impolite side ignores the other's offer, the
 * polite one rolls its own back), "error" (a VostrelError: "negotiation-failed", or
 * "protocol-error" for a malformed signal, which is ignored), "closed" (once, when the link
 * ends: close(), a failed or closed connection, or its first data channel closing).
 */
export class PeerLink extends Emitter {
  #hub;
  #offHub = () => {};
  #offIce = () => {};
  #makingOffer = false;
  #ignoreOffer = false;
  #settingRemoteAnswer = false;
  #sentOffer = null;
  #heldCandidates = [];
  #queue = Promise.resolve();
  #openTimer = null;

  constructor(
    hub,
    remotePeerId,
    {
      RTCPeerConnection = globalThis.RTCPeerConnection,
      rtcConfig = { iceServers: [] },
      label = 'vostrel',
      openTimeoutMs = 30000,
      listen = true,
    } = {},
  ) {
    super();
    if (remotePeerId === hub.peerId) throw new Error('a peer cannot link to itself');
    if (typeof RTCPeerConnection !== 'function') throw new TypeError(NO_RTC);
    this.#hub = hub;
    this.remotePeerId = remotePeerId;
    this.polite = hub.peerId < remotePeerId;
    this.linkId = randomHex(8);
    this.remoteLinkId = undefined;
    this.channel = null;
    this.closed = false;
    this.createdAt = now();
    this.openedAt = undefined;
    // The application's ICE servers first, then those the hub handed out (TURN credentials).
    const ownServers = rtcConfig.iceServers ?? [];
    const withHubServers = (servers) => ({ ...rtcConfig, iceServers: [...ownServers, ...servers] });
    this.pc = new RTCPeerConnection(withHubServers(hub.iceServers ?? []));
    if (typeof this.pc.setConfiguration === 'function') {
      // Renewed credentials reach a standing connection too (its TURN allocation is refreshed
      // with them), where the stack allows it.
      this.#offIce = hub.on('ice-servers', ({ data }) => {
        try {
          this.pc.setConfiguration(withHubServers(data.iceServers));
        } catch {
          // a stack that cannot change them keeps the ones it has
        }
      });
    }
    this.opened = new Promise((resolve, reject) => {
      this.once('open', resolve);
      this.once('closed', () => reject(new Error(`link to ${remotePeerId} closed before a data channel opened`)));
    });
    this.opened.catch(() => {}); // callers that never await it must not see an unhandled rejection

    this.pc.onnegotiationneeded = () => this.#enqueue(() => this.#offer());
    this.pc.onicecandidate = ({ candidate }) => this.#localCandidate(candidate);
    this.pc.ondatachannel = ({ channel }) => this.#adopt(channel);
    this.pc.onconnectionstatechange = () => {
      const state = this.pc.connectionState;
      this.emit('state', state);
      if (state === 'failed') this.#fail(`the connection to ${remotePeerId} failed`);
      else if (state === 'closed') this.close();
    };
    if (listen) {
      this.#offHub = hub.on('signal', (msg) => {
        if (msg.fromPeerId === remotePeerId && !this.handleSignal(msg)) this.close();
      });
    }
    if (openTimeoutMs > 0) {
      this.#openTimer = setTimeout(
        () => this.#fail(`no data channel to ${remotePeerId} within ${openTimeoutMs} ms`),
        openTimeoutMs,
      );
    }
    if (this.polite) {
      this.#enqueue(() => this.#hello());
    } else {
      this.#adopt(this.pc.createDataChannel(label));
      this.#enqueue(() => this.#offer());
    }
  }

  /**
   * Feeds one signal ("offer", "answer" or "ice-candidate" message) from the remote peer.
   * Returns false when the signal comes from a newer link of the remote (it started over): the
   * caller should then replace this link with a new one and feed the signal to that. Signals
   * left over from earlier links on either side are ignored; malformed ones are reported as an
   * "error" with the code "protocol-error" and ignored.
   */
  handleSignal(msg) {
    if (this.closed) return true;
    const data = msg.data;
    const isDescription = msg.type !== 'ice-candidate';
    const wellFormed =
      data !== null &&
      typeof data === 'object' &&
      (isDescription
        ? data.type === msg.type && typeof data.sdp === 'string'
        : data.hello === true || typeof data.candidate === 'string');
    if (!wellFormed) {
      this.#protocolError(msg);
      return true;
    }
    const from = typeof data.linkId === 'string' ? data.linkId : undefined;
    const to = typeof data.toLinkId === 'string' ? data.toLinkId : undefined;
    if (to !== undefined && to !== this.linkId) return true; // for an earlier link of ours
    if (from !== undefined && from !== this.remoteLinkId) {
      if (this.remoteLinkId !== undefined && to === undefined) {
        // The remote does not know this link: a new link of its own is starting (its offer or
        // hello), or an earlier one is still talking.
        return !(msg.type === 'offer' || data.hello === true);
      }
      this.remoteLinkId = from;
    }
    if (data.hello === true) return true;
    this.#enqueue(() => (isDescription ? this.#description(data) : this.#remoteCandidate(data)));
    return true;
  }

  /** Sends on the first data channel; false when it is not open. */
  send(data) {
    if (this.channel?.readyState !== 'open') return false;
    this.channel.send(data);
    return true;
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    clearTimeout(this.#openTimer);
    this.#offHub();
    this.#offIce();
    try {
      this.pc.close();
    } catch {
      // already closed by the stack
    }
    this.emit('closed', this);
  }

  // Signals are applied one at a time, in arrival order: each step awaits the stack.
  #enqueue(step) {
    this.#queue = this.#queue.then(step).catch((cause) => {
      if (!this.closed) this.#fail(`negotiation with ${this.remotePeerId} failed: ${cause?.message}`, cause);
    });
  }

  // A link that never opened failed to negotiate; one that had opened lost its connection.
  #fail(message, cause, code = this.openedAt === undefined ? 'negotiation-failed' : 'network-error') {
    if (this.closed) return;
    this.emit('error', new VostrelError(code, message, { peerId: this.remotePeerId, cause }));
    this.close();
  }

  #protocolError(msg) {
    const data = JSON.stringify(msg.data)?.slice(0, 200);
    const error = new VostrelError('protocol-error', `a malformed "${msg.type}" from ${this.remotePeerId}; ignored`, {
      peerId: this.remotePeerId,
      data,
    });
    this.emit('error', error);
  }

  // Descriptions go without the candidates a stack may have written into them by the time
  // they are read: every candidate is trickled on its own, and node-datachannel fails to apply
  // an answer that carries them.
  #sendDescription(type, sdp) {
    this.#signal(type, { type, sdp: sdp.replace(/^a=(candidate:|end-of-candidates).*\r?\n/gm, '') });
  }

  #signal(type, data) {
    this.#hub.signal(type, this.remotePeerId, { ...data, linkId: this.linkId, toLinkId: this.remoteLinkId });
  }

  #hello() {
    if (!this.closed && this.remoteLinkId === undefined) this.#signal('ice-candidate', { hello: true });
  }

  // Both for "negotiationneeded" and for the first offer of the impolite side. A stack that
  // negotiates by itself (node-datachannel) already holds its offer: it is sent as it is.
  async #offer() {
    if (this.closed || this.pc.signalingState === 'have-remote-offer') return;
    try {
      this.#makingOffer = true;
      if (this.pc.signalingState === 'stable') await this.pc.setLocalDescription();
      const { type, sdp } = this.pc.localDescription ?? {};
      if (type === 'offer' && sdp !== this.#sentOffer) {
        this.#sentOffer = sdp;
        this.#sendDescription('offer', sdp);
      }
    } finally {
      this.#makingOffer = false;
    }
  }

  async #description({ type, sdp }) {
    if (this.closed) return;
    const readyForOffer = !this.#makingOffer && (this.pc.signalingState === 'stable' || this.#settingRemoteAnswer);
    const collision = type === 'offer' && !readyForOffer;
    this.#ignoreOffer = !this.polite && collision;
    if (collision) this.emit('collision', { ignored: this.#ignoreOffer });
    if (this.#ignoreOffer) return;
    // An answer to no offer of ours (a repeat, or one to an offer rolled back): nothing to apply.
    if (type === 'answer' && this.pc.signalingState !== 'have-local-offer') return;
    if (type === 'offer' && this.pc.signalingState === 'have-local-offer') {
      // Our own offer is rolled back: candidates gathered for it are of no use to the remote.
      this.#heldCandidates = [];
      this.#sentOffer = null;
    }
    this.#settingRemoteAnswer = type === 'answer';
    try {
      await this.pc.setRemoteDescription({ type, sdp });
    } finally {
      this.#settingRemoteAnswer = false;
    }
    if (type === 'offer') {
      // A stack that answers by itself (node-datachannel) leaves this a no-op.
      await this.pc.setLocalDescription();
      const local = this.pc.localDescription;
      if (local?.type === 'answer') this.#sendDescription('answer', local.sdp);
    } else {
      this.#sentOffer = null;
      const held = this.#heldCandidates;
      this.#heldCandidates = [];
      for (const candidate of held) this.#signal('ice-candidate', candidate);
    }
  }

  async #remoteCandidate({ candidate, sdpMid, sdpMLineIndex }) {
    if (this.closed) return;
    try {
      await this.pc.addIceCandidate({ candidate, sdpMid, sdpMLineIndex });
    } catch (err) {
      if (!this.#ignoreOffer) throw err;
    }
  }

  #localCandidate(candidate) {
    if (this.closed || !candidate || !candidate.candidate) return; // end of gathering
    const init = { candidate: candidate.candidate, sdpMid: candidate.sdpMid, sdpMLineIndex: candidate.sdpMLineIndex };
    if (this.pc.signalingState === 'have-local-offer') this.#heldCandidates.push(init);
    else this.#signal('ice-candidate', init);
  }

  #adopt(channel) {
    const first = this.channel === null;
    if (first) this.channel = channel;
    channel.onmessage = (event) => this.emit('message', { channel, data: event.data });
    this.emit('channel', channel);
    if (!first) return;
    const opened = () => {
      if (this.openedAt !== undefined || this.closed) return;
      this.openedAt = now();
      clearTimeout(this.#openTimer);
      this.emit('open', channel);
    };
    if (channel.readyState === 'open') opened();
    else channel.addEventListener('open', opened, { once: true });
    channel.addEventListener('close', () => this.close(), { once: true });
  }
}

const now = () => globalThis.performance?.now() ?? Date.now();
