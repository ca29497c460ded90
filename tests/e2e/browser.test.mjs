// Two pages of the browser demo in headless Chromium join one network through the hub, reach an
// open data channel and exchange messages; then both open a further channel at the same moment,
// which the perfect negotiation of the client module has to settle. Writes a screenshot of the
// page to <build>/e2e/browser-demo.png and prints the time from announce to open data channel.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { buildDir, freePort, reportOpenTimes, repoRoot, startHub } from './lib/harness.mjs';

const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // Host candidates as plain addresses, loopback included, so two pages on one machine connect.
  '--disable-features=WebRtcHideLocalIpsWithMdns',
  '--allow-loopback-in-peer-connection',
];

// What the demo needs from the repository, and nothing else: any static file server does.
const SERVED = ['/examples/browser/', '/clients/js/'];
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

async function startStaticServer() {
  const server = http.createServer((req, res) => {
    const { pathname } = new URL(req.url, 'http://localhost');
    const file = pathname.endsWith('/') ? `${pathname}index.html` : pathname;
    const type = TYPES[path.extname(file)];
    if (!type || file.includes('..') || !SERVED.some((prefix) => file.startsWith(prefix))) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = readFileSync(path.join(repoRoot, file));
      res.writeHead(200, { 'Content-Type': `${type}; charset=utf-8` }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  server.listen(await freePort(), '127.0.0.1');
  await once(server, 'listening');
  return server;
}

let hub;
let server;
let context;
let profile;
const pageErrors = [];

before(async () => {
  hub = await startHub();
  server = await startStaticServer();
  profile = mkdtempSync(path.join(os.tmpdir(), 'vostrel-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: FLAGS,
    // Chromium gathers no ICE candidates for a page without camera/microphone permission;
    // granting it opens no device.
    permissions: ['camera', 'microphone'],
    viewport: { width: 1000, height: 620 },
  });
});

after(async () => {
  await context?.close();
  server?.close();
  await hub?.stop();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

async function openDemo(name) {
  const page = await context.newPage();
  page.on('pageerror', (err) => pageErrors.push(`${name}: ${err.message}`));
  page.on('console', (msg) => msg.type() === 'error' && pageErrors.push(`${name} console: ${msg.text()}`));
  const query = new URLSearchParams({ hub: hub.url, network: 'e2e', name });
  await page.goto(`http://127.0.0.1:${server.address().port}/examples/browser/?${query}`);
  return page;
}

/** Types `text` into the page's message box and sends it. The page is brought to the front
 *  first: Chromium throttles the rendering of a tab in the background, which slows input. */
async function say(page, text) {
  await page.bringToFront();
  await page.fill('#text', text);
  await page.click('#send');
}

const state = (page) => page.evaluate(() => ({ peerId: window.vostrelDemo.hub?.peerId, ...window.vostrelDemo }));

test('two demo pages reach an open data channel, exchange messages, and settle crossing offers', async () => {
  const alice = await openDemo('alice');
  const bob = await openDemo('bob');
  await alice.bringToFront();
  await alice.click('#connect');
  await alice.waitForSelector('#status code');
  await bob.bringToFront();
  await bob.click('#connect');

  for (const page of [alice, bob]) await page.waitForSelector('li.peer.open', { timeout: 20000 });
  const [a, b] = await Promise.all([state(alice), state(bob)]);
  assert.deepEqual(Object.keys(a.openAtMs), [b.peerId]);
  assert.deepEqual(Object.keys(b.openAtMs), [a.peerId]);
  assert.match(await alice.textContent('li.peer.open'), /^bob \(/);
  const announced = Math.max(a.announcedAtMs, b.announcedAtMs);
  reportOpenTimes('Chromium, two pages', [a.openAtMs[b.peerId] - announced, b.openAtMs[a.peerId] - announced]);

  await say(alice, 'hello from alice');
  await say(bob, 'and hello from bob');
  await bob.waitForSelector('#log li:has-text("alice (")', { timeout: 5000 });
  await alice.waitForSelector('#log li:has-text("bob (")', { timeout: 5000 });
  assert.deepEqual((await state(bob)).received, [{ from: a.peerId, text: 'hello from alice' }]);
  assert.deepEqual((await state(alice)).received, [{ from: b.peerId, text: 'and hello from bob' }]);

  // Both sides add an audio transceiver at the same moment: each needs a new negotiation, the
  // offers cross, and the perfect negotiation has to settle it (no device is opened).
  for (const page of [alice, bob]) {
    await page.evaluate(() => {
      window.collisions = [];
      window.link = [...window.vostrelDemo.mesh.links.values()][0];
      window.link.on('collision', (c) => window.collisions.push(c));
    });
  }
  const at = Date.now() + 300;
  await Promise.all(
    [alice, bob].map((page) =>
      page.evaluate((at) => setTimeout(() => window.link.pc.addTransceiver('audio'), at - Date.now()), at),
    ),
  );
  const negotiated = () => {
    const { pc } = window.link;
    const mids = pc.getTransceivers().map((t) => t.mid);
    return pc.signalingState === 'stable' && mids.length === 2 && mids.every((mid) => mid !== null);
  };
  for (const page of [alice, bob]) await page.waitForFunction(negotiated, null, { timeout: 15000 });
  const collisions = await Promise.all([alice, bob].map((page) => page.evaluate(() => window.collisions)));
  console.log(`offer collisions seen: alice ${JSON.stringify(collisions[0])}, bob ${JSON.stringify(collisions[1])}`);

  // The data channel has come through the renegotiation.
  await say(alice, 'still there?');
  await bob.waitForSelector('#log li:has-text("still there?")', { timeout: 5000 });
  for (const page of [alice, bob]) assert.equal(await page.evaluate(() => window.link.pc.connectionState), 'connected');

  const shot = path.join(buildDir, 'e2e', 'browser-demo.png');
  mkdirSync(path.dirname(shot), { recursive: true });
  await alice.bringToFront();
  await alice.screenshot({ path: shot, fullPage: true });
  console.log(`screenshot: ${shot}`);

  assert.deepEqual(pageErrors, []);
});
