// Desktop notifications for new messages while the window is not in front.
import { invoke } from './bridge.js';
import { lookup } from './words.js';

const SHOWN = new Set(['TEXT', 'LOCATION', 'IMAGE', 'FILE']);
const VOICE = /^voice-\d{8}-\d{6}\.m4a$/;

// The title and body for a line, or null when the change announces nothing.
export function announced(change) {
  if (!change?.news) return null;
  const lines = (change.changed || []).filter((l) => !l.mine && SHOWN.has(l.kind));
  return lines.length ? lines[lines.length - 1] : null;
}

export function message(line, name, settings, t = lookup) {
  if (!settings.messagePreview || settings.appLock)
    return { title: t('notif_message_title'), body: t('notif_message_text') };
  let body;
  if (line.kind === 'IMAGE') body = t('home_photo_preview');
  else if (line.kind === 'FILE')
    body = VOICE.test(line.text || '') ? t('home_voice_preview') : t('home_file_preview');
  else if (line.kind === 'LOCATION') body = t('home_location_preview');
  else body = line.ttlSec > 0 ? t('notif_message_title') : line.text;
  return { title: name, body };
}

async function allowed() {
  let permission = 'default';
  try {
    permission = await invoke('plugin:notification|is_permission_granted');
    if (permission === true) return true;
    if (permission === false) permission = 'default';
  } catch {
    /* still undecided */
  }
  if (permission === 'granted') return true;
  try {
    return (await invoke('plugin:notification|request_permission')) === 'granted';
  } catch {
    return false;
  }
}

export async function considerNotification(change, settings) {
  const line = announced(change);
  if (!line) return;
  if (document.hasFocus()) return;
  if (!(await allowed())) return;
  let heads = [];
  try {
    heads = await invoke('chat_heads');
  } catch {
    /* an empty name */
  }
  const head = (heads || []).find((h) => h.key === change.key);
  const name = head ? (head.name || head.display) : '';
  const { title, body } = message(line, name, settings);
  try {
    await invoke('plugin:notification|notify', { options: { title, body, chat: change.key } });
  } catch {
    /* nothing to do */
  }
}
