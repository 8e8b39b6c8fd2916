import './styles/fonts.css';
import './styles/app.css';
import { mount } from 'svelte';
import App from './App.svelte';
import { applyDocumentLanguage, loadPageTable, pageLanguage } from './lib/words.js';
import { startTips } from './lib/tips.js';

applyDocumentLanguage(document.documentElement, pageLanguage);
startTips();

// The first screen is drawn in the page language: its table first (English's is here already).
loadPageTable().then(() => mount(App, { target: document.getElementById('app') }));
