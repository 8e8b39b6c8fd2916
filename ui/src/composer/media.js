// Stored photos and voice notes, fetched once per page load and kept as object addresses; a
// fetch that failed stays cached as nothing. Opening and saving a line's file.
import { invoke } from '../lib/bridge.js';
import { lookup } from '../lib/words.js';

const cache = new Map();

// The pending or finished address of a complete line's stored file, or null for none.
export function mediaUrl(key, line) {
  if (!line?.imagePath || !(Number(line.progress) >= 1)) return null;
  const id = line.id + ':' + line.imagePath;
  if (!cache.has(id)) {
    const type = line.kind === 'IMAGE' ? 'image/jpeg' : 'audio/mp4';
    cache.set(id, invoke('chat_media', { key, id: line.id }).then(
      (bytes) => URL.createObjectURL(new Blob([bytes], { type })),
      () => null));
  }
  return cache.get(id);
}

// Opens a complete line's file; `notice` shows what came of it.
export async function openFile(key, line, notice) {
  if (!line?.imagePath || !(Number(line.progress) >= 1)) return;
  try {
    const how = await invoke('chat_file_open', { key, id: line.id });
    if (how === 'SavedInstead') notice(lookup('file_saved'));
    else if (how === 'NoApp') notice(lookup('err_file_no_app'));
  } catch {
    notice(lookup('err_file_unreadable'));
  }
}

// The thread's save tool: a notice on success, the error line on failure.
export async function saveFile(key, line, notice, setError) {
  try {
    await invoke('chat_file_save', { key, id: line.id });
    notice(lookup('file_saved'));
  } catch {
    setError(lookup('err_file_not_saved'));
  }
}
