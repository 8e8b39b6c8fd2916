import { describe, expect, it } from 'vitest';
import { carrier, contactMaps, keyOf, qualityText, reconnectText, shortKey, videoTitle } from '../../src/call/call.js';
import { makeLookup } from '../../src/lib/words.js';

const en = makeLookup('en');

describe('call screen texts', () => {
  it('reads the carrier from the route', () => {
    expect([carrier('', en).text, carrier('relay-udp', en).text, carrier('host', en).text])
      .toEqual(['Checking…', 'Via server', 'Direct']);
    expect(carrier('srflx relay', en).dot).toBe('var(--sun)');
  });

  it('labels the quality, none and unknown labels as Standard', () => {
    const labels = [undefined, 'hd', 'standard', 'saving_data', 'server_call', 'ultra'];
    expect(labels.map((label) => qualityText(label === undefined ? null : { label }, en)))
      .toEqual(['Standard', 'HD', 'Standard', 'Saving data', 'Standard · server call', 'Standard']);
  });

  it('tells a moved network, a wait for the peer and a counted attempt apart', () => {
    expect(reconnectText({ moved: true, attempt: 2, of: 5 }, en)).toBe('Network changed, reconnecting…');
    expect(reconnectText({ moved: false, attempt: 0, of: 5 }, en)).toBe('Connection lost - waiting for them to reconnect…');
    expect(reconnectText({ moved: false, attempt: 3, of: 5 }, en)).toBe('Connection lost - reconnecting (3 of 5)…');
  });

  it('names peers by contact name, else display, else the start of the key', () => {
    const { names, displays } = contactMaps([{ key: 'a', name: 'Ada', display: 'AL' }, { key: 'b', name: '', display: 'BB' },
      { key: 'c', name: null, display: 'CC' }, null, { name: 'no key' }]);
    expect(names).toEqual({ a: 'Ada', b: 'BB', c: 'CC' });
    expect(displays).toEqual({ a: 'AL', b: 'BB', c: 'CC' });
    expect(shortKey('3fa2c41b9d')).toBe('3FA2C41B');
    expect([keyOf({ phase: 'waiting', key: 'x' }), keyOf({ phase: 'ended', key: 'x' })]).toEqual(['', 'x']);
  });

  it('explains a Video button that cannot be pressed', () => {
    expect(videoTitle({ button: 'on', camera: true }, en)).toBe('Turn your camera off');
    expect(videoTitle({ button: 'checking', camera: true }, en)).toBe("Video will be available as soon as the call's connection is known.");
  });
});
