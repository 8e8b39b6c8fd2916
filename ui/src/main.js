import './styles/fonts.css';
import './styles/app.css';
import { mount } from 'svelte';
import App from './App.svelte';
import { applyDocumentLanguage, pageLanguage } from './lib/words.js';
import { startTips } from './lib/tips.js';

applyDocumentLanguage(document.documentElement, pageLanguage);
startTips();

export default mount(App, { target: document.getElementById('app') });
