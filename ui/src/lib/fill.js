// Fills placeholders in one scan from left to right: "%%" is one percent sign; "%N$s" and
// "%N$d" take argument N; "%s" and "%d" take the next unnumbered argument. A missing
// argument leaves its placeholder as written, and every other "%" stays.
const PLACEHOLDER = /%(?:%|(\d+)\$([sd])|([sd]))/g;

export function fill(text, args) {
  let next = 0;
  return text.replace(PLACEHOLDER, (whole, position, _numbered, unnumbered) => {
    if (whole === '%%') return '%';
    const index = unnumbered ? next++ : Number(position) - 1;
    if (index < 0 || index >= args.length || args[index] === undefined) return whole;
    return String(args[index]);
  });
}
