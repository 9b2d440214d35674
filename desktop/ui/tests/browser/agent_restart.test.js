// What the page believes against what the agent holds, through the real shell: an agent that
// starts only after the page, and one that is replaced under the page by a new one that holds
// nothing the old one was told.
import assert from 'node:assert/strict';
import { rm } from 'node:fs/promises';
import { after, before, test } from 'node:test';

import { closeBrowser } from '../support/browser.js';
import { health, HEALTH_POLL_MS, openPage, textOf, until } from '../support/page.js';
import { ScriptedAgent } from '../support/scripted_agent.js';
import { TESTHOST, World } from '../support/world.js';

const skip = TESTHOST ? false : 'the desktop test host is not built';
const AGENT_DOWN = "The background agent isn't running. Tolvenar will keep trying to reach it.";
let world;
let agent;
let browser;

// A signed-in user's agent that holds `active` as the chosen project.
function startAgent(active) {
  agent = new ScriptedAgent(world.socketPath, {
    WhoAmI: { kind: 'CurrentUser', display_name: 'Ada Lovelace' },
    ListProjects: { kind: 'Projects', projects: [{ id: 1, name: 'Internal', tasks: [{ id: 11, name: 'Meetings' }] }] },
    GetActiveProject: { kind: 'ActiveProjectInfo', active },
    GetOdooConfig: { kind: 'OdooConfig', base_url: null, api_key: null },
    GetHealth: { kind: 'Health', ...health({ timer: 'paused', elapsed: 600 }) },
  });
  return agent.start();
}

async function stopAgent() {
  await agent.stop();
  await rm(world.socketPath, { force: true });
}

before(async () => {
  if (skip) return;
  world = await new World().start();
});

after(async () => {
  await browser?.close();
  await closeBrowser();
  await agent?.stop();
  await world?.stop();
});

test('an agent that starts after the page signs the page in, and one that restarts is asked again', { skip }, async () => {
  browser = await openPage(world.url);
  const { page } = browser;
  assert.equal(await textOf(page, '.login .error-text', 'agent'), AGENT_DOWN);
  await textOf(page, '.statusbar', 'Reconnecting…');

  // The agent comes up: the next poll that reaches it asks who is signed in.
  await startAgent({ project_id: 1, task_id: 11 });
  await page.clock.runFor(HEALTH_POLL_MS);
  await textOf(page, '.user-row__name', 'Ada Lovelace');
  await until(async () => (await page.locator('#task-select').inputValue()) === '11', 'the chosen task');
  assert.equal(await page.locator('#project-select').inputValue(), '1');
  assert.equal(await page.locator('.error-banner').count(), 0);

  // It goes away; what the user tries meanwhile fails with the outage's sentence.
  await stopAgent();
  await page.clock.runFor(HEALTH_POLL_MS);
  await textOf(page, '.statusbar', 'Reconnecting…');
  await page.locator('.timer-hero .btn', { hasText: 'Resume' }).click();
  assert.equal(await textOf(page, '.error-banner', 'agent'), AGENT_DOWN);

  // A new agent holds no project: the page shows none, and the outage's banner goes.
  await startAgent(null);
  await page.clock.runFor(HEALTH_POLL_MS);
  await textOf(page, '.statusbar', 'Ready');
  await until(async () => (await page.locator('#project-select').inputValue()) === '', 'the choice the agent holds');
  assert.equal(await page.locator('#task-select').inputValue(), '');
  assert.equal(await page.locator('.error-banner').count(), 0);
  assert.equal(agent.requestsOf('GetActiveProject').length, 1);
  assert.equal(agent.requestsOf('WhoAmI').length, 0, 'a signed-in page is not signed in again');
});
