// The dashboard, the idle dialog and the settings with the shell's answers scripted.
import assert from 'node:assert/strict';
import { after, afterEach, test } from 'node:test';

import { closeBrowser } from '../support/browser.js';
import { DIST, health, HEALTH_POLL_MS, openPage, textOf, until } from '../support/page.js';
import { agentReplies } from '../support/standin_agent.js';
import { StandinHost } from '../support/standin_host.js';

let host;
let browser;

// A signed-in user whose agent keeps a timer: enough of the agent for the dashboard's roads.
async function signedIn(extra = {}) {
  const agent = { timer: 'stopped', elapsed: 0, pending: 2, idleSecs: null, screenshots: 4, reachable: true };
  host = await new StandinHost(
    DIST,
    agentReplies(agent, {
      who_am_i: 'Ada Lovelace',
      get_active_project: null,
      set_active_project: null,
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
});

test('timer road: a project first, then start, pause, resume, stop and sync', async () => {
  const agent = await signedIn();
  browser = await openPage(host.url);
  const { page } = browser;
  const start = page.locator('.timer-hero .btn', { hasText: 'Start' });
  await start.waitFor();
  assert.equal(await start.isDisabled(), true);
  assert.equal(await start.getAttribute('title'), 'Choose a project first');

  await page.locator('#project-select').selectOption('1');
  await until(() => host.callsTo('set_active_project').length === 1);
  assert.deepEqual(host.callsTo('set_active_project')[0].args, { projectId: 1, taskId: null });
  await page.locator('#task-select').selectOption('12');
  await until(() => host.callsTo('set_active_project').length === 2);
  assert.deepEqual(host.callsTo('set_active_project')[1].args, { projectId: 1, taskId: 12 });

  await start.click();
  await textOf(page, '.timer-hero__label', /^Tracking$/);
  assert.deepEqual(host.callsTo('start_timer')[0].args, { note: null });
  assert.equal(await page.locator('.timer-hero .btn-row').first().innerText(), 'RUNNING\nACTIVE');
  const before = await page.locator('.timer-display').innerText();
  await page.clock.runFor(2000);
  await until(async () => (await page.locator('.timer-display').innerText()) !== before, 'the clock to move');

  const steps = [
    ['Pause', 'Paused', 'PAUSED\nPAUSED', 'Resume'],
    ['Resume', 'Tracking', 'RUNNING\nACTIVE', 'Pause'],
    ['Stop', 'Not tracking', 'STOPPED\nSTOPPED', 'Start'],
  ];
  for (const [button, label, badges, next] of steps) {
    await page.locator('.timer-hero .btn', { hasText: button }).click();
    await textOf(page, '.timer-hero__label', new RegExp(`^${label}$`));
    assert.equal(await page.locator('.timer-hero .btn-row').first().innerText(), badges, button);
    await page.locator('.timer-hero .btn', { hasText: next }).waitFor();
  }

  assert.equal(await textOf(page, '.card .user-row__meta', 'pending'), `${agent.pending} events pending`);
  await page.locator('.btn', { hasText: 'Sync now' }).click();
  assert.equal(await textOf(page, '.card .user-row__meta', '0 events'), '0 events pending');
});

test('quick project choices reach the shell one after another, and Start waits for the last', async () => {
  // Each answer is held until the test lets it go; the log says what the shell saw and when.
  const held = [];
  const log = [];
  await signedIn({
    set_active_project: (args) =>
      new Promise((resolve) => {
        log.push(`call ${args.projectId}`);
        held.push(() => {
          log.push(`answer ${args.projectId}`);
          resolve(null);
        });
      }),
  });
  browser = await openPage(host.url);
  const { page } = browser;
  const start = page.locator('.timer-hero .btn', { hasText: 'Start' });
  await start.waitFor();

  await page.locator('#project-select').selectOption('2');
  await until(() => held.length === 1, 'the first choice');
  await page.locator('#project-select').selectOption('1');
  // Time for a second call sent at once to arrive, and for the first answer to be drawn; waiting
  // longer changes nothing when the page behaves.
  const settle = () => new Promise((resolve) => setTimeout(resolve, 300));
  await settle();
  held.shift()();
  await until(() => held.length === 1, 'the second choice');
  await settle();
  assert.equal(await start.isDisabled(), true, 'Start while the last choice is on its way');
  held.shift()();
  await until(async () => !(await start.isDisabled()), 'Start enabled');
  assert.deepEqual(log, ['call 2', 'answer 2', 'call 1', 'answer 1']);
});

test('a button pressed while the running clock redraws the page still acts when released', async () => {
  const agent = await signedIn({ get_active_project: { project_id: 2, task_id: null } });
  agent.timer = 'running';
  browser = await openPage(host.url);
  const { page } = browser;
  const stop = page.locator('.timer-hero .btn', { hasText: 'Stop' });
  const box = await stop.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  const before = await page.locator('.timer-display').innerText();
  await page.clock.runFor(1000);
  await until(async () => (await page.locator('.timer-display').innerText()) !== before, 'a redraw');
  await page.mouse.up();
  await until(() => host.callsTo('stop_timer').length === 1, 'the stop');
});

test('a focused list stays the same list, untouched by polls and clock redraws, through its own choice', async () => {
  const agent = await signedIn({ get_active_project: { project_id: 1, task_id: null } });
  agent.timer = 'running';
  browser = await openPage(host.url);
  const { page } = browser;
  await textOf(page, '.card .user-row__meta', '2 events pending');
  await page.locator('#task-select').focus();
  // Any change to the list while it is open would close it under the user.
  await page.evaluate(() => {
    window.__list = document.querySelector('#task-select');
    window.__changes = 0;
    new MutationObserver((records) => (window.__changes += records.length)).observe(window.__list, {
      attributes: true,
      childList: true,
      subtree: true,
      characterData: true,
    });
  });
  const clock = await page.locator('.timer-display').innerText();
  agent.pending = 5;
  await page.clock.runFor(HEALTH_POLL_MS);
  await textOf(page, '.card .user-row__meta', '5 events pending');
  assert.notEqual(await page.locator('.timer-display').innerText(), clock, 'the clock goes on');
  assert.equal(await page.evaluate(() => window.__changes), 0);

  await page.locator('#task-select').selectOption('11');
  await until(() => host.callsTo('set_active_project').length === 1);
  await page.clock.runFor(HEALTH_POLL_MS);
  assert.deepEqual(
    await page.evaluate(() => [document.activeElement === window.__list, window.__list.isConnected, window.__list.value]),
    [true, true, '11'],
  );
});

test('agent loss: reconnecting within one poll, a friendly sentence, back without a reload', async () => {
  const agent = await signedIn({ get_active_project: { project_id: 2, task_id: null } });
  browser = await openPage(host.url);
  const { page } = browser;
  await textOf(page, '.statusbar', 'Ready');

  agent.reachable = false;
  host.reply('start_timer', () => {
    throw 'cannot connect to tolvenar-agentd: No such file or directory (os error 2)';
  });
  await page.clock.runFor(HEALTH_POLL_MS);
  await textOf(page, '.statusbar', 'Reconnecting…');
  assert.equal(await page.locator('.user-row .user-row__meta').innerText(), 'Reconnecting…');
  await page.locator('.timer-hero .btn', { hasText: 'Start' }).click();
  assert.equal(
    await textOf(page, '.error-banner', 'agent'),
    "The background agent isn't running. Tolvenar will keep trying to reach it.",
  );

  agent.reachable = true;
  await page.clock.runFor(HEALTH_POLL_MS);
  await textOf(page, '.statusbar', 'Ready');
  assert.equal(await page.locator('.user-row .user-row__meta').innerText(), 'Tracking is ready');
});

test('a poll answered late does not undo a newer answer', async () => {
  const agent = await signedIn();
  browser = await openPage(host.url);
  const { page } = browser;
  await textOf(page, '.statusbar', 'Ready');
  // The next poll's answer, a failure, is held back; the one after it answers at once.
  let release;
  host.reply('get_health', () =>
    release
      ? health(agent)
      : new Promise((resolve, reject) => {
          release = () => reject('could not reach the Tolvenar agent — is it running? (No such file or directory (os error 2))');
        }),
  );
  await page.clock.runFor(HEALTH_POLL_MS);
  await until(() => release !== undefined, 'the held poll');
  agent.pending = 7;
  await page.clock.runFor(HEALTH_POLL_MS);
  await textOf(page, '.card .user-row__meta', '7 events pending');
  const late = page.waitForResponse(async (response) => (await response.text()).includes('os error 2'));
  release();
  await late;
  // Tasks of the page's own, which the paused clock does not hold, give it time to apply the
  // late answer, were it to.
  for (let i = 0; i < 20; i++) {
    await page.evaluate(() => new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = resolve;
      channel.port2.postMessage(null);
    }));
    assert.equal(await page.locator('.statusbar span').first().innerText(), 'Ready');
  }
});

test('idle: one notice and one raise for a decision that stays, keep or discard, then a screenshot notice', async () => {
  for (const [button, keep] of [
    ['Keep', true],
    ['Discard', false],
  ]) {
    const agent = await signedIn();
    agent.idleSecs = 12 * 60 + 29;
    browser = await openPage(host.url);
    const { page } = browser;
    const text = await textOf(page, '.idle-modal p', 'No activity');
    assert.equal(text, 'No activity detected for 12 minutes. Keep this as tracked time, or discard it?');
    await page.clock.runFor(HEALTH_POLL_MS * 3);
    await until(() => host.callsTo('get_health').length >= 4, 'four health polls');
    assert.deepEqual(host.callsTo('plugin:notification|notify').map((call) => call.args), [
      { options: { title: 'Tolvenar Orlune', body: "You've been away — resolve your idle time" } },
    ]);
    assert.equal(host.callsTo('bring_to_front').length, 1);

    await page.locator('.idle-modal .btn', { hasText: button }).click();
    await page.locator('.idle-modal').waitFor({ state: 'detached' });
    assert.deepEqual(host.callsTo('resolve_idle_time').map((call) => call.args), [{ keep }]);

    agent.screenshots += 2;
    await page.clock.runFor(HEALTH_POLL_MS);
    await until(() => host.callsTo('plugin:notification|notify').length === 2, 'the screenshot notice');
    assert.equal(host.callsTo('plugin:notification|notify')[1].args.options.body, 'Screenshot captured');
    await browser.close();
    browser = undefined;
    await host.stop();
    host = undefined;
  }
});

test('notifications: the web view is asked for leave when neither it nor the shell has decided', async () => {
  // The web view's own notification interface, answering as the case says.
  const webView = ([permission, answer]) => {
    window.__requests = 0;
    window.Notification = class {
      static permission = permission;
      static async requestPermission() {
        window.__requests += 1;
        return answer;
      }
    };
  };
  const cases = [
    // the web view's permission, the shell's answer, the request's answer: notices shown, the shell
    // asked, the web view asked
    ['granted', false, null, 2, 0, 0],
    ['default', true, null, 2, 1, 0],
    ['default', false, 'granted', 2, 1, 1],
    ['default', false, 'denied', 0, 1, 1],
    ['denied', true, 'denied', 0, 0, 1],
  ];
  for (const [permission, shell, answer, ...wanted] of cases) {
    const agent = await signedIn({ 'plugin:notification|is_permission_granted': shell });
    browser = await openPage(host.url, { init: [webView, [permission, answer]] });
    const { page } = browser;
    await textOf(page, '.statusbar', 'Ready');
    for (let i = 0; i < 2; i++) {
      agent.screenshots += 1;
      const polls = host.callsTo('get_health').length;
      await page.clock.runFor(HEALTH_POLL_MS);
      await until(() => host.callsTo('get_health').length > polls, 'a poll');
    }
    // Decided once: what is reached here stays so.
    const counts = async () => [
      host.callsTo('plugin:notification|notify').length,
      host.callsTo('plugin:notification|is_permission_granted').length,
      await page.evaluate(() => window.__requests),
    ];
    const what = `${permission}, shell ${shell}, request ${answer}: ${JSON.stringify(wanted)}`;
    await until(async () => JSON.stringify(await counts()) === JSON.stringify(wanted), what);
    await browser.close();
    browser = undefined;
    await host.stop();
    host = undefined;
  }
});

test('two notices at once wait for one decision: the shell is asked once', async () => {
  let allow;
  const agent = await signedIn({
    'plugin:notification|is_permission_granted': () => new Promise((resolve) => (allow = resolve)),
  });
  browser = await openPage(host.url);
  const { page } = browser;
  await textOf(page, '.statusbar', 'Ready');
  // One poll brings a screenshot and an idle decision: two notices.
  agent.screenshots += 1;
  agent.idleSecs = 11 * 60;
  await page.clock.runFor(HEALTH_POLL_MS);
  await until(() => allow !== undefined, 'the question to the shell');
  await page.locator('.idle-modal').waitFor();
  allow(true);
  await until(() => host.callsTo('plugin:notification|notify').length === 2, 'both notices');
  assert.equal(host.callsTo('plugin:notification|is_permission_granted').length, 1);
});

test('the theme is kept across a reload; the settings view follows it', async () => {
  await signedIn();
  browser = await openPage(host.url, { fakeClock: false });
  const { page } = browser;
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  await page.locator('.icon-btn[title="Settings"]').click();
  await page.locator('.card .btn', { hasText: 'Dark' }).click();
  await textOf(page, '.card .btn', 'Light');
  assert.equal(await page.locator('.icon-btn[title="Toggle theme"]').innerText(), '\u263D');

  await page.reload();
  await textOf(page, '.user-row__name', 'Ada Lovelace');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
  await page.locator('.icon-btn[title="Settings"]').click();
  assert.equal(await textOf(page, '.card .btn', 'Light'), 'Light');
  await page.locator('.btn', { hasText: 'Back to dashboard' }).click();
  await page.locator('.timer-hero').waitFor();
});
