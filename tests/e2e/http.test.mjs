// The hub's HTTP limits as standard clients see them: Node's http module, its WebSocket and
// curl get a whole answer (414, 431, 400, 401) for requests over a limit, never a reset, and
// the hub goes on serving.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import http from 'node:http';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';
import { startHub } from './lib/harness.mjs';

const run = promisify(execFile);

/** One request with Node's http client; resolves with the status and the whole body. */
function request(hub, { path = '/health', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(`${hub.http}${path}`, { method: 'GET', headers, agent: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => (text += chunk));
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(body);
  });
}

/** Opens a WebSocket; resolves 'open' or 'error', whichever comes first. */
function dial(url) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url);
    ws.onopen = () => {
      ws.close();
      resolve('open');
    };
    ws.onerror = () => resolve('error');
  });
}

const peerId = 'ab'.repeat(20);

/** Writes `text` on a raw connection; resolves with all that came back once the hub closed it
 * (`closed` false when it was still open after 10 s). */
function raw(hub, text) {
  return new Promise((resolve, reject) => {
    const { hostname, port } = new URL(hub.http);
    const socket = net.connect({ host: hostname, port: Number(port) });
    let data = '';
    const timer = setTimeout(() => {
      socket.destroy();
      resolve({ data, closed: false });
    }, 10_000);
    socket.setEncoding('latin1');
    socket.on('data', (chunk) => (data += chunk));
    socket.on('close', () => {
      clearTimeout(timer);
      resolve({ data, closed: true });
    });
    socket.on('error', reject);
    socket.end(text);
  });
}

describe('HTTP limits seen by standard clients', () => {
  let open;
  let guarded;
  before(async () => {
    [open, guarded] = await Promise.all([startHub(), startHub({ AUTH_TOKEN: 's3cret' })]);
  });
  after(async () => Promise.all([open, guarded].map((hub) => hub?.stop())));

  test('Node http: fields and targets at and past their limits', async () => {
    const cases = [
      [{ headers: { 'X-Big': 'v'.repeat(8 * 1024) } }, 200],
      [{ headers: { 'X-Big': 'v'.repeat(32 * 1024 - 5) } }, 200],
      [{ headers: { 'X-Big': 'v'.repeat(64 * 1024) } }, 431, '431 Request Header Fields Too Large'],
      [{ headers: { ['X-' + 'n'.repeat(70000)]: 'v' } }, 431, '431 Request Header Fields Too Large'],
      [{ path: '/health?q=' + 'q'.repeat(16384 - 10) }, 200],
      [{ path: '/health/?x=' + 'x'.repeat(70000) }, 414, '414 URI Too Long'],
      [{ path: `/ws/?peerId=${peerId}&x=` + 'x'.repeat(70000) }, 414, '414 URI Too Long'],
      [{ headers: { 'Content-Length': 3 << 20 }, body: 'b'.repeat(3 << 20) }, 400, '400 Bad Request'],
    ];
    for (const [options, status, body] of cases) {
      const res = await request(open, options);
      assert.equal(res.status, status, JSON.stringify(options).slice(0, 60));
      if (body) assert.equal(res.body, body);
    }
  });

  test('Node http: a 401 to a request with a body arrives whole', async () => {
    const res = await request(guarded, {
      path: `/ws?peerId=${peerId}`,
      headers: { Connection: 'close', Upgrade: 'websocket', 'Content-Length': 900 << 10 },
      body: 'z'.repeat(900 << 10),
    });
    assert.equal(res.status, 401);
    assert.equal(res.body, 'unauthorized\n');
  });

  test('WebSocket: a target over the limit is refused, a peer is still admitted', async () => {
    assert.equal(await dial(`${open.url}?peerId=${peerId}&pad=${'p'.repeat(20000)}`), 'error');
    assert.equal(await dial(`${open.url}?peerId=${peerId}`), 'open');
  });

  test('a body with two readings is refused with 400 and the request behind it never answered', async () => {
    const smuggled = 'GET /ready HTTP/1.1\r\nHost: x\r\n\r\n';
    const length = String(smuggled.length);
    const rows = [
      ['Transfer-Encoding: chunked, identity', `0\r\n\r\n${smuggled}`],
      ['Transfer-Encoding: xchunked', `0\r\n\r\n${smuggled}`],
      ['Transfer-Encoding: identity', smuggled],
      [`Transfer-Encoding: identity\r\nContent-Length: ${length}`, smuggled],
      [`Content-Length: ${length}\r\nTransfer-Encoding: identity`, smuggled],
      [`Content-Length: 0\r\nContent-Length: ${length}`, smuggled],
      [`Content-Length: 0, ${length}`, smuggled],
      [`X-Forwarded-For: 192.0.2.7\r\nVia: 1.1 edge\r\nTransfer-Encoding: chunked, identity`, `0\r\n\r\n${smuggled}`],
    ];
    for (const [fields, body] of rows) {
      const res = await raw(open, `GET /health HTTP/1.1\r\nHost: x\r\n${fields}\r\n\r\n${body}`);
      assert.match(res.data, /^HTTP\/1\.1 400 Bad Request\r\n/, fields);
      assert.equal(res.data.split('HTTP/1.1 ').length - 1, 1, `${fields}: answered twice`);
      assert.ok(res.closed, `${fields}: left open`);
    }
    // One reading: the same text in a chunked body is a body, never a request.
    const chunked = `${smuggled.length.toString(16)}\r\n${smuggled}\r\n0\r\n\r\n`;
    const res = await raw(
      open,
      `GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n${chunked}`,
    );
    assert.match(res.data, /^HTTP\/1\.1 200 OK\r\n/);
    assert.equal(res.data.split('HTTP/1.1 ').length - 1, 1);
  });

  test('curl: a 64 KB header gets 431 and a 70,000-byte query 414, not a reset', async (t) => {
    try {
      await run('curl', ['--version']);
    } catch {
      t.skip('no curl here');
      return;
    }
    const code = async (...args) =>
      (await run('curl', ['-sS', '-o', '/dev/null', '-w', '%{http_code}', ...args], { maxBuffer: 1 << 20 })).stdout;
    assert.equal(await code('-H', `X-Big: ${'v'.repeat(64 * 1024)}`, `${open.http}/health`), '431');
    assert.equal(await code(`${open.http}/health/?x=${'x'.repeat(70000)}`), '414');
    assert.equal(await code('-H', `X-Big: ${'v'.repeat(8 * 1024)}`, `${open.http}/health`), '200');
  });
});
