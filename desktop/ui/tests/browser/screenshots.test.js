// Every view in both themes at the window's default and smallest sizes: saved as pictures for a
// person to look at, and checked for what a person would notice first, something cut off at the
// window's edge or two controls drawn over each other.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { closeBrowser, openBrowser } from '../support/browser.js';
import { ARTEFACTS, DIST, health, HEALTH_POLL_MS, pauseClock, WINDOW_SIZES } from '../support/page.js';
import { StandinHost } from '../support/standin_host.js';

const NOW = Date.parse('2026-03-02T14:05:00Z');
// A name and a project title of 60 characters without a place to break them.
const LONG_NAME = 'Wolfeschlegelsteinhausenbergerdorffwelchevoralternwarengewissenhaft'.slice(0, 60);
const LONG_TITLE = 'Infrastructure-modernisation-programme-datacentre-migration2';
const agent = { signedIn: false, idleSecs: null, name: 'Ada Lovelace', project: 'Internal' };
let host;

before(async () => {
  await mkdir(ARTEFACTS, { recursive: true });
  host = await new StandinHost(DIST, {
    who_am_i: () => (agent.signedIn ? agent.name : null),
    toggle_timer_shortcut_label: 'Ctrl+Alt+T',
    get_odoo_config: { base_url: 'https://odoo.example.com', api_key: null },
    list_projects: () => [{ id: 1, name: agent.project, tasks: [{ id: 11, name: 'Meetings' }] }],
    get_active_project: { project_id: 1, task_id: 11 },
    get_health: () =>
      health({
        timer: 'running',
        elapsed: 45 * 60 + 12,
        today: 3 * 3600 + 20 * 60,
        pending: 14,
        idleSecs: agent.idleSecs,
        asOf: new Date(NOW).toISOString(),
      }),
    bring_to_front: null,
    'plugin:notification|is_permission_granted': false,
  }).start();
});

after(async () => {
  await host.stop();
  await closeBrowser();
});

// Elements reaching past the window's sides or clipping their own text (other than with an
// ellipsis), controls of one row that overlap, and a title bar of more than one line; empty when
// the layout is sound.
function layoutFaults() {
  const faults = [];
  const name = (node) => `${node.tagName.toLowerCase()}.${node.className?.baseVal ?? node.className}`;
  for (const node of document.querySelectorAll('body *')) {
    const box = node.getBoundingClientRect();
    if (box.width === 0 && box.height === 0) continue;
    if (box.left < -0.5 || box.right > innerWidth + 0.5) faults.push(`${name(node)} outside the window`);
    const style = getComputedStyle(node);
    const cut = style.textOverflow === 'ellipsis' && style.whiteSpace === 'nowrap';
    if (node.children.length === 0 && !cut && style.overflowX !== 'visible' && node.scrollWidth > node.clientWidth + 1)
      faults.push(`${name(node)} clips its text`);
  }
  const brand = document.createTreeWalker(document.querySelector('.titlebar__brand'), NodeFilter.SHOW_TEXT);
  const lines = new Set();
  while (brand.nextNode()) {
    const range = document.createRange();
    range.selectNodeContents(brand.currentNode);
    for (const rect of range.getClientRects()) if (rect.width > 0) lines.add(Math.round(rect.top));
  }
  if (lines.size > 1) faults.push(`the brand takes ${lines.size} lines`);
  const rows = '.titlebar__actions, .statusbar, .btn-row, .row, .user-row';
  for (const row of document.querySelectorAll(rows)) {
    const boxes = [...row.children].map((child) => child.getBoundingClientRect());
    for (let i = 1; i < boxes.length; i++)
      if (boxes[i].left < boxes[i - 1].right - 0.5) faults.push(`${name(row)}: children ${i - 1} and ${i} overlap`);
  }
  const status = document.querySelector('.statusbar').getBoundingClientRect();
  if (status.bottom > innerHeight + 0.5) faults.push('the status bar is below the window');
  return faults;
}

for (const theme of ['dark', 'light']) {
  for (const [size, viewport] of Object.entries(WINDOW_SIZES)) {
    test(`${theme} theme at the ${size} size`, async () => {
      const browser = await openBrowser({ viewport });
      const { page } = browser;
      try {
        await page.addInitScript((value) => localStorage.setItem('tq-theme', value), theme);
        await pauseClock(page, NOW);
        const shoot = async (scene) => {
          assert.deepEqual(await page.evaluate(layoutFaults), [], scene);
          await page.screenshot({ path: join(ARTEFACTS, `${scene}-${theme}-${size}.png`) });
        };

        agent.signedIn = false;
        agent.idleSecs = null;
        agent.name = 'Ada Lovelace';
        agent.project = 'Internal';
        await page.goto(host.url);
        await page.waitForFunction(() => document.querySelector('#odoo-base-url')?.value !== '');
        await shoot('sign-in');

        agent.signedIn = true;
        await page.reload();
        await page.locator('.timer-hero--running').waitFor();
        await shoot('dashboard');

        agent.idleSecs = 11 * 60;
        await page.clock.runFor(HEALTH_POLL_MS);
        await page.locator('.idle-modal__card').waitFor();
        await shoot('idle');

        agent.idleSecs = null;
        await page.clock.runFor(HEALTH_POLL_MS);
        await page.locator('.idle-modal').waitFor({ state: 'detached' });
        await page.locator('.icon-btn[title="Settings"]').click();
        await page.locator('.btn', { hasText: 'Back to dashboard' }).waitFor();
        await shoot('settings');

        agent.name = LONG_NAME;
        agent.project = LONG_TITLE;
        await page.reload();
        await page.locator('#project-select option', { hasText: LONG_TITLE }).waitFor({ state: 'attached' });
        await page.locator('.timer-hero--running').waitFor();
        await shoot('dashboard-long-name');
        // Cut, not wrapped (the layout check above accepts a cut only with an ellipsis).
        const oneLine = (selector) =>
          page.locator(selector).evaluate((node) => node.getBoundingClientRect().height < 2 * parseFloat(getComputedStyle(node).fontSize) * 1.5);
        assert.equal(await oneLine('.user-row__name'), true);
      } finally {
        await browser.close();
      }
    });
  }
}

// How far two pictures of one size are apart: the largest difference of a colour channel over
// their pixels, decoded by the browser in a blank page of its own (the app's policy allows no
// data: images).
async function pictureDistance(context, a, b) {
  const scratch = await context.newPage();
  try {
    return await scratch.evaluate(async (sources) => {
      const pixels = async (source) => {
        const image = new Image();
        image.src = `data:image/png;base64,${source}`;
        await image.decode();
        const canvas = new OffscreenCanvas(image.width, image.height);
        const draw = canvas.getContext('2d');
        draw.drawImage(image, 0, 0);
        return draw.getImageData(0, 0, image.width, image.height).data;
      };
      const [left, right] = await Promise.all(sources.map(pixels));
      let distance = 0;
      for (let i = 0; i < left.length; i++) distance = Math.max(distance, Math.abs(left[i] - right[i]));
      return distance;
    }, [a.toString('base64'), b.toString('base64')]);
  } finally {
    await scratch.close();
  }
}

// The running card's strip breathes with the clock's redraw, once a second: two moments a breath
// apart differ in the strip and nowhere else but the rows of the moving digits; with reduced motion
// preferred the strip holds still. The browser's text may come out a few levels apart when a
// neighbour is redrawn; the strip's breath moves it by dozens.
const STILL = 8;
const BREATHED = 40;

for (const reducedMotion of ['no-preference', 'reduce']) {
  test(`the strip ${reducedMotion === 'reduce' ? 'holds still with' : 'breathes without'} reduced motion`, async () => {
    const browser = await openBrowser({ reducedMotion });
    const { page } = browser;
    try {
      agent.signedIn = true;
      agent.idleSecs = null;
      await pauseClock(page, NOW);
      await page.goto(host.url);
      await page.locator('.timer-hero--running').waitFor();
      // The strip's one-off fade-in has ended.
      await page.waitForFunction(() => document.getAnimations().length === 0);
      const strip = await page.locator('.timer-hero__strip').boundingBox();
      // The rows of the moving digits (the clock and the sub-line) are left out.
      const clock = await page.locator('.timer-display').boundingBox();
      const sub = await page.locator('.timer-hero__sub').boundingBox();
      const width = WINDOW_SIZES.default.width;
      const rows = (top, bottom) => ({ x: 0, y: top, width, height: bottom - top });
      const regions = {
        strip,
        above: rows(0, strip.y),
        'between the strip and the clock': rows(strip.y + 2, Math.floor(clock.y)),
        'below the sub-line': rows(Math.ceil(sub.y + sub.height), WINDOW_SIZES.default.height),
      };
      const shots = async () => {
        const out = {};
        for (const [name, clip] of Object.entries(regions)) out[name] = await page.screenshot({ clip });
        return out;
      };
      // NOW falls on the breath's faintest step; two seconds on is its fullest.
      const first = await shots();
      await page.clock.runFor(2000);
      const second = await shots();
      for (const name of Object.keys(regions)) {
        const distance = await pictureDistance(browser.context, first[name], second[name]);
        if (name === 'strip' && reducedMotion === 'no-preference') assert.ok(distance >= BREATHED, `${name}: ${distance}`);
        else assert.ok(distance <= STILL, `${name}: ${distance}`);
      }
    } finally {
      await browser.close();
    }
  });
}
