import './styles/fonts.css';
import './styles/app.css';
import { mount } from 'svelte';
import App from './App.svelte';
import { applyDocumentLanguage, loadPageTable, pageLanguage } from './lib/words.js';
import { startTips } from './lib/tips.js';

applyDocumentLanguage(document.documentElement, pageLanguage);
startTips();

// The first screen is drawn in the page language (its table first; English's is here already)
// and laid out in the page's own face, preloaded by the document: text laid out before the face
// is ready has each of its sizes matched against every family of the stack this system lacks,
// and is laid out again once the face arrives. A face that never comes delays it a second only.
const face = Promise.race([
  document.fonts?.load('15px "Inter Variable"').catch(() => {}),
  new Promise((ready) => setTimeout(ready, 1000)),
]);
Promise.all([loadPageTable(), face]).then(() => mount(App, { target: document.getElementById('app') }));
