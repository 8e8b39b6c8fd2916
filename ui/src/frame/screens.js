// The screens of the Main shell that are not part of its first frame, each a script of its
// own (lib/later.js).
import { later } from '../lib/later.js';

export const CallScreen = later(() => import('../call/Call.svelte'));
export const ThreadScreen = later(() => import('../chats/Thread.svelte'));
export const SettingsScreen = later(() => import('../settings/Settings.svelte'));
export const MeScreen = later(() => import('../me/Me.svelte'));
export const PeopleTab = later(() => import('../people/People.svelte'));
export const CallsTab = later(() => import('../calls/Calls.svelte'));
