import './styles/fonts.css';
import './styles/app.css';
import { mount } from 'svelte';
import App from './App.svelte';
import { applyDocumentLanguage, loadPageTable, pageLanguage } from './lib/words.js';
import { startTips } from './lib/tips.js';
import { invoke } from './lib/bridge.js';

applyDocumentLanguage(document.documentElement, pageLanguage);
startTips();

// The start's two questions go out before the face and the table are awaited: answered
// meanwhile, the root's first frame is the screen they choose, with no spinner drawn before it.
const asked = { probe: invoke('probe_config'), me: invoke('me') };
// Their failures are the root's to read once it is mounted.
for (const answer of Object.values(asked)) answer.catch(() => {});

// The first screen is drawn in the page language (its table first; English's is here already)
// and laid out in the page's own face, preloaded by the document: text laid out before the face
// is ready has each of its sizes matched against every family of the stack this system lacks,
// and is laid out again once the face arrives. A face that never comes delays it a second only.
const face = Promise.race([
  document.fonts?.load('15px "Inter Variable"').catch(() => {}),
  new Promise((ready) => setTimeout(ready, 1000)),
]);
Promise.all([loadPageTable(), face]).then(() =>
  mount(App, { target: document.getElementById('app'), props: { asked } }),
);
