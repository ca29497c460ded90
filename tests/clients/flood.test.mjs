// Floods and stalls as a standard client (npm `ws`) sees them. A peer that sends to another
// faster than the other reads is held back (the hub stops reading it); the receiver that reads
// is never dropped for it, and gets every message in order. A receiver that truly stops
// reading is dropped once its queue has not moved for the stated time (10 s), and so is one that
// reads only a trickle while it holds its senders back for that long; a peer the hub has
// stopped reading still leaves when its connection drops or stops moving.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { after, describe, test } from 'node:test';
import WebSocket from 'ws';
import { sleep, startHub, waitFor, within } from '../e2e/lib/harness.mjs';

const MiB = 1 << 20;
let seq = 0;
const freshId = () => (++seq).toString(16).padStart(40, '0');
const hubs = [];
after(async () => {
  for (const h of hubs) await h.stop();
});

async function hubWith(env) {
  const hub = await startHub(env);
  hubs.push(hub);
  return hub;
}

/** An open client under `peerId`, past the hub's "connected"; it parses everything it reads. */
async function open(hub, peerId = freshId()) {
  const ws = new WebSocket(`${hub.url}?peerId=${peerId}`);
  ws.peerId = peerId;
  ws.got = [];
  ws.on('message', (data) => ws.got.push(JSON.parse(data.toString())));
  ws.isClosed = false;
  ws.closed = once(ws, 'close').then(([code, reason]) => {
    ws.isClosed = true;
    return { code, reason: reason.toString() };
  });
  ws.on('error', () => {}); // a failed write after the close is not the test's concern
  await waitFor(() => ws.got.some((m) => m.type === 'connected'), 'connected', 5000);
  return ws;
}

async function metric(hub, name) {
  const text = await (await fetch(`${hub.http}/metrics`)).text();
  const m = new RegExp(`^${name} (\\S+)$`, 'm').exec(text);
  return m ? Number(m[1]) : 0; // a hub without the counter has held nobody
}

async function peersConnected(hub) {
  return (await (await fetch(`${hub.http}/health`)).json()).connections;
}

/**
 * Reads with `ws` at about `bytesPerSecond` on average (a read at a time, each up to what one
 * socket read brings) until the returned function is called; then as fast as it can.
 */
function readAtRate(ws, bytesPerSecond) {
  const socket = ws._socket;
  const start = Date.now();
  let read = 0;
  const allowed = () => ((Date.now() - start) * bytesPerSecond) / 1000;
  const onData = (chunk) => {
    read += chunk.length;
    if (read > allowed()) socket.pause();
  };
  socket.pause();
  socket.on('data', onData);
  const timer = setInterval(() => {
    if (read <= allowed()) socket.resume();
  }, 20);
  return () => {
    clearInterval(timer);
    socket.off('data', onData);
    socket.resume();
  };
}

const rssKiB = (hub) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${hub.pid}/status`, 'utf8'))[1]);

/**
 * A raw client that writes the way a flooder does: every offer framed (masked) beforehand and
 * handed to its socket in one write, so the hub gets them as fast as loopback carries them.
 */
async function rawPeer(hub, peerId = freshId()) {
  const socket = net.connect(hub.port, '127.0.0.1');
  await once(socket, 'connect');
  socket.on('error', () => {});
  socket.write(
    `GET /ws?peerId=${peerId} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
      'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n',
  );
  socket.resume(); // what the hub sends it is read and thrown away
  return { socket, peerId };
}

function maskedText(text) {
  const payload = Buffer.from(text);
  const n = payload.length;
  const head = n < 126 ? Buffer.from([0x81, 0x80 | n]) : n < 65536 ? Buffer.from([0x81, 0x80 | 126, n >> 8, n & 0xff])
    : Buffer.concat([Buffer.from([0x81, 0x80 | 127]), (() => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(n)); return b; })()]);
  return Buffer.concat([head, Buffer.alloc(4), payload]); // a zero mask leaves the payload as it is
}

/** Writes `count` offers made by `make(i)` for `to` at once; resolves once the hub took them all. */
async function flood(from, to, count, make) {
  const frames = [];
  for (let i = 0; i < count; ++i)
    frames.push(maskedText(JSON.stringify({ type: 'offer', targetPeerId: to.peerId, data: make(i) })));
  if (!from.socket.write(Buffer.concat(frames)))
    await Promise.race([once(from.socket, 'drain'), once(from.socket, 'close')]);
  assert.ok(!from.socket.destroyed, 'the hub ended the flooder');
}

/** A pair that trades offers and answers one at a time until stop(); counts the round trips. */
function exchange(x, y) {
  let trips = 0, running = true;
  y.on('message', (data) => {
    const m = JSON.parse(data.toString());
    if (m.type === 'offer') y.send(JSON.stringify({ type: 'answer', targetPeerId: x.peerId, data: m.data }));
  });
  const done = (async () => {
    while (running) {
      const n = trips;
      x.send(JSON.stringify({ type: 'offer', targetPeerId: y.peerId, data: { n } }));
      await waitFor(() => x.got.some((m) => m.type === 'answer' && m.data.n === n), `round trip ${n}`, 60000, 1);
      ++trips;
    }
  })();
  return async () => {
    running = false;
    await done;
    return trips;
  };
}

/** Once its victim is gone, the flooder is read again: what it had sent is taken and it is
 *  answered. Then everyone goes. */
async function flooderServedAndClosed(flooder, victim, watcher) {
  flooder.send(JSON.stringify({ type: 'ping' }));
  await waitFor(() => flooder.got.some((m) => m.type === 'pong'), 'the flooder answered', 30000);
  victim.terminate();
  flooder.close();
  watcher.close();
  await Promise.all([flooder.closed, watcher.closed]);
}

describe('a flood at a peer that reads', () => {
  const small = (i) => ({ n: i, sdp: 'v=0 '.repeat(40) });
  const escaped = (i) => ({ n: i, sdp: '<'.repeat(MiB - 256) }); // written as 6 MiB frames
  const cases = [
    ['200-byte offers, one shard', { SHARDS: '1' }, 50000, small],
    ['200-byte offers, sender and receiver on two shards', { SHARDS: '2' }, 50000, small],
    ['1 MiB offers escaped to 6 MiB, one shard', { SHARDS: '1' }, 8, escaped],
    ['1 MiB offers escaped to 6 MiB, two shards', { SHARDS: '2' }, 8, escaped],
  ];
  for (const [name, env, count, make] of cases) {
    test(`${name}: the receiver gets everything in order and stays; the sender is held back`, async () => {
      const hub = await hubWith(env);
      // Admitted in turn: with two shards the victim and the flooder live on different ones.
      const victim = await open(hub), flooder = await rawPeer(hub);
      const x = await open(hub), y = await open(hub);
      const heldBefore = await metric(hub, 'vostrel_senders_held_total');
      const stopExchange = exchange(x, y);
      await flood(flooder, victim, count, make);
      await waitFor(() => victim.got.filter((m) => m.type === 'offer').length === count || victim.isClosed,
        'every offer at the victim', 120000);
      const trips = await stopExchange();
      assert.equal(victim.isClosed, false, 'the victim was dropped');
      const offers = victim.got.filter((m) => m.type === 'offer');
      assert.equal(offers.length, count);
      offers.forEach((m, i) => assert.equal(m.data.n, i));
      assert.ok(!x.got.some((m) => m.type === 'peer-disconnected'), 'nobody left');
      assert.ok((await metric(hub, 'vostrel_senders_held_total')) > heldBefore, 'the flooder was never held');
      // The other pair was served all along.
      assert.ok(trips > 0);
      flooder.socket.destroy();
      for (const ws of [victim, x, y]) ws.close();
      await Promise.all([victim, x, y].map((ws) => ws.closed));
    });
  }
});

describe('a peer that stops reading', () => {
  test('a flooded receiver that reads nothing is dropped in bounded time and memory; its sender goes on', async () => {
    const hub = await hubWith({ SHARDS: '2' });
    const victim = await open(hub), flooder = await open(hub), watcher = await open(hub);
    victim._socket.pause(); // reads nothing from here on
    const before = rssKiB(hub);
    let peak = before;
    const sampler = setInterval(() => (peak = Math.max(peak, rssKiB(hub))), 20);
    // Far more than the hub holds for a peer: the hub stops reading the flooder meanwhile.
    const blob = 'f'.repeat(64 * 1024);
    let sent = 0;
    while (!watcher.got.some((m) => m.type === 'peer-disconnected') && sent < 64 * MiB) {
      if (flooder.bufferedAmount > 8 * MiB) {
        await sleep(5);
        continue;
      }
      flooder.send(JSON.stringify({ type: 'offer', targetPeerId: victim.peerId, data: { sdp: blob } }));
      sent += blob.length;
      await new Promise((r) => setImmediate(r));
    }
    const left = await waitFor(() => watcher.got.find((m) => m.type === 'peer-disconnected'), 'the victim dropped', 30000);
    clearInterval(sampler);
    assert.equal(left.data.peerId, victim.peerId);
    assert.equal(left.data.reason, 'websocket: outbound queue overflow (the peer stopped reading)');
    assert.ok(sent < 64 * MiB, 'the hub read the whole flood: its sender was never held');
    // A sanitizer build keeps freed memory in quarantine, so its RSS says nothing.
    if (!process.env.VOSTREL_SANITIZE) {
      assert.ok(peak - before < 48 * 1024, `the hub grew by ${peak - before} KiB`);
    }
    await flooderServedAndClosed(flooder, victim, watcher);
  });

  // Paused by its own backlog (the pongs to its pings, unread), then: its connection reset, its
  // sending side closed (still reading nothing), or nothing at all. Liveness checks are off, so
  // nothing but the connection's own state can end it.
  const endings = [
    ['reset', (ws) => ws._socket.resetAndDestroy(), /^read tcp .*: connection reset by peer$/],
    ['half-closed', (ws) => ws._socket.end(), /^websocket: outbound queue overflow \(the peer stopped reading\)$/],
    ['silent', () => {}, /^websocket: outbound queue overflow \(the peer stopped reading\)$/],
  ];
  for (const [name, end, reason] of endings) {
    test(`a paused peer whose connection is ${name} leaves, and the others are told`, async () => {
      const hub = await hubWith({ PEER_TIMEOUT_MS: '0' });
      const watcher = await open(hub);
      const pinger = await open(hub);
      pinger._socket.pause(); // reads nothing from here on; its pongs pile up at the hub
      const payload = Buffer.alloc(125, 'p');
      // Until the hub has stopped reading it (what it sends then waits in this client).
      while (pinger.bufferedAmount < 4 * MiB) {
        for (let i = 0; i < 1000; ++i) pinger.ping(payload);
        await sleep(1);
      }
      assert.equal(await peersConnected(hub), 2);
      end(pinger);
      const left = await waitFor(
        () => watcher.got.find((m) => m.type === 'peer-disconnected' && m.data.peerId === pinger.peerId),
        'the paused peer reported gone', 30000);
      assert.match(left.data.reason, reason);
      await waitFor(async () => (await peersConnected(hub)) === 1, 'the hub counting one peer', 5000);
      pinger.terminate();
      watcher.close();
      await within(5000, watcher.closed, 'the watcher closed');
    });
  }

  // A receiver sent far more than it reads in the stated time holds its sender back all along,
  // although its queue moves every few seconds: it is dropped once it has held the sender for
  // 10 s without a break, and the sender is read again.
  test('a receiver that holds its sender back for the stated time is dropped, however much it reads meanwhile', async () => {
    const hub = await hubWith({ SHARDS: '1' });
    const victim = await open(hub), flooder = await open(hub), watcher = await open(hub);
    const stopReading = readAtRate(victim, 384 * 1024);
    // 1 MiB offers of '<', written as 6 MiB frames: each takes some 16 s at that pace.
    const blob = '<'.repeat(MiB - 256);
    for (let i = 0; i < 8; ++i)
      flooder.send(JSON.stringify({ type: 'offer', targetPeerId: victim.peerId, data: { n: i, sdp: blob } }));
    const left = await waitFor(() => watcher.got.find((m) => m.type === 'peer-disconnected'), 'the receiver dropped', 40000);
    const read = victim._socket.bytesRead;
    stopReading();
    assert.equal(left.data.peerId, victim.peerId);
    assert.equal(left.data.reason, 'websocket: outbound queue overflow (the peer stopped reading)');
    assert.ok(read > 4 * MiB, `the receiver read only ${read} bytes`);
    assert.ok((await metric(hub, 'vostrel_senders_held_total')) > 0, 'the flooder was never held');
    await flooderServedAndClosed(flooder, victim, watcher);
  });
});

describe('a flood longer than the stated time at a peer that reads', () => {
  // Held again and again for well over 10 s in all, each time for less than a second: the
  // receiver is never dropped for it.
  test('a receiver reading a steady 1 MiB/s is never dropped, and gets everything in order', async () => {
    const hub = await hubWith({ SHARDS: '2' });
    const victim = await open(hub), flooder = await open(hub);
    const heldBefore = await metric(hub, 'vostrel_senders_held_total');
    const stopReading = readAtRate(victim, MiB);
    const blob = 'v'.repeat(16 * 1024);
    let sent = 0;
    const until = Date.now() + 15000;
    while (Date.now() < until) {
      if (flooder.bufferedAmount > 2 * MiB) {
        await sleep(5);
        continue;
      }
      flooder.send(JSON.stringify({ type: 'offer', targetPeerId: victim.peerId, data: { n: sent++, sdp: blob } }));
      await new Promise((r) => setImmediate(r));
    }
    const held = (await metric(hub, 'vostrel_senders_held_total')) - heldBefore;
    stopReading();
    const offers = () => victim.got.filter((m) => m.type === 'offer');
    await waitFor(() => offers().length === sent || victim.isClosed, 'every offer at the receiver', 60000);
    assert.equal(victim.isClosed, false, 'the receiver was dropped');
    offers().forEach((m, i) => assert.equal(m.data.n, i));
    assert.ok(held >= 3, `the flooder was held ${held} times`);
    victim.close();
    flooder.close();
    await Promise.all([victim.closed, flooder.closed]);
  });
});
