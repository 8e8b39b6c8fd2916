// A thread's changes from the program wait for the next frame and are applied there in the
// order they came, as many as fit in a share of that frame; the rest go to the frames after
// it. Drawing the rows is what costs, so a burst of new lines is drawn over a few frames
// instead of holding one back. A window that draws no frames (hidden) gets them all a little
// later.
export const FRAME_SHARE_MS = 10;
export const CHUNK = 5;
export const UNDRAWN_MS = 250;

const windowTiming = {
  frame: (f) => requestAnimationFrame(f),
  cancelFrame: (id) => cancelAnimationFrame(id),
  after: (f, ms) => setTimeout(f, ms),
  cancelAfter: (id) => clearTimeout(id),
  now: () => performance.now(),
};

// `take(items)` applies items in the order they came; `draw()` puts what was applied on
// screen; `framed(more)` ends each frame, `more` when items still wait for the next.
// `timing` stands in for the window's frames, timers and clock.
export function frameQueue({ take, draw, framed = () => {}, timing = windowTiming }) {
  const waiting = [];
  let asked = false;
  let frameId = 0;
  let fallback = 0;
  let stopped = false;

  function ask() {
    if (asked) return;
    asked = true;
    frameId = timing.frame(() => run(true));
    fallback = timing.after(() => run(false), UNDRAWN_MS);
  }

  function run(drawn) {
    asked = false;
    timing.cancelFrame(frameId);
    timing.cancelAfter(fallback);
    if (stopped) return;
    const start = timing.now();
    while (waiting.length) {
      take(waiting.splice(0, drawn ? CHUNK : waiting.length));
      draw();
      if (timing.now() - start >= FRAME_SHARE_MS) break;
    }
    framed(waiting.length > 0);
    if (waiting.length) ask();
  }

  return {
    // At the next frame.
    add(item) {
      waiting.push(item);
      ask();
    },
    // At once, after everything still waiting.
    now(item) {
      waiting.push(item);
      take(waiting.splice(0));
    },
    // Everything still waiting, at once and drawn: before the lines are replaced or measured.
    settle() {
      if (!waiting.length) return;
      take(waiting.splice(0));
      draw();
    },
    // A frame even with nothing waiting, for what `framed` does.
    ask,
    stop() {
      stopped = true;
      timing.cancelFrame(frameId);
      timing.cancelAfter(fallback);
    },
  };
}
