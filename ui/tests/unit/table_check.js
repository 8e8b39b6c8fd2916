// The rules every committed text table keeps; each problem names its rule so a test can
// tell one fault from another.
export const ENGLISH_ONLY = [
  'debug_crypto_body', 'debug_crypto_handwritten', 'desktop_call_reconnect_waiting', 'desktop_camera',
  'desktop_copy_their_code', 'desktop_copy_their_link', 'desktop_device_default', 'desktop_devices_body',
  'desktop_disappearing_body', 'desktop_focus', 'desktop_focus_auto', 'desktop_keyring_body',
  'desktop_keyring_retry', 'desktop_keyring_start', 'desktop_keyring_title', 'desktop_microphone', 'desktop_qr_from_picture',
  'desktop_qr_hint', 'desktop_qr_not_a_picture', 'desktop_qr_not_found', 'desktop_recovery_body',
  'desktop_recovery_new_body', 'desktop_recovery_title', 'desktop_speaker', 'desktop_their_code',
  'desktop_tray_unread', 'desktop_video_hint',
];

// Keys whose text may read the same as English: names, abbreviations and codes in every
// language, and words a language shares with English.
export const SAME_AS_ENGLISH = {
  all: [
    'app_name', 'settings_skin_quindrel', 'dialog_ok', 'call_quality_hd', 'settings_socks5',
    'desktop_http_connect', 'dialog_code_placeholder', 'desktop_ringtone_marimba', 'version_label',
    'settings_proxy',
  ],
  fr: [
    'app_lock_after_1m', 'app_lock_after_5m', 'app_lock_after_15m', 'app_lock_after_30m',
    'call_carrier_direct', 'count_contacts', 'count_contacts_one', 'count_messages', 'count_messages_one', 'dialog_attach_photo', 'home_photo_preview', 'settings_notifications',
    'settings_port', 'voice_pause',
  ],
};

const mayMatchEnglish = (code, key) =>
  SAME_AS_ENGLISH.all.includes(key) || (SAME_AS_ENGLISH[code] ?? []).includes(key);

const TOKEN = /%(%|\d+\$[sd])?/g;
// Control characters, C1 included; a line break is allowed where English has one.
const CONTROL = /[\u0000-\u0009\u000b-\u001f\u007f-\u009f]/;

function tokens(text) {
  const placeholders = [];
  let doubled = 0;
  let stray = 0;
  for (const [, rest] of text.matchAll(TOKEN)) {
    if (rest === '%') doubled++;
    else if (rest) placeholders.push(rest);
    else stray++;
  }
  return { placeholders: placeholders.sort(), doubled, stray };
}

const byteOrder = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));

// Reads a table's bytes: valid UTF-8, one flat JSON object of texts, keys in byte order.
export function readTable(bytes, problems) {
  let text;
  try {
    text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    problems.push({ rule: 'utf8' });
    return null;
  }
  let table;
  try {
    table = JSON.parse(text);
  } catch {
    problems.push({ rule: 'json' });
    return null;
  }
  if (table === null || typeof table !== 'object' || Array.isArray(table)) {
    problems.push({ rule: 'json' });
    return null;
  }
  const keys = Object.keys(table);
  for (let i = 1; i < keys.length; i++) {
    if (byteOrder(keys[i - 1], keys[i]) >= 0) problems.push({ rule: 'order', key: keys[i] });
  }
  for (const [key, value] of Object.entries(table)) {
    if (typeof value !== 'string') problems.push({ rule: 'not-text', key });
  }
  return table;
}

// A count's text in one plural form ("count_calls_few"): the form of its base key, which holds
// the text for any other count. A language has the forms its plural rules use, English "one".
const FORM = /^(count_[a-z_]+?)_(zero|one|two|few|many)$/;
export const baseOf = (key) => FORM.exec(key)?.[1] ?? null;

// The problems of one table against the English one (which it may be itself).
export function checkTable(code, table, english) {
  const problems = [];
  const expected = Object.keys(english).filter((k) => (code === 'en' || !ENGLISH_ONLY.includes(k)) && !baseOf(k));
  for (const key of expected) if (!Object.hasOwn(table, key)) problems.push({ rule: 'missing-key', key });
  const forms = [];
  for (const key of Object.keys(table)) {
    if (expected.includes(key)) continue;
    if (expected.includes(baseOf(key))) forms.push(key);
    else problems.push({ rule: 'extra-key', key });
  }

  for (const key of [...expected, ...forms]) {
    const text = table[key];
    const source = english[key] ?? english[baseOf(key)];
    if (typeof text !== 'string' || typeof source !== 'string') continue;
    if (text.trim() === '') problems.push({ rule: 'empty', key });
    if (CONTROL.test(text) || (text.includes('\n') && !source.includes('\n'))) problems.push({ rule: 'control', key });
    const mine = tokens(text);
    const theirs = tokens(source);
    if (mine.placeholders.join() !== theirs.placeholders.join()) problems.push({ rule: 'placeholders', key });
    if (mine.stray > 0 || mine.doubled !== theirs.doubled) problems.push({ rule: 'percent', key });
    if (code === 'en' && mine.doubled > 0 && key !== 'thread_transfer_paused') problems.push({ rule: 'percent', key });
    if (source.includes('Quindrel') && !text.includes('Quindrel')) problems.push({ rule: 'product-name', key });
    if (code !== 'en' && text === source && !mayMatchEnglish(code, key)) problems.push({ rule: 'untranslated', key });
  }
  return problems;
}
