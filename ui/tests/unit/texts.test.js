import { describe, expect, it } from 'vitest';
import { CALL_LINE_KEYS, callLineText, callRefusalText, chatFailureText, clockText, peopleFailureText } from '../../src/lib/texts.js';
import { makeLookup } from '../../src/lib/words.js';

const en = makeLookup('en');
// A stand-in table that shows which key was chosen.
const keys = (key) => `<${key}>`;

describe('clock text', () => {
  it.each([
    [3_599_999, '59:59'], [3_600_000, '1:00:00'], [-5, '0:00'], [0, '0:00'],
    [7_999, '0:07'], [750_000, '12:30'], [3_723_000, '1:02:03'], [36_000_000, '10:00:00'],
  ])('%d ms reads %s', (ms, text) => {
    expect(clockText(ms)).toBe(text);
  });
});

describe('call-line text', () => {
  it('shows each of the fourteen record texts through its key, whose English is the record text', () => {
    expect(Object.keys(CALL_LINE_KEYS)).toHaveLength(14);
    for (const [record, key] of Object.entries(CALL_LINE_KEYS)) {
      expect(callLineText(record, keys)).toBe(`<${key}>`);
      expect(callLineText(record, en)).toBe(record);
    }
  });

  it.each(['Call rerouted', '', 'call', 'toString'])('leaves %j unchanged', (record) => {
    expect(callLineText(record, keys)).toBe(record);
  });
});

describe('failure texts', () => {
  it.each([
    [{ kind: 'Refused', detail: 'Blocked' }, '<blocked_unblock_to_call>'],
    [{ kind: 'Refused', detail: 'NotAContact' }, '<request_body>'],
    [{ kind: 'Refused', detail: 'InACall' }, '<call_in_progress>'],
    [{ kind: 'Refused', detail: 'Other' }, '<home_error_title>'],
    [{ kind: 'Unavailable', detail: 'Blocked' }, '<home_error_title>'],
  ])('call refusal %j', (failure, text) => {
    expect(callRefusalText(failure, keys)).toBe(text);
  });

  it.each([
    [{ kind: 'NotALink' }, '<dialog_code_invalid>'],
    [{ kind: 'ThatIsYou' }, '<contact_this_is_you>'],
    [{ kind: 'NoCode' }, '<desktop_qr_not_found>'],
    [{ kind: 'NotAPicture' }, '<desktop_qr_not_a_picture>'],
    [{ kind: 'NotAnExport' }, '<identity_not_an_export>'],
    [{ kind: 'WrongCode' }, '<identity_wrong_code>'],
    [{ kind: 'NotSaved', detail: 'disk full' }, '<home_error_title>: disk full'],
    [{ kind: 'NoIdentity', detail: 'sealed' }, '<err_identity>: sealed'],
    [{ kind: 'KeystoreSilent', detail: 'x' }, '<home_error_title>'],
  ])('people failure %j', (failure, text) => {
    expect(peopleFailureText(failure, keys)).toBe(text);
  });

  it.each([
    [{ kind: 'NotAContact' }, '<request_body>'],
    [{ kind: 'Unavailable', detail: 'no engine' }, '<home_error_title>: no engine'],
    [{ kind: 'Store', detail: 'locked' }, '<home_error_title>: locked'],
    [{ kind: 'TooLong', detail: 'x' }, '<home_error_title>'],
  ])('chat failure %j', (failure, text) => {
    expect(chatFailureText(failure, keys)).toBe(text);
  });

  it.each([callRefusalText, peopleFailureText, chatFailureText])('%o reads "Couldn\'t do that" for a plain string or null', (text) => {
    expect(text('NotAContact', en)).toBe("Couldn't do that");
    expect(text(null, en)).toBe("Couldn't do that");
  });

  it('reads the English texts', () => {
    expect(peopleFailureText({ kind: 'NoIdentity', detail: 'sealed' }, en)).toBe('this device could not open its identity: sealed');
    expect(callRefusalText({ kind: 'Refused', detail: 'InACall' }, en)).toBe('Call in progress');
  });
});
