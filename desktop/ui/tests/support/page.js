// What every browser test shares: where the built page is, a health report to answer with, and
// the page opened in Chromium with its timers under the test's control.

import { fileURLToPath } from 'node:url';

import { openBrowser, WINDOW_SIZES } from './browser.js';

export const DIST = process.env.TQ_UI_DIST ?? fileURLToPath(new URL('../../dist', import.meta.url));
export const ARTEFACTS = process.env.TQ_UI_ARTEFACTS ?? fileURLToPath(new URL('../../test-artefacts', import.meta.url));

export const HEALTH_POLL_MS = 3000;
export const LINK_POLL_MS = 1500;

const ZERO = { secs: 0, nanos: 0 };

// Where the page's paused clock stands when a test opens it, and the instant of the scripted
// health reports, so that a running timer counts on from its report as the test advances time.
export const CLOCK_START = Date.parse('2026-03-02T09:00:00Z');

// A health report as get_health hands it to the page.
export function health({
  timer = 'stopped',
  elapsed = 0,
  tracking = timer === 'running' ? 'active' : timer,
  pending = 0,
  today = 0,
  screenshots = 0,
  idleSecs = null,
  asOf = new Date(CLOCK_START).toISOString(),
} = {}) {
  const timerState =
    timer === 'stopped' ? { status: 'stopped' } : { status: timer, accumulated: ZERO, time_entry_id: '0190b7f2-0000-7000-8000-000000000001' };
  if (timer === 'running') timerState.started_at = asOf;
  return {
    as_of: asOf,
    pending_idle_decision: idleSecs === null ? null : { secs: idleSecs, nanos: 0 },
    pending_sync_entries: pending,
    recorded_today_seconds: today,
    screenshot_count: screenshots,
    timer: { as_of: asOf, elapsed: { secs: elapsed, nanos: 0 }, state: timerState },
    tracking: {
      as_of: asOf,
      state: tracking === 'stopped' ? { status: 'stopped' } : { status: tracking, started_at: asOf },
    },
  };
}

// Stops the page's clock at `time`: from then on its timers run only when the test advances
// them with page.clock.runFor.
export async function pauseClock(page, time = CLOCK_START) {
  // The installed clock runs until it is paused, and can only be moved forward.
  await page.clock.install({ time: time - 60_000 });
  await page.clock.pauseAt(time);
}

// Opens the page at `url`. With `fakeClock` the page's timers run only when the test advances
// them (page.clock.runFor), so "one poll later" is exact and no test waits for wall time.
// `init` (a function and its argument) runs in the page before the page's own script.
export async function openPage(url, { viewport = WINDOW_SIZES.default, fakeClock = true, clockAt = CLOCK_START, theme, init } = {}) {
  const browser = await openBrowser({ viewport });
  const { page } = browser;
  if (theme) await page.addInitScript((value) => localStorage.setItem('tq-theme', value), theme);
  if (init) await page.addInitScript(...init);
  if (fakeClock) await pauseClock(page, clockAt);
  await page.goto(url);
  return browser;
}

// Waits until the element matched by `selector` shows `text` (a string it contains, or a
// pattern), then answers the element's whole text.
export async function textOf(page, selector, text) {
  const locator = page.locator(selector, { hasText: text }).first();
  try {
    await locator.waitFor({ timeout: 15_000 });
  } catch (error) {
    const shown = await page.locator(selector).allInnerTexts();
    const body = await page.locator('body').innerText();
    throw new Error(`${selector} never showed ${text}; it shows ${JSON.stringify(shown)} in ${JSON.stringify(body)}`, {
      cause: error,
    });
  }
  return locator.innerText();
}

// Advances the page's clock by `step` at a time until `done()` holds: for what takes its own time
// outside the page (an answer the page then acts on, an agent's work) before the next tick counts.
export async function advanceUntil(page, step, done, what) {
  await until(async () => {
    if (await done()) return true;
    await page.clock.runFor(step);
    return false;
  }, what);
}

// Types into the sign-in view's address field once the page shows `stored`, the address it
// holds: every redraw puts the stored address back, and the one after the settings have been read
// would otherwise take back what was typed before.
export async function typeAddress(page, stored, address) {
  const field = page.locator('#odoo-base-url');
  await page.waitForFunction((value) => document.querySelector('#odoo-base-url')?.value === value, stored);
  await field.fill(address);
  return field;
}

// Waits, in the test's own process, until `done()` holds (a recorder has seen a call, say).
export async function until(done, what = 'the condition') {
  const deadline = Date.now() + 15_000;
  while (!(await done())) {
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

export { WINDOW_SIZES };
