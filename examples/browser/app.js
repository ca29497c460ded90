// Browser demo: join a network through a hub, open a data channel to every peer found there and
// show what goes over the channels. Serve the repository root with any static file server and
// open /examples/browser/ (see README). Query parameters prefill the form: hub, token, network,
// name; peerId fixes the peer id (otherwise each tab keeps one of its own across re-joins);
// tokenUrl names the application's token endpoint (GET tokenUrl?peerId=... answers a signed
// token as text), asked for a fresh token at every connect and before each one expires.
import { HubClient, PeerMesh, tabPeerId } from '../../clients/js/vostrel.js';

const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);
// The hub on the machine that served the page, so that a page opened from another machine of
// the LAN reaches it without editing; wss when the page came over https (ws would be blocked).
const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
$('hub').value = params.get('hub') ?? `${scheme}://${location.hostname || 'localhost'}:5111/ws`;
$('token').value = params.get('token') ?? '';
$('network').value = params.get('network') ?? 'demo';
$('name').value = params.get('name') ?? '';
const peerIdReady = params.get('peerId') ? Promise.resolve(params.get('peerId')) : tabPeerId();
const tokenUrl = params.get('tokenUrl');

/** The token option: the typed token, or a function asking the token endpoint for a fresh one. */
function tokenOption(peerId) {
  if (!tokenUrl) return $('token').value || undefined;
  return async () => {
    const res = await fetch(`${tokenUrl}${tokenUrl.includes('?') ? '&' : '?'}peerId=${peerId}`);
    if (!res.ok) throw new Error(`token endpoint: HTTP ${res.status}`);
    return (await res.text()).trim();
  };
}

// State that tests (and the curious, from the console) can read.
const demo = { hub: null, mesh: null, peerId: null, announcedAtMs: 0, openAtMs: {}, openMs: {}, received: [], errors: [] };
window.vostrelDemo = demo;
peerIdReady.then((id) => (demo.peerId = id));

const short = (id) => id.slice(0, 8);
const names = new Map();
const label = (id) => (names.get(id) ? `${names.get(id)} (${short(id)})` : short(id));

function log(text, kind = 'in') {
  const li = document.createElement('li');
  li.className = kind;
  li.textContent = `${new Date().toLocaleTimeString()} ${text}`;
  $('log').append(li);
}

function status(text, isError = false) {
  $('status').textContent = text;
  $('status').classList.toggle('error', isError);
}

// One row per peer, shown while the peer is in the network or its link stands.
// present: the hub lists it; link: its current link; note: why it is not open.
const rows = new Map();

function peer(id) {
  if (!rows.has(id)) rows.set(id, { present: false, link: null, note: '' });
  return rows.get(id);
}

function render(id) {
  const row = rows.get(id);
  let li = document.querySelector(`li[data-peer="${id}"]`);
  const open = row?.link?.openedAt !== undefined && !row.link.closed;
  if (!row || (!row.present && !open)) {
    rows.delete(id);
    li?.remove();
    return;
  }
  if (!li) {
    li = document.createElement('li');
    li.className = 'peer';
    li.dataset.peer = id;
    li.innerHTML = '<span class="name"></span><span class="state"></span>';
    $('peers').append(li);
  }
  li.querySelector('.name').textContent = label(id);
  const state = open ? 'open' : row.note === 'connecting' ? 'connecting' : 'closed';
  li.classList.remove('connecting', 'open', 'closed');
  li.classList.add(state);
  let text = state;
  if (open) text = `open in ${Math.round(demo.openMs[id])} ms${row.present ? '' : ', left the hub'}`;
  else if (row.note && row.note !== 'connecting') text = row.note;
  li.querySelector('.state').textContent = text;
}

function clearPeers() {
  rows.clear();
  $('peers').replaceChildren();
}

function setJoined(joined) {
  $('connect').disabled = joined;
  $('leave').disabled = !joined;
  $('text').disabled = $('send').disabled = !joined;
  for (const id of ['hub', 'token', 'network', 'name']) $(id).disabled = joined;
}

async function join() {
  setJoined(true);
  clearPeers();
  let hub;
  try {
    demo.peerId = await peerIdReady;
    hub = new HubClient({ url: $('hub').value, token: tokenOption(demo.peerId), peerId: demo.peerId });
  } catch (err) {
    status(`Cannot join: ${err.message}`, true);
    setJoined(false);
    return;
  }
  const mesh = new PeerMesh(hub, { rtcConfig: { iceServers: [] } });
  Object.assign(demo, { hub, mesh, openAtMs: {}, openMs: {}, received: [], errors: [] });

  hub.on('peer-discovered', ({ data }) => {
    if (data.isHub) return;
    if (typeof data.name === 'string' && data.name) names.set(data.peerId, data.name);
    const row = peer(data.peerId);
    row.present = true;
    if (!row.link || row.link.closed) row.note = 'connecting';
    render(data.peerId);
  });
  const gone = (id, note) => {
    if (!rows.has(id)) return;
    Object.assign(rows.get(id), { present: false, note });
    render(id);
  };
  hub.on('peer-disconnected', ({ data }) => gone(data.peerId, 'left the hub'));
  hub.on('goodbye', ({ fromPeerId }) => gone(fromPeerId, 'said goodbye'));
  hub.on('error', (err) => {
    demo.errors.push(err.code);
    if (err.code === 'network-not-allowed') status(`Not joined: ${describe(err)}`, true);
    log(`hub: ${err.code}: ${err.message}`, 'sys');
  });
  hub.on('reconnecting', ({ attempt, delayMs }) => {
    status(`Lost the hub; trying again in ${(delayMs / 1000).toFixed(1)} s (attempt ${attempt}). Open links keep working.`, true);
  });
  hub.on('reconnected', () => {
    status(`Connected again as ${short(hub.peerId)} in network "${hub.networkName}".`);
    log('connected to the hub again', 'sys');
  });
  hub.on('close', ({ code, reason, error }) => {
    if (error) status(`Disconnected from the hub: ${describe(error)}`, true);
    else status(`Left the hub (${code}${reason ? ` ${reason}` : ''}).`);
    mesh.close();
    clearPeers();
    setJoined(false);
  });
  mesh.on('link', (link) => {
    const id = link.remotePeerId;
    Object.assign(peer(id), { present: true, link, note: 'connecting' });
    render(id);
  });
  mesh.on('open', (link) => {
    const id = link.remotePeerId;
    demo.openAtMs[id] = Date.now();
    demo.openMs[id] = link.openedAt - link.createdAt;
    if (rows.get(id)?.link === link) render(id);
    log(`data channel to ${label(id)} open`, 'sys');
  });
  mesh.on('closed', (link) => {
    const id = link.remotePeerId;
    const row = rows.get(id);
    if (!row || row.link !== link) return;
    row.link = null;
    if (!row.note || row.note === 'connecting') row.note = 'link closed';
    render(id);
  });
  mesh.on('message', ({ peerId, data }) => {
    demo.received.push({ from: peerId, text: String(data) });
    log(`${label(peerId)}: ${data}`);
  });
  mesh.on('error', (err) => log(`link ${short(err.peerId ?? '')}: ${err.code}: ${err.message}`, 'sys'));

  try {
    await hub.connect();
  } catch (err) {
    demo.errors.push(err.code);
    status(`Could not join: ${describe(err)}`, true);
    mesh.close();
    setJoined(false);
    return;
  }
  const network = $('network').value;
  status('');
  $('status').append('Connected as ', Object.assign(document.createElement('code'), { textContent: hub.peerId }), ` in network "${network}".`);
  demo.announcedAtMs = Date.now();
  hub.announce(network, { name: $('name').value });
}

// What a person can do about each failure.
function describe(err) {
  switch (err.code) {
    case 'network-error':
      return (
        `cannot reach the hub at ${$('hub').value}, or it refused the connection. Is it running, and ` +
        'listening on an address this machine can reach (HOST=0.0.0.0 for a LAN)? Unless the hub checks ' +
        'identity (signed tokens, owned ids or allowed origins), a browser does not tell a refused ' +
        'token apart from an unreachable hub: check the token too.'
      );
    case 'unauthorized':
      return `the hub refused the token: ${err.closeReason || err.message}.`;
    case 'token-expired':
      return 'the token has expired; get a fresh one from the application (or give the demo a tokenUrl).';
    case 'peer-id-not-allowed':
      return 'the token was issued for another peer id.';
    case 'id-taken':
      return 'another tab or device owns this peer id; try again in a minute or use another id.';
    case 'origin-not-allowed':
      return `the hub does not accept pages from ${location.origin} (ALLOWED_ORIGINS).`;
    case 'network-not-allowed':
      return `the token does not allow the network "${$('network').value}".`;
    case 'max-connections':
      return 'the hub is full; try again later.';
    case 'replaced':
      return 'this peer id joined from another tab or window, which took over.';
    case 'invalid-peer-id':
      return `the peer id is not 40 hexadecimal digits (${err.message}).`;
    default:
      return `${err.code}: ${err.message}`;
  }
}

$('join').addEventListener('submit', (e) => {
  e.preventDefault();
  join();
});

$('leave').addEventListener('click', () => {
  demo.mesh?.close();
  demo.hub?.goodbye();
});

$('chat').addEventListener('submit', (e) => {
  e.preventDefault();
  const text = $('text').value;
  if (!text || !demo.mesh) return;
  const sent = demo.mesh.broadcast(text);
  log(`me → ${sent} peer${sent === 1 ? '' : 's'}: ${text}`, 'out');
  $('text').value = '';
});
