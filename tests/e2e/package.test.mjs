// The client as a web team gets it: `npm pack` of clients/js, installed from the tarball into an
// empty project, then imported with import and with require in Node (each connecting to a real
// hub), type-checked by tsc against a typed usage example, and imported by name in Chromium
// through an import map.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { once } from 'node:events';
import { copyFileSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { freePort, hubBinary, repoRoot, startHub } from './lib/harness.mjs';

const run = promisify(execFile);
const here = path.join(repoRoot, 'tests', 'e2e');
const clientDir = path.join(repoRoot, 'clients', 'js');
const manifest = JSON.parse(readFileSync(path.join(clientDir, 'package.json'), 'utf8'));
// No network in the test's namespace: npm works from the tarball alone.
const npmEnv = {
  ...process.env,
  npm_config_offline: 'true',
  npm_config_audit: 'false',
  npm_config_fund: 'false',
  npm_config_update_notifier: 'false',
  npm_config_loglevel: 'error',
};

let work;
let project;
let tarball;
let hub;

before(async () => {
  work = mkdtempSync(path.join(os.tmpdir(), 'vostrel-package-'));
  const { stdout } = await run('npm', ['pack', '--json', '--pack-destination', work], { cwd: clientDir, env: npmEnv });
  const [packed] = JSON.parse(stdout);
  tarball = { ...packed, path: path.join(work, packed.filename) };
  project = path.join(work, 'app');
  await run('mkdir', ['-p', project]);
  writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'app', private: true, type: 'module' }));
  await run('npm', ['install', tarball.path], { cwd: project, env: npmEnv });
  hub = await startHub();
});

after(async () => {
  await hub?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

test('the tarball holds the module, its declarations, the README and the manifest, and nothing else', () => {
  const files = tarball.files.map((f) => f.path).sort();
  assert.deepEqual(files, [...manifest.files, 'README.md', 'package.json'].sort());
  assert.equal(tarball.name, 'vostrel-client');
  assert.deepEqual(Object.keys(manifest.dependencies ?? {}), []);
  const installed = readdirSync(path.join(project, 'node_modules'));
  assert.deepEqual(installed.filter((name) => !name.startsWith('.')), ['vostrel-client'], 'no dependency came along');
});

test('the package and the hub it speaks to carry one version', async () => {
  const { stdout } = await run(hubBinary, ['--version']);
  assert.equal(stdout, `vostrel ${manifest.version}\n`);
  assert.equal(tarball.version, manifest.version);
});

// Each script connects to the hub with the package it loaded, so a loaded but broken module fails.
const connectAndPrint = (load) => `
  ${load}
  const hub = new HubClient({ url: process.argv[1] });
  const hello = await hub.connect();
  console.log(JSON.stringify({ exports: Object.keys(vostrel).sort(), admitted: hello.data.peerId === hub.peerId }));
  hub.close();
`;

const loaders = [
  ['import', '--input-type=module', `import * as vostrel from 'vostrel-client'; const { HubClient } = vostrel;`],
  ['require', '--input-type=commonjs', `const vostrel = require('vostrel-client'); const { HubClient } = vostrel; (async () => {`],
];
for (const [name, inputType, load] of loaders) {
  test(`Node loads the installed package with ${name} and connects to a hub, printing nothing else`, async () => {
    let script = connectAndPrint(load);
    if (name === 'require') script += '})();';
    // The flags this test runs with (Node 20's WebSocket is behind one).
    const { stdout, stderr } = await run(process.execPath, [...process.execArgv, inputType, '-e', script, hub.url], { cwd: project });
    const { exports, admitted } = JSON.parse(stdout);
    assert.ok(admitted);
    assert.deepEqual(exports, declaredValues());
    // Node 20's built-in WebSocket warns that it is experimental; nothing else may be printed.
    assert.deepEqual(stderr.split('\n').filter((line) => line && !/WebSocket|--trace-warnings/.test(line)), []);
  });
}

/** The value exports the declarations name (classes, functions, constants), sorted. */
function declaredValues() {
  const dts = readFileSync(path.join(clientDir, 'vostrel.d.ts'), 'utf8');
  return [...dts.matchAll(/^export (?:declare )?(?:class|function|const) (\w+)/gm)].map((m) => m[1]).sort();
}

test('tsc --noEmit accepts the typed usage example against the installed declarations, and rejects its misuses', async () => {
  copyFileSync(path.join(here, 'types', 'usage.ts'), path.join(project, 'usage.ts'));
  // The example runs a Node WebRTC stack; its types come from the test's own install.
  symlinkSync(path.join(here, 'node_modules', 'node-datachannel'), path.join(project, 'node_modules', 'node-datachannel'));
  // The declarations on their own, strictly and with library checks on; then the example as
  // applications usually build, with skipLibCheck (node-datachannel's own declarations need
  // Node's types and differ from the DOM's).
  const options = {
    strict: true,
    noEmit: true,
    target: 'es2022',
    module: 'nodenext',
    moduleResolution: 'nodenext',
    lib: ['es2022', 'dom'],
    types: [],
    noUnusedLocals: true,
  };
  writeFileSync(
    path.join(project, 'tsconfig.dts.json'),
    JSON.stringify({ compilerOptions: { ...options, skipLibCheck: false }, files: ['node_modules/vostrel-client/vostrel.d.ts'] }),
  );
  writeFileSync(
    path.join(project, 'tsconfig.json'),
    JSON.stringify({ compilerOptions: { ...options, skipLibCheck: true }, files: ['usage.ts'] }),
  );
  const tsc = path.join(here, 'node_modules', '.bin', 'tsc');
  for (const config of ['tsconfig.dts.json', 'tsconfig.json']) {
    const result = await run(tsc, ['-p', config], { cwd: project }).catch((err) => err);
    assert.equal(result.code ?? 0, 0, `${config}: ${result.stdout}${result.stderr}`);
  }

  // A misuse left unmarked fails the check: the check is not vacuous.
  writeFileSync(path.join(project, 'usage.ts'), `${readFileSync(path.join(project, 'usage.ts'), 'utf8')}\nhub.ping(1);\n`);
  const broken = await run(tsc, ['-p', 'tsconfig.json'], { cwd: project }).catch((err) => err);
  assert.match(broken.stdout, /usage\.ts\(\d+,\d+\): error TS2554/);
});

test('Chromium imports the installed package by name through an import map and connects to a hub', async () => {
  const server = http.createServer((req, res) => {
    const { pathname } = new URL(req.url, 'http://localhost');
    if (pathname === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html' }).end(`<!doctype html>
        <script type="importmap">{"imports": {"vostrel-client": "/node_modules/vostrel-client/vostrel.js"}}</script>
        <script type="module">
          import { HubClient } from 'vostrel-client';
          const hub = new HubClient({ url: ${JSON.stringify(hub.url)} });
          hub.connect().then((hello) => (window.result = hello.data.peerId === hub.peerId), (err) => (window.result = err.code));
        </script>`);
      return;
    }
    const file = path.join(project, path.normalize(pathname));
    if (!file.startsWith(path.join(project, 'node_modules', 'vostrel-client') + path.sep)) {
      res.writeHead(404).end();
      return;
    }
    try {
      res.writeHead(200, { 'Content-Type': 'text/javascript' }).end(readFileSync(file));
    } catch {
      res.writeHead(404).end();
    }
  });
  server.listen(await freePort(), '127.0.0.1');
  await once(server, 'listening');
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  });
  try {
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (err) => errors.push(err.message));
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    const result = await page.waitForFunction(() => window.result !== undefined).then((h) => h.jsonValue());
    assert.equal(result, true);
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    server.close();
  }
});
