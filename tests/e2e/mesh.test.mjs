// Real WebRTC peers (node-datachannel's RTCPeerConnection polyfill, i.e. libdatachannel) form
// a mesh through the hub with the module's PeerMesh: two peers, eight in a full mesh, and six
// across a hub restart, each pair reaching an open data channel and exchanging a message both
// ways. Prints the time from announce to open data channel.
import assert from 'node:assert/strict';
import { performance } from 'node:perf_hooks';
import { after, before, test } from 'node:test';
import nodeDataChannel from 'node-datachannel';
import { RTCPeerConnection } from 'node-datachannel/polyfill';
import { HubClient, PeerMesh } from '../../clients/js/vostrel.js';
import { reportOpenTimes, startHub, waitFor, within } from './lib/harness.mjs';

// Without a bind address libjuice leaves loopback out of its host candidates.
const RTC = { RTCPeerConnection, rtcConfig: { iceServers: [], bindAddress: '127.0.0.1' } };

/** One peer: a hub client and its mesh; every link opened says hello on its channel. */
class MeshPeer {
  constructor(hubUrl, network, name, peerId) {
    this.hub = new HubClient({ url: hubUrl, peerId, reconnect: { initialDelayMs: 100, maxDelayMs: 400 } });
    this.mesh = new PeerMesh(this.hub, RTC);
    this.network = network;
    this.name = name;
    this.received = []; // {from, on, text}
    this.errors = [];
    this.linksMade = 0;
    this.mesh.on('link', () => this.linksMade++);
    this.mesh.on('open', (link) => link.send(`hello from ${this.hub.peerId}`));
    this.mesh.on('message', ({ peerId, data }) => {
      const text = String(data);
      this.received.push({ from: text.replace(/^.* from /, ''), on: peerId, text });
    });
    this.mesh.on('error', (err) => this.errors.push(`${this.name}: ${err.code} ${err.message}`));
  }

  async join() {
    await this.hub.connect();
    this.announcedAt = performance.now();
    this.hub.announce(this.network, { name: this.name });
  }

  get id() {
    return this.hub.peerId;
  }

  openLinks() {
    return [...this.mesh.links.values()].filter((link) => link.channel?.readyState === 'open');
  }

  hellos() {
    return this.received.filter((m) => m.text.startsWith('hello from '));
  }

  close() {
    this.mesh.close();
    this.hub.close();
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

async function join(hubUrl, network, name, peerId) {
  const peer = new MeshPeer(hubUrl, network, name, peerId);
  peers.push(peer);
  await peer.join();
  return peer;
}

/** Waits until every peer of `group` has an open link to every other and a hello over each. */
async function meshFormed(group, what) {
  const count = group.length;
  await within(
    30000,
    waitFor(() => {
      const errors = group.flatMap((p) => p.errors);
      if (errors.length) throw new Error(errors.join('; '));
      return group.every((p) => p.openLinks().length === count - 1 && p.hellos().length === count - 1);
    }, what, 30000, 10),
    `${what} (open links per peer: ${group.map((p) => p.openLinks().length)})`,
  );
  for (const peer of group) {
    const others = group.filter((p) => p !== peer).map((p) => p.id).sort();
    assert.deepEqual([...peer.mesh.links.keys()].sort(), others, 'one link per other peer');
    // Each hello names its sender and came in on the link to that sender.
    assert.deepEqual(peer.hellos().map((m) => m.from).sort(), others);
    for (const m of peer.hellos()) assert.equal(m.from, m.on);
  }
}

/** Per channel end: from the later of the two announces to this end's open channel. */
function openTimes(group) {
  const times = [];
  for (const peer of group) {
    for (const [remote, link] of peer.mesh.links) {
      const other = group.find((p) => p.id === remote);
      times.push(link.openedAt - Math.max(peer.announcedAt, other.announcedAt));
    }
  }
  allOpenTimes.push(...times);
  return times;
}

/** Starts `count` peers in a fresh network, one after another, and waits for the full mesh. */
async function fullMesh(count, network) {
  const group = [];
  for (let i = 0; i < count; i++) group.push(await join(hub.url, network, `${network}-${i}`));
  await meshFormed(group, `${count} peers reaching a full mesh`);
  reportOpenTimes(`${count} peers, network ${network}`, openTimes(group));
  for (const peer of group) peer.close();
}

test('two peers reach an open data channel and exchange a message', async () => {
  for (let run = 1; run <= 3; run++) await fullMesh(2, `pair-${run}`);
});

test('eight peers reach a full mesh of open data channels, a message each way on each', async () => {
  await fullMesh(8, 'eight');
});

test('six peers across a hub restart: links stand, signalling comes back, a newcomer links with all', async () => {
  const first = await startHub();
  let second;
  try {
    const group = [];
    for (let i = 0; i < 5; i++) group.push(await join(first.url, 'restart', `restart-${i}`));
    await meshFormed(group, 'five peers reaching a full mesh');
    const linksBefore = group.map((p) => new Map(p.mesh.links));

    const reconnecting = group.map((p) => p.hub.next('reconnecting'));
    await first.stop();
    await Promise.all(reconnecting);
    // Without the hub, every channel still carries messages.
    for (const peer of group) peer.mesh.broadcast(`outage note from ${peer.id}`);
    await waitFor(
      () => group.every((p) => p.received.filter((m) => m.text.startsWith('outage note')).length === 4),
      'a note over every link while the hub is down',
    );

    const back = group.map((p) => p.hub.next('reconnected', () => true, 15000));
    second = await startHub({}, { port: first.port });
    await Promise.all(back);

    const newcomer = await join(second.url, 'restart', 'restart-newcomer');
    group.push(newcomer);
    await meshFormed(group, 'the newcomer linking with the five');
    for (const [i, peer] of group.slice(0, 5).entries()) {
      for (const [remote, link] of linksBefore[i]) {
        assert.equal(peer.mesh.links.get(remote), link, `${peer.name}: the link to ${remote.slice(0, 8)} is the one from before`);
      }
      assert.equal(peer.linksMade, 5, `${peer.name}: four links before the restart and one to the newcomer`);
    }
    const newLinks = group.slice(0, 5).map((p) => p.mesh.links.get(newcomer.id));
    const times = newLinks.map((link) => link.openedAt - newcomer.announcedAt);
    allOpenTimes.push(...times);
    reportOpenTimes('a newcomer after a hub restart, five links', times);
    for (const peer of group) peer.close();
  } finally {
    await second?.stop();
    await first.stop();
  }
});

// A peer that starts over under its id (a reloaded page, a restarted process) while its old
// connection still stands: the hub lets the new connection replace the old one and tells the
// others nothing, so only the new link's id in its signals shows the other side that its link
// is stale. Both roles: the one starting over offers first, or is the polite side and says hello.
for (const [role, ids] of [
  ['the impolite side', ['9'.repeat(40), '1'.repeat(40)]],
  ['the polite side', ['1'.repeat(40), '9'.repeat(40)]],
]) {
  test(`${role} starting over under its peer id is linked again, its old link replaced`, async () => {
    const [againId, stayId] = ids;
    const network = `again-${againId[0]}`;
    const old = await join(hub.url, network, 'old', againId);
    const stay = await join(hub.url, network, 'stay', stayId);
    await meshFormed([old, stay], 'the first link');
    const first = stay.mesh.links.get(againId);

    const replaced = old.hub.next('close');
    const again = await join(hub.url, network, 'again', againId);
    assert.equal((await replaced).code, 4001);
    await waitFor(
      () => again.openLinks().length === 1 && stay.openLinks().some((link) => link.remotePeerId === againId && link !== first),
      'the link to the new start',
    );
    const second = stay.mesh.links.get(againId);
    assert.notEqual(second, first);
    assert.ok(first.closed, 'the stale link is closed');
    assert.equal(second.remoteLinkId, again.mesh.links.get(stayId).linkId);
    again.mesh.broadcast('after the new start');
    await waitFor(() => stay.received.some((m) => m.text === 'after the new start'), 'a message over the new link');
    assert.deepEqual([...old.errors, ...again.errors, ...stay.errors], []);
    for (const peer of [old, again, stay]) peer.close();
  });
}
