// The one place where an error becomes something to show: the shell's and the agent's texts carry
// system and library wording, the user gets one sentence that says what happened and what to do.

const GENERIC = 'Something went wrong.';
// What a failure to reach the agent reads as: once the agent answers again, such a sentence is
// out of date.
export const AGENT_NOT_RUNNING = "The background agent isn't running. Tolvenar will keep trying to reach it.";
export const AGENT_NOT_ANSWERING = "The background agent didn't respond in time. It may still be starting up.";
const TECHNICAL = 'Something went wrong. Tolvenar has recorded the details, and your tracked time is safe.';
const MAX_LENGTH = 160;

// Tried in order over the whole lower-cased text; the first row with a matching fragment wins.
const ROWS = [
  [
    ['connection refused', 'could not connect', 'no such file', 'cannot find the file', 'os error 2'],
    AGENT_NOT_RUNNING,
  ],
  [['timed out', 'timeout'], AGENT_NOT_ANSWERING],
  [
    ["dependency 'storage'", 'database is locked', 'disk i/o', 'no space left'],
    "Tolvenar couldn't save to its local database. Your tracked time is safe; restarting the app usually clears this.",
  ],
  [
    ['unauthorized', '401', 'invalid token', 'invalid credentials', 'no active session', 'no longer valid'],
    'Your session has expired. Sign in again to continue.',
  ],
  [
    ['403', 'forbidden', 'permission denied'],
    "This account isn't allowed to do that. Ask your administrator to check your access.",
  ],
  [
    ['certificate', 'tls', 'ssl', 'self-signed'],
    "Tolvenar couldn't verify your Odoo server's security certificate. Check the server address in Settings.",
  ],
  [
    ['dns', 'failed to lookup', 'name or service not known', 'nodename nor servname'],
    "That Odoo server address couldn't be found. Check it in Settings.",
  ],
  [
    ['relative url', 'invalid url', 'builder error'],
    "That Odoo server address doesn't look right. Check it in Settings -- it should start with http:// or https://.",
  ],
  [
    ['error sending request', 'error trying to connect', 'tcp connect error', 'sync transport', 'connect error'],
    "Can't reach your Odoo server. Check that it's running and that this machine is online -- tracking continues either way, and Tolvenar will sync when it's back.",
  ],
  [
    ['500', '502', '503', '504', 'internal server error', 'bad gateway'],
    'Your Odoo server returned an error. Tracking continues here, and Tolvenar will sync once the server recovers.',
  ],
  [
    ['network', 'offline', 'unreachable'],
    'Tolvenar is offline. Tracking continues on this machine and will sync when the connection returns.',
  ],
];

// How the agent names a failed dependency; the reason after it is what the user may read.
const DEPENDENCY_PREFIX = /^dependency '[^']*' unavailable:\s*/i;

// A word boundary that, unlike \b, treats only ASCII letters, digits and "_" as word characters.
const W = '[A-Za-z0-9_]';
const TECHNICAL_SHAPES = [
  /https?:\/\//i,
  new RegExp(`(?<!${W})os error(?!${W})`, 'i'),
  new RegExp(`(?<!${W})errno(?!${W})`, 'i'),
  new RegExp(`(?<!${W})panicked(?!${W})`, 'i'),
  /::/,
  /\{.*\}/,
  new RegExp(`(?<!${W})at [A-Za-z0-9_.]+ \\(`),
];

// The text of anything that was thrown or handed over as an error.
export function errorText(value) {
  if (value === null || value === undefined) return '';
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message || value.name;
  if (typeof value === 'object') {
    if (typeof value.message === 'string') return value.message;
    try {
      return JSON.stringify(value) ?? '';
    } catch {
      return '';
    }
  }
  return String(value);
}

// The raw text for the fatal screen's technical details; null when there is none.
export function errorDetail(value) {
  const text = errorText(value).trim();
  return text === '' ? null : text;
}

export function friendlyError(value) {
  const text = errorText(value).trim();
  if (text === '') return GENERIC;
  const lower = text.toLowerCase();
  for (const [fragments, message] of ROWS) {
    if (fragments.some((fragment) => lower.includes(fragment))) return message;
  }
  return fallback(text);
}

function fallback(text) {
  const line = text.replace(DEPENDENCY_PREFIX, '').trim().split('\n', 1)[0].trim();
  if (line === '') return GENERIC;
  if (TECHNICAL_SHAPES.some((shape) => shape.test(line))) return TECHNICAL;
  const first = String.fromCodePoint(line.codePointAt(0));
  let sentence = first.toUpperCase() + line.slice(first.length);
  if (!/[.!?]$/.test(sentence)) sentence += '.';
  if (sentence.length > MAX_LENGTH) sentence = `${sentence.slice(0, MAX_LENGTH - 3)}…`;
  return sentence;
}
