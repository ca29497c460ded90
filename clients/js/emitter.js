// The event emitter that every class of the client extends.

/**
 * Handlers per event name. on() returns a function that removes the handler. An exception
 * thrown by a handler is reported as an uncaught exception on a later turn, as EventTarget does,
 * so the emitting code and the other handlers carry on. An "error" event that nobody listens
 * to is dropped: the client never throws into the application for its own errors.
 */
export class Emitter {
  #handlers = new Map();

  on(type, handler) {
    if (!this.#handlers.has(type)) this.#handlers.set(type, new Set());
    this.#handlers.get(type).add(handler);
    return () => this.off(type, handler);
  }

  /** Like on(), for the next event of `type` only. */
  once(type, handler) {
    const off = this.on(type, (event) => {
      off();
      handler(event);
    });
    return off;
  }

  off(type, handler) {
    this.#handlers.get(type)?.delete(handler);
  }

  listenerCount(type) {
    return this.#handlers.get(type)?.size ?? 0;
  }

  /** Resolves with the next event of `type` that passes `accept`; rejects after `timeoutMs`. */
  next(type, accept = () => true, timeoutMs = 10000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        off();
        reject(new Error(`no "${type}" event within ${timeoutMs} ms`));
      }, timeoutMs);
      const off = this.on(type, (event) => {
        if (!accept(event)) return;
        clearTimeout(timer);
        off();
        resolve(event);
      });
    });
  }

  emit(type, event) {
    const handlers = this.#handlers.get(type);
    if (!handlers?.size) return;
    // A snapshot, so handlers may add or remove handlers while they run.
    for (const handler of [...handlers]) {
      try {
        handler(event);
      } catch (err) {
        setTimeout(() => {
          throw err;
        });
      }
    }
  }
}
