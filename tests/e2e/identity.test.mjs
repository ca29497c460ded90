// Identity and access against the real hub: signed tokens made by an independent JWT library
// (jose) with keys made by openssl, each bad token refused with its own close code while the
// hub serves on and nobody else notices; takeovers of a known id, with tokens and with owned
// ids; networks a token does not allow; expiry and refresh on the open connection; allowed
// origins; a takeover on another node of a cluster; bootstrap links to hubs that require a
// token. The `ws` client is used so that headers (Origin, Authorization) can be set.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { createHmac, createPrivateKey, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { SignJWT } from 'jose';
import { WebSocket } from 'ws';
import { freePort, hubBinary, sleep, startHub, waitFor } from './lib/harness.mjs';

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vostrel-identity-'));
const openssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'pipe', 'pipe'] });
const keys = {};
for (const [name, args] of [
  ['rsa', ['-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048']],
  ['ec', ['-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256']],
  ['ed', ['-algorithm', 'ED25519']],
  ['other', ['-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256']],
]) {
  const file = path.join(dir, `${name}.pem`);
  openssl('genpkey', ...args, '-out', file);
  keys[name] = createPrivateKey(fs.readFileSync(file));
  fs.writeFileSync(path.join(dir, `${name}.pub.pem`), openssl('pkey', '-in', file, '-pubout'));
}
const keysFile = path.join(dir, 'keys.pem');
fs.writeFileSync(keysFile, ['rsa', 'ec', 'ed'].map((n) => fs.readFileSync(path.join(dir, `${n}.pub.pem`))).join(''));
const secret = randomBytes(32).toString('base64url');

const id = (c) => c.repeat(40);
const now = () => Math.floor(Date.now() / 1000);
const b64 = (s) => Buffer.from(s).toString('base64url');
const claimsFor = (sub, extra = {}) => ({ sub, iss: 'backend', aud: 'hub', iat: now(), exp: now() + 300, ...extra });
const sign = (claims, alg = 'ES256', key = keys.ec) =>
  new SignJWT(claims).setProtectedHeader({ alg }).sign(alg === 'HS256' ? new TextEncoder().encode(key) : key);

/**
 * Opens a peer connection and follows it until it closes or `settleMs` passes after
 * "connected". Resolves {connected, code, reason, messages, ws, status}.
 */
function open(hub, { peerId, token, query = '', headers = {}, settleMs = 0 } = {}) {
  const q = `peerId=${peerId}${query}`;
  const ws = new WebSocket(`${hub.url}?${q}`, {
    headers: { ...(token && { Authorization: `Bearer ${token}` }), ...headers },
    maxPayload: 4 << 20,
  });
  const out = { connected: false, code: null, reason: '', messages: [], ws, status: null };
  out.closed = new Promise((resolve) => ws.on('close', (code, reason) => {
    out.code = code;
    out.reason = reason.toString();
    resolve();
  }));
  ws.on('message', (data) => {
    const m = JSON.parse(data.toString());
    out.messages.push(m);
    if (m.type === 'connected') out.connected = true;
  });
  ws.on('unexpected-response', (req, res) => {
    out.status = res.statusCode;
    req.destroy();
  });
  ws.on('error', () => {});
  return new Promise((resolve) => {
    const done = () => resolve(out);
    out.closed.then(done);
    ws.on('message', () => {
      if (out.connected) setTimeout(done, settleMs);
    });
    ws.on('unexpected-response', done);
  });
}

const send = (peer, m) => peer.ws.send(JSON.stringify(m));
const seen = (peer, type) => peer.messages.filter((m) => m.type === type);

describe('signed tokens at admission', () => {
  let hub;
  let watcher;
  before(async () => {
    hub = await startHub({
      AUTH_JWT_KEYS_FILE: keysFile,
      AUTH_JWT_SECRET: secret,
      AUTH_JWT_ISSUER: 'backend',
      AUTH_JWT_AUDIENCE: 'hub',
      AUTH_TOKEN: 'legacy-shared-token',
    });
    // A peer that sees whatever others are told: it must be told of no refused connection.
    watcher = await open(hub, { peerId: id('9'), token: await sign(claimsFor(id('9'))) });
    assert.ok(watcher.connected);
    send(watcher, { type: 'announce', networkName: 'global', data: {} });
  });
  after(async () => {
    watcher?.ws.close();
    await hub?.stop();
  });

  test('a token of each algorithm admits its subject', async () => {
    const cases = [['RS256', keys.rsa], ['ES256', keys.ec], ['EdDSA', keys.ed], ['HS256', secret]];
    for (const [i, [alg, key]] of cases.entries()) {
      const peerId = id(String(i + 1));
      const peer = await open(hub, { peerId, token: await sign(claimsFor(peerId), alg, key) });
      assert.ok(peer.connected, `${alg}: closed ${peer.code} ${peer.reason}`);
      assert.equal(peer.messages[0].data.peerId, peerId);
      peer.ws.close();
      await peer.closed;
    }
    // In the query, as a browser passes it.
    const peerId = id('5');
    const peer = await open(hub, { peerId, query: `&token=${await sign(claimsFor(peerId))}` });
    assert.ok(peer.connected);
    peer.ws.close();
  });

  test('each bad token is refused with its own code and reason; the hub serves on', async () => {
    const victim = id('a');
    const good = await sign(claimsFor(victim));
    const [h, p, s] = good.split('.');
    const rsaPem = fs.readFileSync(path.join(dir, 'rsa.pub.pem'), 'utf8');
    const hmacWithPem = (() => {
      const head = b64(JSON.stringify({ alg: 'HS256' }));
      const body = b64(JSON.stringify(claimsFor(victim)));
      return `${head}.${body}.${createHmac('sha256', rsaPem).update(`${head}.${body}`).digest('base64url')}`;
    })();
    const cases = [
      ['no token', undefined, 4401, 'missing token'],
      ['the shared AUTH_TOKEN', 'legacy-shared-token', 4401, 'malformed token'],
      ['expired', await sign(claimsFor(victim, { exp: now() - 60 })), 4402, 'token expired'],
      ['not yet valid', await sign(claimsFor(victim, { nbf: now() + 120 })), 4401, 'token not yet valid'],
      ['issued in the future', await sign(claimsFor(victim, { iat: now() + 120 })), 4401, 'token not yet valid'],
      ['wrong audience', await sign(claimsFor(victim, { aud: 'another-hub' })), 4401, 'wrong audience'],
      ['wrong issuer', await sign(claimsFor(victim, { iss: 'someone' })), 4401, 'wrong issuer'],
      ['sub not the peer id', await sign(claimsFor(id('b'))), 4403, 'peerId not allowed'],
      ['tampered payload', `${h}.${b64(JSON.stringify(claimsFor(victim, { networks: ['*'] })))}.${s}`, 4401, 'bad signature'],
      ['signature of another key', await sign(claimsFor(victim), 'ES256', keys.other), 4401, 'bad signature'],
      ['alg none', `${b64('{"alg":"none","typ":"JWT"}')}.${p}.`, 4401, 'algorithm not accepted'],
      ['HS256 with the public key text', hmacWithPem, 4401, 'bad signature'],
      ['malformed base64url', `${h}.${p}!.${s}`, 4401, 'malformed token'],
      ['malformed JSON', `${b64('{"alg":"ES256",}')}.${p}.${s}`, 4401, 'malformed token'],
      ['8 KiB token', await sign(claimsFor(victim, { pad: 'x'.repeat(8192) })), 4401, 'malformed token'],
    ];
    for (const [name, token, code, reason] of cases) {
      const peer = await open(hub, { peerId: victim, token });
      assert.equal(peer.connected, false, name);
      assert.deepEqual([peer.code, peer.reason], [code, reason], name);
      assert.equal(peer.messages.length, 0, name);
    }
    // 1 MiB is past the HTTP layer's limit for a header: refused before the upgrade (431).
    const huge = await open(hub, { peerId: victim, token: 'a'.repeat(1 << 20) });
    assert.equal(huge.status, 431);
    assert.equal(huge.connected, false);

    // Served on: the right token admits, and the watcher was told of nothing refused.
    const ok = await open(hub, { peerId: victim, token: good, settleMs: 100 });
    assert.ok(ok.connected);
    ok.ws.close();
    await ok.closed;
    await waitFor(() => seen(watcher, 'peer-disconnected').some((m) => m.data.peerId === victim), 'the departure');
    // Of the sixteen refused connections under the id, nobody heard a word: the watcher was
    // told of the id once, when the admitted one left.
    assert.equal(watcher.messages.filter((m) => m.data?.peerId === victim).length, 1);
  });

  test('takeover: another identity cannot take a known id; the owner keeps its signals and comes back', async () => {
    const owner = id('c');
    const sender = id('d');
    const first = await open(hub, { peerId: owner, token: await sign(claimsFor(owner)), settleMs: 50 });
    const other = await open(hub, { peerId: sender, token: await sign(claimsFor(sender)), settleMs: 50 });
    assert.ok(first.connected && other.connected);
    for (const token of [undefined, await sign(claimsFor(sender)), 'legacy-shared-token']) {
      const thief = await open(hub, { peerId: owner, token });
      assert.equal(thief.connected, false);
      assert.ok([4401, 4403].includes(thief.code), `${thief.code}`);
    }
    send(other, { type: 'offer', targetPeerId: owner, data: { sdp: 'x' } });
    await waitFor(() => seen(first, 'offer').length === 1, 'the owner receives the offer');
    assert.equal(first.code, null);
    // The owner's own reconnect (a fresh token for the same sub) replaces its old connection.
    const again = await open(hub, { peerId: owner, token: await sign(claimsFor(owner), 'EdDSA', keys.ed) });
    assert.ok(again.connected);
    await first.closed;
    assert.equal(first.code, 4001);
    send(other, { type: 'offer', targetPeerId: owner, data: { sdp: 'y' } });
    await waitFor(() => seen(again, 'offer').length === 1, 'the new connection receives the offer');
    for (const p of [again, other]) p.ws.close();
  });

  test('an announce into a network the token does not allow is refused to that peer alone', async () => {
    const limited = id('e');
    const member = id('f');
    const m = await open(hub, { peerId: member, token: await sign(claimsFor(member)), settleMs: 50 });
    send(m, { type: 'announce', networkName: 'lobby', data: {} });
    send(m, { type: 'announce', networkName: 'room-7', data: {} });
    const peer = await open(hub, {
      peerId: limited,
      token: await sign(claimsFor(limited, { networks: ['room-*', 'exact'] })),
      settleMs: 50,
    });
    send(peer, { type: 'announce', networkName: 'lobby', data: {} });
    await waitFor(() => seen(peer, 'announce-refused').length === 1, 'the refusal');
    assert.deepEqual(seen(peer, 'announce-refused')[0].data, { networkName: 'lobby', reason: 'network not allowed' });
    assert.equal(seen(peer, 'announce-refused')[0].networkName, 'lobby');
    send(peer, { type: 'announce', networkName: 'room-7', data: {} });
    await waitFor(() => seen(m, 'peer-discovered').some((x) => x.data.peerId === limited), 'room-7 announce');
    // Nobody in lobby heard of it, and the allowed announce went through.
    assert.ok(!seen(m, 'peer-discovered').some((x) => x.networkName === 'lobby' && x.data.peerId === limited));
    assert.ok(seen(peer, 'peer-discovered').some((x) => x.data.peerId === member && x.networkName === 'room-7'));
    assert.equal(seen(peer, 'announce-refused').length, 1);
    for (const p of [m, peer]) p.ws.close();
  });

  test('expiry: an unrefreshed connection ends with 4408; a refreshed one is never disconnected', async () => {
    const lapsing = '1b'.repeat(20);
    const refreshing = '2b'.repeat(20);
    const observer = '3b'.repeat(20);
    const o = await open(hub, { peerId: observer, token: await sign(claimsFor(observer)), settleMs: 50 });
    const a = await open(hub, { peerId: lapsing, token: await sign(claimsFor(lapsing, { exp: now() + 1 })), settleMs: 0 });
    const b = await open(hub, { peerId: refreshing, token: await sign(claimsFor(refreshing, { exp: now() + 1 })), settleMs: 0 });
    assert.ok(a.connected && b.connected);
    // A refresh for another sub, an older one and a bad one are refused; the connection stays.
    send(b, { type: 'refresh-token', data: { token: await sign(claimsFor(lapsing, { exp: now() + 60 })) } });
    send(b, { type: 'refresh-token', data: { token: 'x.y.z' } });
    send(b, { type: 'refresh-token', data: { token: await sign(claimsFor(refreshing, { exp: now() + 60 })) } });
    await waitFor(() => seen(b, 'token-refreshed').length === 1, 'the refresh');
    assert.deepEqual(seen(b, 'token-refresh-refused').map((m) => m.data.reason), ['peerId not allowed', 'malformed token']);
    await within(20000, a.closed, 'the lapsed connection to end');
    assert.deepEqual([a.code, a.reason], [4408, 'token expired']);
    await waitFor(() => seen(o, 'peer-disconnected').some((m) => m.data.peerId === lapsing), 'others told of the lapsed one');
    // Past the first token's end (with leeway) and more: b is still there, and nobody heard otherwise.
    await sleep(1500);
    assert.equal(b.code, null);
    assert.ok(!seen(o, 'peer-disconnected').some((m) => m.data.peerId === refreshing));
    send(o, { type: 'offer', targetPeerId: refreshing, data: {} });
    await waitFor(() => seen(b, 'offer').length === 1, 'a signal still reaches the refreshed peer');
    for (const p of [o, b]) p.ws.close();
  });
});

function within(ms, promise, what) {
  return Promise.race([promise, sleep(ms).then(() => { throw new Error(`timed out waiting for ${what}`); })]);
}

describe('owned ids without tokens', () => {
  let hub;
  before(async () => {
    hub = await startHub({ PEER_ID_OWNERSHIP: 'true' });
  });
  after(async () => hub?.stop());

  test('only the first connection\'s secret replaces it, also after it has gone', async () => {
    const peerId = id('7');
    const mine = `&peerSecret=${'s'.repeat(32)}`;
    const theirs = `&peerSecret=${'t'.repeat(32)}`;
    const owner = await open(hub, { peerId, query: mine, settleMs: 50 });
    const watcher = await open(hub, { peerId: id('8'), query: theirs, settleMs: 50 });
    assert.ok(owner.connected);
    const cases = [
      [theirs, 4409, 'id taken'],
      ['', 4401, 'peerSecret required'],
      [`&peerSecret=${'s'.repeat(15)}`, 4401, 'peerSecret required'],
    ];
    for (const [query, code, reason] of cases) {
      const thief = await open(hub, { peerId, query });
      assert.deepEqual([thief.connected, thief.code, thief.reason], [false, code, reason]);
    }
    send(watcher, { type: 'offer', targetPeerId: peerId, data: {} });
    await waitFor(() => seen(owner, 'offer').length === 1, 'the owner keeps its signals');
    const back = await open(hub, { peerId, query: mine, settleMs: 50 });
    assert.ok(back.connected);
    await owner.closed;
    assert.equal(owner.code, 4001);
    back.ws.close();
    await back.closed;
    // Gone, but still its owner's for a while: a stranger is refused, the owner comes back.
    const stranger = await open(hub, { peerId, query: theirs });
    assert.equal(stranger.code, 4409);
    const returning = await open(hub, { peerId, query: mine });
    assert.ok(returning.connected);
    assert.ok(!watcher.messages.some((m) => m.data?.peerId === peerId && m.type === 'peer-discovered'));
    for (const p of [returning, watcher]) p.ws.close();
  });
});

describe('allowed origins', () => {
  let hub;
  before(async () => {
    hub = await startHub({ ALLOWED_ORIGINS: 'https://app.example.com, https://*.example.org' });
  });
  after(async () => hub?.stop());

  test('listed origins and requests without Origin are admitted; others get 4405', async () => {
    const cases = [
      [{ Origin: 'https://app.example.com' }, true],
      [{ Origin: 'https://a.example.org' }, true],
      [{}, true],
      [{ Origin: 'https://evil.example.net' }, false],
      [{ Origin: 'https://example.org' }, false],
      [{ Origin: 'null' }, false],
    ];
    for (const [i, [headers, admitted]] of cases.entries()) {
      const peer = await open(hub, { peerId: id(String(i)), headers });
      assert.equal(peer.connected, admitted, JSON.stringify(headers));
      if (!admitted) assert.deepEqual([peer.code, peer.reason], [4405, 'origin not allowed']);
      peer.ws.close();
    }
  });
});

test('identity settings that do not read stop the start', () => {
  const cases = [
    [{ AUTH_JWT_SECRET: 'short' }, /AUTH_JWT_SECRET: shorter than 32 bytes/],
    [{ AUTH_JWT_KEYS_FILE: path.join(dir, 'missing.pem') }, /AUTH_JWT_KEYS_FILE: cannot read/],
    [{ AUTH_JWT_KEYS_FILE: path.join(dir, 'ec.pem') }, /private key/],
    [{ PEER_ID_OWNERSHIP: 'yes' }, /PEER_ID_OWNERSHIP/],
    [{ ALLOWED_ORIGINS: 'example.com' }, /ALLOWED_ORIGINS/],
  ];
  for (const [env, says] of cases) {
    const r = spawnSync(hubBinary, [], { env: { ...process.env, PORT: '0', HOST: '127.0.0.1', ...env }, timeout: 10000 });
    assert.equal(r.status, 1, JSON.stringify(env));
    assert.match(r.stderr.toString(), says);
    assert.doesNotMatch(r.stderr.toString(), /-----BEGIN/);
  }
});

describe('across hubs', () => {
  let nats;
  const hubs = [];
  const started = async (env) => {
    const hub = await startHub(env);
    hubs.push(hub);
    return hub;
  };
  after(async () => {
    await Promise.all(hubs.map((h) => h.stop()));
    nats?.kill('SIGTERM');
  });
  // One nats-server for the cluster tests (each cluster under a name of its own).
  let natsPort;
  const natsUrl = async () => {
    if (!natsPort) {
      natsPort = await freePort();
      nats = spawn('nats-server', ['-a', '127.0.0.1', '-p', String(natsPort)], { stdio: 'ignore' });
      const listening = () => new Promise((resolve) => {
        const socket = net.connect(natsPort, '127.0.0.1', () => resolve(true) || socket.destroy());
        socket.on('error', () => resolve(false));
      });
      await waitFor(listening, 'nats-server', 10000, 50);
    }
    return `nats://127.0.0.1:${natsPort}`;
  };

  test('in a cluster, a takeover attempted on another node is refused; the owner moves freely', async () => {
    const cluster = {
      CLUSTER_NATS_URL: await natsUrl(),
      CLUSTER_HEARTBEAT_MS: '100',
      CLUSTER_NODE_TIMEOUT_MS: '2000',
      AUTH_JWT_KEYS_FILE: keysFile,
    };
    const [a, b] = await Promise.all([started(cluster), started(cluster)]);
    const owner = id('c');
    const sender = id('d');
    const first = await open(a, { peerId: owner, token: await sign({ sub: owner, exp: now() + 300 }), settleMs: 50 });
    const s = await open(b, { peerId: sender, token: await sign({ sub: sender, exp: now() + 300 }), settleMs: 50 });
    assert.ok(first.connected && s.connected);
    // Until the nodes know each other, a signal may find no target: sent until one arrives.
    const offersTo = async (peer, n) => {
      await waitFor(() => {
        if (seen(peer, 'offer').length >= n) return true;
        send(s, { type: 'offer', targetPeerId: owner, data: { n } });
        return false;
      }, `offer ${n}`, 15000, 200);
    };
    await offersTo(first, 1);
    for (const token of [undefined, await sign({ sub: sender, exp: now() + 300 })]) {
      const thief = await open(b, { peerId: owner, token });
      assert.equal(thief.connected, false);
      assert.ok([4401, 4403].includes(thief.code));
    }
    await offersTo(first, 2);
    assert.equal(first.code, null);
    // The owner's own reconnect on the other node takes the id over there.
    const moved = await open(b, { peerId: owner, token: await sign({ sub: owner, exp: now() + 300 }, 'EdDSA', keys.ed) });
    assert.ok(moved.connected);
    await within(15000, first.closed, 'the old node to close the replaced connection');
    assert.equal(first.code, 4001);
    for (const p of [moved, s]) p.ws.close();
  });

  test('owned ids without tokens hold in a cluster: refused to a stranger on another node, also after the owner left', async () => {
    const cluster = {
      CLUSTER_NATS_URL: await natsUrl(),
      CLUSTER_NAME: 'owned',
      CLUSTER_HEARTBEAT_MS: '100',
      CLUSTER_NODE_TIMEOUT_MS: '2000',
      PEER_ID_OWNERSHIP: 'true',
    };
    const [a, b] = await Promise.all([started(cluster), started(cluster)]);
    const mine = `&peerSecret=${'m'.repeat(32)}`;
    const theirs = `&peerSecret=${'t'.repeat(32)}`;
    const owner = id('e');
    // The owner is only ever connected to b; the stranger tries on a.
    const watcher = await open(a, { peerId: id('f'), query: theirs, settleMs: 50 });
    let victim = await open(b, { peerId: owner, query: mine, settleMs: 50 });
    assert.ok(watcher.connected && victim.connected);
    const offersTo = async (peer, n) => {
      await waitFor(() => {
        if (seen(peer, 'offer').length >= n) return true;
        send(watcher, { type: 'offer', targetPeerId: owner, data: { n } });
        return false;
      }, `offer ${n}`, 15000, 200);
    };
    await offersTo(victim, 1);  // a knows where the owner is
    const thief = await open(a, { peerId: owner, query: theirs });
    assert.deepEqual([thief.connected, thief.code, thief.reason], [false, 4409, 'id taken']);
    await offersTo(victim, 2);
    assert.equal(victim.code, null);
    // Gone from b, and a has heard so: still the owner's for the hold time on a as well.
    victim.ws.close();
    await victim.closed;
    await waitFor(() => seen(watcher, 'peer-disconnected').some((m) => m.data.peerId === owner), 'the departure on a', 15000);
    const late = await open(a, { peerId: owner, query: theirs });
    assert.deepEqual([late.connected, late.code], [false, 4409]);
    // The owner comes back on a, and moves to b again: b's hold is its own, a's older
    // connection is replaced.
    const back = await open(a, { peerId: owner, query: mine, settleMs: 50 });
    assert.ok(back.connected);
    victim = await open(b, { peerId: owner, query: mine, settleMs: 50 });
    assert.ok(victim.connected);
    await within(15000, back.closed, 'the old node to close the replaced connection');
    assert.equal(back.code, 4001);
    const again = await open(b, { peerId: owner, query: theirs });
    assert.equal(again.code, 4409);
    for (const p of [victim, watcher]) p.ws.close();
  });

  test('hubs that own ids link to each other, each under its own id only', async () => {
    const owning = await started({ PEER_ID_OWNERSHIP: 'true' });
    // One that owns ids presents its id's secret; one that does not presents none and is
    // refused, as a peer without one is.
    const dialling = await started({ IS_HUB: 'true', BOOTSTRAP_HUBS: owning.url, PEER_ID_OWNERSHIP: 'true' });
    await started({ IS_HUB: 'true', BOOTSTRAP_HUBS: owning.url });
    const listed = async () => (await (await fetch(`${owning.http}/hubs`)).json()).hubs;
    await waitFor(async () => (await listed()).length === 1, 'the link', 15000, 100);
    const { hubPeerId } = await (await fetch(`${dialling.http}/stats`)).json();
    assert.equal((await listed())[0].PeerId, hubPeerId);
    // Under the linked hub's id, another secret is refused and the link stays.
    const stranger = await open(owning, { peerId: hubPeerId, query: `&peerSecret=${'x'.repeat(32)}` });
    assert.deepEqual([stranger.connected, stranger.code, stranger.reason], [false, 4409, 'id taken']);
    await sleep(1500);
    assert.deepEqual((await listed()).map((h) => h.PeerId), [hubPeerId]);
  });

  test('bootstrap links present a token to hubs that require one', async () => {
    const hubsAt = async (hub) => (await (await fetch(`${hub.http}/hubs`)).json()).hubs.length;
    const jwtSecret = randomBytes(32).toString('hex');
    const signed = await started({ AUTH_JWT_SECRET: jwtSecret });
    const shared = await started({ AUTH_TOKEN: 'hub-to-hub' });
    const dial = (target, env) => started({ IS_HUB: 'true', BOOTSTRAP_HUBS: target.url, ...env });
    // Sharing the secret: each dial carries a token the dialling hub signs for itself.
    await dial(signed, { AUTH_JWT_SECRET: jwtSecret });
    // A static token for a hub with AUTH_TOKEN.
    await dial(shared, { BOOTSTRAP_TOKEN: 'hub-to-hub' });
    // Without: refused, as before.
    await dial(signed, {});
    await dial(shared, {});
    await waitFor(async () => (await hubsAt(signed)) >= 1 && (await hubsAt(shared)) >= 1, 'the links', 15000, 100);
    await sleep(1500);
    assert.equal(await hubsAt(signed), 1);
    assert.equal(await hubsAt(shared), 1);
  });
});
