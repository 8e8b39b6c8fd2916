// The page's one door to the program: commands, events and byte channels, over whichever
// transport the client chose at start.
import { Channel, invoke as call, listen, readBody } from '../native/client.js';

export { readBody };

// Byte bodies go with their headers; a JSON call never carries headers. A failure is handed
// on exactly as the program sent it.
export function invoke(name, args, options = {}) {
  const bytes = args instanceof Uint8Array || args instanceof ArrayBuffer || args instanceof Blob;
  return call(name, bytes ? args : (args ?? {}), bytes ? { headers: options.headers } : {});
}

// Starts listening; gives back the function that stops it. A subscription that cannot be made
// is ignored.
export function subscribe(event, handler) {
  try {
    return listen(event, ({ payload }) => handler(payload));
  } catch {
    return () => {};
  }
}

export function channel(onMessage) {
  return Channel.open(onMessage);
}

// A failure's text form: the message of an error, a plain text as it stands, else its detail
// or kind.
export function failureText(f) {
  if (f instanceof Error) return f.message;
  if (typeof f === 'string') return f;
  if (f && typeof f === 'object') {
    if (typeof f.detail === 'string') return f.detail;
    if (f.kind) return String(f.kind);
  }
  return String(f);
}
