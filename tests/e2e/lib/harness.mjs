// Shared pieces of the end-to-end tests: the hub process, free ports, waiting, medians.
//
// The tests run inside a network namespace that has only loopback (see run-isolated.sh), so
// every WebRTC stack gathers 127.0.0.1 alone and nothing leaves the machine.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync } from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const buildDir = process.env.VOSTREL_BUILD_DIR || path.join(repoRoot, 'build');
export const hubBinary = process.env.VOSTREL_BINARY || path.join(buildDir, 'vostrel');

/** A TCP port on 127.0.0.1 that nothing listens on right now. */
export async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Polls `probe` until it returns a truthy value; throws after `timeoutMs`. */
export async function waitFor(probe, what, timeoutMs = 10000, everyMs = 20) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(everyMs);
  }
}

/** Rejects with a clear message when `promise` takes longer than `ms`. */
export function within(ms, promise, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

const running = new Set();
// A test that throws or is interrupted must not leave a hub behind; the hub is also started with
// a parent-death signal, so even a killed test takes its hub down.
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

/** GETs `url` over https, trusting the CA certificate `ca` (PEM); resolves to the parsed JSON. */
export function getJsonTls(url, ca) {
  return new Promise((resolve, reject) => {
    https
      .get(url, { ca }, (res) => {
        let body = '';
        res.setEncoding('utf8');
        res.on('data', (chunk) => (body += chunk));
        res.on('end', () => {
          try {
            resolve(JSON.parse(body));
          } catch (err) {
            reject(err);
          }
        });
      })
      .on('error', reject);
  });
}

/**
 * Starts build/vostrel on `port` (a free loopback port by default) with `env` added to the
 * environment; resolves once it answers /stats on that port. stop() ends it and waits for the
 * exit; a hub started again on the same port stands for a restarted hub. With TLS_CERT_FILE in
 * `env` the hub serves TLS: its URLs are wss:// and https:// for the name "localhost", and `ca`
 * (PEM) is the CA its certificate is checked against.
 */
export async function startHub(env = {}, { port, ca } = {}) {
  if (!existsSync(hubBinary)) throw new Error(`no hub binary at ${hubBinary}: build first`);
  port ??= await freePort();
  const child = spawn('setpriv', ['--pdeathsig', 'KILL', hubBinary], {
    env: { ...process.env, ...env, PORT: String(port), HOST: '127.0.0.1' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  running.add(child);
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const exited = once(child, 'exit').then(([code, signal]) => {
    running.delete(child);
    return { code, signal };
  });
  const tls = Boolean(env.TLS_CERT_FILE);
  const hub = {
    port,
    url: tls ? `wss://localhost:${port}/ws` : `ws://127.0.0.1:${port}/ws`,
    http: tls ? `https://localhost:${port}` : `http://127.0.0.1:${port}`,
    pid: child.pid,
    /** Ends the hub with SIGTERM; gives its exit code and signal. */
    async stop() {
      if (running.has(child)) child.kill('SIGTERM');
      return exited;
    },
    /** What the hub wrote to standard error so far (its log). */
    log: () => stderr,
  };
  try {
    const stats = await waitFor(async () => {
      if (!running.has(child)) throw new Error(`hub exited at start: ${stderr.trim()}`);
      try {
        if (tls) return await getJsonTls(`${hub.http}/stats`, ca);
        return await (await fetch(`${hub.http}/stats`)).json();
      } catch {
        return null;
      }
    }, `the hub on port ${port}`);
    if (stats.port !== port) throw new Error(`hub serves port ${stats.port}, expected ${port}`);
  } catch (err) {
    await hub.stop();
    throw err;
  }
  return hub;
}

export function median(values) {
  if (!values.length) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

/** One line with the median and range of announce-to-open times, for the test log. */
export function reportOpenTimes(what, ms) {
  const sorted = [...ms].sort((a, b) => a - b);
  console.log(
    `announce-to-open ${what}: median ${median(sorted).toFixed(1)} ms over ${sorted.length} channels ` +
      `(min ${sorted[0].toFixed(1)}, max ${sorted.at(-1).toFixed(1)})`,
  );
}
