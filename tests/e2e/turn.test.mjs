// TURN credentials from the hub against a real TURN server: Debian's coturn on loopback with
// the shared-secret scheme ("use-auth-secret") and the hub's secret. Two node-datachannel peers,
// and two Chromium pages, allowed to use relayed candidates only open a data channel with
// nothing but the credentials the hub gave them; the same TURN server refuses credentials past
// their expiry and credentials made with another secret, so it is the hub's credentials that
// make it work.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import { once } from 'node:events';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import nodeDataChannel from 'node-datachannel';
import { RTCPeerConnection as NdcPeerConnection } from 'node-datachannel/polyfill';
import { chromium } from 'playwright-core';
import { HubClient, PeerMesh } from '../../clients/js/vostrel.js';
import { freePort, repoRoot, startHub, waitFor, within } from './lib/harness.mjs';

const SECRET = 'the secret the hub shares with coturn';
let turn; // {port, stop()}
const hubs = [];
const closers = [];

/** coturn on 127.0.0.1: shared-secret credentials, relaying on loopback, no TLS, no CLI. */
async function startCoturn(secret) {
  const port = await freePort();
  const dir = mkdtempSync(path.join(os.tmpdir(), 'vostrel-coturn-'));
  const child = spawn(
    'setpriv',
    [
      '--pdeathsig', 'KILL', 'turnserver', '-n',
      '--listening-ip=127.0.0.1', '--relay-ip=127.0.0.1', `--listening-port=${port}`,
      '--use-auth-secret', `--static-auth-secret=${secret}`, '--realm=vostrel.test',
      '--allow-loopback-peers', '--no-cli', '--no-tls', '--no-dtls', '--no-tcp-relay',
      '--min-port=49152', '--max-port=65535', `--userdb=${path.join(dir, 'turndb')}`,
      `--pidfile=${path.join(dir, 'pid')}`, '--log-file=stdout', '--simple-log',
    ],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  );
  let log = '';
  child.stdout.on('data', (chunk) => (log += chunk));
  child.stderr.on('data', (chunk) => (log += chunk));
  const exited = once(child, 'exit');
  // Ready once it answers a STUN binding request (which needs no credentials).
  await waitFor(() => stunAnswers(port), `coturn on port ${port}:\n${log}`, 10000, 100);
  return {
    port,
    log: () => log,
    async stop() {
      child.kill('SIGTERM');
      await exited;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

function stunAnswers(port) {
  return new Promise((resolve) => {
    const socket = dgram.createSocket('udp4');
    const request = Buffer.alloc(20);
    request.writeUInt16BE(0x0001, 0); // binding request, no attributes
    request.writeUInt32BE(0x2112a442, 4);
    crypto.randomFillSync(request, 8, 12);
    const done = (answered) => {
      clearTimeout(timer);
      socket.close();
      resolve(answered);
    };
    const timer = setTimeout(() => done(false), 200);
    socket.on('message', (msg) => done(msg.readUInt16BE(0) === 0x0101));
    socket.on('error', () => done(false));
    socket.send(request, port, '127.0.0.1');
  });
}

// node-datachannel's polyfill writes each TURN server as "turn:user:password@host" for
// libdatachannel, which decodes percent-escapes there: a user name holding ":" (as every
// shared-secret user name does) must be escaped, or the server sees only its first part.
// Every configuration the peers are built with is recorded.
const configs = [];
class RTCPeerConnection extends NdcPeerConnection {
  constructor(config = {}) {
    configs.push(config);
    const escaped = (config.iceServers ?? []).map((s) => ({
      ...s,
      ...(s.username === undefined ? {} : { username: encodeURIComponent(s.username) }),
      ...(s.credential === undefined ? {} : { credential: encodeURIComponent(s.credential) }),
    }));
    super({ ...config, iceServers: escaped });
  }
}

/** The relayed candidates a peer gathers with `iceServer` alone: none when the TURN server
 *  refuses its credentials. Read from the local description once gathering is complete (the
 *  stack may report the state before the last candidate's event). */
async function relayCandidates(iceServer) {
  const pc = new RTCPeerConnection({ iceServers: [iceServer], iceTransportPolicy: 'relay' });
  pc.createDataChannel('probe');
  await pc.setLocalDescription(await pc.createOffer());
  await waitFor(() => pc.iceGatheringState === 'complete', 'ICE gathering', 20000, 20);
  const found = pc.localDescription.sdp.split(/\r?\n/).filter((line) => / typ relay /.test(line));
  pc.close();
  return found;
}

function credentialFor(secret, username) {
  return crypto.createHmac('sha1', secret).update(username).digest('base64');
}

async function connectedClient(hub) {
  const client = new HubClient({ url: hub.url });
  closers.push(() => client.close());
  const servers = client.next('ice-servers');
  await client.connect();
  return { client, message: await within(5000, servers, '"ice-servers" after "connected"') };
}

before(async () => {
  turn = await startCoturn(SECRET);
});

after(async () => {
  for (const close of closers) close();
  await Promise.all(hubs.map((hub) => hub.stop()));
  await turn?.stop();
  // libdatachannel's threads would keep the process alive.
  nodeDataChannel.cleanup();
});

test('two peers limited to relayed candidates open a data channel with the hub\'s credentials', async () => {
  const turnUri = `turn:127.0.0.1:${turn.port}?transport=udp`;
  const hub = await startHub({ TURN_SECRET: SECRET, TURN_URIS: turnUri });
  hubs.push(hub);
  const ownServer = { urls: `stun:127.0.0.1:${turn.port}` };
  const peers = [];
  for (const name of ['alice', 'bob']) {
    const { client, message } = await connectedClient(hub);
    const [server] = message.data.iceServers;
    assert.deepEqual(server.urls, [turnUri]);
    assert.match(server.username, new RegExp(`^\\d+:${client.peerId}$`));
    assert.equal(Number(server.username.split(':')[0]) * 1000, message.data.expiresAt);
    assert.deepEqual(client.iceServers, message.data.iceServers);
    const mesh = new PeerMesh(client, {
      RTCPeerConnection,
      rtcConfig: { iceServers: [ownServer], iceTransportPolicy: 'relay', bindAddress: '127.0.0.1' },
    });
    closers.push(() => mesh.close());
    const received = new Promise((resolve) => mesh.on('message', ({ data }) => resolve(String(data))));
    mesh.on('open', (link) => link.send(`hello from ${name}`));
    peers.push({ client, mesh, received, name });
  }
  for (const { client, name } of peers) client.announce('relayed', { name });
  const [toAlice, toBob] = await within(30000, Promise.all(peers.map((p) => p.received)), 'messages over the relay');
  assert.equal(toAlice, 'hello from bob');
  assert.equal(toBob, 'hello from alice');
  for (const { mesh } of peers) {
    const [link] = mesh.links.values();
    const local = link.pc.ext_localCandidates ?? [];
    assert.ok(local.length > 0 && local.every((c) => / typ relay /.test(c.candidate ?? String(c))), String(local));
  }
  // Each RTCPeerConnection got the application's own server first, then the hub's.
  const used = configs.filter((c) => c.iceTransportPolicy === 'relay' && c.iceServers.length === 2);
  assert.ok(used.length >= 2);
  for (const c of used) {
    assert.deepEqual(c.iceServers[0], ownServer);
    assert.equal(c.iceServers[1].urls[0], turnUri);
  }
});

test('coturn refuses the hub\'s credentials once expired, and credentials made with another secret', async () => {
  const turnUri = `turn:127.0.0.1:${turn.port}?transport=udp`;
  const hub = await startHub({ TURN_SECRET: SECRET, TURN_URIS: turnUri, TURN_TTL_S: '1' });
  hubs.push(hub);
  const { client, message } = await connectedClient(hub);
  const [fromHub] = message.data.iceServers;

  // The client asks again before they expire, and gets newer ones.
  const renewed = await within(5000, client.next('ice-servers'), 'renewed credentials');
  assert.ok(renewed.data.expiresAt > message.data.expiresAt);

  // Expired: the TURN server's clock is past the expiry in the user name.
  await waitFor(() => Date.now() > message.data.expiresAt + 1000, 'the credentials to expire', 5000, 50);
  assert.deepEqual(await relayCandidates(fromHub), []);

  // Fresh ones from the hub work; the same user name with another secret's password does not,
  // nor does the hub's password under another peer's name.
  const longLived = await startHub({ TURN_SECRET: SECRET, TURN_URIS: turnUri });
  hubs.push(longLived);
  const fresh = (await connectedClient(longLived)).message.data.iceServers[0];
  assert.equal((await relayCandidates(fresh)).length, 1);
  assert.deepEqual(await relayCandidates({ ...fresh, credential: credentialFor('another secret', fresh.username) }), []);
  const otherName = fresh.username.replace(/:.*/, `:${'f'.repeat(40)}`);
  assert.deepEqual(await relayCandidates({ ...fresh, username: otherName }), []);
  // The check above is not vacuous: that name with its own right password is accepted.
  assert.equal((await relayCandidates({ ...fresh, username: otherName, credential: credentialFor(SECRET, otherName) })).length, 1);
});

test('two Chromium pages limited to relayed candidates open a data channel with the hub\'s credentials', async () => {
  const turnUri = `turn:127.0.0.1:${turn.port}?transport=udp`;
  const hub = await startHub({ TURN_SECRET: SECRET, TURN_URIS: turnUri });
  hubs.push(hub);
  // The client module, and an empty page to import it from.
  const server = http.createServer((req, res) => {
    const { pathname } = new URL(req.url, 'http://localhost');
    if (pathname === '/') return res.writeHead(200, { 'Content-Type': 'text/html' }).end('<!doctype html><title>turn</title>');
    if (!/^\/clients\/js\/[a-z-]+\.js$/.test(pathname)) return res.writeHead(404).end();
    res.writeHead(200, { 'Content-Type': 'text/javascript' }).end(readFileSync(path.join(repoRoot, pathname)));
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const profile = mkdtempSync(path.join(os.tmpdir(), 'vostrel-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--allow-loopback-in-peer-connection'],
    permissions: ['camera', 'microphone'],
  });
  closers.push(() => {
    server.close();
    context.close().finally(() => rmSync(profile, { recursive: true, force: true }));
  });
  const run = async (page, name) => {
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    return page.evaluate(
      async ({ url, name }) => {
        const { HubClient, PeerMesh } = await import('/clients/js/vostrel.js');
        const hub = new HubClient({ url });
        const servers = hub.next('ice-servers');
        await hub.connect();
        await servers;
        const mesh = new PeerMesh(hub, { rtcConfig: { iceServers: [], iceTransportPolicy: 'relay' } });
        const got = new Promise((resolve) => mesh.on('message', ({ data }) => resolve(String(data))));
        let link;
        mesh.on('open', (l) => {
          link = l;
          l.send(`hello from ${name}`);
        });
        hub.announce('relayed-pages', { name });
        const text = await got;
        // The pair the connection uses: both ends relayed.
        const stats = [...(await link.pc.getStats()).values()];
        const pair = stats.find((s) => s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded');
        const type = (id) => stats.find((s) => s.id === id)?.candidateType;
        return { text, local: type(pair?.localCandidateId), remote: type(pair?.remoteCandidateId), servers: hub.iceServers };
      },
      { url: hub.url, name },
    );
  };
  const [alice, bob] = await within(
    60000,
    Promise.all([run(await context.newPage(), 'alice'), run(await context.newPage(), 'bob')]),
    'two pages over the relay',
  );
  assert.equal(alice.text, 'hello from bob');
  assert.equal(bob.text, 'hello from alice');
  for (const page of [alice, bob]) {
    assert.deepEqual([page.local, page.remote], ['relay', 'relay']);
    assert.deepEqual(page.servers[0].urls, [turnUri]);
  }
});
