// The Call screen's derived texts, apart from the component so they read plainly.
import { lookup as pageLookup } from '../lib/words.js';

// The phases without a peer.
export const PEERLESS = new Set(['idle', 'waiting']);

export const keyOf = (view) =>
  view && !PEERLESS.has(view.phase) && typeof view.key === 'string' ? view.key : '';

// A peer who is not a contact goes by the start of their key.
export const shortKey = (key) => String(key ?? '').slice(0, 8).toUpperCase();

export function reconnectText(view, t = pageLookup) {
  if (view.moved === true) return t('call_reconnecting_moved');
  if (!view.attempt) return t('desktop_call_reconnect_waiting');
  return t('call_reconnecting', view.attempt, view.of);
}

const QUALITY_LABELS = {
  hd: 'call_quality_hd',
  standard: 'call_quality_standard',
  saving_data: 'call_quality_saving_data',
  server_call: 'call_quality_server_call',
};

export function qualityText(quality, t = pageLookup) {
  const label = quality?.label ?? 'standard';
  return t(QUALITY_LABELS[Object.hasOwn(QUALITY_LABELS, label) ? label : 'standard']);
}

// Why the Video button cannot be pressed, by its state; otherwise what pressing it does.
const VIDEO_REASONS = {
  server_call: 'call_video_server_call',
  checking: 'call_video_checking',
  peer_cannot: 'call_video_peer_cannot',
};

export function videoTitle(state, t = pageLookup) {
  if (Object.hasOwn(VIDEO_REASONS, state.button)) return t(VIDEO_REASONS[state.button]);
  return t(state.camera ? 'call_video_turn_off' : 'call_video_turn_on');
}

export const videoEnabled = (state) => state.button === 'ready' || state.button === 'on';

// The carrier word and its dot's colour, from the route the call took.
export function carrier(route, t = pageLookup) {
  if (!route) return { text: t('call_carrier_unknown'), dot: '#ffffff80' };
  if (String(route).includes('relay')) return { text: t('call_carrier_server'), dot: 'var(--sun)' };
  return { text: t('call_carrier_direct'), dot: 'var(--call)' };
}

export function audioNotice(problem, t = pageLookup) {
  if (!problem) return '';
  return problem === 'nothing leaving' ? t('audio_nothing_leaving') : t('audio_unit_failed', problem);
}

// Names and monograms by contact key, from a "contacts" answer.
export function contactMaps(list) {
  const names = {};
  const displays = {};
  for (const c of Array.isArray(list) ? list : []) {
    if (!c || typeof c.key !== 'string') continue;
    const display = typeof c.display === 'string' ? c.display : '';
    names[c.key] = typeof c.name === 'string' && c.name !== '' ? c.name : display;
    displays[c.key] = display;
  }
  return { names, displays };
}
