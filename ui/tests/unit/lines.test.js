import { describe, expect, it } from 'vitest';
import {
  countdownSpan, mergeAnswer, mergeChanged, percentOf, spanText, statusMark, timerChoices, timerSpan, transferPhase,
} from '../../src/chats/lines.js';

const S = 1000;
const text = (s) => (s ? spanText(s, 'en') : 'Off');

describe('spans', () => {
  it.each([
    [0, 'Off'], [-5, 'Off'], [30, '30 seconds'], [90, '90 seconds'], [300, '5 minutes'],
    [3600, '1 hour'], [5400, '90 minutes'], [86400, '1 day'], [1209600, '2 weeks'], [2419200, '4 weeks'],
  ])('a timer of %d s reads %s', (s, t) => expect(text(timerSpan(s))).toBe(t));

  it.each([
    [59_500, '1 minute'], [0, '0 seconds'], [-1, '0 seconds'], [500, '1 second'], [1_000, '1 second'],
    [59_000, '59 seconds'], [90 * 60 * S, '2 hours'], [23.5 * 3600 * S, '1 day'],
    [6.5 * 86400 * S, '1 week'], [8 * 86400 * S, '2 weeks'],
  ])('a countdown of %d ms reads %s', (ms, t) => expect(text(countdownSpan(1e12 + ms, 1e12))).toBe(t));
});

describe('timer choices', () => {
  it.each([
    [90, 9], [31_536_000, 9], [31_536_001, 8], [3600, 8], [0, 8], [-30, 8], [2.5, 8],
  ])('a current value of %d gives %d choices', (v, n) => {
    const c = timerChoices(v);
    expect(c).toHaveLength(n);
    expect([...c].sort((a, b) => a - b)).toEqual(c);
  });
});

describe('transfer phase', () => {
  const now = 1e12;
  const photo = (extra) => ({ id: 'p', kind: 'IMAGE', mine: false, status: 'SENT', progress: 0.4, imagePath: null, ...extra });
  it.each([
    ['peer photo changed 10 s ago', photo({}), new Map(), now - 10 * S, 'moving'],
    ['peer photo changed 20 s ago', photo({}), new Map(), now - 20 * S, 'paused'],
    ['peer photo never changed here', photo({}), new Map(), undefined, 'paused'],
    ['peer FAILED photo', photo({ status: 'FAILED' }), new Map(), now, null],
    ['complete peer photo with a file', photo({ progress: 1, imagePath: '/x' }), new Map(), now, null],
    ['complete peer photo without one', photo({ progress: 1 }), new Map(), now - 20 * S, 'paused'],
    ['own sending', photo({ mine: true, status: 'SENDING' }), new Map(), undefined, 'moving'],
    ['own failed', photo({ mine: true, status: 'FAILED' }), new Map(), undefined, 'paused'],
    ['own sent', photo({ mine: true }), new Map(), undefined, null],
    ['own, engine says waiting', photo({ mine: true }), new Map([['p', 'waitingDirect']]), undefined, 'waitingDirect'],
    ['own, engine says failed', photo({ mine: true, status: 'SENDING' }), new Map([['p', 'failed']]), undefined, null],
    ['own, engine says null', photo({ mine: true, status: 'SENDING' }), new Map([['p', null]]), undefined, null],
    ['a text line', { id: 'p', kind: 'TEXT', mine: false }, new Map(), now, null],
  ])('%s', (_, line, held, at, phase) => {
    const last = at === undefined ? new Map() : new Map([['p', at]]);
    expect(transferPhase(line, held, last, now)).toBe(phase);
  });
});

describe('status marks', () => {
  it.each([
    ['SENDING', 'TEXT', 'thread_status_sending'], ['SENT', 'TEXT', 'thread_status_sent'],
    ['DELIVERED', 'FILE', 'thread_status_delivered'], ['READ', 'TEXT', 'thread_status_seen'],
    ['FAILED', 'TEXT', 'thread_status_waiting_send'], ['FAILED', 'LOCATION', 'thread_status_waiting_send'],
    ['FAILED', 'IMAGE', 'thread_status_paused'], ['FAILED', 'FILE', 'thread_status_paused'],
    ['FAILED', 'CALL', 'thread_status_failed'],
  ])('%s %s shows %s', (status, kind, key) => expect(statusMark({ status, kind }).key).toBe(key));
});

describe('an answer merged after the changes that overtook it', () => {
  const own = (status, progress = null, extra = {}) => ({ id: 'a', kind: 'TEXT', mine: true, status, progress, atMs: 1, ...extra });
  it.each([
    ['READ shown, SENT answered', own('READ'), own('SENT'), 'READ'],
    ['DELIVERED shown, FAILED answered', own('DELIVERED'), own('FAILED'), 'DELIVERED'],
    ['SENDING shown, SENT answered', own('SENDING'), own('SENT'), 'SENT'],
    ['FAILED shown, a retry SENDING answered', own('FAILED'), own('SENDING'), 'SENDING'],
    ['a photo at 0.6 shown, 0 answered', own('SENDING', 0.6, { kind: 'IMAGE' }), own('SENDING', 0, { kind: 'IMAGE' }), 0.6],
    ['a photo at 0.2 shown, 0.5 answered', own('SENDING', 0.2, { kind: 'IMAGE' }), own('SENDING', 0.5, { kind: 'IMAGE' }), 0.5],
  ])('%s', (_, shown, answered, kept) => {
    const [line] = mergeAnswer([shown], [answered]);
    expect(typeof kept === 'number' ? line.progress : line.status).toBe(kept);
  });

  it('adds lines not shown yet and takes removals', () => {
    const out = mergeAnswer([own('SENT', null, { id: 'x' })], [own('SENDING', null, { id: 'y', atMs: 2 })], ['x']);
    expect(out.map((l) => [l.id, l.status])).toEqual([['y', 'SENDING']]);
  });
});

describe('transfer percentages', () => {
  it.each([
    [0.29, 29], [0.57, 57], [0.58, 58], [0.37, 37], [0, 0], [-0.5, 0], [null, 0], ['x', 0],
    [0.001, 0], [0.009999, 0], [0.01, 1], [0.999, 99], [0.9999999, 99], [1, 100], [1.5, 100],
  ])('a progress of %s reads %d %%', (p, n) => expect(percentOf(p)).toBe(n));
});

describe('lines with the same stamp', () => {
  const at = (id, atUs) => ({ id, atUs, atMs: 0, mine: false, kind: 'TEXT', text: id });
  const ids = (lines) => lines.map((l) => l.id);

  it('keep the order they arrived in, in one change and over several', () => {
    expect(ids(mergeChanged([], [at('a', 5), at('b', 5), at('c', 5)]))).toEqual(['a', 'b', 'c']);
    let lines = mergeChanged([at('x', 1)], [at('a', 5)]);
    lines = mergeChanged(lines, [at('b', 5)]);
    lines = mergeChanged(lines, [at('early', 3), at('c', 5)]);
    expect(ids(lines)).toEqual(['x', 'early', 'a', 'b', 'c']);
    // A line changed in place keeps its place among its equals.
    expect(ids(mergeChanged(lines, [{ ...at('a', 5), text: 'edited' }]))).toEqual(['x', 'early', 'a', 'b', 'c']);
  });
});
