// The byte-body limits of the program's command table (app/commands/table.cpp, which holds
// this list to its own): the program refuses a longer body whatever the page does; the page
// reads a picked file only within them.
const MiB = 1 << 20;

export const BODY_LIMITS = {
  backup_import: 1024 * MiB,
  backup_kind: 1024 * MiB,
  chat_send_file: 32 * MiB,
  chat_send_photo: 128 * MiB,
  identity_import: 1 * MiB,
  read_qr_image: 128 * MiB,
  ringtone_set: 48 * MiB,
};

export const JSON_BODY_LIMIT = 1 * MiB;

export function bodyLimit(name) {
  return Object.hasOwn(BODY_LIMITS, name) ? BODY_LIMITS[name] : JSON_BODY_LIMIT;
}
