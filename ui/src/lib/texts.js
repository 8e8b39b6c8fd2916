// Texts several screens derive alike from what the native side answered. Each takes the
// page lookup last so a test can hand in a table of its own.
import { lookup as pageLookup } from './words.js';

const two = (n) => String(n).padStart(2, '0');

// A duration in milliseconds as m:ss, or h:mm:ss from one hour on; negative counts as 0.
export function clockText(ms) {
  const total = Math.floor(Math.max(0, Number(ms) || 0) / 1000);
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = total % 60;
  return hours > 0 ? `${hours}:${two(minutes)}:${two(seconds)}` : `${minutes}:${two(seconds)}`;
}

// The English record texts the native side writes, and the keys that show them.
export const CALL_LINE_KEYS = {
  Call: 'call_line_call',
  'Call canceled': 'call_line_canceled',
  'Call declined': 'call_line_declined',
  'Declined call': 'call_line_declined_here',
  'Call dropped': 'call_line_dropped',
  'Call failed': 'call_line_failed',
  'Missed call': 'call_line_missed',
  'Missed call while busy': 'call_line_missed_busy',
  'Missed call (silenced)': 'call_line_missed_silenced',
  'No answer': 'call_line_no_answer',
  "Couldn't connect": 'call_line_no_connect',
  'No connection': 'call_line_no_connection',
  'They were busy': 'call_line_they_busy',
  "Couldn't reach them": 'call_line_unreachable',
};

// A record text of a newer version, or any other, is shown as it came.
export function callLineText(record, lookup = pageLookup) {
  return Object.hasOwn(CALL_LINE_KEYS, record) ? lookup(CALL_LINE_KEYS[record]) : record;
}

const kindOf = (failure) => (failure !== null && typeof failure === 'object' ? failure.kind : undefined);
const detailOf = (failure) => String(failure?.detail ?? '');

const CALL_REFUSALS = {
  Blocked: 'blocked_unblock_to_call',
  NotAContact: 'request_body',
  InACall: 'call_in_progress',
};

export function callRefusalText(failure, lookup = pageLookup) {
  const detail = kindOf(failure) === 'Refused' ? failure.detail : undefined;
  return lookup(Object.hasOwn(CALL_REFUSALS, detail) ? CALL_REFUSALS[detail] : 'home_error_title');
}

const PEOPLE_FAILURES = {
  NotALink: 'dialog_code_invalid',
  ThatIsYou: 'contact_this_is_you',
  NoCode: 'desktop_qr_not_found',
  NotAPicture: 'desktop_qr_not_a_picture',
  NotAnExport: 'identity_not_an_export',
  WrongCode: 'identity_wrong_code',
};

export function peopleFailureText(failure, lookup = pageLookup) {
  const kind = kindOf(failure);
  if (Object.hasOwn(PEOPLE_FAILURES, kind)) return lookup(PEOPLE_FAILURES[kind]);
  if (kind === 'NotSaved') return `${lookup('home_error_title')}: ${detailOf(failure)}`;
  if (kind === 'NoIdentity') return `${lookup('err_identity')}: ${detailOf(failure)}`;
  return lookup('home_error_title');
}

export function chatFailureText(failure, lookup = pageLookup) {
  const kind = kindOf(failure);
  if (kind === 'NotAContact') return lookup('request_body');
  if (kind === 'Unavailable' || kind === 'Store') return `${lookup('home_error_title')}: ${detailOf(failure)}`;
  return lookup('home_error_title');
}
