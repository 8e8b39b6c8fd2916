import { describe, expect, it } from 'vitest';
import { whenText } from '../../src/calls/when.js';

const NOW = Date.UTC(2026, 11, 15, 12, 0, 0);
const MIN = 60000;
// The relative part only: the time of day after it follows the machine's zone.
const relative = (entry) => whenText({ durationSec: 0, ...entry }, NOW, 'en').split(' · ')[0];

describe("a call's when-text", () => {
  it.each([
    [0, 'this minute'],
    [-0.5, 'this minute'],
    [-59, '59 minutes ago'],
    [-60, '1 hour ago'],
    [-89, '1 hour ago'],
    [-90, '1 hour ago'],
    [-91, '2 hours ago'],
    [-23 * 60, '23 hours ago'],
    [-24 * 60, 'yesterday'],
    [-36 * 60, 'yesterday'],
    [-37 * 60, '2 days ago'],
    [-47 * 60, '2 days ago'],
    [90, 'in 2 hours'],
  ])('%d minutes from now reads %s', (minutes, text) => expect(relative({ atMs: NOW + minutes * MIN })).toBe(text));

  it('adds the time of day past the first hour and the length when the call had one', () => {
    expect(whenText({ atMs: NOW, durationSec: 75 }, NOW, 'en')).toBe('this minute · 1:15');
    expect(whenText({ atMs: NOW - 24 * 60 * MIN, durationSec: 0 }, NOW, 'en').split(' · ')).toHaveLength(2);
  });
});
