// The page's copy of the settings: always complete, kept in step with the program, a change
// shown at once and taken back when the program refuses it.
import { invoke, subscribe, failureText } from './bridge.js';
import { paint } from './theme.js';

export const DEFAULT_PROXY = { kind: 'none', host: '', port: 0, username: '', password: '' };
export const DEFAULTS = {
  callQuality: 'auto_hd', skin: 'quindrel', night: 'system', endTone: true, ringtone: 'classic',
  ringtoneFile: null, ringVolume: 80, ringLouder: false, ringback: true, ringOutput: null,
  microphone: null, speaker: null, camera: null, messagePreview: false, unreadBadge: true,
  visibleOnWifi: true, showCarrier: false, readReceipts: true, silenceUnknown: false,
  alwaysRelay: false, screenSecurity: false, appLock: false, appLockTimeout: '1m',
  proxy: DEFAULT_PROXY, language: null, startAtLogin: true,
};

export function merged(received) {
  const r = received && typeof received === 'object' ? received : {};
  const proxy = r.proxy && typeof r.proxy === 'object' ? r.proxy : {};
  return { ...DEFAULTS, ...r, proxy: { ...DEFAULT_PROXY, ...proxy } };
}

let readyFire;
export const settings = $state({
  current: merged({}),
  failure: null,
  systemDark: false,
  started: false,
  // Settles with the settings first taken (the defaults when they could not be read).
  ready: new Promise((r) => (readyFire = r)),
});

function repaint() {
  paint(document.documentElement, settings.current, settings.systemDark);
}

function adopt(received) {
  settings.current = merged(received);
  repaint();
}

export function startSettings() {
  if (settings.started) return;
  settings.started = true;
  const query = window.matchMedia?.('(prefers-color-scheme: dark)');
  settings.systemDark = !!query?.matches;
  query?.addEventListener?.('change', (e) => {
    settings.systemDark = e.matches;
    repaint();
  });
  repaint();
  invoke('settings_get')
    .then(adopt, (f) => {
      // The saved settings could not be read: said, rather than shown as the defaults.
      settings.failure = failureText(f);
    })
    .finally(() => readyFire(settings.current));
  subscribe('settings-change', adopt);
}

export async function changeSettings(members) {
  const previous = settings.current;
  const next = merged({ ...$state.snapshot(previous), ...members });
  adopt(next);
  try {
    adopt(await invoke('settings_set', { next }));
    settings.failure = null;
  } catch (f) {
    adopt($state.snapshot(previous));
    settings.failure = failureText(f);
  }
}

// The debug flag, read once at load; storage errors never stop the page's flag changing.
function readDebug() {
  try {
    return globalThis.localStorage?.getItem('debugMode') === '1';
  } catch {
    return false;
  }
}
export const debug = $state({ on: readDebug() });
export function setDebug(on) {
  debug.on = on;
  try {
    if (on) localStorage.setItem('debugMode', '1');
    else localStorage.removeItem('debugMode');
  } catch {
    /* the page's flag still changes */
  }
}
