// The engine keeps one conversation marked as on screen, and "chat_close" clears whichever it
// is. The thread commands that set that mark and the window's protection go out one at a time,
// each once the one before it has answered: two requests sent together may reach the program
// in either order, and a close passing the next thread's open would leave that thread unmarked.
import { invoke } from '../lib/bridge.js';

let last = Promise.resolve();

export function inTurn(name, args) {
  const call = last.then(() => invoke(name, args));
  last = call.catch(() => {});
  return call;
}
