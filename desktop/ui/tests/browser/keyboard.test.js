// The page without a mouse, and what a screen reader is told: the whole road from the sign-in to
// an answered idle dialog on the keyboard alone, the focus checked after every step; the names of
// the controls, the live regions and the modal dialog.
import assert from 'node:assert/strict';
import { after, afterEach, test } from 'node:test';

import { closeBrowser } from '../support/browser.js';
import { DIST, HEALTH_POLL_MS, LINK_POLL_MS, openPage, textOf, until } from '../support/page.js';
import { agentReplies } from '../support/standin_agent.js';
import { StandinHost } from '../support/standin_host.js';

let host;
let browser;

// Enough of an agent and a company server for the whole road: a browser sign-in that the test
// approves, the chosen project, the timer and a pending idle decision on cue.
async function standIn(extra = {}) {
  const agent = { signedIn: false, link: 'Idle', timer: 'stopped', idleSecs: null, project: null, task: null };
  host = await new StandinHost(
    DIST,
    agentReplies(agent, {
      who_am_i: () => (agent.signedIn ? 'Ada Lovelace' : null),
      get_odoo_config: { base_url: 'https://odoo.example.com', api_key: null },
      set_odoo_config: null,
      start_device_link: () => {
        agent.link = 'Pending';
      },
      get_device_link_status: () => (agent.link === 'Approved' ? { status: 'Approved', display_name: 'Ada Lovelace' } : { status: agent.link }),
      restart_agent: () => {
        agent.signedIn = agent.link === 'Approved';
      },
      get_active_project: () => ({ project_id: agent.project, task_id: agent.task }),
      set_active_project: ({ projectId, taskId }) => {
        agent.project = projectId;
        agent.task = taskId;
      },
      logout: null,
      ...extra,
    }),
  ).start();
  return agent;
}

after(closeBrowser);

afterEach(async () => {
  await browser?.close();
  browser = undefined;
  await host?.stop();
  host = undefined;
});

// The focused control as the test names it: its focus key, id or role, and for a button its name,
// for a list its value.
function focused(page) {
  return page.evaluate(() => {
    const node = document.activeElement;
    if (!node || node === document.body) return 'body';
    const key = node.dataset.focus || node.id || node.getAttribute('role') || node.tagName.toLowerCase();
    const text = node.tagName === 'SELECT' ? node.value : node.tagName === 'BUTTON' ? node.getAttribute('aria-label') ?? node.innerText.trim() : '';
    return text ? `${key}: ${text}` : key;
  });
}

// The names of the buttons in the browser's own accessibility tree, as a screen reader gets them.
async function exposedButtons(page) {
  const session = await page.context().newCDPSession(page);
  try {
    const { nodes } = await session.send('Accessibility.getFullAXTree');
    return nodes.filter((node) => !node.ignored && node.role?.value === 'button').map((node) => node.name?.value);
  } finally {
    await session.detach();
  }
}

async function focusSettles(page, wanted, what) {
  await until(async () => (await focused(page)) === wanted, `${what}: the focus on ${wanted} (it is on ${await focused(page)})`);
}

// Presses Tab (or Shift+Tab) until the control `key` has the focus; a control the keyboard cannot
// reach fails the test.
async function tabTo(page, key, back = false) {
  for (let i = 0; i < 20; i++) {
    const now = await focused(page);
    if (now === key || now.startsWith(`${key}:`)) return;
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
  }
  throw new Error(`the keyboard never reached ${key}`);
}

test('the whole road on the keyboard, the focus where the user left it after every step', async () => {
  const agent = await standIn();
  browser = await openPage(host.url);
  const { page } = browser;
  await page.waitForFunction(() => document.querySelector('#odoo-base-url')?.value === 'https://odoo.example.com');

  // Sign in: Enter in the address field; while the browser is out, Cancel is at hand.
  await tabTo(page, 'odoo-base-url');
  await page.keyboard.press('Enter');
  await textOf(page, '.login__hint', 'Waiting');
  await focusSettles(page, 'sign-in: Cancel', 'waiting for the browser');
  agent.link = 'Approved';
  await page.clock.runFor(LINK_POLL_MS);
  await textOf(page, '.user-row__name', 'Ada Lovelace');
  await focusSettles(page, 'project-select', 'signed in');

  // Project and task with the arrow keys: each key is a choice, and the list keeps the focus.
  await page.keyboard.press('ArrowDown');
  await until(() => agent.project === 1, 'the project chosen');
  await focusSettles(page, 'project-select: 1', 'a project chosen');
  await page.keyboard.press('ArrowDown');
  await until(() => agent.project === 2, 'the next project chosen');
  await page.keyboard.press('ArrowUp');
  await until(() => agent.project === 1, 'the first project again');
  await focusSettles(page, 'project-select: 1', 'three keys later');
  await page.keyboard.press('Tab');
  await focusSettles(page, 'task-select', 'the task list');
  await page.keyboard.press('ArrowDown');
  await until(() => agent.task === 11, 'the task chosen');
  await focusSettles(page, 'task-select: 11', 'a task chosen');
  // Until the choice has been taken the page is busy, and Tab passes over disabled buttons.
  await page.locator('[data-focus="timer-primary"]:enabled').waitFor();
  assert.deepEqual(
    host.callsTo('set_active_project').map((call) => call.args),
    [
      { projectId: 1, taskId: null },
      { projectId: 2, taskId: null },
      { projectId: 1, taskId: null },
      { projectId: 1, taskId: 11 },
    ],
  );

  // The timer: each action keeps the focus on the row's place, Stop gives it to Start.
  await page.keyboard.press('Tab');
  await focusSettles(page, 'timer-primary: Start', 'the timer card');
  for (const [key, label, next] of [
    ['Enter', 'Tracking', 'timer-primary: Pause'],
    ['Space', 'Paused', 'timer-primary: Resume'],
    ['Enter', 'Tracking', 'timer-primary: Pause'],
  ]) {
    await page.keyboard.press(key);
    await textOf(page, '.timer-hero__label', new RegExp(`^${label}$`));
    await focusSettles(page, next, label);
  }
  await page.keyboard.press('Tab');
  await focusSettles(page, 'timer-stop: Stop', 'Stop');
  await page.keyboard.press('Enter');
  await textOf(page, '.timer-hero__label', /^Not tracking$/);
  await focusSettles(page, 'timer-primary: Start', 'stopped');
  await tabTo(page, 'sync');
  await page.keyboard.press('Enter');
  await until(() => host.callsTo('trigger_sync').length === 1, 'the sync');
  await page.locator('[data-focus="sync"]:enabled').waitFor();
  await focusSettles(page, 'sync: Sync now', 'synchronised');

  // Settings and back: the settings button toggles, Back returns the focus to it.
  await tabTo(page, 'nav-settings', true);
  await page.keyboard.press('Enter');
  await page.locator('.btn', { hasText: 'Back to dashboard' }).waitFor();
  await focusSettles(page, 'nav-settings: Settings', 'the settings open');
  await tabTo(page, 'back');
  await page.keyboard.press('Enter');
  await page.locator('.timer-hero').waitFor();
  await focusSettles(page, 'nav-settings: Settings', 'back on the dashboard');

  // The idle dialog takes the focus, keeps it among its buttons, and gives it back when answered.
  agent.idleSecs = 11 * 60;
  await page.clock.runFor(HEALTH_POLL_MS);
  await page.locator('.idle-modal').waitFor();
  await focusSettles(page, 'dialog', 'the dialog open');
  for (const [key, wanted] of [
    ['Tab', 'idle-discard: Discard'],
    ['Tab', 'idle-keep: Keep'],
    ['Tab', 'idle-discard: Discard'],
    ['Shift+Tab', 'idle-keep: Keep'],
    ['Shift+Tab', 'idle-discard: Discard'],
  ]) {
    await page.keyboard.press(key);
    await focusSettles(page, wanted, `${key} in the dialog`);
  }
  await page.keyboard.press('Shift+Tab');
  await focusSettles(page, 'idle-keep: Keep', 'Shift+Tab in the dialog');
  await page.keyboard.press('Enter');
  await page.locator('.idle-modal').waitFor({ state: 'detached' });
  assert.deepEqual(host.callsTo('resolve_idle_time').map((call) => call.args), [{ keep: true }]);
  await focusSettles(page, 'nav-settings: Settings', 'the dialog answered');
  assert.deepEqual(browser.console, []);
});

test('controls have names, changes are said politely, the idle dialog is modal', async () => {
  const agent = await standIn();
  agent.signedIn = true;
  let release;
  host.reply('who_am_i', () => new Promise((resolve) => (release = resolve)));
  browser = await openPage(host.url);
  const { page } = browser;

  // Busy, the sign-in button shows a spinner and keeps its name.
  await page.locator('.login .spinner').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Log in with Odoo', exact: true }).isDisabled(), true);
  const statusBar = page.getByRole('status');
  assert.equal(await statusBar.count(), 1);
  const statusHandle = await statusBar.elementHandle();
  release('Ada Lovelace');
  await textOf(page, '.user-row__name', 'Ada Lovelace');

  // Icon buttons are named by their tooltips, not by their glyphs; both lists by "Project".
  for (const name of ['My Dashboard', 'Settings', 'Toggle theme', 'Minimise', 'Maximise', 'Close to tray']) {
    assert.equal(await page.getByRole('button', { name, exact: true }).count(), 1, name);
  }
  assert.equal(await page.getByRole('button', { name: /[\u{1F4CA}\u2699\u2600\u2013\u25A1\u00D7]/u }).count(), 0);
  assert.equal(await page.getByRole('combobox', { name: 'Project', exact: true }).count(), 2);

  // The status bar, the error banner's place and the sign-in's error line are polite live regions
  // that exist before what they say: the same element is there before and after.
  assert.equal(await textOf(page, '.statusbar', 'Ready'), 'Ready\nCtrl+Alt+T starts / stops · v0.1.0');
  assert.equal(await statusHandle.evaluate((node) => node.isConnected), true);
  const banner = await page.locator('.content > [aria-live="polite"]').elementHandle();
  assert.equal(await banner.evaluate((node) => node.textContent), '');
  host.reply('trigger_sync', () => {
    throw 'could not reach the Tolvenar agent — is it running? (No such file or directory (os error 2))';
  });
  await page.getByRole('button', { name: 'Sync now' }).click();
  await textOf(page, '.error-banner', 'agent');
  assert.equal(
    await banner.evaluate((node) => node.isConnected && node.textContent),
    "The background agent isn't running. Tolvenar will keep trying to reach it.",
  );

  // The idle dialog: named by its title, described by its text, and the rest out of reach.
  agent.idleSecs = 5 * 60;
  await page.clock.runFor(HEALTH_POLL_MS);
  const dialog = page.getByRole('dialog', { name: "You've been away" });
  await dialog.waitFor();
  assert.equal(await dialog.getAttribute('aria-modal'), 'true');
  assert.equal(
    await dialog.evaluate((node) => document.getElementById(node.getAttribute('aria-describedby')).textContent),
    'No activity detected for 5 minutes. Keep this as tracked time, or discard it?',
  );
  assert.deepEqual(await exposedButtons(page), ['Discard', 'Keep'], 'what a screen reader finds while the dialog waits');
  // A press on the dim backdrop does not take the focus out of it.
  await page.mouse.click(4, 200);
  await focusSettles(page, 'dialog', 'a press beside the dialog');
  await dialog.getByRole('button', { name: 'Discard' }).click();
  await page.clock.runFor(HEALTH_POLL_MS);
  await dialog.waitFor({ state: 'detached' });
  assert.ok((await exposedButtons(page)).includes('Settings'));

  // Signed out, the error line of the sign-in view is such a region too.
  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.locator('#odoo-base-url').waitFor();
  const line = await page.locator('.login > [aria-live="polite"]').elementHandle();
  assert.equal(await line.evaluate((node) => node.textContent), '');
  await page.locator('#odoo-base-url').fill(' ');
  await page.locator('#odoo-base-url').press('Enter');
  await textOf(page, '.login .error-text', 'Enter');
  assert.equal(await line.evaluate((node) => node.isConnected && node.textContent), 'Enter your Odoo server URL.');
});
