// Identity and access in headless Chromium through the browser demo: a page of an origin the
// hub does not allow is refused; the page learns each refusal as its own error code (a browser
// hides HTTP statuses, so these come as close codes); and a page whose token function hands
// the hub a fresh token in time keeps its connection through the first token's expiry, with
// nothing seen by the other page.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { SignJWT, importPKCS8 } from 'jose';
import { chromium } from 'playwright-core';
import { freePort, repoRoot, sleep, startHub, waitFor } from './lib/harness.mjs';

const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

const dir = mkdtempSync(path.join(os.tmpdir(), 'vostrel-browser-identity-'));
execFileSync('openssl', ['genpkey', '-algorithm', 'ED25519', '-out', path.join(dir, 'signing.pem')]);
writeFileSync(path.join(dir, 'keys.pem'), execFileSync('openssl', ['pkey', '-in', path.join(dir, 'signing.pem'), '-pubout']));
const signingKey = await importPKCS8(readFileSync(path.join(dir, 'signing.pem'), 'utf8'), 'EdDSA');

/** A token as the application's backend would issue it. */
const issue = ({ sub, ttl = 300, networks }) =>
  new SignJWT({ ...(networks && { networks }) })
    .setProtectedHeader({ alg: 'EdDSA' })
    .setSubject(sub)
    .setIssuedAt()
    .setExpirationTime(Math.floor(Date.now() / 1000) + ttl)
    .sign(signingKey);

// The demo and the client module, and a token endpoint (GET /token?peerId=&ttl=) standing
// for the application's backend; `issued` counts what it handed out.
const SERVED = ['/examples/browser/', '/clients/js/'];
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
let issued = 0;
async function startSite() {
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://localhost');
    if (url.pathname === '/token') {
      issued++;
      const token = await issue({ sub: url.searchParams.get('peerId'), ttl: Number(url.searchParams.get('ttl') || 300) });
      res.writeHead(200, { 'Content-Type': 'text/plain' }).end(token);
      return;
    }
    const file = url.pathname.endsWith('/') ? `${url.pathname}index.html` : url.pathname;
    const type = TYPES[path.extname(file)];
    if (!type || file.includes('..') || !SERVED.some((prefix) => file.startsWith(prefix))) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': `${type}; charset=utf-8` }).end(readFileSync(path.join(repoRoot, file)));
  });
  server.listen(await freePort(), '127.0.0.1');
  await once(server, 'listening');
  return server;
}

let site;
let otherSite;
let hub;
let ownedHub;
let fullHub;
let context;
let profile;
const origin = (server) => `http://127.0.0.1:${server.address().port}`;

before(async () => {
  [site, otherSite] = await Promise.all([startSite(), startSite()]);
  [hub, ownedHub, fullHub] = await Promise.all([
    startHub({ AUTH_JWT_KEYS_FILE: path.join(dir, 'keys.pem'), ALLOWED_ORIGINS: origin(site) }),
    startHub({ PEER_ID_OWNERSHIP: 'true' }),
    startHub({ ALLOWED_ORIGINS: origin(site), MAX_CONNECTIONS: '0' }),
  ]);
  profile = mkdtempSync(path.join(os.tmpdir(), 'vostrel-chromium-'));
  context = await chromium.launchPersistentContext(profile, { executablePath: CHROMIUM, headless: true, args: FLAGS });
});

after(async () => {
  await context?.close();
  site?.close();
  otherSite?.close();
  await Promise.all([hub, ownedHub, fullHub].map((h) => h?.stop()));
  if (profile) rmSync(profile, { recursive: true, force: true });
  rmSync(dir, { recursive: true, force: true });
});

const id = (c) => c.repeat(40);

/** Opens the demo on `server` with `query`, joins, and waits for connected or a failure. */
async function joinDemo(server, query) {
  const page = await context.newPage();
  await page.goto(`${origin(server)}/examples/browser/?${new URLSearchParams({ network: 'e2e', ...query })}`);
  await page.click('#connect');
  await page.waitForFunction(() => window.vostrelDemo.hub?.isOpen || window.vostrelDemo.errors.length > 0, null, { timeout: 20000 });
  return page;
}
const demoState = (page) => page.evaluate(() => ({ open: window.vostrelDemo.hub?.isOpen ?? false, errors: window.vostrelDemo.errors }));

test('each refusal reaches the page as its own error code', async () => {
  const expired = await issue({ sub: id('1'), ttl: -60 });
  const cases = [
    ['origin not allowed', otherSite, { hub: hub.url, peerId: id('1'), token: await issue({ sub: id('1') }) }, 'origin-not-allowed'],
    ['no token', site, { hub: hub.url, peerId: id('1') }, 'unauthorized'],
    ['a wrong token', site, { hub: hub.url, peerId: id('1'), token: 'not.a.token' }, 'unauthorized'],
    ['an expired token', site, { hub: hub.url, peerId: id('1'), token: expired }, 'token-expired'],
    ['a token for another peer id', site, { hub: hub.url, peerId: id('1'), token: await issue({ sub: id('2') }) }, 'peer-id-not-allowed'],
    ['the connection limit', site, { hub: fullHub.url, peerId: id('1') }, 'max-connections'],
    ['an unreachable hub', site, { hub: `ws://127.0.0.1:${await freePort()}/ws`, peerId: id('1') }, 'network-error'],
  ];
  for (const [name, server, query, code] of cases) {
    const page = await joinDemo(server, query);
    const state = await demoState(page);
    assert.equal(state.open, false, name);
    assert.deepEqual(state.errors, [code], name);
    assert.match(await page.textContent('#status'), /Could not join/, name);
    await page.close();
  }

  // Owned ids: a second tab (its own sessionStorage, so its own secret) under the first's id.
  const owner = await joinDemo(site, { hub: ownedHub.url, peerId: id('3') });
  assert.equal((await demoState(owner)).open, true);
  const thief = await joinDemo(site, { hub: ownedHub.url, peerId: id('3') });
  assert.deepEqual(await demoState(thief), { open: false, errors: ['id-taken'] });
  assert.equal((await demoState(owner)).open, true);

  // A network the token does not allow: admitted, the announce refused, the page told.
  const limited = await context.newPage();
  const token = await issue({ sub: id('4'), networks: ['room-*'] });
  await limited.goto(`${origin(site)}/examples/browser/?${new URLSearchParams({ hub: hub.url, peerId: id('4'), token, network: 'lobby' })}`);
  await limited.click('#connect');
  await limited.waitForFunction(() => window.vostrelDemo.errors.length > 0, null, { timeout: 20000 });
  assert.deepEqual((await demoState(limited)).errors, ['network-not-allowed']);
  for (const p of [owner, thief, limited]) await p.close();
});

test('a token refreshed in time keeps the connection through its expiry; the other page sees nothing', async () => {
  const before = issued;
  // Tokens of 3 s from the token endpoint: the page refreshes each before it ends.
  const a = await joinDemo(site, { hub: hub.url, peerId: id('5'), tokenUrl: `${origin(site)}/token?ttl=3` });
  const b = await joinDemo(site, { hub: hub.url, peerId: id('6'), tokenUrl: `${origin(site)}/token?ttl=300` });
  assert.equal((await demoState(a)).open, true);
  await b.evaluate(() => {
    window.departures = [];
    window.vostrelDemo.hub.on('peer-disconnected', (m) => window.departures.push(m.data.peerId));
  });
  await waitFor(async () => (await b.$$('li.peer')).length === 1, 'b sees a');
  // Past the first token's end and the hub's 5 s leeway.
  await sleep(10000);
  assert.deepEqual(await demoState(a), { open: true, errors: [] });
  // The first token, then a refresh about every 2 s.
  assert.ok(issued - before >= 4, `tokens issued: ${issued - before}`);
  assert.deepEqual(await b.evaluate(() => window.departures), []);
  assert.deepEqual((await demoState(b)).errors, []);
  for (const p of [a, b]) await p.close();
});
