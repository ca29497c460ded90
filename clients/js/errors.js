// Errors of the client as objects with a `code` a program can switch on, and the one mapping
// from what a WebSocket reports (close codes, handshake failures) to those codes.

/**
 * An error of the client. `code` is one of: "unauthorized", "invalid-peer-id",
 * "max-connections", "message-too-big", "protocol-error", "going-away", "network-error",
 * "negotiation-failed", "replaced", and with a hub that checks identity: "token-expired",
 * "peer-id-not-allowed", "id-taken", "origin-not-allowed", "network-not-allowed",
 * "secret-required". Optional details: closeCode and closeReason (the WebSocket
 * close that caused it), status (the HTTP status of a refused handshake, where the runtime tells
 * it), peerId (the remote peer of a link), data (an offending message, cut to 200 characters),
 * cause (the underlying error).
 */
export class VostrelError extends Error {
  constructor(code, message, details = {}) {
    super(message, details.cause === undefined ? undefined : { cause: details.cause });
    this.name = 'VostrelError';
    this.code = code;
    for (const key of ['closeCode', 'closeReason', 'status', 'peerId', 'data']) {
      if (details[key] !== undefined) this[key] = details[key];
    }
  }
}

// The hub closes a connection that a newer one under the same peer id has taken over with this.
export const REPLACED_CLOSE_CODE = 4001;

// Refusals and ends of a hub that checks identity (signed tokens, owned ids, allowed origins):
// the handshake completes and the hub closes at once with one of these, which a browser's page
// can read where it could not read an HTTP status.
export const IDENTITY_CLOSE_CODES = {
  4400: ['invalid-peer-id', 'the hub refused the peer id'],
  4401: ['unauthorized', 'the hub refused the token'],
  4402: ['token-expired', 'the token had expired'],
  4403: ['peer-id-not-allowed', "the token is for another peer id"],
  4405: ['origin-not-allowed', "the hub does not accept this page's origin"],
  4408: ['token-expired', 'the token ran out and no fresh one came in time'],
  4409: ['id-taken', 'another holder owns this peer id'],
};

/** The error that a WebSocket close with `code` and `reason` stands for; `admitted` tells
 *  whether the hub had sent "connected" on that connection. */
export function errorFromClose(code, reason = '', admitted = true) {
  const details = { closeCode: code, closeReason: reason };
  const close = `(close ${code}${reason ? ` ${reason}` : ''})`;
  const ended = admitted ? `the connection to the hub ended ${close}` : `the hub closed the connection before "connected" ${close}`;
  switch (code) {
    case 1001:
      return new VostrelError('going-away', `${ended}: the hub is going away`, details);
    case 1002:
      return new VostrelError('protocol-error', `${ended}: the hub saw a protocol violation`, details);
    case 1008:
      if (reason === 'max connections') return new VostrelError('max-connections', `${ended}: the hub is full`, details);
      break;
    case 1009:
      return new VostrelError('message-too-big', `${ended}: a message was over the hub's size limit`, details);
    case REPLACED_CLOSE_CODE:
      return new VostrelError('replaced', `${ended}: a newer connection under this peer id took its place`, details);
    case 4401:
      if (reason === 'peerSecret required') {
        return new VostrelError('secret-required', `${ended}: the hub wants a secret that owns this peer id`, details);
      }
      break;
    default:
      break;
  }
  if (IDENTITY_CLOSE_CODES[code]) {
    const [name, what] = IDENTITY_CLOSE_CODES[code];
    return new VostrelError(name, `${ended}: ${what}`, details);
  }
  return new VostrelError('network-error', ended, details);
}

/**
 * The error of a handshake that failed before the WebSocket opened. Browsers and Node's
 * built-in WebSocket report no HTTP status; the `ws` package names it in the message
 * ("Unexpected server response: 401"), which is mapped to its code here.
 */
export function errorFromHandshake(message) {
  const status = Number(/Unexpected server response: (\d{3})/.exec(message ?? '')?.[1]) || undefined;
  if (status === 401) {
    return new VostrelError('unauthorized', 'the hub refused the access token before "connected" (HTTP 401)', { status });
  }
  if (status === 403) {
    return new VostrelError('invalid-peer-id', 'the hub refused the peer id before "connected" (HTTP 403)', { status });
  }
  const detail = message ? ` (${message})` : '';
  return new VostrelError(
    'network-error',
    `no WebSocket to the hub before "connected"${detail}: the hub is unreachable or refused the handshake`,
    { status },
  );
}

const FINAL = new Set(['unauthorized', 'invalid-peer-id', 'replaced', 'peer-id-not-allowed', 'origin-not-allowed', 'id-taken']);

/** Errors after which trying again cannot help: the client stops instead of reconnecting.
 *  An expired token is final only when the client has no function to get a fresh one. */
export function isFinal(error, canRenewToken = false) {
  if (error.code === 'token-expired') return !canRenewToken;
  return FINAL.has(error.code);
}
