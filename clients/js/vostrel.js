// Client for the vostrel signalling hub, for browsers and Node (20.19 or later).
//
// HubClient speaks the peer protocol over one WebSocket and keeps it up: admission under a peer
// id, "announce" into networks, discovery and departure events, signals to other peers, the
// ping/pong keep-alive and reconnection. PeerLink wires one RTCPeerConnection to one remote
// peer through a HubClient with the perfect-negotiation pattern; PeerMesh keeps one PeerLink
// per peer of the network.
//
// No dependencies: WebSocket, RTCPeerConnection and crypto are taken from the global scope
// unless the caller passes its own. The same files serve browsers (as ES modules), Node's
// import, and Node's require (which loads ES modules from Node 20.19 on).

export { Emitter } from './emitter.js';
export { VostrelError } from './errors.js';
export { HubClient, MAX_MESSAGE_BYTES } from './hub-client.js';
export { isPeerId, randomPeerId, tabPeerId } from './peer-id.js';
export { PeerLink } from './peer-link.js';
export { PeerMesh } from './peer-mesh.js';
