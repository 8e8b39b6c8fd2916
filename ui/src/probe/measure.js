// What the probe screen measures: frames received, skipped and drawn, and how late they
// arrived and reached the screen, as the report the program writes.
const round1 = (x) => Math.round(x * 10) / 10;
const ms = (us) => Math.round(us / 100) / 10;

// count, p50, p95 and max of microsecond samples, in milliseconds; an empty list gives NaN,
// which JSON writes as null.
export function statistics(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const n = sorted.length;
  const at = (q) => (n === 0 ? NaN : ms(sorted[Math.min(n - 1, Math.floor(q * n))]));
  return { count: n, p50Ms: at(0.5), p95Ms: at(0.95), maxMs: at(1) };
}

export class Measure {
  constructor(probe) {
    this.probe = probe;
    this.received = 0;
    this.missing = 0;
    this.drawn = 0;
    this.lastSequence = -1;
    this.arrival = [];
    this.onScreen = [];
  }

  // A frame arrived; frames lost before the first one are not counted.
  receive(frame, nowUs) {
    this.arrival.push(nowUs - frame.capturedUs);
    if (this.received > 0) this.missing += Math.max(0, frame.sequence - this.lastSequence - 1);
    this.lastSequence = frame.sequence;
    this.received += 1;
  }

  draw(frame, nowUs) {
    this.onScreen.push(nowUs - frame.capturedUs);
    this.drawn += 1;
  }

  report({ renderer, userAgent, elapsedS }) {
    const { width, height, fps, seconds } = this.probe;
    return {
      probe: this.probe,
      renderer,
      userAgent,
      sent: fps * seconds,
      received: this.received,
      missing: this.missing,
      drawn: this.drawn,
      drawnPerSecond: round1(this.drawn / seconds),
      megabytesPerSecond: round1((this.received * width * height * 1.5) / 1_000_000 / elapsedS),
      arrivalLatency: statistics(this.arrival),
      onScreenLatency: statistics(this.onScreen),
    };
  }
}

// Microseconds since the Unix epoch, with fractions, on the page's high-resolution clock.
export const nowUs = () => (performance.timeOrigin + performance.now()) * 1000;
