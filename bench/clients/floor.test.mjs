// The floor (build/floor) as a standard WebSocket client library sees it (the npm `ws` package):
// relaying at and past its message limit, its refusals, closes and replacement, and the bound
// on what a peer that stops reading can make it hold. Run with two shards, so relays cross
// threads.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';

const here = path.dirname(fileURLToPath(import.meta.url));
const floorBinary = process.env.FLOOR_BINARY || path.resolve(here, '../../build/floor');
const KiB = 1024;
const MiB = 1 << 20;
let seq = 0;
const freshId = () => `p${process.pid}x${++seq}`.padEnd(40, '0');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(probe, what, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(10);
  }
}

/** Rejects when `promise` takes longer than `ms`. */
function within(ms, promise, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

async function freePort() {
  const server = net.createServer().listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

async function startFloor(shards) {
  const port = await freePort();
  const child = spawn(floorBinary, [], {
    env: { ...process.env, PORT: String(port), HOST: '127.0.0.1', SHARDS: String(shards) },
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  const exited = once(child, 'exit');
  await waitFor(
    () =>
      new Promise((resolve) => {
        const s = net.connect(port, '127.0.0.1', () => {
          s.destroy();
          resolve(true);
        });
        s.on('error', () => resolve(false));
      }),
    'the floor to listen',
  );
  return {
    url: `ws://127.0.0.1:${port}/ws`,
    port,
    peakKiB: () => Number(/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${child.pid}/status`, 'utf8'))[1]),
    alive: () => child.exitCode === null && child.signalCode === null,
    async stop() {
      child.kill('SIGKILL');
      await exited;
    },
  };
}

/** An open client under `peerId`, past the floor's "connected"; with the messages it got. */
async function open(floor, peerId = freshId()) {
  const ws = new WebSocket(`${floor.url}?peerId=${peerId}`, { maxPayload: 4 * MiB });
  ws.peerId = peerId;
  ws.got = [];
  ws.on('message', (data) => ws.got.push(data.toString()));
  ws.closed = once(ws, 'close').then(([code]) => code);
  ws.on('error', () => {}); // a write after the close is not what these tests look at
  await waitFor(() => ws.got.some((m) => m.startsWith('{"type":"connected"')), 'connected');
  return ws;
}

/** A signal to `target` whose whole text is exactly `bytes` long. */
function signalOf(target, bytes, fill = 'y') {
  const head = `{"type":"offer","targetPeerId":"${target}","data":"`;
  return head + fill.repeat(bytes - head.length - 2) + '"}';
}

/** What an upgrade request gets: the status line of the answer. */
async function statusOf(port, request) {
  const s = net.connect(port, '127.0.0.1');
  await once(s, 'connect');
  s.write(request);
  let text = '';
  s.on('data', (d) => (text += d.toString('latin1')));
  await waitFor(() => text.includes('\r\n'), 'an answer');
  s.destroy();
  return text.slice(0, text.indexOf('\r\n'));
}

function requestOf(target, padTo = 0) {
  let head = `GET ${target} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
    'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n';
  const filler = 'X-Pad: ';
  if (padTo) head += filler + 'p'.repeat(padTo - head.length - filler.length - 4) + '\r\n';
  return head + '\r\n';
}

describe('the floor, as a standard client sees it', () => {
  let floor;
  before(async () => {
    floor = await startFloor(2);
  });
  after(async () => floor.stop());

  test('messages of 100 B, 64 KiB and exactly 1 MiB arrive unchanged and in order', async () => {
    const a = await open(floor), b = await open(floor), c = await open(floor);
    const sizes = [100, 64 * KiB, MiB, 200, MiB, 64 * KiB + 1];
    const sent = sizes.map((n, i) => signalOf(b.peerId, n, String.fromCharCode(97 + i)));
    for (const m of sent) a.send(m);
    c.send(signalOf(b.peerId, 100, 'z')); // another sender meanwhile, on the other shard
    await waitFor(() => b.got.length >= 1 + sent.length + 1, 'every message');
    const fromA = b.got.filter((m) => !m.includes('"zzz'));
    assert.deepEqual(fromA.slice(1), sent);
    for (const ws of [a, b, c]) ws.close();
  });

  test('a message over 1 MiB is answered with 1009, however far over', async () => {
    for (const size of [MiB + 1, 3 * MiB]) {
      const ws = await open(floor);
      ws.send('x'.repeat(size));
      assert.equal(await ws.closed, 1009, `a message of ${size} bytes`);
    }
  });

  test('a close is answered with the same code', async () => {
    const ws = await open(floor);
    ws.close(4000);
    assert.equal(await ws.closed, 4000);
  });

  test('"ping" is answered with "pong" naming the peer; a message for nobody is dropped', async () => {
    const ws = await open(floor);
    ws.send(signalOf(freshId(), 100));
    ws.send('{"type":"no target"}');
    ws.send('{"type":"ping"}');
    const pong = await waitFor(() => ws.got.find((m) => m.startsWith('{"type":"pong"')), 'pong');
    assert.equal(JSON.parse(pong).targetPeerId, ws.peerId);
    assert.equal(ws.got.length, 2);
    ws.close();
  });

  test('a newer connection under a peer id takes its messages; the older is closed', async () => {
    const id = freshId();
    const older = await open(floor, id);
    const newer = await open(floor, id);
    await older.closed;
    const a = await open(floor);
    a.send(signalOf(id, 120));
    await waitFor(() => newer.got.length === 2, 'the signal at the newer connection');
    for (const ws of [a, newer]) ws.close();
  });

  test('peer ids of 128 characters are admitted; 129, none and odd characters are refused', async () => {
    assert.equal(await statusOf(floor.port, requestOf(`/ws?peerId=${'a'.repeat(128)}`)),
      'HTTP/1.1 101 Switching Protocols');
    for (const target of [`/ws?peerId=${'a'.repeat(129)}`, '/ws', '/ws?peerId=a%0A', '/ws?peerId='])
      assert.equal(await statusOf(floor.port, requestOf(target)), 'HTTP/1.1 403 Forbidden', target);
    assert.equal(await statusOf(floor.port, requestOf('/other?peerId=a')), 'HTTP/1.1 404 Not Found');
  });

  test('a request head of 8 KiB is read; one byte more, or far more, is refused with 431', async () => {
    const target = `/ws?peerId=${freshId()}`;
    assert.equal(requestOf(target, 8 * KiB).length, 8 * KiB);
    assert.equal(await statusOf(floor.port, requestOf(target, 8 * KiB)), 'HTTP/1.1 101 Switching Protocols');
    for (const size of [8 * KiB + 1, 64 * KiB])
      assert.equal(await statusOf(floor.port, requestOf(target, size)),
        'HTTP/1.1 431 Request Header Fields Too Large', `${size} bytes`);
  });

  test('a peer that stops reading is dropped; what it leaves behind stays bounded', async () => {
    // The stalled receiver: upgraded by hand, then never read from.
    const id = freshId();
    const stalled = net.connect(floor.port, '127.0.0.1');
    await once(stalled, 'connect');
    stalled.write(requestOf(`/ws?peerId=${id}`));
    await once(stalled, 'data');
    stalled.pause();
    const ended = once(stalled, 'close');

    const sender = await open(floor);
    const chunk = signalOf(id, MiB);
    for (let i = 0; i < 100; ++i) {
      sender.send(chunk);
      // Let the sender's own buffer drain, so the floor, not the client, holds the backlog.
      await waitFor(() => sender.bufferedAmount < 4 * MiB, 'the sender to drain', 20000);
    }
    // Once dropped, the stalled peer's id leads nowhere, and the floor still answers others.
    sender.send('{"type":"ping"}');
    await waitFor(() => sender.got.some((m) => m.startsWith('{"type":"pong"')), 'pong', 20000);
    stalled.resume();
    stalled.on('data', () => {});
    await within(10000, ended, 'the stalled peer to be dropped');
    assert.ok(floor.alive());
    // 100 MiB went to a peer that read nothing; the floor held its 4 MiB queue and a few
    // messages under way, never the backlog.
    assert.ok(floor.peakKiB() < 48 * 1024, `peak RSS ${floor.peakKiB()} KiB`);
    sender.close();
  });
});
