// The engine keeps one conversation marked as on screen: "chat_open" marks it, "chat_close"
// clears whichever it is. The thread commands that set that mark and the window's protection
// go out one at a time, each once the one before it has answered, as two requests sent
// together may reach the program in either order. A thread replaced by a newer one sends
// neither its close nor its protection any more: the newer thread's open has moved the mark,
// and a close arriving after it would leave the newer thread unmarked.
import { invoke } from '../lib/bridge.js';

let last = Promise.resolve();
let shown = null;

function inTurn(name, args) {
  const call = last.then(() => invoke(name, args));
  last = call.catch(() => {});
  return call;
}

// Opens `key` as the conversation on screen: `opened` is the answer of "chat_open".
export function showThread(key) {
  const self = {};
  shown = self;
  return {
    opened: inTurn('chat_open', { key }),
    protect(on) {
      if (shown === self) inTurn('secure_window', { on }).catch(() => {});
    },
    // `on`: the protection the window keeps without a thread.
    close(on) {
      if (shown !== self) return;
      shown = null;
      inTurn('secure_window', { on }).catch(() => {});
      inTurn('chat_close').catch(() => {});
    },
  };
}
