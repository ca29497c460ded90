// A stand-in for the hub, for what the real one does not do on demand: messages that are
// malformed or of unknown types, a close with a given code, pings left unanswered, a refused
// handshake with a given HTTP status. It speaks just enough of the peer protocol: "connected"
// on admission and "pong" for "ping", unless told otherwise.
import { once } from 'node:events';
import { WebSocketServer } from 'ws';
import { freePort } from './harness.mjs';

/**
 * Starts a fake hub on a free loopback port. Options: answerPings (true), refuse (an HTTP
 * status to refuse every handshake with, or a function of the attempt number returning one or
 * 0). Each admitted connection is recorded as {ws, peerId, received: [messages]}; `connected`
 * resolves the next one.
 */
export async function startFakeHub({ answerPings = true, refuse } = {}) {
  const port = await freePort();
  const connections = [];
  const waiting = [];
  let attempts = 0;
  const wss = new WebSocketServer({
    host: '127.0.0.1',
    port,
    verifyClient: (_info, done) => {
      attempts++;
      const status = typeof refuse === 'function' ? refuse(attempts) : refuse;
      if (status) done(false, status);
      else done(true);
    },
  });
  await once(wss, 'listening');
  wss.on('connection', (ws, req) => {
    const peerId = new URL(req.url, 'http://x').searchParams.get('peerId');
    const conn = { ws, peerId, received: [], closed: once(ws, 'close') };
    connections.push(conn);
    ws.on('message', (raw) => {
      const msg = JSON.parse(String(raw));
      conn.received.push(msg);
      if (msg.type === 'ping' && fake.answerPings) fake.send(conn, { type: 'pong', data: { timestamp: Date.now() } });
    });
    fake.send(conn, { type: 'connected', data: { peerId } });
    waiting.shift()?.(conn);
  });
  const fake = {
    port,
    url: `ws://127.0.0.1:${port}/ws`,
    connections,
    answerPings,
    get attempts() {
      return attempts;
    },
    /** The next connection to be admitted (or the latest, when `index` names one already there). */
    connection(index = connections.length) {
      if (connections[index]) return Promise.resolve(connections[index]);
      return new Promise((resolve) => waiting.push(resolve));
    },
    /** Sends a message as the hub would: the envelope's keys filled in. */
    send(conn, msg) {
      conn.ws.send(JSON.stringify({ fromPeerId: 'system', networkName: 'global', timestamp: Date.now(), ...msg }));
    },
    async stop() {
      for (const { ws } of connections) ws.terminate();
      await new Promise((resolve) => wss.close(resolve));
    },
  };
  return fake;
}
