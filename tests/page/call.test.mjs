// The Call screen against the page host: scripted call views as "call-state" events, poll
// answers queued in the fake engine, the page's timers on a paused clock.
// Usage: node --test call.test.mjs (QUINDREL_PAGE_HOST; QUINDREL_PAGE_SHOTS for screenshots).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { startHost, until } from './host.mjs';

const SHOTS = process.env.QUINDREL_PAGE_SHOTS;
const T0 = Date.UTC(2026, 11, 15, 12, 0, 0);
const PEER = '3fa2c41b9d0e77aa55bb66cc';
const STRANGER = 'c0ffee12aa34bb56';
const CONTACT = { key: PEER, name: 'Ada Lovelace', display: 'AL' };
let h;
before(async () => (h = await startHost()));
after(async () => h?.stop());

const active = (extra = {}) => ({ phase: 'active', key: PEER, words: 'amber river falcon', route: 'host',
  sinceMs: T0 - 75_000, audioProblem: '', postQuantum: true, ...extra });
const lens = (extra = {}) => ({ button: 'ready', camera: false, share: 'none', peerShare: 'none',
  peerSending: false, active: false, askPerson: false, waiting: false, cameras: 1, zoom: 1,
  zoomLabel: '1×', focus: null, ...extra });

// A page whose timers wait for the test; `focused` is what document.hasFocus() answers.
// `held` keeps the first read of the view until the test releases the tag "view".
// `debugMode` starts the page in debug mode, as the Settings screen leaves it.
async function openCall({ view = { phase: 'idle' }, contacts = [CONTACT], focused = true, held = false, debugMode = false } = {}) {
  await h.reset();
  await h.queue('call_view', ...(held ? [{ hold: 'view' }] : []), { ok: view });
  await h.queue('contacts', ...Array.from({ length: 20 }, () => ({ ok: contacts })));
  const opened = await h.open({ locale: 'en-GB', timezoneId: 'UTC' }, async (p) => {
    // Installed a little before and paused at T0, before the page sets any timer.
    await p.clock.install({ time: T0 - 5000 });
    await p.clock.pauseAt(T0);
    await p.addInitScript((f) => {
      window.__focused = f;
      document.hasFocus = () => window.__focused;
    }, focused);
    if (debugMode) await p.addInitScript(() => localStorage.setItem('debugMode', '1'));
  });
  await opened.page.waitForSelector('[data-screen=placeholder]');
  // The Call screen comes with a later script and listens for pushed views from its first
  // read on: a view pushed before that would find no one listening.
  await until(async () => (await h.calls('call_view')).length > 0, 'the Call screen to read the call');
  return opened;
}

// A view pushed by the program, and the page having drawn it.
async function push(page, view, drawn = `[data-phase=${view.phase}]`) {
  await h.emit('call-state', view);
  if (drawn) await page.waitForSelector(drawn);
}
const text = (page, sel) => page.locator(sel).first().textContent();
const count = (page, sel) => page.locator(sel).count();
// Lets the page settle: the answers of its commands come back over real sockets.
const settle = (page) => page.waitForTimeout(150);
// The calls of a command once there are at least n of them.
async function calledTimes(name, n) {
  const end = Date.now() + 10_000;
  for (;;) {
    const calls = await h.calls(name);
    if (calls.length >= n || Date.now() > end) return calls;
    await new Promise((r) => setTimeout(r, 20));
  }
}
// One tick of the page's 300 ms poll, and its video state applied.
async function tick(page) {
  const before = (await h.calls('video_state')).length;
  await page.clock.runFor(300);
  await calledTimes('video_state', before + 1);
  await settle(page);
}

describe('call screen', () => {
  it('names a stranger by the start of their key, asks for contacts at each view, offers no verify', async () => {
    const { page, close } = await openCall({ contacts: [CONTACT] });
    // Other screens read the list too: their first read is counted before the views are.
    await calledTimes('contacts', 1);
    await settle(page);
    const before = (await h.calls('contacts')).length;
    await push(page, { phase: 'calling', key: STRANGER, progress: 'calling' });
    assert.equal(await text(page, '[data-testid=peer-name]'), 'C0FFEE12');
    assert.equal(await text(page, '[data-testid=status]'), 'calling…');
    await push(page, { phase: 'calling', key: STRANGER, progress: 'ringing' }, '[data-testid=status]:has-text("ringing…")');
    await push(page, active({ key: STRANGER }));
    await settle(page);
    assert.equal(await count(page, '[data-testid=words]'), 1);
    assert.equal(await count(page, '[data-testid=verify]'), 0);
    assert.equal((await calledTimes('contacts', before + 3)).length, before + 3);
    await close();
  });

  it('verifies a contact once, and shows it saved even when saving fails', async () => {
    const { page, close } = await openCall({ view: active() });
    await page.waitForSelector('[data-testid=verify]');
    assert.equal(await text(page, '[data-testid=peer-name]'), 'Ada Lovelace');
    assert.equal(await text(page, '[data-testid=words]'), 'amber river falcon');
    await h.queue('contact_verify', { err: { kind: 'Store', detail: 'disk full' } });
    await page.click('[data-testid=verify]');
    await page.waitForSelector('[data-testid=verify]:has-text("Saved as verified")');
    assert.equal(await page.locator('[data-testid=verify]').isDisabled(), true);
    assert.deepEqual((await h.calls('contact_verify')).map((c) => c.body), [{ key: PEER }]);
    // Empty words: the call is still being secured.
    await push(page, active({ words: '' }), 'text=securing the call…');
    await close();
  });

  it('rings with a notification only without the focus, un-hides, and offers no Hide', async () => {
    const { page, close } = await openCall({ view: active() });
    await page.waitForSelector('[data-testid=hide]');
    await page.click('[data-testid=hide]');
    await page.waitForSelector('[data-testid=return-bar]');
    assert.match(await text(page, '[data-testid=return-bar]'), /Ada Lovelace · 1:15 · tap to return/);
    if (SHOTS) await page.screenshot({ path: SHOTS + '/call-return.png' });
    await push(page, { phase: 'ended', key: PEER, why: 'Call' });
    await push(page, { phase: 'ringing', key: PEER });
    assert.equal(await count(page, '[data-testid=hide]'), 0);
    assert.equal(await text(page, '[data-testid=kicker]'), 'Incoming call');
    await settle(page);
    assert.equal((await h.calls('plugin:notification|notify')).length, 0);
    if (SHOTS) await page.screenshot({ path: SHOTS + '/call-ringing.png' });

    await page.evaluate(() => (window.__focused = false));
    await push(page, { phase: 'ringing', key: PEER });
    await push(page, { phase: 'ringing', key: PEER });
    const notes = await calledTimes('plugin:notification|notify', 2);
    assert.deepEqual(notes.map((c) => c.body), Array(2).fill({ options: { title: 'Incoming call', body: 'Tap to answer', call: 'ringing' } }));
    // Not permitted: nothing is shown, and permission is not asked here.
    await h.queue('plugin:notification|is_permission_granted', { ok: false });
    await push(page, { phase: 'ringing', key: PEER });
    await settle(page);
    assert.equal((await h.calls('plugin:notification|notify')).length, 2);
    assert.equal((await h.calls('plugin:notification|request_permission')).length, 0);

    await page.click('button:has-text("Answer")');
    assert.equal((await calledTimes('call_answer', 1)).length, 1);
    await push(page, { phase: 'ended', key: PEER, why: 'Declined call' });
    assert.equal(await count(page, '[data-testid=hide]'), 0);
    assert.equal(await count(page, '.controls'), 0);
    await close();
  });

  it('shows the connecting panel once they answer', async () => {
    const { page, close } = await openCall();
    await push(page, { phase: 'calling', key: PEER, progress: 'accepted' }, '.connecting');
    assert.equal(await text(page, '.connecting h3'), 'They answered - setting up the call');
    assert.equal(await count(page, '[data-testid=status]'), 0);
    if (SHOTS) await page.screenshot({ path: SHOTS + '/call-connecting.png' });
    await push(page, { phase: 'connecting', key: PEER }, '.connecting h3:has-text("Setting up the call")');
    await push(page, { phase: 'reconnecting', key: PEER, attempt: 2, of: 5, moved: false },
      '[data-testid=status]:has-text("Connection lost - reconnecting (2 of 5)…")');
    if (SHOTS) await page.screenshot({ path: SHOTS + '/call-reconnecting.png' });
    await push(page, { phase: 'reconnecting', key: PEER, attempt: 0, of: 5, moved: false },
      '[data-testid=status]:has-text("waiting for them to reconnect")');
    await page.click('button:has-text("End call")');
    assert.equal((await calledTimes('call_hangup', 1)).length, 1);
    await close();
  });

  it('says farewell for 2.5 s, restarted by a second end, kept off by a new ring', async () => {
    const { page, close } = await openCall({ view: active() });
    await push(page, { phase: 'ended', key: PEER, why: 'Call dropped' });
    assert.equal(await text(page, '[data-testid=why]'), 'Call dropped');
    if (SHOTS) await page.screenshot({ path: SHOTS + '/call-ended.png' });
    await page.clock.runFor(2000);
    await push(page, { phase: 'ended', key: PEER, why: 'Their new reason' }, '[data-testid=why]:has-text("Their new reason")');
    await page.clock.runFor(2000);
    assert.equal(await count(page, '[data-phase=ended]'), 1);
    await page.clock.runFor(600);
    await page.waitForSelector('[data-phase=ended]', { state: 'detached' });

    await push(page, { phase: 'ended', key: PEER, why: 'Call' });
    await page.clock.runFor(1000);
    await push(page, { phase: 'ringing', key: PEER });
    await page.clock.runFor(5000);
    assert.equal(await count(page, '[data-phase=ringing]'), 1);
    await close();
  });

  it('reads the timer across the hour', async () => {
    const { page, close } = await openCall({ view: active({ sinceMs: T0 - 3_599_999 }) });
    await page.waitForSelector('[data-testid=timer]');
    assert.equal(await text(page, '[data-testid=timer]'), '59:59');
    await push(page, active({ sinceMs: T0 - 3_600_000 }), '[data-testid=timer]:has-text("1:00:00")');
    await close();
  });

  it('shows the route line in debug mode only, "?" for no route', async () => {
    for (const [debugMode, route, line] of [[true, 'relay-udp', 'ROUTE · relay-udp'], [true, '', 'ROUTE · ?'], [false, 'host', null]]) {
      const { page, close } = await openCall({ view: active({ route }), debugMode });
      await page.waitForSelector('[data-testid=timer]');
      const shown = page.locator('[data-phase=active] .route');
      assert.equal(await shown.count(), line ? 1 : 0, JSON.stringify({ debugMode, route }));
      if (line) assert.equal(await shown.textContent(), line);
      await close();
    }
  });

  it('gives the two audio notices and none for an empty problem', async () => {
    const { page, close } = await openCall({ view: active({ audioProblem: 'nothing leaving' }) });
    await page.waitForSelector('[data-testid=audio-notice]');
    assert.equal(await text(page, '[data-testid=audio-notice]'), 'Your voice is not going out. Trying the microphone again…');
    await push(page, active({ audioProblem: 'no device' }), '[data-testid=audio-notice]:has-text("did not start (no device)")');
    await push(page, active({ audioProblem: '' }), null);
    await page.waitForSelector('[data-testid=audio-notice]', { state: 'detached' });
    await close();
  });

  it('offers the Video button by the video state', async () => {
    const cases = [
      [lens({ button: 'server_call' }), true, 'Video works only when the call goes straight to the other phone. This call goes through a server.'],
      [lens({ button: 'checking' }), true, "Video will be available as soon as the call's connection is known."],
      [lens({ button: 'peer_cannot' }), true, "The other phone's app can't do video yet."],
      [lens({ button: 'ready' }), false, 'Turn your camera on'],
      [lens({ button: 'on', camera: true }), false, 'Turn your camera off'],
      [lens({ button: 'hidden' }), null],
      [null, null],
    ];
    const { page, close } = await openCall({ view: active() });
    await page.waitForSelector('[data-testid=timer]');
    for (const [state, disabled, title] of cases) {
      await h.queue('video_state', { ok: state });
      await tick(page);
      const button = page.locator('[data-testid=video-button]');
      // The answer comes back over real sockets: on a busy machine after any fixed pause.
      await until(async () => (disabled === null ? (await button.count()) === 0
        : (await button.count()) === 1 && (await button.isDisabled()) === disabled
          && (await button.getAttribute('title')) === title), 'the button for ' + JSON.stringify(state)).catch(() => {});
      if (disabled === null) {
        assert.equal(await button.count(), 0, JSON.stringify(state));
      } else {
        assert.equal(await button.isDisabled(), disabled, state.button);
        assert.equal(await button.getAttribute('title'), title);
      }
    }
    // Pressing it turns the camera the other way and polls at once.
    await h.queue('video_state', { ok: lens() }, { ok: lens({ button: 'on', camera: true }) });
    await page.clock.runFor(300);
    await page.waitForSelector('[data-testid=video-button]:enabled');
    await page.click('[data-testid=video-button]');
    await page.waitForSelector('[data-testid=video-button][aria-pressed=true]');
    assert.deepEqual((await h.calls('video_camera')).map((c) => c.body), [{ on: true }]);
    await close();
  });

  it('shows the declined notice once per change, for 4 s', async () => {
    const { page, close } = await openCall({ view: active() });
    await page.waitForSelector('[data-testid=timer]');
    const poll = async (state) => {
      await h.queue('video_state', { ok: state });
      await tick(page);
    };
    // A changed notice is awaited: the answer comes back over real sockets.
    const notice = (want) => until(async () => (await page.locator('[data-testid=video-notice]').allTextContents()).includes(want), want).catch(() => {});
    await poll(lens({ share: 'asked', waiting: true }));
    await notice('Waiting for Ada Lovelace to accept your video');
    assert.equal(await text(page, '[data-testid=video-notice]'), 'Waiting for Ada Lovelace to accept your video');
    await poll(lens({ share: 'declined' }));
    await notice('Ada Lovelace declined your video');
    assert.equal(await text(page, '[data-testid=video-notice]'), 'Ada Lovelace declined your video');
    // A share that stays declined raises nothing more; the notice goes after 4 s.
    for (let i = 0; i < 12; i++) await poll(lens({ share: 'declined' }));
    assert.equal(await count(page, '[data-testid=video-notice]'), 1);
    for (let i = 0; i < 2; i++) await poll(lens({ share: 'declined' }));
    assert.equal(await count(page, '[data-testid=video-notice]'), 0);
    await poll(lens({ share: 'none' }));
    await poll(lens({ share: 'declined' }));
    await notice('Ada Lovelace declined your video');
    assert.equal(await count(page, '[data-testid=video-notice]'), 1);
    // Their ask comes first.
    await poll(lens({ share: 'declined', askPerson: true }));
    assert.match(await text(page, '[data-testid=video-ask]'), /Ada Lovelace wants to share their camera/);
    await page.click('[data-testid=video-ask] button:has-text("Accept")');
    assert.deepEqual((await calledTimes('video_answer', 1)).map((c) => c.body), [{ accept: true }]);
    await close();
  });

  it('applies poll answers as they arrive, the later one winning', async () => {
    const { page, close } = await openCall({ view: active() });
    await page.waitForSelector('[data-testid=timer]');
    await h.queue('call_quality', { hold: 'first' }, { ok: { choice: 'data_saver', label: 'saving_data' } },
      { ok: { choice: 'auto_hd', label: 'server_call' } });
    await page.clock.runFor(300);
    await settle(page);
    await page.clock.runFor(300);
    await page.waitForSelector('[data-testid=quality-state]:has-text("Saving data")');
    assert.equal(await page.locator('[role=radio]:has-text("Standard")').getAttribute('aria-checked'), 'true');
    await h.control('release', { tag: 'first' });
    await page.waitForSelector('[data-testid=quality-state]:has-text("Standard · server call")');
    assert.equal(await page.locator('[role=radio]:has-text("HD")').getAttribute('aria-checked'), 'true');
    // A failed change keeps the quality; mute takes the program's answer.
    await h.queue('call_set_quality', { err: 'no call' });
    await page.click('[role=radio]:has-text("Standard")');
    await calledTimes('call_set_quality', 1);
    await settle(page);
    assert.match(await text(page, '[data-testid=quality-state]'), /server call/);
    assert.deepEqual((await h.calls('call_set_quality')).map((c) => c.body), [{ hd: false }]);
    await h.queue('call_mute', { ok: true });
    await page.click('button:has-text("Mute")');
    await page.waitForSelector('button[aria-pressed=true]:has-text("Mute")');
    if (SHOTS) await page.screenshot({ path: SHOTS + '/call-active.png' });
    // The next call starts with its own display state.
    await page.click('[data-testid=verify]');
    await page.waitForSelector('[data-testid=verify]:has-text("Saved as verified")');
    await push(page, { phase: 'ended', key: PEER, why: 'Call' });
    await push(page, active(), '[data-testid=verify]:has-text("They match - remember that")');
    assert.equal(await page.locator('button:has-text("Mute")').getAttribute('aria-pressed'), 'false');
    assert.match(await text(page, '[data-testid=quality-state]'), /^Standard · Encrypted/);
    await close();
  });

  it('goes full screen for their picture and leaves it on Escape, on hiding and on a refusal', async () => {
    const { page, close } = await openCall({ view: active() });
    await page.waitForSelector('[data-testid=timer]');
    const watchingLens = lens({ peerSending: true, peerShare: 'on', active: true });
    await h.queue('video_state', ...Array.from({ length: 40 }, () => ({ ok: watchingLens })));
    await page.clock.runFor(300);
    await page.waitForSelector('[data-testid=fullscreen]');
    assert.equal(await count(page, '[data-testid=safety]'), 0);
    await page.click('[data-testid=fullscreen]');
    await page.waitForSelector('[data-testid=fullscreen][title="Exit full screen"]');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid=fullscreen][title="Full screen"]');
    await page.dblclick('[data-testid=stage]');
    await page.waitForSelector('[data-testid=fullscreen][title="Exit full screen"]');
    await page.click('[data-testid=hide]');
    const values = (await calledTimes('plugin:window|set_fullscreen', 4)).map((c) => c.body.value);
    assert.deepEqual(values, [true, false, true, false]);
    await page.click('[data-testid=return-bar]');
    await h.queue('plugin:window|set_fullscreen', { err: 'refused' });
    await page.click('[data-testid=fullscreen]');
    await settle(page);
    assert.equal(await page.locator('[data-testid=fullscreen]').getAttribute('title'), 'Full screen');
    await close();
  });

  it('fits the program window in each phase, with nothing to scroll', async () => {
    const { page, close } = await openCall({ view: active() });
    await page.setViewportSize({ width: 960, height: 680 });
    await h.queue('video_state', { ok: lens({ askPerson: true }) });
    await tick(page);
    await page.waitForSelector('[data-testid=video-ask]');
    const overflow = () => page.evaluate(() => {
      const s = document.querySelector('.screen');
      const d = document.scrollingElement;
      return { screen: [s.scrollWidth - s.clientWidth, s.scrollHeight - s.clientHeight], page: [d.scrollWidth - d.clientWidth, d.scrollHeight - d.clientHeight] };
    });
    const none = { screen: [0, 0], page: [0, 0] };
    assert.deepEqual(await overflow(), none, 'asked for video');
    if (SHOTS) await page.screenshot({ path: SHOTS + '/call-fits.png' });
    await h.queue('video_state', { ok: lens() });
    await push(page, active({ audioProblem: 'no device' }), '[data-testid=audio-notice]');
    await tick(page);
    await page.waitForSelector('[data-testid=video-ask]', { state: 'detached' });
    assert.deepEqual(await overflow(), none, 'with the audio notice');
    for (const [view, drawn] of [
      [{ phase: 'calling', key: PEER, progress: 'accepted' }, '.connecting'],
      [{ phase: 'ringing', key: PEER }, '[data-phase=ringing]'],
      [{ phase: 'reconnecting', key: PEER, attempt: 2, of: 5, moved: false }, '[data-phase=reconnecting]'],
    ]) {
      await push(page, view, drawn);
      assert.deepEqual(await overflow(), none, view.phase);
    }
    await close();
  });

  it('keeps a pushed view over the older answer of the first read', async () => {
    const { page, close } = await openCall({ view: { phase: 'idle' }, held: true });
    await push(page, { phase: 'ringing', key: PEER });
    await h.control('release', { tag: 'view' });
    await calledTimes('call_view', 1);
    await settle(page);
    assert.equal(await count(page, '[data-phase=ringing]'), 1);
    await close();
  });

  it('says no farewell for a call that ended before the page was made, and does for the next', async () => {
    const { page, close } = await openCall({ view: { phase: 'ended', key: PEER, why: 'Call dropped' } });
    await calledTimes('call_view', 1);
    await settle(page);
    assert.equal(await count(page, '[data-phase=ended]'), 0);
    await push(page, { phase: 'ringing', key: PEER });
    await push(page, { phase: 'ended', key: PEER, why: 'Call' });
    await close();
  });

  it('waits for a nearby caller and cancels', async () => {
    const { page, close } = await openCall();
    await settle(page);
    const before = (await h.calls('contacts')).length;
    await push(page, { phase: 'waiting' });
    assert.match(await text(page, '[data-phase=waiting]'), /Waiting for a call.*Ready to receive.*they can reach you now/s);
    if (SHOTS) await page.screenshot({ path: SHOTS + '/call-waiting.png' });
    await page.click('[data-phase=waiting] button:has-text("Cancel")');
    assert.equal((await calledTimes('call_hangup', 1)).length, 1);
    assert.equal((await h.calls('contacts')).length, before);
    await close();
  });
});
