// The JS client module against the real hub: admission, discovery, signals, departure and the
// keep-alive, over the WebSocket implementations it is meant to run on.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { HubClient } from '../../clients/js/vostrel.js';
import { sleep, startHub } from './lib/harness.mjs';

const clients = [];
/** A connected client (closed after the file); `options` go to HubClient. */
async function connected(hub, options = {}) {
  const client = new HubClient({ url: hub.url, ...options });
  clients.push(client);
  const hello = await client.connect();
  assert.equal(hello.data.peerId, client.peerId);
  return client;
}

/** Collects every message a client receives, for checks of what did not arrive. */
function record(client) {
  const seen = [];
  client.on('message', (msg) => seen.push(msg));
  return seen;
}

/** Resolves once every message the hub wrote to `client` before this call has been received:
 *  a pong is queued behind them on the same connection. */
async function drained(client) {
  const pong = client.next('pong');
  client.ping();
  await pong;
}

after(() => {
  for (const client of clients) client.close();
});

describe('admission', () => {
  let open;
  let guarded;
  let full;
  before(async () => {
    [open, guarded, full] = await Promise.all([
      startHub(),
      startHub({ AUTH_TOKEN: 's3cret' }),
      startHub({ MAX_CONNECTIONS: '0' }),
    ]);
  });
  after(async () => Promise.all([open, guarded, full].map((hub) => hub?.stop())));

  test('connect resolves with the hub\'s "connected" for the client\'s peer id', async () => {
    const fixed = 'A'.repeat(20) + '0'.repeat(20);
    const client = await connected(open, { peerId: fixed });
    assert.equal(client.peerId, fixed);
    assert.ok(client.isOpen);
  });

  test('an injected WebSocket constructor is the one used', async () => {
    let made = 0;
    class Counted extends WebSocket {
      constructor(...args) {
        super(...args);
        made++;
      }
    }
    await connected(open, { WebSocket: Counted });
    assert.equal(made, 1);
  });

  const refusals = [
    { name: 'a token-guarded hub admits the right token', hub: () => guarded, token: 's3cret', admitted: true },
    { name: 'a token-guarded hub refuses a wrong token', hub: () => guarded, token: 's3cret ', admitted: false },
    { name: 'a token-guarded hub refuses a missing token', hub: () => guarded, token: undefined, admitted: false },
    { name: 'a full hub refuses with 1008 "max connections"', hub: () => full, admitted: false, reason: /1008 max connections/ },
  ];
  for (const { name, hub, token, admitted, reason } of refusals) {
    test(name, async () => {
      const client = new HubClient({ url: hub().url, token });
      clients.push(client);
      if (admitted) {
        await client.connect();
        assert.ok(client.isOpen);
      } else {
        await assert.rejects(client.connect(), reason ?? /before "connected"/);
        assert.ok(!client.isOpen);
      }
    });
  }
});

describe('one network', () => {
  let hub;
  before(async () => {
    hub = await startHub();
  });
  after(async () => hub.stop());

  test('members discover each other with their self-descriptions; other networks hear nothing', async () => {
    const [alice, bob, carol] = await Promise.all([connected(hub), connected(hub), connected(hub)]);
    const carolSaw = record(carol);
    carol.announce('elsewhere', { name: 'carol' });
    await drained(carol);

    alice.announce('films', { name: 'alice', tags: ['x'] });
    await drained(alice);
    const aliceLearns = alice.next('peer-discovered');
    const bobLearns = bob.next('peer-discovered');
    bob.announce('films', { name: 'bob' });

    const [toAlice, toBob] = await Promise.all([aliceLearns, bobLearns]);
    assert.deepEqual(toAlice.data, { isHub: false, name: 'bob', peerId: bob.peerId });
    assert.deepEqual(toBob.data, { isHub: false, name: 'alice', peerId: alice.peerId, tags: ['x'] });
    assert.equal(toBob.networkName, 'films');
    assert.equal(toBob.fromPeerId, 'system');

    await drained(bob);
    await drained(carol);
    assert.deepEqual(carolSaw.map((m) => m.type), ['pong', 'pong']);
  });

  test('signals reach their target in the announced network, and only there', async () => {
    const [alice, bob] = await Promise.all([connected(hub), connected(hub)]);
    alice.announce('talks');
    bob.announce('talks');
    await Promise.all([drained(alice), drained(bob)]);

    const bobSaw = record(bob);
    const signals = [];
    bob.on('signal', (msg) => signals.push(msg));
    const offers = [];
    bob.on('offer', (msg) => offers.push(msg));

    alice.signal('offer', bob.peerId, { type: 'offer', sdp: 'v=0 wrong network' }, 'other');
    alice.signal('offer', bob.peerId, { type: 'offer', sdp: 'v=0' });
    alice.signal('ice-candidate', bob.peerId, { candidate: 'candidate:1 1 UDP 1 127.0.0.1 9 typ host', sdpMid: '0' });
    await bob.next('ice-candidate');

    assert.deepEqual(
      bobSaw.map((m) => [m.type, m.fromPeerId, m.networkName, m.data]),
      [
        ['offer', alice.peerId, 'talks', { sdp: 'v=0', type: 'offer' }],
        ['ice-candidate', alice.peerId, 'talks', { candidate: 'candidate:1 1 UDP 1 127.0.0.1 9 typ host', sdpMid: '0' }],
      ],
    );
    assert.deepEqual(signals.map((m) => m.type), ['offer', 'ice-candidate']);
    assert.equal(offers.length, 1);
    assert.throws(() => alice.signal('hello', bob.peerId, {}), TypeError);
  });

  test('goodbye and disconnection reach the other peers', async () => {
    const [alice, bob, carol] = await Promise.all([connected(hub), connected(hub), connected(hub)]);
    for (const peer of [alice, bob, carol]) peer.announce('walks');
    await Promise.all([alice, bob, carol].map(drained));

    const farewell = bob.next('goodbye', (m) => m.fromPeerId === alice.peerId);
    alice.goodbye({ why: 'done' });
    const bye = await farewell;
    assert.deepEqual(bye.data, { why: 'done' });
    assert.equal(bye.networkName, 'walks');

    // Alice said goodbye, so the hub tells her nothing more; Carol hears of Bob leaving.
    const gone = carol.next('peer-disconnected', (m) => m.data.peerId === bob.peerId);
    const closed = bob.next('close');
    bob.close(4001, 'leaving');
    assert.deepEqual(await closed, { code: 4001, reason: 'leaving' });
    assert.ok(!bob.isOpen);
    const left = await gone;
    assert.equal(left.data.reason, 'websocket: close 4001: leaving');
    assert.equal(left.networkName, 'walks');
  });
});

describe('keep-alive', () => {
  let hub;
  before(async () => {
    hub = await startHub();
  });
  after(async () => hub.stop());

  test('pings at the interval the caller sets, and gets pongs back', async () => {
    // The interval leaves room for a loaded machine: a pong later than one interval closes
    // the client ("no pong", the next test).
    const client = new HubClient({ url: hub.url, pingIntervalMs: 150 });
    clients.push(client);
    const pongs = [];
    client.on('pong', (msg) => pongs.push(msg));
    const started = Date.now();
    await client.connect();
    while (pongs.length < 3 && client.isOpen && Date.now() - started < 5000) await sleep(50);
    assert.ok(pongs.length >= 3, `${pongs.length} pongs in ${Date.now() - started} ms at one ping per 150 ms`);
    assert.ok(client.isOpen);
    for (const pong of pongs) assert.equal(pong.targetPeerId, client.peerId);
  });

  test('closes the connection with 4000 "no pong" when a ping goes unanswered', async () => {
    const client = new HubClient({ url: hub.url, pingIntervalMs: 150 });
    clients.push(client);
    await client.connect();
    await client.next('pong');
    // After its goodbye the hub no longer knows this peer and leaves its pings unanswered.
    const closed = client.next('close', () => true, 2000);
    client.goodbye();
    const { code, reason } = await closed;
    assert.equal(code, 4000);
    assert.equal(reason, 'no pong');
    assert.ok(!client.isOpen);
  });
});
