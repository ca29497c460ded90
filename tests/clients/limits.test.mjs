// What a standard WebSocket client library (the npm `ws` package, as Node servers and many apps
// use) sees of the hub's limits and of every close the hub starts: the close code must arrive,
// never a bare reset (which such clients report as 1006).
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';
import WebSocket from 'ws';
import { sleep, startHub, waitFor, within } from '../e2e/lib/harness.mjs';

const MiB = 1 << 20;
const id = (c) => c.repeat(40);
let seq = 0;
const freshId = () => (++seq).toString(16).padStart(40, '0');

/** An open client under `peerId`, past the hub's "connected"; with the messages it got. */
async function open(hub, peerId = freshId()) {
  const ws = new WebSocket(`${hub.url}?peerId=${peerId}`);
  ws.got = [];
  ws.on('message', (data) => ws.got.push(JSON.parse(data.toString())));
  ws.closed = once(ws, 'close').then(([code, reason]) => ({ code, reason: reason.toString() }));
  ws.on('error', () => {}); // a failed write after the close is not the test's concern
  await waitFor(() => ws.got.some((m) => m.type === 'connected'), 'connected', 5000);
  return ws;
}

describe('limits and closes, as a standard client sees them', () => {
  let hub;
  before(async () => {
    hub = await startHub({ MAX_CONNECTIONS: '3', PEER_TIMEOUT_MS: '900' });
  });
  after(async () => hub.stop());

  test('a message over 1 MiB is refused with 1009, every time', async () => {
    for (const size of [MiB + 1, 3 * MiB, 3 * MiB, 3 * MiB, 3 * MiB, 3 * MiB, 3 * MiB, 3 * MiB, 3 * MiB, 3 * MiB]) {
      const ws = await open(hub);
      ws.send('x'.repeat(size));
      const { code } = await ws.closed;
      assert.equal(code, 1009, `a message of ${size} bytes`);
    }
  });

  test('a message of exactly 1 MiB is relayed', async () => {
    const a = await open(hub), b = await open(hub, id('b'));
    const head = JSON.stringify({ type: 'offer', targetPeerId: id('b'), data: '' });
    const msg = head.slice(0, -2) + 'y'.repeat(MiB - head.length) + '"}';
    assert.equal(Buffer.byteLength(msg), MiB);
    a.send(msg);
    const offer = await waitFor(() => b.got.find((m) => m.type === 'offer'), 'the offer', 5000);
    assert.equal(offer.data.length, MiB - head.length);
    a.close();
    b.close();
    await Promise.all([a.closed, b.closed]);
  });

  test('past the connection limit a client is told 1008 "max connections"', async () => {
    const held = [await open(hub), await open(hub), await open(hub)];
    const ws = new WebSocket(`${hub.url}?peerId=${freshId()}`);
    ws.on('error', () => {});
    const [code, reason] = await once(ws, 'close');
    assert.equal(code, 1008);
    assert.equal(reason.toString(), 'max connections');
    for (const h of held) h.close();
    await Promise.all(held.map((h) => h.closed));
  });

  test('a replaced connection is told 4001 "replaced"', async () => {
    const older = await open(hub, id('d'));
    const newer = await open(hub, id('d'));
    assert.deepEqual(await older.closed, { code: 4001, reason: 'replaced' });
    assert.equal(newer.readyState, WebSocket.OPEN);
    newer.close();
    await newer.closed;
  });

  test('a client that sends pings and reads nothing is paused, not queued for without end', async () => {
    const rssKiB = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${hub.pid}/status`, 'utf8'))[1]);
    const other = await open(hub);
    const pinger = await open(hub);
    pinger._socket.pause(); // reads nothing from here on; its pongs pile up at the hub
    const before = rssKiB();
    const payload = Buffer.alloc(125, 'p');
    let sent = 0;
    // Until 64 MiB are written, or the hub has stopped taking them (they wait in this client).
    while (sent < 64 * MiB && pinger.bufferedAmount < 8 * MiB) {
      for (let i = 0; i < 1000; ++i) pinger.ping(payload);
      sent += 1000 * 131;
      await sleep(1);
    }
    await sleep(500);
    const grown = rssKiB() - before;
    other.send(JSON.stringify({ type: 'ping' }));
    await waitFor(() => other.got.some((m) => m.type === 'pong'), 'the other client served', 5000);
    // A sanitizer build keeps freed memory in quarantine, so its RSS says nothing.
    if (!process.env.VOSTREL_SANITIZE) {
      assert.ok(grown < 16 * 1024, `the hub grew by ${grown} KiB for ${sent >> 20} MiB of pings`);
    }
    pinger.terminate();
    other.close();
    await other.closed;
  });

  test('a silent client that answers pings stays; a socket that answers nothing is ended', async () => {
    const quiet = await open(hub);
    // A raw connection past its handshake that never writes again (what it is sent is read and
    // thrown away, so that its end can be seen).
    const ghost = net.connect(hub.port, '127.0.0.1');
    await once(ghost, 'connect');
    ghost.write(
      `GET /ws?peerId=${freshId()} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
        'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n',
    );
    const ghostEnded = once(ghost, 'close');
    ghost.on('error', () => {});
    ghost.resume();
    await sleep(3000); // more than three times the time limit
    assert.equal(quiet.readyState, WebSocket.OPEN);
    await within(3000, ghostEnded, 'the hub ending the silent socket');
    const left = quiet.got.find((m) => m.type === 'peer-disconnected');
    assert.match(left.data.reason, /^websocket: no frame for 900 ms$/);
    quiet.close();
    await quiet.closed;
  });
});
