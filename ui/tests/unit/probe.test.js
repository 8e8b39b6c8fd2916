import { describe, expect, it } from 'vitest';
import { Measure, statistics } from '../../src/probe/measure.js';

const PROBE = { width: 640, height: 480, fps: 30, seconds: 5 };
const at = (sequence, capturedUs = 0) => ({ sequence, capturedUs });

describe('probe statistics', () => {
  it('takes the sample at min(n - 1, floor(q n)) in milliseconds', () => {
    expect(statistics([4000, 1000, 3000, 2000])).toEqual({ count: 4, p50Ms: 3, p95Ms: 4, maxMs: 4 });
    expect(statistics([1250, 1249])).toEqual({ count: 2, p50Ms: 1.3, p95Ms: 1.3, maxMs: 1.3 });
    expect(statistics([1249])).toEqual({ count: 1, p50Ms: 1.2, p95Ms: 1.2, maxMs: 1.2 });
  });

  it('writes an empty list as null', () => {
    expect(JSON.stringify(statistics([]))).toBe('{"count":0,"p50Ms":null,"p95Ms":null,"maxMs":null}');
  });
});

describe('probe measure', () => {
  it('counts gaps after the first frame only, never backwards', () => {
    const m = new Measure(PROBE);
    for (const s of [3, 4, 5, 8, 9, 2, 3]) m.receive(at(s), 0);
    expect([m.received, m.missing]).toEqual([7, 2]);
  });

  it('reports its members in order', () => {
    const m = new Measure(PROBE);
    m.receive(at(0, 1000), 3000);
    m.draw(at(0, 1000), 11_000);
    const r = m.report({ renderer: 'cpu', userAgent: 'UA', elapsedS: 6 });
    expect(Object.keys(r)).toEqual(['probe', 'renderer', 'userAgent', 'sent', 'received', 'missing', 'drawn',
      'drawnPerSecond', 'megabytesPerSecond', 'arrivalLatency', 'onScreenLatency']);
    expect(r).toMatchObject({ sent: 150, received: 1, drawn: 1, drawnPerSecond: 0.2, megabytesPerSecond: 0.1,
      arrivalLatency: { count: 1, p50Ms: 2 }, onScreenLatency: { count: 1, maxMs: 10 } });
  });
});
