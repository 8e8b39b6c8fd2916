// What the end-to-end chat benches start from: two installations' pages (tests/page/host.mjs)
// on the rendezvous test server, contacts of each other, B's page showing A's thread with
// A's first line in it.
import { invoke as invokeFrom, ownCode } from '../tests/page/pair.mjs';

// A command from inside the page; a refusal ends the bench.
export async function invoke(page, name, args = {}) {
  const value = await invokeFrom(page, name, args);
  if (value && typeof value === 'object' && 'failed' in value) throw new Error(name + ': ' + JSON.stringify(value.failed));
  return value;
}

// `a` and `b` as startInstallation gives them: {A, B} their open pages, keyB the contact
// key of B on A.
export async function openPair(a, b) {
  const A = await a.host.open(), B = await b.host.open({ locale: 'en-US', timezoneId: 'UTC' });
  const codeA = await ownCode(A.page), codeB = await ownCode(B.page);
  const keyB = (await invoke(A.page, 'add_contact', { link: codeB.toLowerCase(), name: 'Bea' })).key;
  const keyA = (await invoke(B.page, 'add_contact', { link: codeA.toLowerCase(), name: 'Ada' })).key;
  await invoke(A.page, 'chat_send', { key: keyB, text: 'hello' });
  await B.page.click('[data-tab=chats]');
  await B.page.locator(`li.row[data-key="${keyA}"] button.open`).click({ timeout: 30000 });
  await B.page.waitForSelector('.lines > li[data-id]', { timeout: 30000 });
  return { A, B, keyB };
}
