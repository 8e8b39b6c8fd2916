// Stored files fetched for showing: one pending fetch per line for the page's life, so every
// drawing of the same photo or voice note shares one "chat_media" request.
import { invoke } from '../lib/bridge.js';
import { isVoiceNote } from './lines.js';

const cache = new Map();

export function mediaUrl(key, line) {
  if (!(line.progress >= 1) || !line.imagePath) return null;
  // Keyed by the line and its stored path: a file stored again under a new path is fetched again.
  const id = line.id + ':' + line.imagePath;
  if (!cache.has(id)) {
    const type = line.kind === 'IMAGE' ? 'image/jpeg' : isVoiceNote(line) ? 'audio/mp4' : '';
    cache.set(id, invoke('chat_media', { key, id: line.id }).then(
      (bytes) => URL.createObjectURL(new Blob([bytes], type ? { type } : {})),
      () => null));
  }
  return cache.get(id);
}

// Opening a stored file: the notice key for the outcome, or null.
export async function openFile(key, line) {
  if (!(line.progress >= 1) || !line.imagePath) return null;
  try {
    const outcome = await invoke('chat_file_open', { key, id: line.id });
    if (outcome === 'SavedInstead') return 'file_saved';
    if (outcome === 'NoApp') return 'err_file_no_app';
    return null;
  } catch {
    return 'err_file_unreadable';
  }
}
