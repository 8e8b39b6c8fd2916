// Tooltips drawn by the page from the elements' `title`. WebKit finds what is under the
// pointer only when the pointer moves, so its own tooltip stayed over a view that changed
// under a still pointer (a call screen, a closed pane); the program turns that one off. This
// one goes as soon as its element is no longer what the pointer is on, moved or not.
const DELAY_MS = 600;
// How often a resting pointer is checked: soon enough that a tip does not outstay its view,
// without a callback on every frame while the pointer rests on a titled element.
const WATCH_MS = 150;
const GAP = 18;

let tip = null;
let owner = null;
let shown = false;
let timer = 0;
let watching = 0;
let x = 0;
let y = 0;

const titleOf = (el) => (el && el.isConnected ? el.getAttribute('title') || '' : '');

function element() {
  if (!tip) {
    tip = document.createElement('div');
    tip.className = 'page-tip';
    tip.setAttribute('aria-hidden', 'true');
  }
  if (!tip.isConnected) document.body.appendChild(tip);
  return tip;
}

export function hideTip() {
  clearTimeout(timer);
  clearInterval(watching);
  timer = 0;
  watching = 0;
  owner = null;
  shown = false;
  if (tip) tip.hidden = true;
}

// Whether the pointer is still on the owner: it is there, titled, and on top at the pointer.
function still() {
  if (!titleOf(owner)) return false;
  const at = document.elementFromPoint(x, y);
  return !!at && owner.contains(at);
}

function watch() {
  if (!owner) return;
  if (!still()) {
    hideTip();
    return;
  }
  if (shown && tip.textContent !== titleOf(owner)) place();
}

function place() {
  const t = element();
  t.textContent = titleOf(owner);
  t.hidden = false;
  const w = t.offsetWidth;
  const h = t.offsetHeight;
  const left = Math.max(4, Math.min(x - w / 2, window.innerWidth - w - 4));
  const top = y + GAP + h > window.innerHeight - 4 ? y - GAP - h : y + GAP;
  t.style.left = `${Math.round(left)}px`;
  t.style.top = `${Math.round(Math.max(4, top))}px`;
}

function over(e) {
  if (e.pointerType === 'touch') return;
  x = e.clientX;
  y = e.clientY;
  const el = e.target instanceof Element ? e.target.closest('[title]') : null;
  if (el === owner) return;
  hideTip();
  if (!titleOf(el)) return;
  owner = el;
  timer = setTimeout(() => {
    timer = 0;
    if (!still()) {
      hideTip();
      return;
    }
    shown = true;
    place();
  }, DELAY_MS);
  watching = setInterval(watch, WATCH_MS);
}

function moved(e) {
  x = e.clientX;
  y = e.clientY;
}

// Once, at start: every titled element of the page gets its tooltip from here.
export function startTips() {
  document.addEventListener('pointerover', over, true);
  document.addEventListener('pointermove', moved, { capture: true, passive: true });
  for (const ev of ['pointerdown', 'keydown', 'wheel', 'scroll'])
    document.addEventListener(ev, hideTip, { capture: true, passive: true });
  document.documentElement.addEventListener('pointerleave', hideTip);
  window.addEventListener('blur', hideTip);
}
