// Events for the backend, received by a Node http server as an application's backend would:
// every batch's signature and time stamp checked, each peer's events in order, every event
// delivered after the receiver failed for a while, and a receiver that never answers costing
// the hub a bounded queue and the peers nothing.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import http from 'node:http';
import { once } from 'node:events';
import { after, test } from 'node:test';
import { HubClient } from '../../clients/js/vostrel.js';
import { freePort, startHub, waitFor, within } from './lib/harness.mjs';

const SECRET = 'events secret, sixteen bytes at least';
const cleanups = [];
after(async () => {
  for (const clean of cleanups.reverse()) await clean();
});

/** The check a backend makes (as the README shows it): the signature over "<t>.<body>" and a
 *  time stamp no more than five minutes off. */
function verified(header, body, secret = SECRET) {
  const m = /^t=(\d+),v1=([0-9a-f]{64})$/.exec(header ?? '');
  if (!m) return false;
  const expected = crypto.createHmac('sha256', secret).update(`${m[1]}.${body}`).digest();
  const given = Buffer.from(m[2], 'hex');
  return crypto.timingSafeEqual(expected, given) && Math.abs(Date.now() / 1000 - Number(m[1])) <= 300;
}

/** A receiver on a free port: `answer(req)` gives the status, or null for no answer at all. */
async function receiver(answer = () => 200) {
  const r = { batches: [], events: [], bad: 0, requests: 0 };
  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      r.requests++;
      const status = answer(req);
      if (status === null) return; // never answered
      if (!verified(req.headers['x-vostrel-signature'], body)) {
        r.bad++;
        res.writeHead(401).end();
        return;
      }
      if (status === 200) {
        const batch = JSON.parse(body);
        r.batches.push(batch);
        r.events.push(...batch.events);
      }
      res.writeHead(status).end();
    });
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  r.url = `http://127.0.0.1:${server.address().port}/hooks/vostrel`;
  cleanups.push(() => {
    server.closeAllConnections();
    server.close();
  });
  return r;
}

async function hubWith(env) {
  const hub = await startHub({ EVENTS_SECRET: SECRET, ...env });
  cleanups.push(() => hub.stop());
  return hub;
}

async function client(hub) {
  const c = new HubClient({ url: hub.url, reconnect: false });
  cleanups.push(() => c.close());
  await c.connect();
  return c;
}

async function drained(c) {
  const pong = c.next('pong');
  c.ping();
  await pong;
}

const byPeer = (events, peerId) => events.filter((e) => e.peerId === peerId);

test('signed batches carry each peer\'s events in order', async () => {
  const r = await receiver();
  const hub = await hubWith({ EVENTS_URL: r.url });
  const [a, b] = [await client(hub), await client(hub)];
  a.announce('room', { name: 'a' });
  a.announce('lobby');
  b.announce('room', { name: 'b' });
  await Promise.all([a, b].map(drained));
  a.leave('room');
  await drained(a);
  const bGone = a.next('peer-disconnected');
  b.close(4002, 'done');
  await bGone;
  a.goodbye({ bye: true });
  await waitFor(() => byPeer(r.events, a.peerId).length === 6 && byPeer(r.events, b.peerId).length === 3, 'the events');

  assert.equal(r.bad, 0);
  const shape = (e) => {
    const { id, seq, time, connection, remoteAddress, ...rest } = e;
    assert.ok(Number.isInteger(seq) && Number.isInteger(time) && Number.isInteger(connection));
    assert.equal(id, `${r.batches[0].hub}-${seq}`);
    return rest;
  };
  assert.deepEqual(byPeer(r.events, a.peerId).map(shape), [
    { type: 'peer.admitted', peerId: a.peerId },
    { type: 'peer.announced', peerId: a.peerId, network: 'room', data: { name: 'a' } },
    { type: 'peer.announced', peerId: a.peerId, network: 'lobby', data: {} },
    { type: 'peer.left-network', peerId: a.peerId, network: 'room', reason: 'leave' },
    { type: 'peer.goodbye', peerId: a.peerId, data: { bye: true } },
    { type: 'peer.departed', peerId: a.peerId, cause: 'close', reason: 'websocket: close 1000 (normal)' },
  ]);
  assert.deepEqual(byPeer(r.events, b.peerId).map(shape), [
    { type: 'peer.admitted', peerId: b.peerId },
    { type: 'peer.announced', peerId: b.peerId, network: 'room', data: { name: 'b' } },
    { type: 'peer.departed', peerId: b.peerId, cause: 'close', reason: 'websocket: close 4002: done' },
  ]);
  assert.match(r.events[0].remoteAddress, /^127\.0\.0\.1:\d+$/);
  // One sequence for the hub: strictly rising, nothing missing, nothing twice.
  const seqs = r.events.map((e) => e.seq);
  assert.deepEqual(seqs, seqs.map((_, i) => i + 1));
  // A forged or stale signature is what the check refuses.
  const body = JSON.stringify(r.batches[0]);
  assert.equal(verified(`t=${Math.floor(Date.now() / 1000)},v1=${'0'.repeat(64)}`, body), false);
  const old = Math.floor(Date.now() / 1000) - 3600;
  const stale = crypto.createHmac('sha256', SECRET).update(`${old}.${body}`).digest('hex');
  assert.equal(verified(`t=${old},v1=${stale}`, body), false);
});

test('a clean stop hands the receiver the peers\' departures, and counts what it did not take', async () => {
  for (const { answers, code } of [
    { answers: true, code: 0 },
    { answers: false, code: 1 },
  ]) {
    const r = await receiver(() => (answers ? 200 : null));
    const hub = await hubWith({ EVENTS_URL: r.url, SHUTDOWN_TIMEOUT_MS: '1500', LOG_LEVEL: 'info' });
    const peers = [await client(hub), await client(hub)];
    peers.forEach((p) => p.announce('room'));
    await Promise.all(peers.map(drained));
    const exit = await hub.stop();
    assert.equal(exit.code, code, hub.log());
    if (answers) {
      for (const p of peers) {
        const departed = byPeer(r.events, p.peerId).filter((e) => e.type === 'peer.departed');
        assert.deepEqual(departed.map((e) => e.cause), ['shutdown'], `departure of ${p.peerId}`);
      }
      assert.doesNotMatch(hub.log(), /shutdown_incomplete/);
    } else {
      // Two admissions, two announces and two departures never taken.
      const line = /shutdown_incomplete.*eventsUndelivered=(\d+)/.exec(hub.log());
      assert.ok(line, hub.log());
      assert.equal(Number(line[1]), 6);
    }
  }
});

test('a receiver that fails for a while and recovers gets every event', async () => {
  let failing = true;
  const r = await receiver(() => (failing ? 500 : 200));
  const hub = await hubWith({ EVENTS_URL: r.url });
  const peers = [];
  for (let i = 0; i < 20; i++) {
    const c = await client(hub);
    c.announce('crowd', { i });
    peers.push(c);
  }
  await Promise.all(peers.map(drained));
  for (const c of peers.slice(0, 10)) c.close();
  await waitFor(() => r.requests >= 3, 'a few failed posts');
  failing = false;
  // 20 admitted, 20 announced, 10 departed: 50 events, each at least once.
  await waitFor(() => new Set(r.events.map((e) => e.id)).size === 50, 'every event after the recovery', 40000);
  const seqs = [...new Set(r.events.map((e) => e.seq))].sort((x, y) => x - y);
  assert.deepEqual(seqs, seqs.map((_, i) => i + 1));
  for (const c of peers) {
    const types = byPeer(r.events, c.peerId).map((e) => e.type);
    assert.deepEqual(types.slice(0, 2), ['peer.admitted', 'peer.announced']);
  }
  // The hub counts a batch once it has read the receiver's answer, a moment after the receiver
  // has the events.
  const metrics = await waitFor(async () => {
    const text = await (await fetch(`${hub.http}/metrics`)).text();
    return /^vostrel_events_delivered_total 50$/m.test(text) && text;
  }, 'the deliveries counted');
  assert.match(metrics, /^vostrel_events_dropped_total 0$/m);
  assert.match(metrics, /^vostrel_events_posts_failed_total [1-9]\d*$/m);
});

test('a receiver that never answers costs a bounded queue, and the peers notice nothing', async () => {
  const r = await receiver(() => null);
  const hub = await hubWith({ EVENTS_URL: r.url, EVENTS_MAX_QUEUED: '40' });
  const [a, b] = [await client(hub), await client(hub)];
  a.announce('talk');
  b.announce('talk');
  await Promise.all([a, b].map(drained));
  await waitFor(() => r.requests >= 1, 'the first post, never answered');
  // 100 more events while the receiver holds the hub's post.
  for (let i = 0; i < 50; i++) {
    const c = await client(hub);
    c.announce('crowd');
    await drained(c);
  }
  // Signals still flow at once.
  for (let i = 0; i < 20; i++) {
    const offer = b.next('offer');
    a.signal('offer', b.peerId, { type: 'offer', sdp: `v=0 ${i}` });
    assert.equal((await within(2000, offer, 'an offer while the receiver hangs')).data.sdp, `v=0 ${i}`);
  }
  const metrics = await (await fetch(`${hub.http}/metrics`)).text();
  const value = (name) => Number(new RegExp(`^${name} (\\d+)$`, 'm').exec(metrics)?.[1]);
  assert.equal(value('vostrel_events_queued'), 40);
  // 4 events before and 100 after: all but the 40 newest are gone, counted.
  assert.equal(value('vostrel_events_dropped_total'), 104 - 40);
  assert.equal(value('vostrel_events_delivered_total'), 0);
  assert.ok(value('vostrel_events_queued_bytes') < 40 * 1024, String(value('vostrel_events_queued_bytes')));
});

test('in a cluster each node posts its own peers\' events', async () => {
  const natsPort = await freePort();
  const nats = spawn('setpriv', ['--pdeathsig', 'KILL', 'nats-server', '-a', '127.0.0.1', '-p', String(natsPort)], {
    stdio: 'ignore',
  });
  cleanups.push(async () => {
    nats.kill('SIGTERM');
    await once(nats, 'exit');
  });
  const r = await receiver();
  const cluster = {
    EVENTS_URL: r.url,
    CLUSTER_NATS_URL: `nats://127.0.0.1:${natsPort}`,
    CLUSTER_HEARTBEAT_MS: '200',
    CLUSTER_NODE_TIMEOUT_MS: '1500',
  };
  await waitFor(async () => {
    try {
      await fetch(`http://127.0.0.1:${natsPort}`);
    } catch (err) {
      return err.cause?.code !== 'ECONNREFUSED';
    }
    return true;
  }, 'nats-server');
  const [h0, h1] = [await hubWith(cluster), await hubWith(cluster)];
  await waitFor(async () => {
    const views = await Promise.all([h0, h1].map(async (h) => (await fetch(`${h.http}/cluster`)).json()));
    return views.every((v) => v.nodes?.length === 2);
  }, 'the cluster');
  const a = await client(h0);
  a.announce('room', { on: 0 });
  const found = a.next('peer-discovered');
  const b = await client(h1);
  b.announce('room', { on: 1 });
  await within(5000, found, 'discovery across the nodes');
  await waitFor(() => byPeer(r.events, a.peerId).length === 2 && byPeer(r.events, b.peerId).length === 2, 'the events');
  const hubOf = (peerId) => new Set(r.batches.filter((x) => x.events.some((e) => e.peerId === peerId)).map((x) => x.hub));
  const [hubA, hubB] = [hubOf(a.peerId), hubOf(b.peerId)];
  assert.equal(hubA.size, 1);
  assert.equal(hubB.size, 1);
  assert.notDeepEqual(hubA, hubB);
  assert.deepEqual(byPeer(r.events, b.peerId).map((e) => e.type), ['peer.admitted', 'peer.announced']);
  // Each node's own sequence: the events of b's node are 1 and 2 of its own.
  assert.deepEqual(byPeer(r.events, b.peerId).map((e) => e.seq), [1, 2]);
});
