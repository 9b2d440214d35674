// The user's roads through the real shell: the desktop's test host, the built agent in throwaway
// folders and the fake company server. One world for the file; the tests follow one another as a
// user would: sign in, lose the agent and get it back, track time, switch the theme, change server.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { closeBrowser } from '../support/browser.js';
import { approveDeviceLink } from '../support/device_link.js';
import { advanceUntil, HEALTH_POLL_MS, LINK_POLL_MS, openPage, textOf, typeAddress, until } from '../support/page.js';
import { API_KEY, TESTHOST, World } from '../support/world.js';

const skip = TESTHOST ? false : 'the desktop test host is not built';
const OLD_SERVER = 'http://127.0.0.1:9';
let world;
let browser;
let page;

// The server settings as the agent holds them; a key stored empty may read back as none.
async function serverSettings() {
  const settings = await world.invoke('get_odoo_config');
  return { api_key: settings.api_key ?? '', base_url: settings.base_url };
}

const pendingText = () => page.locator('.card .user-row__meta', { hasText: 'pending' }).innerText();

before(async () => {
  if (skip) return;
  world = await new World().start();
  await world.startAgent();
  // A user who once named another server: the page shows that address until one is typed.
  await world.invoke('set_odoo_config', { baseUrl: OLD_SERVER, apiKey: '' });
  // The page's clock stands still at the agent's time, and moves as the test says.
  browser = await openPage(world.url, { clockAt: Date.now() });
  page = browser.page;
});

after(async () => {
  await browser?.close();
  await closeBrowser();
  await world?.stop();
});

test('sign-in road: refused empty address, one browser page, the callback, the restart, the dashboard', { skip }, async () => {
  await page.locator('.login .btn--primary', { hasText: 'Log in with Odoo' }).waitFor();
  // Until the first health answer the bar says the agent is not reached yet, and a drawing of
  // the view in between can show that with the label already in place: wait for the answer.
  assert.equal(await textOf(page, '.statusbar', 'Ready'), 'Ready\nCtrl+Alt+T starts / stops · v0.1.0');
  const field = await typeAddress(page, OLD_SERVER, ' ');
  await field.press('Enter');
  await textOf(page, '.login .error-text', 'Enter your Odoo server URL.');
  assert.deepEqual((await world.recorded()).opened, []);

  await field.fill(`  ${world.serverUrl}  `);
  await page.locator('.login .btn--primary').click();
  await textOf(page, '.login__hint', 'Waiting for you to approve in your browser...');
  assert.deepEqual(await serverSettings(), { api_key: '', base_url: world.serverUrl });
  await until(async () => (await world.recorded()).opened.length === 1, 'the sign-in page');
  const agentBefore = await world.agentPid();

  // The browser's part: the server sends it back to the agent's one-shot listener.
  const link = new URL((await world.recorded()).opened[0]);
  assert.equal(link.origin + link.pathname, `${world.serverUrl}/tolvenar/link_device`);
  assert.match(await approveDeviceLink(link, API_KEY), /Device linked/);

  // A health poll may draw the dashboard while the projects are still on their way.
  const projects = page.locator('#project-select option');
  await advanceUntil(page, LINK_POLL_MS, async () => (await projects.count()) > 1, 'the dashboard with projects');
  assert.equal(await page.locator('.avatar').innerText(), 'AL');
  assert.equal(await page.locator('.user-row__name').innerText(), 'Ada Lovelace');
  assert.deepEqual(await projects.allInnerTexts(), ['No project', 'Internal', 'Website']);
  assert.notEqual(await world.agentPid(), agentBefore);
  assert.equal((await world.recorded()).opened.length, 1);
  // Served with the shell's content security policy, the page broke none of it, nor anything else.
  assert.deepEqual(browser.console, []);
});

test('agent loss: reconnecting within one poll, a friendly sentence, back without a reload', { skip }, async () => {
  await page.locator('#project-select').selectOption('2');
  await world.stopAgent();
  await page.clock.runFor(HEALTH_POLL_MS);
  await textOf(page, '.statusbar', 'Reconnecting…');
  assert.equal(await page.locator('.user-row .user-row__meta').innerText(), 'Reconnecting…');

  await page.locator('.timer-hero .btn', { hasText: 'Start' }).click();
  assert.equal(
    await textOf(page, '.error-banner', 'agent'),
    "The background agent isn't running. Tolvenar will keep trying to reach it.",
  );

  await world.startAgent();
  await page.clock.runFor(HEALTH_POLL_MS);
  await textOf(page, '.statusbar', 'Ready');
  assert.equal(await page.locator('.user-row .user-row__meta').innerText(), 'Tracking is ready');
  assert.equal(await page.locator('.avatar').innerText(), 'AL');
  // The outage is over, and the new agent holds no project: the page shows none.
  assert.equal(await page.locator('.error-banner').count(), 0);
  await until(async () => (await page.locator('#project-select').inputValue()) === '', 'the choice the agent holds');
});

test('timer road: a project first, start, pause, resume, stop; queued events go up with Sync now', { skip }, async () => {
  const start = page.locator('.timer-hero .btn', { hasText: 'Start' });
  await until(() => start.isDisabled(), 'Start disabled');
  assert.equal(await start.getAttribute('title'), 'Choose a project first');
  await page.locator('#project-select').selectOption('1');
  await until(async () => !(await start.isDisabled()), 'Start enabled');

  await start.click();
  await textOf(page, '.timer-hero__label', /^Tracking$/);
  assert.equal(await page.locator('.timer-hero .btn-row').first().innerText(), 'RUNNING\nACTIVE');
  const shown = await page.locator('.timer-display').innerText();
  await advanceUntil(page, 1000, async () => (await page.locator('.timer-display').innerText()) !== shown, 'the clock to move');

  for (const [button, label, badges] of [
    ['Pause', 'Paused', 'PAUSED\nPAUSED'],
    ['Resume', 'Tracking', 'RUNNING\nACTIVE'],
    ['Stop', 'Not tracking', 'STOPPED\nSTOPPED'],
  ]) {
    await page.locator('.timer-hero .btn', { hasText: button }).click();
    await textOf(page, '.timer-hero__label', new RegExp(`^${label}$`));
    assert.equal(await page.locator('.timer-hero .btn-row').first().innerText(), badges, button);
  }

  // Everything so far goes up by itself; with the server off the network the next events wait.
  await advanceUntil(page, HEALTH_POLL_MS, async () => (await pendingText()) === '0 events pending', 'an empty queue');
  world.relay.down();
  await start.click();
  await textOf(page, '.timer-hero__label', /^Tracking$/);
  await page.locator('.timer-hero .btn', { hasText: 'Stop' }).click();
  await textOf(page, '.timer-hero__label', /^Not tracking$/);
  await page.clock.runFor(HEALTH_POLL_MS);
  await textOf(page, '.card .user-row__meta', /^[1-9]\d* events? pending$/);

  world.relay.up();
  await page.locator('.btn', { hasText: 'Sync now' }).click();
  await textOf(page, '.card .user-row__meta', /^0 events pending$/);
  // Every timer event of the road reached the server, those made while it was away included.
  const received = (await world.serverRequests())
    .filter((request) => request.path === '/api/v1/events')
    .flatMap((request) => {
      const body = JSON.parse(request.body);
      return (body.events ?? [body]).map((event) => event.event_type);
    })
    .filter((type) => type.startsWith('timer_'));
  assert.deepEqual(received.sort(), [
    'timer_paused',
    'timer_resumed',
    'timer_started',
    'timer_started',
    'timer_stopped',
    'timer_stopped',
  ]);
});

test('the theme switch is kept across a reload', { skip }, async () => {
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  await page.locator('.icon-btn[title="Toggle theme"]').click();
  await page.reload();
  await page.locator('.avatar').waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
  assert.equal(await page.locator('.icon-btn[title="Toggle theme"]').innerText(), '\u263D');
});

test('a new server address on another origin is stored without the old server key', { skip }, async () => {
  await page.locator('.btn', { hasText: 'Sign out' }).click();
  assert.equal((await serverSettings()).api_key, API_KEY);
  let stored = world.serverUrl;
  for (const [address, key] of [
    [`${world.serverUrl}/odoo`, API_KEY],
    ['http://127.0.0.2:9', ''],
  ]) {
    const field = await typeAddress(page, stored, address);
    stored = address;
    await field.press('Enter');
    await textOf(page, '.login__hint', 'Waiting');
    assert.deepEqual(await serverSettings(), { api_key: key, base_url: address }, address);
    await page.locator('.login .btn', { hasText: 'Cancel' }).click();
  }
  assert.equal(await page.locator('body').innerText().then((text) => text.includes(API_KEY)), false);
});
