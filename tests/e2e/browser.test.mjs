// Two pages of the browser demo in headless Chromium join one network through a hub that wants
// a token, reach an open data channel and exchange messages; then both open a further channel
// at the same moment, which the perfect negotiation of the client module has to settle. Then
// the hub restarts under them, a newcomer joins, leaves and comes back, and the tabs' peer ids
// are checked. Writes screenshots of the two pages to <build>/e2e/browser-demo*.png, checks
// what they show, and prints the time from announce to open data channel.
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

const TOKEN = 'demo-token';
let hub;
let server;
let context;
let profile;
const pageErrors = [];

before(async () => {
  hub = await startHub({ AUTH_TOKEN: TOKEN });
  server = await startStaticServer();
  profile = mkdtempSync(path.join(os.tmpdir(), 'vostrel-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: FLAGS,
    // Chromium gathers no ICE candidates for a page without camera/microphone permission;
    // granting it opens no device.
    permissions: ['camera', 'microphone'],
    viewport: { width: 1150, height: 620 },
  });
});

after(async () => {
  await context?.close();
  server?.close();
  await hub?.stop();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

// Chromium logs each WebSocket it could not open; while the hub is down that is expected.
const FAILED_SOCKET = /WebSocket connection to .* failed/;

async function openDemo(name, { query = { hub: hub.url, token: TOKEN, network: 'e2e', name }, page } = {}) {
  page ??= await context.newPage();
  page.on('pageerror', (err) => pageErrors.push(`${name}: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !FAILED_SOCKET.test(msg.text())) pageErrors.push(`${name} console: ${msg.text()}`);
  });
  await page.goto(`${demoUrl()}?${new URLSearchParams(query)}`);
  return page;
}

const demoUrl = () => `http://127.0.0.1:${server.address().port}/examples/browser/`;

async function join(page) {
  await page.bringToFront();
  await page.click('#connect');
  await page.waitForSelector('#status code');
}

/** The peer ids of the page's rows, each with its class and text. */
const rowsOf = (page) =>
  page.$$eval('li.peer', (lis) => lis.map((li) => ({ peer: li.dataset.peer, state: li.className, text: li.textContent })));

/**
 * Takes a screenshot of `page` into `file` and reads it back in the page: the share of pixels
 * of the "open" colour inside each open peer row's state badge, and of dark pixels inside the
 * message log. The screenshot is the whole page at one pixel per CSS pixel, so page
 * coordinates are image coordinates.
 */
async function screenshotShows(page, file) {
  await page.bringToFront();
  const png = await page.screenshot({ path: file, fullPage: true });
  return page.evaluate(async (b64) => {
    const image = new Image();
    image.src = `data:image/png;base64,${b64}`;
    await image.decode();
    const canvas = new OffscreenCanvas(image.width, image.height);
    const g = canvas.getContext('2d');
    g.drawImage(image, 0, 0);
    const share = (element, test) => {
      const r = element.getBoundingClientRect();
      const { data } = g.getImageData(Math.round(r.x), Math.round(r.y), Math.round(r.width), Math.round(r.height));
      let hits = 0;
      for (let i = 0; i < data.length; i += 4) if (test(data[i], data[i + 1], data[i + 2])) hits++;
      return hits / (data.length / 4);
    };
    const openGreen = (r, gr, b) => Math.abs(r - 0xc8) < 8 && Math.abs(gr - 0xef) < 8 && Math.abs(b - 0xc8) < 8;
    return {
      openBadges: [...document.querySelectorAll('li.peer.open .state')].map((badge) => share(badge, openGreen)),
      closedBadges: [...document.querySelectorAll('li.peer:not(.open) .state')].length,
      logInk: share(document.getElementById('log'), (r, gr, b) => r + gr + b < 200),
      size: [image.width, image.height],
    };
  }, png.toString('base64'));
}

/** Types `text` into the page's message box and sends it. The page is brought to the front
 *  first: Chromium throttles the rendering of a tab in the background, which slows input. */
async function say(page, text) {
  await page.bringToFront();
  await page.fill('#text', text);
  await page.click('#send');
}

let alice;
let bob;
const state = (page) => page.evaluate(() => ({ peerId: window.vostrelDemo.hub?.peerId, ...window.vostrelDemo }));

test('two demo pages reach an open data channel, exchange messages, and settle crossing offers', async () => {
  alice = await openDemo('alice');
  bob = await openDemo('bob');
  await join(alice);
  await join(bob);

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

  // Both pages as a person sees them: the other peer's row open, with its time to open, and
  // the messages in the log.
  mkdirSync(path.join(buildDir, 'e2e'), { recursive: true });
  for (const [page, name, other, shotName] of [
    [alice, 'alice', 'bob', 'browser-demo.png'],
    [bob, 'bob', 'alice', 'browser-demo-bob.png'],
  ]) {
    const shot = path.join(buildDir, 'e2e', shotName);
    const shows = await screenshotShows(page, shot);
    console.log(`screenshot: ${shot} ${JSON.stringify(shows)}`);
    assert.equal(shows.openBadges.length, 1, `${name}: one open peer`);
    assert.ok(shows.openBadges[0] > 0.4, `${name}: the open badge is green in the screenshot (${shows.openBadges[0]})`);
    assert.equal(shows.closedBadges, 0);
    assert.ok(shows.logInk > 0.005, `${name}: the log has text in the screenshot (${shows.logInk})`);
    const [row] = await rowsOf(page);
    assert.match(row.text, new RegExp(`^${other} \\(\\w{8}\\)open in \\d+ ms$`));
    assert.match(await page.textContent('#status'), /^Connected as [0-9a-f]{40} in network "e2e"\.$/);
    assert.ok((await page.textContent('#log')).includes('still there?'));
  }
  const openMs = await Promise.all([alice, bob].map((page) => page.evaluate(() => Object.values(window.vostrelDemo.openMs))));
  for (const [ms] of openMs) assert.ok(ms > 0 && ms < 20000, `time to open ${ms} ms`);

  assert.deepEqual(pageErrors, []);
});

test('the hub restarts: the link stands, both pages reconnect, a newcomer links with both', async () => {
  const [a, b] = await Promise.all([state(alice), state(bob)]);
  const port = hub.port;
  await hub.stop();
  for (const page of [alice, bob]) {
    await page.waitForFunction(() => window.vostrelDemo.hub.state === 'reconnecting');
    assert.match(await page.textContent('#status'), /^Lost the hub; trying again/);
  }
  await say(alice, 'while the hub is down');
  await bob.waitForSelector('#log li:has-text("while the hub is down")', { timeout: 5000 });

  hub = await startHub({ AUTH_TOKEN: TOKEN }, { port });
  for (const page of [alice, bob]) {
    await page.waitForFunction(() => window.vostrelDemo.hub.state === 'open', null, { timeout: 20000 });
    await page.waitForSelector('#status:has-text("Connected again")');
    // The link from before the restart is the one still in use.
    assert.ok(await page.evaluate(() => [...window.vostrelDemo.mesh.links.values()][0] === window.link));
  }

  const carol = await openDemo('carol');
  await join(carol);
  await carol.waitForFunction(() => document.querySelectorAll('li.peer.open').length === 2, null, { timeout: 20000 });
  const c = await state(carol);
  for (const page of [alice, bob]) {
    await page.waitForFunction(() => document.querySelectorAll('li.peer.open').length === 2, null, { timeout: 20000 });
  }
  assert.deepEqual((await rowsOf(carol)).map((r) => r.peer).sort(), [a.peerId, b.peerId].sort());
  assert.deepEqual((await rowsOf(alice)).map((r) => r.peer).sort(), [b.peerId, c.peerId].sort());
  await say(carol, 'hello from carol');
  for (const page of [alice, bob]) await page.waitForSelector('#log li:has-text("hello from carol")', { timeout: 5000 });
  assert.deepEqual(pageErrors, []);

  // Leaving takes carol off the others' lists; joining again in the same tab keeps her peer id
  // and gives one row, not two. Closing her tab takes her off once more.
  await carol.click('#leave');
  for (const page of [alice, bob]) {
    await page.waitForSelector(`li[data-peer="${c.peerId}"]`, { state: 'detached', timeout: 10000 });
  }
  assert.equal(await carol.$$eval('li.peer', (lis) => lis.length), 0, 'carol\'s own list is cleared');
  await join(carol);
  assert.equal((await state(carol)).peerId, c.peerId);
  for (const page of [alice, bob]) {
    await page.waitForSelector(`li.peer.open[data-peer="${c.peerId}"]`, { timeout: 20000 });
    assert.equal((await rowsOf(page)).filter((r) => r.peer === c.peerId).length, 1);
  }
  await carol.close();
  for (const page of [alice, bob]) {
    await page.waitForSelector(`li[data-peer="${c.peerId}"]`, { state: 'detached', timeout: 20000 });
    assert.deepEqual((await rowsOf(page)).map((r) => r.state), ['peer open']);
  }
  assert.deepEqual(pageErrors, []);
});

test('each tab has its own peer id: a duplicated tab gets a new one, a reload keeps it; a fixed one taken over stays off', async () => {
  const { peerId } = await state(alice);
  // A duplicated tab starts with a copy of the original's sessionStorage.
  const twin = await context.newPage();
  await twin.addInitScript((id) => sessionStorage.setItem('vostrel-peer-id', id), peerId);
  await openDemo('twin', { page: twin });
  const twinId = await twin.waitForFunction(() => window.vostrelDemo.peerId).then((h) => h.jsonValue());
  assert.match(twinId, /^[0-9a-f]{40}$/);
  assert.notEqual(twinId, peerId);
  assert.equal(await twin.evaluate(() => sessionStorage.getItem('vostrel-peer-id')), twinId);
  await twin.close();

  // Two tabs that ask for one fixed id: the later takes over, the earlier says so and stays off.
  const fixed = 'f'.repeat(40);
  const first = await openDemo('first', { query: { hub: hub.url, token: TOKEN, network: 'e2e', peerId: fixed } });
  await join(first);
  const second = await openDemo('second', { query: { hub: hub.url, token: TOKEN, network: 'e2e', peerId: fixed } });
  await join(second);
  await first.waitForSelector('#status.error:has-text("another tab or window")');
  assert.equal(await first.evaluate(() => window.vostrelDemo.hub.state), 'closed');
  assert.equal(await first.isDisabled('#connect'), false);
  assert.equal(await second.evaluate(() => window.vostrelDemo.hub.state), 'open');
  await Promise.all([first.close(), second.close()]);

  await alice.reload();
  const again = await alice.waitForFunction(() => window.vostrelDemo.peerId).then((h) => h.jsonValue());
  assert.equal(again, peerId);
});

test('the form: the hub on the page\'s own host by default; a wrong token gets a message a person can act on', async () => {
  const page = await openDemo('form', { query: { name: 'form' } });
  assert.equal(await page.inputValue('#hub'), 'ws://127.0.0.1:5111/ws');
  assert.equal(await page.inputValue('#token'), '');
  await page.fill('#hub', hub.url);
  await page.fill('#token', 'wrong');
  await page.click('#connect');
  await page.waitForSelector('#status.error');
  const text = await page.textContent('#status');
  assert.match(text, /^Could not join: cannot reach the hub at ws:\/\/127\.0\.0\.1:\d+\/ws/);
  assert.match(text, /HOST=0\.0\.0\.0/);
  assert.match(text, /token/);
  assert.equal(await page.isDisabled('#connect'), false);
  await page.close();
  assert.deepEqual(pageErrors, []);
});
