import { describe, expect, it } from 'vitest';
import { UNDRAWN_MS, frameQueue } from '../../src/chats/frames.js';

// A window whose frames and timers run only when told, drawing at a given cost.
function fakeWindow(drawMs) {
  let t = 0;
  let nextId = 1;
  const frames = new Map();
  const timers = new Map();
  const groups = [];
  const ends = [];
  const timing = {
    frame: (f) => (frames.set(nextId, f), nextId++),
    cancelFrame: (id) => frames.delete(id),
    after: (f, ms) => (timers.set(nextId, { f, at: t + ms }), nextId++),
    cancelAfter: (id) => timers.delete(id),
    now: () => t,
  };
  const q = frameQueue({
    take: (items) => groups.push(items),
    draw: () => (t += drawMs),
    framed: (more) => ends.push(more),
    timing,
  });
  return {
    q, groups, ends,
    paint() {
      const due = [...frames.values()];
      frames.clear();
      for (const f of due) f();
    },
    wait(ms) {
      t += ms;
      for (const [id, { f, at }] of [...timers]) if (at <= t && timers.delete(id)) f();
    },
    asked: () => frames.size + timers.size,
  };
}
const burst = (q, n) => { for (let i = 0; i < n; ++i) q.add(i); };

describe('frame queue', () => {
  // Each case: the cost of one draw; the groups taken in each of the frames that follow.
  it.each([
    [6, [[[0, 1, 2, 3, 4], [5, 6, 7, 8, 9]], [[10, 11]]]],
    [1, [[[0, 1, 2, 3, 4], [5, 6, 7, 8, 9], [10, 11]]]],
    [20, [[[0, 1, 2, 3, 4]], [[5, 6, 7, 8, 9]], [[10, 11]]]],
  ])('applies a burst in order, at most a share of each frame, drawing %d ms a chunk', (ms, perFrame) => {
    const w = fakeWindow(ms);
    burst(w.q, 12);
    expect(w.groups).toEqual([]);
    const seen = [];
    for (let i = 0; i < perFrame.length; ++i) {
      w.paint();
      seen.push(w.groups.splice(0));
    }
    expect(seen).toEqual(perFrame);
    expect(w.ends).toEqual([...perFrame.map(() => true).slice(1), false]);
    expect(w.asked()).toBe(0);
  });

  it('takes everything at once in a window that draws no frames', () => {
    const w = fakeWindow(20);
    burst(w.q, 12);
    w.wait(UNDRAWN_MS - 1);
    expect(w.groups).toEqual([]);
    w.wait(1);
    expect(w.groups).toEqual([[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]]);
    expect(w.asked()).toBe(0);
  });

  it('puts the page\'s own change after those waiting, settles on demand, and runs nothing once stopped', () => {
    const w = fakeWindow(1);
    burst(w.q, 2);
    w.q.now('own');
    expect(w.groups).toEqual([[0, 1, 'own']]);
    burst(w.q, 3);
    w.q.settle();
    expect(w.groups.at(-1)).toEqual([0, 1, 2]);
    w.q.settle();
    expect(w.groups).toHaveLength(2);
    w.q.add('late');
    w.q.stop();
    w.paint();
    w.wait(UNDRAWN_MS);
    expect(w.groups).toHaveLength(2);
    expect(w.ends).toEqual([]);
  });
});
