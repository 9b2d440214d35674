import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  formatClock,
  idleMinutesText,
  initials,
  pendingEventsText,
  sameServer,
  sessionSeconds,
  todaySeconds,
} from '../../src/values.js';

test('the clock shows whole seconds and lets the hours grow', () => {
  const cases = [
    [0, '00:00:00'],
    [-5, '00:00:00'],
    [59.9, '00:00:59'],
    [3661, '01:01:01'],
    [99 * 3600 + 59 * 60 + 59, '99:59:59'],
    [100 * 3600, '100:00:00'],
  ];
  for (const [seconds, expected] of cases) assert.equal(formatClock(seconds), expected, String(seconds));
});

test('a running timer counts on from its report, a stopped or paused one does not', () => {
  const asOf = '2026-03-01T10:00:00Z';
  const at = (iso) => Date.parse(iso);
  const timer = (status) => ({ as_of: asOf, elapsed: { secs: 90, nanos: 500_000_000 }, state: { status } });
  const cases = [
    [timer('running'), at('2026-03-01T10:00:10Z'), 100.5],
    [timer('running'), at('2026-03-01T09:59:00Z'), 90.5],
    [timer('paused'), at('2026-03-01T10:00:10Z'), 90.5],
    [timer('stopped'), at('2026-03-01T10:00:10Z'), 90.5],
    [null, at('2026-03-01T10:00:10Z'), 0],
  ];
  for (const [value, now, expected] of cases) assert.equal(sessionSeconds(value, now), expected);
  const health = { recorded_today_seconds: 3600, timer: timer('running') };
  assert.equal(todaySeconds(health, at('2026-03-01T10:00:10Z')), 3700.5);
  assert.equal(todaySeconds(null, 0), 0);
});

test('initials take two letters from the name', () => {
  const cases = [
    ['north south', 'NS'],
    ['north.south', 'NS'],
    ['ada@example.com', 'AE'],
    ['north', 'NO'],
    ['  ', '?'],
    [null, '?'],
    ['é', 'É'],
  ];
  for (const [name, expected] of cases) assert.equal(initials(name), expected, String(name));
});

test('the away time is whole minutes, halves up, at least one', () => {
  const cases = [
    [{ secs: 0, nanos: 0 }, '1 minute'],
    [{ secs: 29, nanos: 0 }, '1 minute'],
    [{ secs: 89, nanos: 999_999_999 }, '1 minute'],
    [{ secs: 90, nanos: 0 }, '2 minutes'],
    [{ secs: 150, nanos: 0 }, '3 minutes'],
    [{ secs: 3600, nanos: 0 }, '60 minutes'],
  ];
  for (const [duration, expected] of cases) assert.equal(idleMinutesText(duration), expected, duration.secs);
});

test('the upload queue is counted in events', () => {
  const cases = [
    [null, '—'],
    [{ pending_sync_entries: 0 }, '0 events pending'],
    [{ pending_sync_entries: 1 }, '1 event pending'],
    [{ pending_sync_entries: 2 }, '2 events pending'],
  ];
  for (const [health, expected] of cases) assert.equal(pendingEventsText(health), expected);
});

test('a stored key goes only to the server it came from', () => {
  const cases = [
    ['https://odoo.example.com', 'https://odoo.example.com/', true],
    ['https://odoo.example.com', 'https://ODOO.example.com:443/web', true],
    ['http://127.0.0.1:8069', 'http://127.0.0.1:8069/odoo', true],
    ['https://odoo.example.com', 'http://odoo.example.com', false],
    ['https://odoo.example.com', 'https://odoo.example.com:8443', false],
    ['https://odoo.example.com', 'https://odoo.example.com.attacker.test', false],
    ['odoo.example.com', 'odoo.example.com', true],
    ['odoo.example.com', 'https://odoo.example.com', false],
    ['foo://a', 'foo://a/other', false],
    [null, 'https://odoo.example.com', false],
  ];
  for (const [stored, typed, expected] of cases) assert.equal(sameServer(stored, typed), expected, `${stored} ${typed}`);
});
