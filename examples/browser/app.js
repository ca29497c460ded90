// Browser demo: join a network through a hub, open a data channel to every peer found there and
// show what goes over the channels. Serve the repository root with any static file server and
// open /examples/browser/ (see README). Query parameters prefill the form: hub, network, name.
import { HubClient, PeerMesh } from '../../clients/js/vostrel.js';

const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);
$('hub').value = params.get('hub') ?? `ws://${location.hostname || 'localhost'}:5111/ws`;
$('network').value = params.get('network') ?? 'demo';
$('name').value = params.get('name') ?? '';

// State that tests (and the curious, from the console) can read.
const demo = { hub: null, mesh: null, announcedAt: 0, announcedAtMs: 0, openAtMs: {}, received: [] };
window.vostrelDemo = demo;

const short = (id) => id.slice(0, 8);
const names = new Map();
const label = (id) => (names.get(id) ? `${names.get(id)} (${short(id)})` : short(id));

function log(text, kind = 'in') {
  const li = document.createElement('li');
  li.className = kind;
  li.textContent = `${new Date().toLocaleTimeString()} ${text}`;
  $('log').append(li);
}

function peerRow(id) {
  let li = document.querySelector(`li[data-peer="${id}"]`);
  if (!li) {
    li = document.createElement('li');
    li.className = 'peer';
    li.dataset.peer = id;
    li.innerHTML = '<span class="name"></span><span class="state"></span>';
    $('peers').append(li);
  }
  li.querySelector('.name').textContent = label(id);
  return li;
}

function setState(id, state, detail = '') {
  const li = peerRow(id);
  li.classList.remove('connecting', 'open', 'closed');
  li.classList.add(state);
  li.querySelector('.state').textContent = detail ? `${state}, ${detail}` : state;
}

function setJoined(joined) {
  $('connect').disabled = joined;
  $('leave').disabled = !joined;
  $('text').disabled = $('send').disabled = !joined;
  for (const id of ['hub', 'network', 'name']) $(id).disabled = joined;
}

async function join() {
  setJoined(true);
  const hub = new HubClient({ url: $('hub').value, pingIntervalMs: 20000 });
  const mesh = new PeerMesh(hub, { rtcConfig: { iceServers: [] } });
  Object.assign(demo, { hub, mesh, openAtMs: {}, received: [] });

  hub.on('peer-discovered', ({ data }) => {
    if (data.isHub) return;
    if (typeof data.name === 'string' && data.name) names.set(data.peerId, data.name);
    setState(data.peerId, 'connecting');
  });
  hub.on('peer-disconnected', ({ data }) => setState(data.peerId, 'closed', 'left the hub'));
  hub.on('goodbye', ({ fromPeerId }) => setState(fromPeerId, 'closed', 'said goodbye'));
  hub.on('close', ({ code, reason }) => {
    $('status').textContent = `Disconnected from the hub (${code}${reason ? ` ${reason}` : ''}).`;
    mesh.close();
    setJoined(false);
  });
  mesh.on('link', (link) => {
    setState(link.remotePeerId, 'connecting');
    link.on('state', (s) => s === 'failed' && setState(link.remotePeerId, 'closed', 'connection failed'));
  });
  mesh.on('open', (link) => {
    const ms = Math.round(performance.now() - demo.announcedAt);
    demo.openAtMs[link.remotePeerId] = Date.now();
    setState(link.remotePeerId, 'open', `${ms} ms after joining`);
    log(`data channel to ${label(link.remotePeerId)} open`, 'sys');
  });
  mesh.on('message', ({ peerId, data }) => {
    demo.received.push({ from: peerId, text: String(data) });
    log(`${label(peerId)}: ${data}`);
  });
  mesh.on('error', (err) => log(`error: ${err.message}`, 'sys'));

  try {
    await hub.connect();
  } catch (err) {
    $('status').textContent = `Could not connect: ${err.message}`;
    setJoined(false);
    return;
  }
  const network = $('network').value;
  $('status').innerHTML = '';
  $('status').append(`Connected as `, Object.assign(document.createElement('code'), { textContent: hub.peerId }), ` in network "${network}".`);
  demo.announcedAt = performance.now();
  demo.announcedAtMs = Date.now();
  hub.announce(network, { name: $('name').value });
}

$('join').addEventListener('submit', (e) => {
  e.preventDefault();
  join();
});

$('leave').addEventListener('click', () => {
  demo.hub?.goodbye();
  demo.hub?.close();
});

$('chat').addEventListener('submit', (e) => {
  e.preventDefault();
  const text = $('text').value;
  if (!text || !demo.mesh) return;
  const sent = demo.mesh.broadcast(text);
  log(`me → ${sent} peer${sent === 1 ? '' : 's'}: ${text}`, 'out');
  $('text').value = '';
});
