// The idle dialog through the real shell, with an agent that reports a pending idle decision on
// cue: a real agent pauses for idle time only after ten minutes without input.
import assert from 'node:assert/strict';
import { after, afterEach, before, test } from 'node:test';

import { closeBrowser } from '../support/browser.js';
import { health, HEALTH_POLL_MS, openPage, textOf, until } from '../support/page.js';
import { ScriptedAgent } from '../support/scripted_agent.js';
import { TESTHOST, World } from '../support/world.js';

const skip = TESTHOST ? false : 'the desktop test host is not built';
let world;
let agent;
let browser;
const away = { secs: null };

before(async () => {
  if (skip) return;
  world = await new World().start();
  agent = await new ScriptedAgent(world.socketPath, {
    WhoAmI: { kind: 'CurrentUser', display_name: 'Ada Lovelace' },
    ListProjects: { kind: 'Projects', projects: [{ id: 1, name: 'Internal', tasks: [] }] },
    GetActiveProject: { kind: 'ActiveProjectInfo', active: { project_id: 1, task_id: null } },
    GetOdooConfig: { kind: 'OdooConfig', base_url: null, api_key: null },
    GetHealth: () => ({ kind: 'Health', ...health({ timer: 'paused', elapsed: 1800, idleSecs: away.secs }) }),
    ResolveIdleTime: () => {
      away.secs = null;
      return { kind: 'Ack' };
    },
  }).start();
});

afterEach(async () => {
  await browser?.close();
  browser = undefined;
});

after(async () => {
  await closeBrowser();
  await agent?.stop();
  await world?.stop();
});

test('a pending idle decision: one notice and one raise over many polls, then keep or discard', { skip }, async () => {
  for (const keep of [true, false]) {
    away.secs = 14 * 60 + 31;
    const before = await world.recorded();
    browser = await openPage(world.url);
    const { page } = browser;
    assert.equal(
      await textOf(page, '.idle-modal p', 'No activity'),
      'No activity detected for 15 minutes. Keep this as tracked time, or discard it?',
    );
    const polls = agent.requestsOf('GetHealth').length;
    await page.clock.runFor(HEALTH_POLL_MS * 3);
    await until(() => agent.requestsOf('GetHealth').length >= polls + 3, 'three more polls');
    await textOf(page, '.idle-modal p', 'No activity');

    const recorded = await world.recorded();
    assert.deepEqual(recorded.notifications.slice(before.notifications.length), [
      { body: "You've been away — resolve your idle time", title: 'Tolvenar Orlune' },
    ]);
    assert.deepEqual(
      recorded.window.slice(before.window.length).map((call) => call.op),
      ['show', 'unminimize', 'set_focus'],
    );

    await page.locator('.idle-modal .btn', { hasText: keep ? 'Keep' : 'Discard' }).click();
    await page.locator('.idle-modal').waitFor({ state: 'detached' });
    assert.deepEqual(agent.requestsOf('ResolveIdleTime').at(-1), { type: 'ResolveIdleTime', keep });
    await browser.close();
    browser = undefined;
  }
});
