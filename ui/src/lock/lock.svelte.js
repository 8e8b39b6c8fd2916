// The app-lock store: whether the computer's sign-in can be asked, whether the page is
// locked, and the away time that locks it on return. One per page load.
import { invoke, failureText } from '../lib/bridge.js';
import { settings, startSettings } from '../lib/settings.svelte.js';

export const DELAYS = { '1m': 60000, '5m': 300000, '15m': 900000, '30m': 1800000, '1h': 3600000 };

export function delayOf(value) {
  return Object.hasOwn(DELAYS, value) ? DELAYS[value] : DELAYS['1m'];
}

// `unlocks` counts the unlocks of this page load: the shell is made afresh after each, since
// the program refused its data commands while locked.
export const lock = $state({ locked: false, available: null, failure: null, unlocks: 0 });

// Covers the page and has the program refuse data commands until the sign-in opens it again.
function lockNow() {
  lock.locked = true;
  invoke('app_lock').catch(() => {});
}

let awayAt = null;
let started = null;
let knownFire;
// Settles once availability is known, whether or not the rest of the start has run.
export const availabilityKnown = new Promise((r) => (knownFire = r));

function away() {
  if (awayAt === null) awayAt = Date.now();
}

function back() {
  const s = settings.current;
  if (s.appLock && lock.available === true && awayAt !== null && Date.now() - awayAt >= delayOf(s.appLockTimeout))
    lockNow();
  awayAt = null;
}

export function startLock() {
  if (started) return started;
  // Listened to from the start: a return before availability is known locks nothing, and a
  // change that turns the lock on meanwhile does not lock at once.
  document.addEventListener('visibilitychange', () => (document.hidden ? away() : back()));
  window.addEventListener('blur', away);
  window.addEventListener('focus', back);
  started = (async () => {
    try {
      lock.available = (await invoke('app_lock_available')) === true;
    } catch {
      lock.available = false;
    }
    knownFire();
    startSettings();
    const first = await settings.ready;
    if (first.appLock && lock.available) lockNow();
  })();
  return started;
}

// Asks the sign-in for a screen's own step; a failure's text stays for that screen.
export async function check(reason) {
  lock.failure = null;
  try {
    return (await invoke('app_unlock', { reason })) === true;
  } catch (f) {
    lock.failure = failureText(f);
    return false;
  }
}

export async function unlock(reason) {
  lock.failure = null;
  try {
    if ((await invoke('app_unlock', { reason })) === true && lock.locked) {
      lock.locked = false;
      lock.unlocks += 1;
    }
  } catch (f) {
    lock.failure = failureText(f);
  }
}
