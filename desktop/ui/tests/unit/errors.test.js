import assert from 'node:assert/strict';
import { test } from 'node:test';

import { errorDetail, errorText, friendlyError } from '../../src/errors.js';

const AGENT = "The background agent isn't running. Tolvenar will keep trying to reach it.";
const TIMEOUT = "The background agent didn't respond in time. It may still be starting up.";
const DATABASE =
  "Tolvenar couldn't save to its local database. Your tracked time is safe; restarting the app usually clears this.";
const SESSION = 'Your session has expired. Sign in again to continue.';
const ACCESS = "This account isn't allowed to do that. Ask your administrator to check your access.";
const CERTIFICATE =
  "Tolvenar couldn't verify your Odoo server's security certificate. Check the server address in Settings.";
const NOT_FOUND = "That Odoo server address couldn't be found. Check it in Settings.";
const BAD_ADDRESS =
  "That Odoo server address doesn't look right. Check it in Settings -- it should start with http:// or https://.";
const UNREACHABLE =
  "Can't reach your Odoo server. Check that it's running and that this machine is online -- tracking continues either way, and Tolvenar will sync when it's back.";
const SERVER_ERROR =
  'Your Odoo server returned an error. Tracking continues here, and Tolvenar will sync once the server recovers.';
const OFFLINE = 'Tolvenar is offline. Tracking continues on this machine and will sync when the connection returns.';
const GENERIC = 'Something went wrong.';
const TECHNICAL = 'Something went wrong. Tolvenar has recorded the details, and your tracked time is safe.';

test('known failures become their sentence, the first matching row winning', () => {
  const cases = [
    ['cannot connect to tolvenar-agentd: No such file or directory (os error 2)', AGENT],
    ['Connection refused', AGENT],
    ['timed out waiting; also connection refused', AGENT],
    ["dependency 'storage' unavailable: timed out", TIMEOUT],
    ["dependency 'storage' unavailable: disk full", DATABASE],
    ['database is locked', DATABASE],
    ["dependency 'odoo sync transport' unavailable: HTTP 401", SESSION],
    ['the session is no longer valid', SESSION],
    ['HTTP 403 Forbidden', ACCESS],
    ['invalid peer certificate: UnknownIssuer', CERTIFICATE],
    ['a word like bottlsneck still matches tls', CERTIFICATE],
    ['failed to lookup address information', NOT_FOUND],
    ['builder error: relative URL without a base', BAD_ADDRESS],
    ["dependency 'odoo sync transport' unavailable: HTTP 404", UNREACHABLE],
    ['tcp connect error', UNREACHABLE],
    ['HTTP 502 Bad Gateway', SERVER_ERROR],
    ['listening on port 15003 went wrong', SERVER_ERROR],
    ['Network is unreachable', OFFLINE],
  ];
  for (const [text, expected] of cases) assert.equal(friendlyError(text), expected, text);
});

test('other texts fall back to their first line as a sentence, or to a generic one', () => {
  const long = 'x'.repeat(160);
  const cases = [
    ['', GENERIC],
    ['   \n ', GENERIC],
    ["dependency 'clock' unavailable:   ", GENERIC],
    [
      'invalid state transition for timer: cannot pause a timer that is not running',
      'Invalid state transition for timer: cannot pause a timer that is not running.',
    ],
    ["Dependency 'clock' unavailable: clock went backwards\nsecond line", 'Clock went backwards.'],
    ['cannot start a timer while logged out', 'Cannot start a timer while logged out.'],
    ['are you there?', 'Are you there?'],
    ['stop!', 'Stop!'],
    ['ändern fehlgeschlagen', 'Ändern fehlgeschlagen.'],
    [`${'y'.repeat(159)}.`, `Y${'y'.repeat(158)}.`],
    [long, `X${'x'.repeat(156)}…`],
    ['unexpected response from agent: Pong { id: 1 }', TECHNICAL],
    ['see https://example.invalid/help', TECHNICAL],
    ['read failed (OS Error 5)', TECHNICAL],
    ['errno 13', TECHNICAL],
    ["thread 'main' panicked", TECHNICAL],
    ['tq_ipc::client gave up', TECHNICAL],
    ['    at handle (main.js:3:7)', TECHNICAL],
    ['the costs error 5 is not an os error-like phrase', TECHNICAL],
    ['chaos error here', 'Chaos error here.'],
    ['look at (this) and flat x (y)', 'Look at (this) and flat x (y).'],
  ];
  for (const [text, expected] of cases) assert.equal(friendlyError(text), expected, JSON.stringify(text));
});

test('any thrown value has a text', () => {
  const circular = {};
  circular.self = circular;
  const cases = [
    [null, ''],
    [undefined, ''],
    ['plain', 'plain'],
    [new Error('boom'), 'boom'],
    [new TypeError(''), 'TypeError'],
    [{ message: 'from an object' }, 'from an object'],
    [{ code: 7 }, '{"code":7}'],
    [circular, ''],
    [42, '42'],
  ];
  for (const [value, expected] of cases) assert.equal(errorText(value), expected, String(value));
  assert.equal(friendlyError(circular), GENERIC);
  assert.equal(errorDetail('  padded  '), 'padded');
  assert.equal(errorDetail(' '), null);
});
