// Two peers against a hub at URL (ws://host:port), or the first at URL and the second at URL_B
// (two nodes of a cluster): both are admitted, announce into one network, discover each other,
// and an offer from the second reaches the first with its sender. Prints "relayed", then stays
// connected until the hubs close both, and prints "closed <code> <code>" (Node 20's WebSocket:
// node --experimental-websocket relay-check.mjs URL [URL_B]; TOKEN in the environment is
// presented as ?token=). Exit 0 when both closed with 1001.
const [url, urlB = url] = process.argv.slice(2);
const token = process.env.TOKEN ? `&token=${encodeURIComponent(process.env.TOKEN)}` : '';
const alice = 'a'.repeat(40), bob = 'b'.repeat(40);
let relayed = false;
const give = (ms, what) =>
  setTimeout(() => { console.error(`no ${what} within ${ms} ms`); process.exit(1); }, ms);

function open(id, at) {
  const ws = new WebSocket(`${at}/ws?peerId=${id}${token}`);
  const inbox = [];
  let wake = null;
  ws.onmessage = (e) => { inbox.push(JSON.parse(e.data)); wake?.(); };
  // A refused handshake (401, 503) is an error event, and with Node 20's WebSocket no close.
  ws.onerror = (e) => {
    if (relayed) return;
    console.error(`${id.slice(0, 4)}… failed before the relay: ${e.message ?? 'error'}`);
    process.exit(1);
  };
  ws.closed = new Promise((resolve) => (ws.onclose = (e) => {
    if (!relayed) {
      console.error(`${id.slice(0, 4)}… closed before the relay: ${e.code} ${e.reason}`);
      process.exit(1);
    }
    resolve(e.code);
  }));
  ws.next = async (type) => {
    for (;;) {
      const i = inbox.findIndex((m) => m.type === type);
      if (i >= 0) return inbox.splice(i, 1)[0];
      await new Promise((r) => (wake = r));
    }
  };
  return ws;
}

const timer = give(30000, 'admission and relay');
const a = open(alice, url), b = open(bob, urlB);
await Promise.all([a.next('connected'), b.next('connected')]);
a.send(JSON.stringify({ type: 'announce', networkName: 'ship', data: { name: 'alice' } }));
b.send(JSON.stringify({ type: 'announce', networkName: 'ship', data: { name: 'bob' } }));
for (const [ws, who, other] of [[a, 'alice', bob], [b, 'bob', alice]]) {
  const found = await ws.next('peer-discovered');
  if (found.data?.peerId !== other) {
    console.error(`${who} discovered someone else:`, JSON.stringify(found));
    process.exit(1);
  }
}
b.send(JSON.stringify({ type: 'offer', targetPeerId: alice, networkName: 'ship', data: { sdp: 'v=0' } }));
const offer = await a.next('offer');
if (offer.fromPeerId !== bob || offer.data?.sdp !== 'v=0') {
  console.error('the offer arrived altered:', JSON.stringify(offer));
  process.exit(1);
}
clearTimeout(timer);
relayed = true;
console.log('relayed');
give(120000, 'close from the hub');
const codes = await Promise.all([a.closed, b.closed]);
console.log('closed', ...codes);
process.exit(codes.every((c) => c === 1001) ? 0 : 1);
