// Real WebRTC peers (node-datachannel, i.e. libdatachannel) negotiate through the hub with the JS
// client module: two peers, then eight in a full mesh, each pair reaching an open data channel
// and exchanging a message both ways. Prints the time from announce to open data channel.
import assert from 'node:assert/strict';
import { performance } from 'node:perf_hooks';
import { after, before, test } from 'node:test';
import nodeDataChannel from 'node-datachannel';
import { HubClient } from '../../clients/js/vostrel.js';
import { reportOpenTimes, startHub, within } from './lib/harness.mjs';

/**
 * One peer: a hub client and a libdatachannel PeerConnection per remote peer. Of each pair the
 * peer whose id sorts last offers and opens the channel (the rule the module's PeerLink uses),
 * and holds its ICE candidates until the answer is in.
 */
class MeshPeer {
  constructor(hubUrl, network, name) {
    this.hub = new HubClient({ url: hubUrl });
    this.network = network;
    this.name = name;
    this.links = new Map(); // remote id -> {pc, channel, openedAt, held, answered}
    this.received = []; // {from, on, text}
    this.errors = [];
  }

  async join() {
    await this.hub.connect();
    this.hub.on('peer-discovered', ({ data }) => this.#link(data.peerId));
    this.hub.on('signal', (msg) => this.#signal(msg));
    this.announcedAt = performance.now();
    this.hub.announce(this.network, { name: this.name });
  }

  openChannels() {
    return [...this.links.values()].filter((link) => link.openedAt !== undefined).length;
  }

  close() {
    for (const { pc } of this.links.values()) pc.close();
    this.hub.close();
  }

  #link(remote) {
    let link = this.links.get(remote);
    if (link) return link;
    const pc = new nodeDataChannel.PeerConnection(this.name, {
      iceServers: [],
      // Without a bind address libjuice leaves loopback out of its host candidates.
      bindAddress: '127.0.0.1',
    });
    link = { pc, channel: null, openedAt: undefined, held: [], answered: false, offerer: this.hub.peerId > remote };
    this.links.set(remote, link);
    pc.onLocalDescription((sdp, type) => this.hub.signal(type, remote, { type, sdp }));
    pc.onLocalCandidate((candidate, sdpMid) => {
      const init = { candidate, sdpMid };
      if (link.offerer && !link.answered) link.held.push(init);
      else this.hub.signal('ice-candidate', remote, init);
    });
    pc.onStateChange((state) => {
      if (state === 'failed') this.errors.push(`connection to ${remote.slice(0, 8)} failed`);
    });
    if (link.offerer) this.#adopt(remote, link, pc.createDataChannel('mesh'));
    else pc.onDataChannel((channel) => this.#adopt(remote, link, channel));
    return link;
  }

  #adopt(remote, link, channel) {
    link.channel = channel;
    const opened = () => {
      if (link.openedAt !== undefined) return;
      link.openedAt = performance.now();
      channel.sendMessage(`hello from ${this.hub.peerId}`);
    };
    channel.onOpen(opened);
    channel.onMessage((text) => this.received.push({ from: text.replace('hello from ', ''), on: remote, text }));
    if (channel.isOpen()) opened();
  }

  #signal(msg) {
    const remote = msg.fromPeerId;
    try {
      const link = this.#link(remote);
      if (msg.type === 'ice-candidate') {
        link.pc.addRemoteCandidate(msg.data.candidate, msg.data.sdpMid);
        return;
      }
      link.pc.setRemoteDescription(msg.data.sdp, msg.data.type);
      if (msg.type === 'answer') {
        link.answered = true;
        for (const { candidate, sdpMid } of link.held) this.hub.signal('ice-candidate', remote, { candidate, sdpMid });
        link.held = [];
      }
    } catch (err) {
      this.errors.push(`${msg.type} from ${remote.slice(0, 8)}: ${err.message}`);
    }
  }
}

let hub;
const peers = [];
const allOpenTimes = [];

before(async () => {
  hub = await startHub();
});

after(async () => {
  for (const peer of peers) peer.close();
  nodeDataChannel.cleanup();
  await hub?.stop();
  if (allOpenTimes.length) reportOpenTimes('over every run of this file', allOpenTimes);
});

/** Starts `count` peers in a fresh network, one after another, and waits for the full mesh. */
async function fullMesh(count, network) {
  const group = [];
  for (let i = 0; i < count; i++) {
    const peer = new MeshPeer(hub.url, network, `${network}-${i}`);
    peers.push(peer);
    group.push(peer);
    await peer.join();
  }
  await within(
    30000,
    new Promise((resolve, reject) => {
      const check = setInterval(() => {
        const errors = group.flatMap((p) => p.errors);
        if (errors.length) reject(new Error(errors.join('; ')));
        const done = group.every((p) => p.openChannels() === count - 1 && p.received.length === count - 1);
        if (done || errors.length) {
          clearInterval(check);
          resolve();
        }
      }, 10);
      check.unref?.();
    }),
    `${count} peers reaching a full mesh (open channels per peer: ${group.map((p) => p.openChannels())})`,
  );

  for (const peer of group) {
    const others = group.filter((p) => p !== peer).map((p) => p.hub.peerId).sort();
    assert.deepEqual([...peer.links.keys()].sort(), others, 'one link per other peer');
    // Each message names its sender and came in on the channel to that sender.
    assert.deepEqual(peer.received.map((m) => m.from).sort(), others);
    for (const m of peer.received) assert.equal(m.from, m.on);
  }

  // Per channel end: from the later of the two announces to this end's open channel.
  const times = [];
  for (const peer of group) {
    for (const [remote, link] of peer.links) {
      const other = group.find((p) => p.hub.peerId === remote);
      times.push(link.openedAt - Math.max(peer.announcedAt, other.announcedAt));
    }
  }
  allOpenTimes.push(...times);
  reportOpenTimes(`${count} peers, network ${network}`, times);
  for (const peer of group) peer.close();
}

test('two peers reach an open data channel and exchange a message', async () => {
  for (let run = 1; run <= 3; run++) await fullMesh(2, `pair-${run}`);
});

test('eight peers reach a full mesh of open data channels, a message each way on each', async () => {
  await fullMesh(8, 'eight');
});
