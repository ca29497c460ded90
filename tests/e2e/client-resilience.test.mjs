// The JS client against a stand-in hub that misbehaves on demand: messages it cannot use, a
// close that says another connection took its place, pings left unanswered, dropped and
// refused connections, and the back-off between attempts.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import net from 'node:net';
import { after, afterEach, describe, test } from 'node:test';
import nodeDataChannel from 'node-datachannel';
import { RTCPeerConnection } from 'node-datachannel/polyfill';
import { WebSocket as WsWebSocket } from 'ws';
import { HubClient, PeerMesh } from '../../clients/js/vostrel.js';
import { startFakeHub } from './lib/fake-hub.mjs';
import { sleep, waitFor } from './lib/harness.mjs';

const RTC = { RTCPeerConnection, rtcConfig: { iceServers: [], bindAddress: '127.0.0.1' } };
const stops = [];
afterEach(async () => {
  while (stops.length) await stops.pop()();
});
after(() => nodeDataChannel.cleanup());

async function fakeHub(options) {
  const fake = await startFakeHub(options);
  stops.push(() => fake.stop());
  return fake;
}

function client(options) {
  const hub = new HubClient(options);
  stops.push(() => hub.close());
  return hub;
}

/** Every event of `types` the emitter sends, in order, as [type, event]. */
function record(emitter, ...types) {
  const seen = [];
  for (const type of types) emitter.on(type, (event) => seen.push([type, event]));
  return seen;
}

describe('messages the client cannot use', () => {
  const peer = 'b'.repeat(40);
  const bad = [
    ['text that is not JSON', 'hello'],
    ['JSON cut short', '{"type":"pong"'],
    ['a JSON array', '[{"type":"pong"}]'],
    ['a JSON string', '"pong"'],
    ['JSON null', 'null'],
    ['an object without a type', '{"data":{}}'],
    ['an unknown type', '{"type":"surprise","data":{}}'],
    ['a known type in other letters', '{"type":"Pong"}'],
    ['"connected" without data', '{"type":"connected"}'],
    ['"peer-discovered" with a text for data', '{"type":"peer-discovered","data":"x"}'],
    ['"peer-discovered" without a peer id', '{"type":"peer-discovered","data":{"name":"x"}}'],
    ['"peer-disconnected" with a numeric peer id', '{"type":"peer-disconnected","data":{"peerId":7}}'],
    ['an offer without a sender', '{"type":"offer","data":{"type":"offer","sdp":"v=0"}}'],
    ['"goodbye" whose sender is null', '{"type":"goodbye","fromPeerId":null}'],
    ['binary bytes that are not UTF-8', Buffer.from([0xff, 0xfe, 0x00, 0x7b])],
  ];
  // Well-formed for the hub protocol, but not a signal a link can apply.
  const badSignals = [
    ['an offer without data', { type: 'offer', data: null }],
    ['an offer whose sdp is a number', { type: 'offer', data: { type: 'offer', sdp: 5 } }],
    ['an answer that calls itself an offer', { type: 'answer', data: { type: 'offer', sdp: 'v=0' } }],
    ['a candidate that is a number', { type: 'ice-candidate', data: { candidate: 5 } }],
  ];

  test('each is reported once as a "protocol-error" and ignored; the client carries on', async () => {
    const fake = await fakeHub();
    const hub = client({ url: fake.url });
    const mesh = new PeerMesh(hub, RTC);
    stops.push(() => mesh.close());
    const errors = record(hub, 'error');
    const meshErrors = record(mesh, 'error');
    const messages = record(hub, 'message');
    await hub.connect();
    const conn = await fake.connection(0);
    const uncaught = [];
    const onUncaught = (err) => uncaught.push(err);
    process.on('uncaughtException', onUncaught);
    try {
      for (const [name, raw] of bad) {
        const before = errors.length;
        conn.ws.send(raw);
        fake.send(conn, { type: 'pong', data: { timestamp: 1 } }); // a valid message behind it
        await waitFor(() => messages.length && messages.at(-1)[1].data.timestamp === 1, `the pong after ${name}`);
        messages.length = 0;
        assert.equal(errors.length - before, 1, name);
        const [, error] = errors.at(-1);
        assert.equal(error.code, 'protocol-error', name);
        assert.equal(error.name, 'VostrelError');
        if (typeof raw === 'string') assert.equal(error.data, raw.slice(0, 200), name);
      }
      for (const [name, msg] of badSignals) {
        const before = meshErrors.length;
        fake.send(conn, { ...msg, fromPeerId: peer, targetPeerId: hub.peerId });
        fake.send(conn, { type: 'pong', data: { timestamp: 2 } });
        await waitFor(() => messages.length && messages.at(-1)[1].data.timestamp === 2, `the pong after ${name}`);
        messages.length = 0;
        assert.equal(meshErrors.length - before, 1, name);
        assert.equal(meshErrors.at(-1)[1].code, 'protocol-error', name);
        assert.equal(meshErrors.at(-1)[1].peerId, peer, name);
      }
    } finally {
      process.off('uncaughtException', onUncaught);
    }
    assert.deepEqual(uncaught, []);
    assert.equal(errors.length, bad.length, 'the malformed signals are the mesh\'s to report, not the client\'s');
    assert.equal(hub.state, 'open');
    assert.equal(fake.connections.length, 1);
  });
});

describe('the end of a connection', () => {
  test('a connection replaced under its peer id stops and does not take the id back', async () => {
    const fake = await fakeHub();
    const hub = client({ url: fake.url, reconnect: { initialDelayMs: 5 } });
    const seen = record(hub, 'reconnecting', 'error', 'close');
    await hub.connect();
    const conn = await fake.connection(0);
    conn.ws.close(4001, 'replaced');
    await hub.next('close');
    await sleep(200); // forty first back-off delays: time enough for an attempt, were there one
    assert.deepEqual(
      seen.map(([type, e]) => [type, e.code ?? null, e.error?.code ?? null]),
      [
        ['error', 'replaced', null],
        ['close', 4001, 'replaced'],
      ],
    );
    assert.equal(seen[1][1].reason, 'replaced');
    assert.equal(hub.state, 'closed');
    assert.equal(fake.attempts, 1);
  });

  test('each close the hub may send after "connected" is reported with its code, and the connection is made again', async () => {
    const cases = [
      [1001, 'going away', 'going-away'],
      [1002, 'protocol error', 'protocol-error'],
      [1008, 'max connections', 'max-connections'],
      [1008, 'policy', 'network-error'],
      [1009, 'message too big', 'message-too-big'],
      [1011, '', 'network-error'],
    ];
    for (const [closeCode, closeReason, want] of cases) {
      const name = `${closeCode} ${closeReason}`;
      const fake = await fakeHub();
      const hub = client({ url: fake.url, reconnect: { initialDelayMs: 5 } });
      await hub.connect();
      (await fake.connection(0)).ws.close(closeCode, closeReason);
      const { error } = await hub.next('reconnecting');
      assert.equal(error.code, want, name);
      assert.equal(error.closeCode, closeCode, name);
      assert.equal(error.closeReason, closeReason, name);
      await hub.next('reconnected');
      hub.close();
    }
  });

  test('a dropped connection is made again and the networks announced again, with their data, latest last', async () => {
    const fake = await fakeHub();
    const hub = client({ url: fake.url, reconnect: { initialDelayMs: 5 } });
    const seen = record(hub, 'reconnecting', 'reconnected');
    hub.announce('films', { name: 'early' }); // before connect: announced at the connection
    await hub.connect();
    hub.announce('talks', { name: 'two' });
    hub.announce('films', { name: 'three', tags: ['x'] });
    const first = await fake.connection(0);
    await waitFor(() => first.received.length === 3, 'three announces');
    first.ws.terminate();
    const second = await fake.connection(1);
    await hub.next('reconnected');
    await waitFor(() => second.received.length === 2, 'two announces after the reconnect');
    assert.deepEqual(
      second.received.map((m) => [m.type, m.networkName, m.data]),
      [
        ['announce', 'talks', { name: 'two' }],
        ['announce', 'films', { name: 'three', tags: ['x'] }],
      ],
    );
    assert.equal(second.peerId, hub.peerId);
    assert.deepEqual(
      seen.map(([type, e]) => [type, e.attempt, e.error?.code ?? e.message?.type]),
      [
        ['reconnecting', 1, 'network-error'],
        ['reconnected', 1, 'connected'],
      ],
    );
    assert.equal(hub.networkName, 'films');
    assert.deepEqual([...hub.networks.keys()], ['talks', 'films']);
  });

  test('pings left unanswered end the connection with 4000 "no pong", then it is made again', async () => {
    const fake = await fakeHub({ answerPings: false });
    const hub = client({ url: fake.url, pingIntervalMs: 30, pongTimeoutMs: 60, reconnect: { initialDelayMs: 5 } });
    await hub.connect();
    const first = await fake.connection(0);
    const { error } = await hub.next('reconnecting');
    assert.equal(error.code, 'network-error');
    assert.equal(error.closeCode, 4000);
    const [code, reason] = await first.closed;
    assert.deepEqual([code, String(reason)], [4000, 'no pong']);
    assert.equal(first.received.filter((m) => m.type === 'ping').length, 1);
    await hub.next('reconnected');
    assert.equal(fake.connections.length, 2);
  });

  test('with reconnecting off, a ping left unanswered closes the client with 4000 "no pong"', async () => {
    const fake = await fakeHub({ answerPings: false });
    const hub = client({ url: fake.url, pingIntervalMs: 30, pongTimeoutMs: 60, reconnect: false });
    await hub.connect();
    const { code, reason, error } = await hub.next('close', () => true, 2000);
    assert.equal(code, 4000);
    assert.equal(reason, 'no pong');
    assert.equal(error.code, 'network-error');
    assert.ok(!hub.isOpen);
  });

  test('keep-alive off sends no pings', async () => {
    const fake = await fakeHub();
    const hub = client({ url: fake.url, pingIntervalMs: 0 });
    await hub.connect();
    await sleep(100);
    assert.deepEqual((await fake.connection(0)).received, []);
  });
});

describe('attempts and the back-off', () => {
  const backoffs = [
    { name: 'without jitter: doubling from the first delay up to the cap', jitter: 0 },
    { name: 'with jitter 0.5: each delay between half and all of its step', jitter: 0.5 },
  ];
  for (const { name, jitter } of backoffs) {
    test(name, async () => {
      const fake = await fakeHub();
      const hub = client({ url: fake.url, reconnect: { initialDelayMs: 10, factor: 2, maxDelayMs: 80, jitter } });
      const seen = record(hub, 'reconnecting');
      await hub.connect();
      await fake.stop(); // the port now refuses every attempt
      await waitFor(() => seen.length >= 7, 'seven attempts', 10000);
      hub.close();
      const steps = [10, 20, 40, 80, 80, 80, 80];
      assert.deepEqual(seen.slice(0, 7).map(([, e]) => e.attempt), [1, 2, 3, 4, 5, 6, 7]);
      for (const [i, [, { delayMs, error }]] of seen.slice(0, 7).entries()) {
        assert.ok(delayMs <= steps[i] && delayMs >= steps[i] * (1 - jitter), `attempt ${i + 1}: ${delayMs} ms`);
        assert.equal(error.code, 'network-error');
      }
      const count = seen.length;
      await sleep(250); // three capped delays: no attempt may follow close()
      assert.equal(seen.length, count);
      assert.equal(hub.state, 'closed');
    });
  }

  test('after maxAttempts in a row the client gives up and closes with the last error', async () => {
    const fake = await fakeHub();
    const hub = client({ url: fake.url, reconnect: { initialDelayMs: 5, maxAttempts: 2 } });
    const seen = record(hub, 'reconnecting', 'close');
    await hub.connect();
    await fake.stop();
    await hub.next('close', () => true, 5000);
    assert.deepEqual(seen.map(([type, e]) => [type, e.attempt ?? e.error.code]), [
      ['reconnecting', 1],
      ['reconnecting', 2],
      ['close', 'network-error'],
    ]);
  });

  // A refused token ends the client where the runtime says so (ws names the status); where it
  // does not (Node's own WebSocket, browsers), the refusal looks like an unreachable hub.
  const refusals = [
    { name: 'ws: a token refused on reconnect stops the client', WebSocket: WsWebSocket, stops: true },
    { name: 'Node\'s WebSocket: a refused token cannot be told apart and is retried', WebSocket: globalThis.WebSocket, stops: false },
  ];
  for (const { name, WebSocket, stops: stopped } of refusals) {
    test(name, async () => {
      const fake = await fakeHub({ refuse: (attempt) => (attempt > 1 ? 401 : 0) });
      const hub = client({ url: fake.url, WebSocket, reconnect: { initialDelayMs: 5, maxDelayMs: 20 } });
      const seen = record(hub, 'reconnecting', 'close');
      await hub.connect();
      (await fake.connection(0)).ws.terminate();
      if (stopped) {
        const { error } = await hub.next('close');
        assert.equal(error.code, 'unauthorized');
        assert.equal(error.status, 401);
        assert.deepEqual(seen.map(([type]) => type), ['reconnecting', 'close']);
      } else {
        await waitFor(() => seen.length >= 3, 'three attempts');
        assert.ok(seen.every(([type, e]) => type === 'reconnecting' && e.error.code === 'network-error'));
      }
    });
  }

  const firstAttempts = [
    { status: 401, code: 'unauthorized' },
    { status: 403, code: 'invalid-peer-id' },
    { status: 503, code: 'network-error' },
  ];
  for (const { status, code } of firstAttempts) {
    test(`ws: a first connect refused with ${status} rejects with "${code}" and is not retried`, async () => {
      const fake = await fakeHub({ refuse: status });
      const hub = client({ url: fake.url, WebSocket: WsWebSocket, reconnect: { initialDelayMs: 5 } });
      await assert.rejects(hub.connect(), (err) => err.code === code && err.status === status);
      await sleep(50);
      assert.equal(fake.attempts, 1);
      assert.equal(hub.state, 'closed');
    });
  }

  test('retryFirstConnect: a first connect retries with the back-off until the hub admits it', async () => {
    const fake = await fakeHub({ refuse: (attempt) => (attempt <= 2 ? 503 : 0) });
    const hub = client({
      url: fake.url,
      WebSocket: WsWebSocket,
      retryFirstConnect: true,
      reconnect: { initialDelayMs: 10, factor: 2, jitter: 0 },
    });
    const seen = record(hub, 'reconnecting', 'reconnected', 'close');
    const msg = await hub.connect();
    assert.equal(msg.data.peerId, hub.peerId);
    assert.equal(fake.attempts, 3);
    assert.deepEqual(seen.map(([type, e]) => [type, e.attempt, e.delayMs, e.error?.code]), [
      ['reconnecting', 1, 10, 'network-error'],
      ['reconnecting', 2, 20, 'network-error'],
    ]);
    assert.equal(hub.state, 'open');
  });

  const firstRetries = [
    // Attempts used up: the last error, after maxAttempts retries.
    { name: 'gives up after maxAttempts retries', refuse: 503, code: 'network-error', attempts: 3, retries: 2 },
    // A refusal no retry can mend is not retried.
    { name: 'does not retry a refused token', refuse: 401, code: 'unauthorized', attempts: 1, retries: 0 },
  ];
  for (const { name, refuse, code, attempts, retries } of firstRetries) {
    test(`retryFirstConnect ${name}`, async () => {
      const fake = await fakeHub({ refuse });
      const hub = client({
        url: fake.url,
        WebSocket: WsWebSocket,
        retryFirstConnect: true,
        reconnect: { initialDelayMs: 5, maxAttempts: 2 },
      });
      const seen = record(hub, 'reconnecting');
      await assert.rejects(hub.connect(), (err) => err.code === code && err.status === refuse);
      await sleep(50);
      assert.equal(fake.attempts, attempts);
      assert.equal(seen.length, retries);
      assert.equal(hub.state, 'closed');
    });
  }

  test('retryFirstConnect: close() between attempts rejects the connect and stops the retries', async () => {
    const fake = await fakeHub({ refuse: 503 });
    const hub = client({ url: fake.url, WebSocket: WsWebSocket, retryFirstConnect: true, reconnect: { initialDelayMs: 100, jitter: 0 } });
    const pending = hub.connect();
    await hub.next('reconnecting', () => true, 5000);
    hub.close();
    await assert.rejects(pending, (err) => err.code === 'network-error' && /close\(\)/.test(err.message));
    await sleep(250);
    assert.equal(fake.attempts, 1);
    assert.equal(hub.state, 'closed');
  });

  test('retryFirstConnect without reconnecting is refused at construction', () => {
    assert.throws(() => new HubClient({ url: 'ws://127.0.0.1:1/ws', retryFirstConnect: true, reconnect: false }), TypeError);
  });

  test('a hub that never answers the handshake fails the attempt after connectTimeoutMs', async () => {
    const silent = net.createServer(() => {});
    silent.listen(0, '127.0.0.1');
    await once(silent, 'listening');
    const sockets = [];
    silent.on('connection', (s) => sockets.push(s));
    stops.push(async () => {
      for (const s of sockets) s.destroy();
      silent.close();
    });
    const hub = client({ url: `ws://127.0.0.1:${silent.address().port}/ws`, connectTimeoutMs: 150 });
    await assert.rejects(hub.connect(), (err) => err.code === 'network-error' && /150 ms/.test(err.message));
    assert.equal(hub.state, 'closed');
  });

  test('close() while an attempt is waiting for the hub rejects it and stops the client', async () => {
    const fake = await fakeHub();
    const hub = client({ url: fake.url });
    const pending = hub.connect();
    hub.close();
    await assert.rejects(pending, (err) => err.code === 'network-error');
    assert.equal(hub.state, 'closed');
  });
});

describe('a mesh without WebRTC', () => {
  test('PeerMesh without an RTCPeerConnection throws at construction, saying what to pass', async () => {
    assert.equal(globalThis.RTCPeerConnection, undefined, 'this test needs a runtime without WebRTC');
    const fake = await fakeHub();
    const hub = client({ url: fake.url });
    assert.throws(() => new PeerMesh(hub), {
      name: 'TypeError',
      message: /no RTCPeerConnection in this runtime \(Node has none\): pass a constructor as the `RTCPeerConnection` option/,
    });
    // Nothing is left listening on the client: a peer found later is no uncaught error.
    await hub.connect();
    const uncaught = [];
    const onUncaught = (err) => uncaught.push(err);
    process.on('uncaughtException', onUncaught);
    try {
      const conn = await fake.connection(0);
      fake.send(conn, { type: 'peer-discovered', data: { peerId: 'c'.repeat(40) }, networkName: 'n', timestamp: 1 });
      await hub.next('peer-discovered', () => true, 5000);
      await sleep(50);
    } finally {
      process.off('uncaughtException', onUncaught);
    }
    assert.deepEqual(uncaught, []);
  });
});

describe('links that do not open', () => {
  test('a link not open within openTimeoutMs fails with "negotiation-failed" and is made again, later each time, while its peer stays', async () => {
    const fake = await fakeHub();
    const hub = client({ url: fake.url });
    const mesh = new PeerMesh(hub, { ...RTC, openTimeoutMs: 150, relinkDelayMs: 50, maxRelinkDelayMs: 200 });
    stops.push(() => mesh.close());
    const links = [];
    mesh.on('link', (link) => links.push({ link, at: Date.now() }));
    const errors = record(mesh, 'error');
    await hub.connect();
    const conn = await fake.connection(0);
    // A peer that never answers; its id sorts first, so this side offers.
    const silent = '0'.repeat(40);
    fake.send(conn, { type: 'peer-discovered', data: { peerId: silent, isHub: false }, targetPeerId: hub.peerId });
    await waitFor(() => links.length >= 4, 'four links', 5000);
    fake.send(conn, { type: 'peer-disconnected', data: { peerId: silent, isHub: false, reason: 'gone', timestamp: 1 } });
    const made = links.length;
    await sleep(500); // past the longest back-off and one more timeout
    assert.ok(links.length <= made + 1, `${links.length - made} links after the peer left`);
    assert.equal(mesh.links.size, 0);
    assert.ok(errors.length >= 3 && errors.every(([, e]) => e.code === 'negotiation-failed' && e.peerId === silent));
    // Each new link waited longer than the one before, up to the cap: the waits are a timeout
    // (150 ms) plus 50, 100, 200 ms.
    const gaps = links.slice(1, 4).map(({ at }, i) => at - links[i].at);
    for (const [i, least] of [200, 250, 350].entries()) assert.ok(gaps[i] >= least - 10, `gap ${i + 1}: ${gaps[i]} ms`);
    // Each link offered under an id of its own.
    const offers = conn.received.filter((m) => m.type === 'offer');
    assert.equal(new Set(offers.map((m) => m.data.linkId)).size, offers.length);
    assert.ok(offers.length >= 3);
  });
});
