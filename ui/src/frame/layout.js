// The Main shell's layout rules.
export const WIDE_FROM = 840;
export const isWide = (width) => width >= WIDE_FROM;
export const listWidth = (width) => Math.min(Math.max(Math.floor(width * 0.36), 320), 420);
export function badgeText(unread, unreadBadge) {
  if (!unreadBadge || !(unread > 0)) return null;
  return unread > 9 ? '9+' : String(unread);
}
