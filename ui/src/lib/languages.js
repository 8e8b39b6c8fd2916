// The page's languages in the order the settings list them, with the name each is shown by.
export const LANGUAGES = [
  { code: 'en', name: 'English' },
  { code: 'zh', name: '中文' },
  { code: 'hi', name: 'हिन्दी' },
  { code: 'es', name: 'Español' },
  { code: 'fr', name: 'Français' },
  { code: 'ar', name: 'العربية', rtl: true },
  { code: 'bn', name: 'বাংলা' },
  { code: 'pt', name: 'Português' },
  { code: 'ru', name: 'Русский' },
  { code: 'ur', name: 'اردو', rtl: true },
  { code: 'hy', name: 'Հայերեն' },
];

export const CODES = LANGUAGES.map((l) => l.code);

// Exactly one of the codes: two lower-case letters, nothing else counts.
export function isCode(value) {
  return typeof value === 'string' && CODES.includes(value);
}

export function isRightToLeft(code) {
  return code === 'ar' || code === 'ur';
}
