// Copies a backup or transfer code through the program, which keeps it out of clipboard
// history and clears it. When that fails the page does not copy it itself: the code would
// stay on the clipboard for good. The answer says whether it was copied.
import { invoke } from './bridge.js';

export async function copySecret(text) {
  try {
    await invoke('copy_secret', { text });
    return true;
  } catch {
    return false;
  }
}
