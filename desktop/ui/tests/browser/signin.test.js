// Start-up and the browser sign-in, with the shell's answers scripted.
import assert from 'node:assert/strict';
import { after, afterEach, beforeEach, test } from 'node:test';

import { closeBrowser } from '../support/browser.js';
import { advanceUntil, DIST, health, LINK_POLL_MS, openPage, textOf, typeAddress, until } from '../support/page.js';
import { StandinHost } from '../support/standin_host.js';

const STORED = 'https://stored.example.com';
let host;
let browser;

function deferred() {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

beforeEach(async () => {
  host = await new StandinHost(DIST, {
    who_am_i: null,
    toggle_timer_shortcut_label: 'Ctrl+Alt+T',
    get_health: health(),
    get_odoo_config: { base_url: STORED, api_key: null },
    set_odoo_config: null,
    start_device_link: null,
    get_device_link_status: { status: 'Pending' },
    restart_agent: null,
    list_projects: [{ id: 1, name: 'Internal', tasks: [] }],
    get_active_project: null,
    set_active_project: null,
  }).start();
});

after(closeBrowser);

afterEach(async () => {
  await browser?.close();
  browser = undefined;
  await host.stop();
});

test('start-up shows the sign-in view busy first, then the status bar with label and version', async () => {
  const whoAmI = deferred();
  host.reply('who_am_i', () => whoAmI.promise);
  browser = await openPage(host.url);
  const { page } = browser;
  await page.locator('.login .btn--primary .spinner').waitFor();
  assert.equal(await page.locator('.login .btn--primary').isDisabled(), true);
  assert.equal(await page.locator('.login__title').innerText(), 'Welcome back');

  whoAmI.resolve(null);
  await textOf(page, '.login .btn--primary', 'Log in with Odoo');
  // Until the first health answer the bar says the agent is not reached yet, and a drawing of
  // the view in between can show that with the label already in place: wait for the answer.
  assert.equal(await textOf(page, '.statusbar', 'Ready'), 'Ready\nCtrl+Alt+T starts / stops · v0.1.0');
  assert.equal(await page.locator('.login .error-text').count(), 0);
  assert.deepEqual(browser.console, []);
});

test('a slow project list holds up neither the dashboard, the health poll nor the clock', async () => {
  const list = deferred();
  host.reply('who_am_i', 'Ada Lovelace');
  host.reply('list_projects', () => list.promise);
  host.reply('get_health', health({ timer: 'running', elapsed: 60 }));
  browser = await openPage(host.url);
  const { page } = browser;
  await textOf(page, '.user-row__name', 'Ada Lovelace');
  assert.equal(await textOf(page, '.statusbar', 'Ready'), 'Ready\nCtrl+Alt+T starts / stops · v0.1.0');
  assert.equal(await textOf(page, '.timer-display', '00:01:00'), '00:01:00');
  await page.clock.runFor(2000);
  await textOf(page, '.timer-display', '00:01:02');
  assert.deepEqual(await page.locator('#project-select option').allInnerTexts(), ['No project']);

  list.resolve([{ id: 1, name: 'Internal', tasks: [] }]);
  await until(async () => (await page.locator('#project-select option').count()) === 2, 'the list filled in');
  assert.equal(host.callsTo('list_projects').length, 1);
});

test('Enter pressed twice in the address field starts one sign-in', async () => {
  const saved = deferred();
  host.reply('set_odoo_config', () => saved.promise);
  browser = await openPage(host.url);
  const { page } = browser;
  const field = await typeAddress(page, STORED, 'http://127.0.0.1:8069');
  await field.press('Enter');
  await until(() => host.callsTo('set_odoo_config').length === 1, 'the address stored');
  await field.press('Enter');
  saved.resolve(null);
  await textOf(page, '.login__hint', 'Waiting');
  await until(() => host.callsTo('start_device_link').length === 1, 'the sign-in started');
  // Time for a second sign-in to reach the shell, were one under way.
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.equal(host.callsTo('set_odoo_config').length, 1);
  assert.equal(host.callsTo('start_device_link').length, 1);
});

test('an empty address is refused without a call; a stored one comes back trimmed', async () => {
  browser = await openPage(host.url);
  const { page } = browser;
  const field = await typeAddress(page, STORED, '   ');
  await page.locator('.login .btn--primary').click();
  assert.equal(await textOf(page, '.login .error-text', 'Enter'), 'Enter your Odoo server URL.');
  assert.deepEqual(host.callsTo('set_odoo_config'), []);
  assert.deepEqual(host.callsTo('start_device_link'), []);

  await field.fill('  http://127.0.0.1:8069  ');
  await field.press('Enter');
  await textOf(page, '.login__hint', 'Waiting for you to approve in your browser...');
  assert.deepEqual(host.callsTo('set_odoo_config')[0].args, { baseUrl: 'http://127.0.0.1:8069', apiKey: '' });
  assert.equal(host.callsTo('start_device_link').length, 1);
  assert.equal(await field.isDisabled(), true);
  assert.equal(await page.locator('.login .btn').innerText(), 'Cancel');
});

test('an address being typed outlives the redraws of the sign-in view', async () => {
  // The stored address arrives only after the user has begun to type, and the theme switch
  // draws the view anew: neither may put the stored address back into the field.
  const stored = deferred();
  host.reply('get_odoo_config', () => stored.promise);
  browser = await openPage(host.url);
  const { page } = browser;
  await textOf(page, '.login .btn--primary', 'Log in with Odoo');
  const field = page.locator('#odoo-base-url');
  await field.fill('http://typed.example.com');
  stored.resolve({ base_url: STORED, api_key: null });
  for (const theme of ['light', 'dark']) {
    await page.locator('.icon-btn[title="Toggle theme"]').click();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
    assert.equal(await field.inputValue(), 'http://typed.example.com', theme);
  }
  await field.press('Enter');
  await textOf(page, '.login__hint', 'Waiting');
  assert.equal(host.callsTo('set_odoo_config')[0].args.baseUrl, 'http://typed.example.com');
});

test('overlapping status answers restart the agent once; answers after Cancel are ignored', async () => {
  // Every status answer is held back until the test lets the answers go, so that three polls
  // are under way together when the browser approves.
  let release = deferred();
  let status = { status: 'Pending' };
  host.reply('get_device_link_status', async () => {
    await release.promise;
    return status;
  });
  browser = await openPage(host.url);
  const { page } = browser;

  await typeAddress(page, STORED, 'http://127.0.0.1:8069');
  await page.locator('.login .btn--primary').click();
  await textOf(page, '.login__hint', 'Waiting');
  const polling = (n) => () => host.callsTo('get_device_link_status').length >= n;
  await advanceUntil(page, LINK_POLL_MS, polling(2), 'two status polls');
  await page.locator('.login .btn--secondary').click();
  status = { status: 'Approved', display_name: 'Too Late' };
  release.resolve();
  await page.clock.runFor(LINK_POLL_MS * 2);
  assert.equal(await textOf(page, '.login .btn--primary', 'Log in with Odoo'), 'Log in with Odoo');
  assert.deepEqual(host.callsTo('restart_agent'), []);

  release = deferred();
  status = { status: 'Approved', display_name: 'Ada Lovelace' };
  await page.locator('.login .btn--primary').click();
  await textOf(page, '.login__hint', 'Waiting');
  const polls = host.callsTo('get_device_link_status').length;
  await advanceUntil(page, LINK_POLL_MS, polling(polls + 3), 'three status polls');
  release.resolve();
  assert.equal(await textOf(page, '.avatar', 'AL'), 'AL');
  await page.clock.runFor(LINK_POLL_MS * 3);
  assert.equal(host.callsTo('restart_agent').length, 1);
  assert.equal(await page.locator('#project-select option').allInnerTexts().then((t) => t.join('|')), 'No project|Internal');
});

test('a project chosen while the stored one is still being read after the sign-in stays chosen', async () => {
  const stored = deferred();
  host.reply('get_device_link_status', { status: 'Approved', display_name: 'Ada Lovelace' });
  host.reply('get_active_project', () => stored.promise);
  browser = await openPage(host.url);
  const { page } = browser;
  await typeAddress(page, STORED, 'http://127.0.0.1:8069');
  await page.locator('.login .btn--primary').click();
  const options = page.locator('#project-select option');
  await advanceUntil(page, LINK_POLL_MS, async () => (await options.count()) > 1, 'the dashboard with the projects');
  await until(() => host.callsTo('get_active_project').length === 1, 'the stored project asked for');
  await page.locator('#project-select').selectOption('1');
  await until(() => host.callsTo('set_active_project').length === 1, 'the choice');
  stored.resolve(null);
  await page.clock.runFor(LINK_POLL_MS * 3);
  assert.equal(await page.locator('#project-select').inputValue(), '1');
  assert.equal(await page.locator('.timer-hero .btn', { hasText: 'Start' }).isDisabled(), false);
});

test('a refused, failed or unknown sign-in ends the waiting with its own words', async () => {
  const cases = [
    [{ status: 'Denied' }, '.login__hint', 'Sign-in was cancelled in the browser.'],
    [
      { status: 'Failed', message: 'the sign-in callback\'s security token did not match -- please try again' },
      '.login .error-text',
      "The sign-in callback's security token did not match -- please try again.",
    ],
    [{ status: 'Lost' }, '.login .btn--primary', 'Log in with Odoo'],
  ];
  browser = await openPage(host.url);
  const { page } = browser;
  let stored = STORED;
  for (const [status, selector, text] of cases) {
    host.reply('get_device_link_status', status);
    await typeAddress(page, stored, 'http://127.0.0.1:8069');
    stored = 'http://127.0.0.1:8069';
    await page.locator('.login .btn--primary').click();
    await textOf(page, '.login__hint', 'Waiting');
    const waiting = page.locator('.login__hint', { hasText: 'Waiting' });
    await advanceUntil(page, LINK_POLL_MS, async () => (await waiting.count()) === 0, 'the end of the waiting');
    assert.equal(await textOf(page, selector, text), text, status.status);
    assert.equal(await page.locator('.login .btn').innerText(), 'Log in with Odoo');
  }
  assert.deepEqual(host.callsTo('restart_agent'), []);
});

test('the stored key goes along only to the server it was stored for', async () => {
  const cases = [
    ['https://odoo.example.com/', 'secret-key'],
    ['https://other.example.com', ''],
    ['http://odoo.example.com', ''],
  ];
  for (const [address, key] of cases) {
    host.reply('get_odoo_config', { base_url: 'https://odoo.example.com', api_key: 'secret-key' });
    host.calls.length = 0;
    browser = await openPage(host.url);
    const { page } = browser;
    const field = await typeAddress(page, 'https://odoo.example.com', address);
    assert.equal(await page.locator('body').innerText().then((t) => t.includes('secret-key')), false);
    await field.press('Enter');
    await textOf(page, '.login__hint', 'Waiting');
    assert.deepEqual(host.callsTo('set_odoo_config')[0].args, { baseUrl: address, apiKey: key }, address);
    await browser.close();
    browser = undefined;
  }
});

test('the window buttons and the title bar ask the shell to move, size and close the window', async () => {
  for (const op of ['minimize', 'toggle_maximize', 'close', 'start_dragging', 'internal_toggle_maximize'])
    host.reply(`plugin:window|${op}`, null);
  browser = await openPage(host.url);
  const { page } = browser;
  for (const title of ['Minimise', 'Maximise', 'Close to tray']) await page.locator(`.icon-btn[title="${title}"]`).click();
  const bar = await page.locator('.titlebar').boundingBox();
  await page.mouse.click(bar.x + bar.width / 2, bar.y + 4);
  await page.mouse.dblclick(bar.x + bar.width / 2, bar.y + 4);
  await page.locator('.titlebar__brand').click({ force: true });
  await until(() => host.calls.filter((call) => call.cmd.startsWith('plugin:window|')).length === 7, 'seven window calls');
  const calls = host.calls.filter((call) => call.cmd.startsWith('plugin:window|'));
  assert.deepEqual(
    calls.map((call) => call.cmd.slice('plugin:window|'.length)),
    ['minimize', 'toggle_maximize', 'close', 'start_dragging', 'start_dragging', 'internal_toggle_maximize', 'start_dragging'],
  );
  assert.ok(calls.every((call) => call.args.label === 'main'));
  assert.deepEqual(browser.console, []);
});
