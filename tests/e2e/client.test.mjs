// The JS client module against the real hub: admission, discovery, signals, departure, the
// message size limit, the keep-alive and reconnection across a hub restart, over the WebSocket
// implementations it is meant to run on (Node's own, and the ws package).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { WebSocket as WsWebSocket } from 'ws';
import { HubClient, MAX_MESSAGE_BYTES, VostrelError, randomPeerId } from '../../clients/js/vostrel.js';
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

  // Node's own WebSocket, like a browser's, does not tell a refused handshake's status; ws does.
  const refusals = [
    { name: 'a token-guarded hub admits the right token', hub: () => guarded, token: 's3cret', admitted: true },
    { name: 'a token-guarded hub refuses a wrong token', hub: () => guarded, token: 's3cret ', admitted: false, code: 'network-error' },
    { name: 'a token-guarded hub refuses a missing token', hub: () => guarded, token: undefined, admitted: false, code: 'network-error' },
    { name: 'a full hub refuses with 1008 "max connections"', hub: () => full, admitted: false, reason: /1008 max connections/, code: 'max-connections' },
    { name: 'ws: a token-guarded hub admits the right token', hub: () => guarded, token: 's3cret', admitted: true, WebSocket: WsWebSocket },
    { name: 'ws: a wrong token is refused as "unauthorized"', hub: () => guarded, token: 'nope', admitted: false, code: 'unauthorized', WebSocket: WsWebSocket },
    { name: 'ws: a full hub refuses with "max-connections"', hub: () => full, admitted: false, reason: /1008 max connections/, code: 'max-connections', WebSocket: WsWebSocket },
  ];
  for (const { name, hub, token, admitted, reason, code, WebSocket } of refusals) {
    test(name, async () => {
      const client = new HubClient({ url: hub().url, token, ...(WebSocket && { WebSocket }) });
      clients.push(client);
      if (admitted) {
        await client.connect();
        assert.ok(client.isOpen);
      } else {
        await assert.rejects(client.connect(), reason ?? /before "connected"/);
        await assert.rejects(client.connect(), (err) => err instanceof VostrelError && err.code === code);
        assert.ok(!client.isOpen);
      }
    });
  }

  test('a peer id the hub would refuse is refused at construction', () => {
    for (const peerId of ['a'.repeat(39), 'a'.repeat(41), 'g'.repeat(40), `${'a'.repeat(40)}\n`, 40, null]) {
      assert.throws(
        () => new HubClient({ url: open.url, peerId }),
        (err) => err instanceof VostrelError && err.code === 'invalid-peer-id',
        String(peerId),
      );
    }
  });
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
    // One after the other, so that bob has heard of alice before its pong (see "message size").
    alice.announce('talks');
    await drained(alice);
    bob.announce('talks');
    await drained(bob);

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
    // Goodbye leaves: the client closes and will not announce itself anywhere again.
    assert.equal(alice.state, 'closed');
    assert.equal(alice.networks.size, 0);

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

  test('leave(network) leaves that network only; the connection and the other networks stay', async () => {
    const [alice, bob] = await Promise.all([connected(hub), connected(hub)]);
    alice.announce('parks');
    alice.announce('lakes'); // her latest
    bob.announce('lakes');
    bob.announce('parks'); // his latest: where signals to him must go
    await Promise.all([alice, bob].map(drained));

    const gone = bob.next('peer-disconnected');
    assert.equal(alice.leave('lakes'), true);
    const notice = await gone;
    assert.equal(notice.data.peerId, alice.peerId);
    assert.equal(notice.data.reason, 'left the network');
    assert.equal(notice.networkName, 'lakes');
    assert.deepEqual([...alice.networks.keys()], ['parks']);
    assert.equal(alice.networkName, 'parks');
    assert.ok(alice.isOpen);
    // Signals now go to the remaining network by default, and arrive.
    const offer = bob.next('offer');
    alice.signal('offer', bob.peerId, { type: 'offer', sdp: 'v=0 after leaving' });
    assert.equal((await offer).networkName, 'parks');
  });
});

describe('message size', () => {
  let hub;
  before(async () => {
    hub = await startHub();
  });
  after(async () => hub.stop());

  /** A signal from `from` to `to` whose JSON text is exactly `bytes` long. */
  function signalOfSize(from, to, bytes) {
    const frame = (fill) => JSON.stringify({ type: 'offer', targetPeerId: to.peerId, networkName: 'sizes', data: fill });
    const fill = 'x'.repeat(bytes - frame('').length);
    assert.equal(frame(fill).length, bytes);
    return fill;
  }

  test('a message of the hub\'s limit goes through; one byte more, or far more, throws and sends nothing', async () => {
    const [alice, bob] = await Promise.all([connected(hub), connected(hub)]);
    // One after the other: bob is then told of alice in its own list, before its pong. (Told
    // of her by her announce instead, which the hub may handle on another of its threads, bob
    // may hear of her after its pong.)
    alice.announce('sizes');
    await drained(alice);
    bob.announce('sizes');
    await drained(bob);
    const bobSaw = record(bob);

    const offer = bob.next('offer', () => true, 20000);
    const fill = signalOfSize(alice, bob, MAX_MESSAGE_BYTES);
    assert.ok(alice.signal('offer', bob.peerId, fill));
    assert.equal((await offer).data, fill);

    for (const bytes of [MAX_MESSAGE_BYTES + 1, 16 * MAX_MESSAGE_BYTES]) {
      assert.throws(
        () => alice.signal('offer', bob.peerId, signalOfSize(alice, bob, bytes)),
        (err) => err.code === 'message-too-big' && err.message.includes(String(bytes)),
      );
    }
    // Four bytes of UTF-8 a character: the limit counts bytes, not characters.
    assert.throws(() => alice.signal('offer', bob.peerId, '😀'.repeat(MAX_MESSAGE_BYTES / 4)), { code: 'message-too-big' });
    await drained(alice);
    await drained(bob);
    assert.ok(alice.isOpen);
    assert.deepEqual(bobSaw.map((m) => m.type), ['offer', 'pong']);
  });

  for (const [name, WebSocket] of [['Node\'s WebSocket', globalThis.WebSocket], ['ws', WsWebSocket]]) {
    test(`${name}: a client allowed more than the hub takes is closed with 1009, reports it and reconnects`, async () => {
      const alice = await connected(hub, { WebSocket, maxMessageBytes: 2 * MAX_MESSAGE_BYTES, reconnect: { initialDelayMs: 10 } });
      const bob = await connected(hub);
      alice.announce('sizes');
      bob.announce('sizes');
      await Promise.all([drained(alice), drained(bob)]);
      const error = alice.next('error');
      const back = alice.next('reconnected');
      alice.signal('offer', bob.peerId, signalOfSize(alice, bob, MAX_MESSAGE_BYTES + 1));
      const { code, closeCode } = await error;
      assert.deepEqual([code, closeCode], ['message-too-big', 1009]);
      await back;
      assert.ok(alice.isOpen);
    });
  }
});

describe('reconnection', () => {
  test('after a hub restart the clients reconnect, announce again with the same data and find each other', async () => {
    const first = await startHub();
    let second;
    try {
      const options = { reconnect: { initialDelayMs: 50, maxDelayMs: 200 } };
      const [alice, bob] = await Promise.all([connected(first, options), connected(first, options)]);
      alice.announce('films', { name: 'alice' });
      await drained(alice);
      const found = alice.next('peer-discovered');
      bob.announce('films', { name: 'bob' });
      await found;

      const retrying = Promise.all([alice.next('reconnecting'), bob.next('reconnecting')]);
      // Stopped with SIGTERM, the hub tells every peer 1001 "going away" before it exits.
      await first.stop();
      for (const { error } of await retrying) assert.deepEqual([error.code, error.closeCode], ['going-away', 1001]);
      assert.equal(alice.state, 'reconnecting');

      const back = Promise.all([alice.next('reconnected'), bob.next('reconnected')]);
      const aliceFinds = alice.next('peer-discovered', (m) => m.data.peerId === bob.peerId);
      const bobFinds = bob.next('peer-discovered', (m) => m.data.peerId === alice.peerId);
      second = await startHub({}, { port: first.port });
      await back;
      assert.deepEqual((await aliceFinds).data, { isHub: false, name: 'bob', peerId: bob.peerId });
      assert.deepEqual((await bobFinds).data, { isHub: false, name: 'alice', peerId: alice.peerId });

      const offer = bob.next('offer');
      alice.signal('offer', bob.peerId, { type: 'offer', sdp: 'v=0 after the restart' });
      assert.equal((await offer).networkName, 'films');
    } finally {
      await second?.stop();
    }
  });

  test('a client closed and connected again announces itself again', async () => {
    const hub = await startHub();
    try {
      const [alice, bob] = await Promise.all([connected(hub), connected(hub)]);
      alice.announce('walks', { name: 'alice' });
      bob.announce('walks', { name: 'bob' });
      await Promise.all([drained(alice), drained(bob)]);
      const left = bob.next('peer-disconnected', (m) => m.data.peerId === alice.peerId);
      alice.close();
      await left;
      const back = bob.next('peer-discovered', (m) => m.data.peerId === alice.peerId);
      await alice.connect();
      assert.deepEqual((await back).data, { isHub: false, name: 'alice', peerId: alice.peerId });
    } finally {
      await hub.stop();
    }
  });
});

describe('one peer id, two connections', () => {
  let hub;
  before(async () => {
    hub = await startHub();
  });
  after(async () => hub.stop());

  // Two tabs under one id: the hub tells the older connection why it ends, and the older
  // client stops instead of taking the id back (which would start the two replacing each other).
  for (const [name, WebSocket] of [['Node\'s WebSocket', globalThis.WebSocket], ['ws', WsWebSocket]]) {
    test(`${name}: the older connection is told "replaced" and stops; the newer one keeps the id`, async () => {
      const peerId = randomPeerId();
      const options = { peerId, WebSocket, reconnect: { initialDelayMs: 5 } };
      const [older, watcher] = await Promise.all([connected(hub, options), connected(hub)]);
      older.announce('tabs', { tab: 1 });
      watcher.announce('tabs');
      await Promise.all([drained(older), drained(watcher)]);
      const olderSaw = [];
      for (const type of ['reconnecting', 'error', 'close']) older.on(type, (e) => olderSaw.push(type));
      const stopped = older.next('close');

      const newer = await connected(hub, options);
      const { code, reason, error } = await stopped;
      assert.deepEqual([code, reason, error.code], [4001, 'replaced', 'replaced']);
      newer.announce('tabs', { tab: 2 });
      await drained(newer);
      await sleep(100); // twenty first back-off delays: an attempt would have come by now
      assert.deepEqual(olderSaw, ['error', 'close']);
      assert.equal(older.state, 'closed');
      assert.ok(newer.isOpen);

      // Signals to the id reach the newer connection.
      const offer = newer.next('offer');
      watcher.signal('offer', peerId, { type: 'offer', sdp: 'v=0 for the newer tab' });
      assert.equal((await offer).fromPeerId, watcher.peerId);
    });
  }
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

  // A ping left unanswered (which this hub never does) is in client-resilience.test.mjs.
});
