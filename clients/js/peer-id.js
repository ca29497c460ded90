// Peer ids: the test the hub applies, random ones, and one id per browser tab.

const PEER_ID = /^[0-9a-fA-F]{40}$/;

/** True when `id` is a peer id the hub admits: exactly 40 hexadecimal digits. */
export function isPeerId(id) {
  return typeof id === 'string' && PEER_ID.test(id);
}

/** `bytes` random bytes as lower-case hexadecimal digits. */
export function randomHex(bytes) {
  const random = globalThis.crypto.getRandomValues(new Uint8Array(bytes));
  return Array.from(random, (b) => b.toString(16).padStart(2, '0')).join('');
}

/** A new random peer id (40 lower-case hexadecimal digits). */
export function randomPeerId() {
  return randomHex(20);
}

/**
 * A peer id of this browser tab: kept in sessionStorage under `key`, so a reload or a second
 * join in the tab uses the same id, but replaced by a new one when another live tab holds it.
 * A duplicated tab starts with a copy of the original's sessionStorage; two tabs under one id
 * would replace each other at the hub. Which tab holds an id is tracked with a Web Lock held
 * for the page's life; a reload waits up to `waitMs` for the unloading page to release it.
 * Without Web Locks (Node, old browsers) the stored id is used as it is, and without storage a
 * new random id is returned.
 */
export async function tabPeerId({
  key = 'vostrel-peer-id',
  storage = globalThis.sessionStorage,
  locks = globalThis.navigator?.locks,
  waitMs = 500,
} = {}) {
  let id = storage?.getItem(key);
  if (!isPeerId(id)) id = randomPeerId();
  if (locks && !(await holdLock(locks, `${key}:${id}`, waitMs))) {
    id = randomPeerId();
    await holdLock(locks, `${key}:${id}`, waitMs);
  }
  storage?.setItem(key, id);
  return id;
}

// Resolves true once the lock is held (until the page goes away), false when another holder
// keeps it for `waitMs`.
function holdLock(locks, name, waitMs) {
  return new Promise((resolve) => {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), waitMs);
    locks
      .request(name, { signal: abort.signal }, () => {
        clearTimeout(timer);
        resolve(true);
        return new Promise(() => {}); // held for the life of the page
      })
      .catch(() => resolve(false));
  });
}
