// What standard clients see of a hub serving TLS (TLS_CERT_FILE, TLS_KEY_FILE): the npm `ws`
// client over wss, Node's https and curl on the status endpoints, and clients that do not
// speak TLS, or not a version and cipher the hub accepts. The certificates come from the
// openssl command (a test CA and a server certificate for localhost it signed).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { after, before, describe, test } from 'node:test';
import WebSocket from 'ws';
import { getJsonTls, startHub, waitFor, within } from '../e2e/lib/harness.mjs';

const MiB = 1 << 20;
const id = (c) => c.repeat(40);
let seq = 0;
const freshId = () => (++seq).toString(16).padStart(40, '0');

/** A CA and a server certificate for localhost and 127.0.0.1, in a new directory. */
function makeCertificates() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'vostrel-tls-'));
  const at = (f) => path.join(dir, f);
  const ssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  ssl('req', '-x509', ...ec, '-keyout', at('ca.key'), '-out', at('ca.pem'), '-days', '2', '-subj', '/CN=vostrel test CA');
  ssl('req', ...ec, '-keyout', at('server.key'), '-out', at('server.csr'), '-subj', '/CN=localhost');
  writeFileSync(at('ext.cnf'), 'subjectAltName=DNS:localhost,IP:127.0.0.1\n');
  ssl('x509', '-req', '-in', at('server.csr'), '-CA', at('ca.pem'), '-CAkey', at('ca.key'), '-CAcreateserial',
    '-out', at('server.pem'), '-days', '2', '-extfile', at('ext.cnf'));
  return { dir, ca: readFileSync(at('ca.pem')), caFile: at('ca.pem'), cert: at('server.pem'), key: at('server.key') };
}

describe('a hub serving TLS, as standard clients see it', () => {
  let certs, hub;
  before(async () => {
    certs = makeCertificates();
    hub = await startHub({ TLS_CERT_FILE: certs.cert, TLS_KEY_FILE: certs.key }, { ca: certs.ca });
  });
  after(async () => {
    await hub?.stop();
    if (certs) rmSync(certs.dir, { recursive: true, force: true });
  });

  /** An open wss client under `peerId`, past the hub's "connected"; with the messages it got. */
  async function open(peerId = freshId()) {
    const ws = new WebSocket(`${hub.url}?peerId=${peerId}`, { ca: certs.ca });
    ws.got = [];
    ws.on('message', (data) => ws.got.push(JSON.parse(data.toString())));
    ws.closed = once(ws, 'close').then(([code, reason]) => ({ code, reason: reason.toString() }));
    ws.on('error', () => {});
    await waitFor(() => ws.got.some((m) => m.type === 'connected'), 'connected', 5000);
    return ws;
  }

  test('wss peers discover each other and pass an offer', async () => {
    const a = await open(id('a')), b = await open(id('b'));
    a.send(JSON.stringify({ type: 'announce', networkName: 'n', data: { name: 'a' } }));
    await waitFor(() => hub, 'nothing', 100);
    b.send(JSON.stringify({ type: 'announce', networkName: 'n', data: { name: 'b' } }));
    await waitFor(() => a.got.find((m) => m.type === 'peer-discovered'), 'a told of b', 5000);
    b.send(JSON.stringify({ type: 'offer', targetPeerId: id('a'), networkName: 'n', data: { sdp: 'v=0' } }));
    const offer = await waitFor(() => a.got.find((m) => m.type === 'offer'), 'the offer', 5000);
    assert.equal(offer.fromPeerId, id('b'));
    assert.deepEqual(offer.data, { sdp: 'v=0' });
    a.close();
    b.close();
    await Promise.all([a.closed, b.closed]);
  });

  test('a message of exactly 1 MiB crosses wss; one byte more and far more are refused with 1009', async () => {
    const b = await open(id('c'));
    const head = JSON.stringify({ type: 'offer', targetPeerId: id('c'), data: '' });
    for (const size of [MiB, MiB + 1, 3 * MiB]) {
      const a = await open();
      const msg = head.slice(0, -2) + 'y'.repeat(size - head.length) + '"}';
      assert.equal(Buffer.byteLength(msg), size);
      a.send(msg);
      if (size <= MiB) {
        const offer = await waitFor(() => b.got.find((m) => m.type === 'offer'), 'the offer', 10000);
        assert.equal(offer.data.length, size - head.length);
        a.close();
        assert.equal((await a.closed).code, 1005);
      } else {
        const { code } = await within(10000, a.closed, `the close of a ${size}-byte message`);
        assert.equal(code, 1009, `a message of ${size} bytes`);
      }
    }
    b.close();
    await b.closed;
  });

  test('a replaced wss connection is told 4001 "replaced"', async () => {
    const older = await open(id('d'));
    const newer = await open(id('d'));
    assert.deepEqual(await older.closed, { code: 4001, reason: 'replaced' });
    assert.equal(newer.readyState, WebSocket.OPEN);
    newer.close();
    await newer.closed;
  });

  test('the status endpoints answer Node https and curl', async () => {
    const health = await getJsonTls(`${hub.http}/health`, certs.ca);
    assert.equal(health.status, 'healthy');
    const stats = await getJsonTls(`${hub.http}/stats`, certs.ca);
    assert.equal(stats.port, hub.port);
    const out = execFileSync('curl', ['-sS', '--cacert', certs.caFile, '-w', '%{http_code} %{ssl_verify_result}',
      `${hub.http}/health`], { encoding: 'utf8' });
    const [, body, status] = out.match(/^(.*\n)(\d+ \d+)$/s);
    assert.equal(JSON.parse(body).status, 'healthy');
    assert.equal(status, '200 0', 'status 200, certificate verified');
  });

  test('a client that speaks plain HTTP is told so in plain text', async () => {
    const out = execFileSync('curl', ['-sS', '-w', '\n%{http_code}', `http://127.0.0.1:${hub.port}/health`], {
      encoding: 'utf8',
    });
    assert.equal(out, 'Client sent an HTTP request to an HTTPS server.\n\n400');
    const ws = new WebSocket(`ws://127.0.0.1:${hub.port}/ws?peerId=${freshId()}`);
    const [err] = await within(5000, once(ws, 'error'), 'the plain ws client refused');
    assert.match(err.message, /Unexpected server response: 400/);
  });

  test('bytes that are neither TLS nor HTTP end the connection, and the hub serves on', async () => {
    const sock = net.connect(hub.port, '127.0.0.1');
    await once(sock, 'connect');
    sock.on('error', () => {});
    sock.resume();
    sock.write(Buffer.from([0, 1, 2, 3, 4, 5, 6, 7, 13, 10, 13, 10]));
    await within(5000, once(sock, 'close'), 'the hub ending the connection');
    assert.equal((await getJsonTls(`${hub.http}/health`, certs.ca)).status, 'healthy');
  });

  test('a TLS client offering only what the hub refuses fails its handshake', async () => {
    const cases = [
      ['TLS 1.1 and older', { minVersion: 'TLSv1', maxVersion: 'TLSv1.1', ciphers: 'DEFAULT@SECLEVEL=0' }],
      ['TLS 1.2 without forward secrecy', { minVersion: 'TLSv1.2', maxVersion: 'TLSv1.2', ciphers: 'AES128-GCM-SHA256' }],
    ];
    for (const [what, options] of cases) {
      const sock = tls.connect({ port: hub.port, host: '127.0.0.1', servername: 'localhost', ca: certs.ca, ...options });
      const closed = new Promise((resolve) => sock.on('close', resolve));
      const [err] = await within(5000, once(sock, 'error'), what);
      sock.on('error', () => {});
      assert.match(err.code, /^ERR_SSL_(TLSV1_ALERT_PROTOCOL_VERSION|SSLV3_ALERT_HANDSHAKE_FAILURE)$/, what);
      await within(5000, closed, `${what}: the connection's end`);
    }
    const ok = tls.connect({ port: hub.port, host: '127.0.0.1', servername: 'localhost', ca: certs.ca, maxVersion: 'TLSv1.2' });
    await within(5000, once(ok, 'secureConnect'), 'a TLS 1.2 handshake');
    assert.equal(ok.getProtocol(), 'TLSv1.2');
    assert.match(ok.getCipher().name, /^ECDHE-/);
    const closed = new Promise((resolve) => ok.on('close', resolve));
    ok.end();
    await within(5000, closed, 'the end of the TLS 1.2 connection');
  });
});
