// Screens not shown at start come in a later script (vite.config.js): the first script holds
// what the first frame needs and no more. A screen is fetched when first shown, or when warmed
// once the first frame is painted, so that it is there before it is asked for.
export function later(importer) {
  const screen = {
    ready: null,
    promise: null,
    load() {
      screen.promise ??= importer().then(
        (m) => (screen.ready = m.default),
        (e) => {
          screen.promise = null; // asked again, it is fetched again
          throw e;
        },
      );
      return screen.promise;
    },
  };
  return screen;
}

// After the first painted frame. A page not shown (a window not yet mapped) paints nothing
// and runs it at once; one shown that draws no frame within a second runs it then.
export function afterFirstPaint(fn) {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    fn();
  };
  if (document.visibilityState === 'hidden') {
    setTimeout(once);
    return;
  }
  requestAnimationFrame(() => setTimeout(once));
  setTimeout(once, 1000);
}

// Loads the screens one after another, so no one of them holds up the page for long.
export async function warm(screens) {
  for (const s of screens) await s.load().catch(() => {});
}
