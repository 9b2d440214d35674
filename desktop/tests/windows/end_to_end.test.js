// The desktop's core on Windows as a user meets it: the test host and the agent as Windows
// programs under Wine, the fake company server under Wine too, and the page the test host serves
// driven by Chromium on Linux. The road: sign in through the browser, the agent's restart that
// follows the approval (the launcher's stop and start under Wine), a project, tracking started and
// stopped; the company server receives the time entry and the activity.
//
// ctest runs it under scripts/with-wine (the prefix) and passes the programs' paths.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtemp, readFile, readdir, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { closeBrowser } from '../../ui/tests/support/browser.js';
import { approveDeviceLink } from '../../ui/tests/support/device_link.js';
import { openPage, typeAddress } from '../../ui/tests/support/page.js';
import { hostAddress, hostInvoke, hostRecorded } from '../../ui/tests/support/testhost.js';
import { ended, startProgram } from '../../ui/tests/support/world.js';

const { TQ_WINE_RUN: WINE_RUN, TQ_TESTHOST: TESTHOST, TQ_FAKE_ODOO: FAKE_ODOO, TQ_STAND_IN: STAND_IN, TQ_AGENTD: AGENTD } =
  process.env;
const API_KEY = 'wine-test-key';
// Wine is slow to start a program, and slower on a loaded machine: generous, never a figure.
const PATIENCE_MS = 120_000;
const HEALTH_POLL_MS = 3000;

let root;
let odoo;
let host;
let hostProcess;
let browser;
let page;

// A Linux path as the Windows programs name it (Wine's Z: drive is the root).
const windowsPath = (path) => `Z:${path.replaceAll('/', '\\')}`;

function wine(...args) {
  const run = spawnSync(WINE_RUN, args, { stdio: ['ignore', 'pipe', 'pipe'], encoding: 'utf8' });
  if (run.error) throw run.error;
  return run;
}

// The agent's folders and credentials in the prefix, as on a machine where it never ran.
async function forgetAgent() {
  const users = join(process.env.WINEPREFIX, 'drive_c', 'users');
  for (const user of await readdir(users)) {
    for (const folder of ['Roaming', 'Local'])
      await rm(join(users, user, 'AppData', folder, 'tolvenar'), { recursive: true, force: true });
  }
  wine('reg', 'delete', 'HKCU\\Software\\Wine\\Credential Manager', '/f');
}

async function agentLog() {
  const users = join(process.env.WINEPREFIX, 'drive_c', 'users');
  let text = '';
  for (const user of await readdir(users)) {
    const logs = join(users, user, 'AppData', 'Roaming', 'tolvenar', 'orlune', 'data', 'logs');
    for (const file of (await readdir(logs).catch(() => [])).filter((name) => name.startsWith('tolvenar-agent.')).sort())
      text += await readFile(join(logs, file), 'utf8');
  }
  return text;
}

async function eventually(done, what) {
  const deadline = Date.now() + PATIENCE_MS;
  while (!(await done())) {
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Advances the page's clock a poll at a time until `done()` holds.
async function advanceUntil(done, what, step = HEALTH_POLL_MS) {
  await eventually(async () => {
    if (await done()) return true;
    await page.clock.runFor(step);
    return false;
  }, what);
}

const shows = (selector, text) => page.locator(selector, { hasText: text }).first().waitFor({ timeout: PATIENCE_MS });
const recorded = () => hostRecorded(host);

async function invoke(cmd, args = {}) {
  const envelope = await hostInvoke(host, cmd, args);
  if (!envelope.ok) throw new Error(envelope.error);
  return envelope.value;
}

const skip = WINE_RUN && process.env.WINEPREFIX ? false : 'runs under scripts/with-wine';

before(async () => {
  if (skip) return;
  await forgetAgent();
  root = await mkdtemp(join(tmpdir(), 'tq-wine-desktop-'));
  const env = { ...process.env };
  delete env.TOLVENAR_ODOO_BASE_URL;
  delete env.TOLVENAR_ODOO_API_KEY;
  const started = await startProgram(WINE_RUN, [FAKE_ODOO, '--api-key', API_KEY, '--record', windowsPath(join(root, 'requests.jsonl'))], env);
  odoo = started.child;
  const server = started.first.replace(/^listening /, '').trim();
  const testhost = await startProgram(WINE_RUN, [TESTHOST, '0'], env);
  hostProcess = testhost.child;
  host = hostAddress(testhost.first);
  // The shell's start: no agent answers, so the launcher starts one beside the test host, before
  // the window shows the page. The first start in a fresh prefix makes the database and the key;
  // on a loaded machine Wine may take longer than the launcher waits (5 s), which it then says,
  // and the agent answers a little later, as the shell's page would find at its next poll.
  try {
    await invoke('restart_agent');
  } catch (error) {
    if (!/not responding yet/.test(error.message)) throw error;
  }
  await eventually(async () => (await hostInvoke(host, 'ping')).ok, 'the first agent');
  browser = await openPage(host.page, { clockAt: Date.now() });
  page = browser.page;
  page.serverUrl = server;
});

after(async () => {
  await browser?.close();
  await closeBrowser();
  if (hostProcess) await ended(hostProcess, 'SIGINT');
  // The agent outlives the test host: ended by the launcher's own stop.
  if (!skip) wine(STAND_IN, 'stop', windowsPath(AGENTD));
  if (odoo) {
    odoo.stdin.end();
    await ended(odoo, 'SIGTERM');
  }
  if (root) await rm(root, { recursive: true, force: true });
});

test('sign in through the browser, the restart, a project, tracking; the server receives it all', { skip }, async () => {
  await shows('.statusbar', 'Ready');

  const server = page.serverUrl;
  await typeAddress(page, '', server);
  await page.locator('.login .btn--primary', { hasText: 'Log in with Odoo' }).click();
  await eventually(async () => (await recorded()).opened.length === 1, 'the sign-in page');
  const link = new URL((await recorded()).opened[0]);
  assert.equal(link.origin + link.pathname, `${server}/tolvenar/link_device`);
  // The browser's part: the server sends it back to the agent's one-shot listener.
  assert.match(await approveDeviceLink(link, API_KEY), /Device linked/);

  // Approved: the page restarts the agent, which comes back with the server's projects.
  const projects = page.locator('#project-select option');
  await advanceUntil(async () => (await projects.count()) > 1, 'the dashboard with projects', 1500);
  assert.equal(await page.locator('.user-row__name').innerText(), 'Ada Lovelace');
  // The restart asked the first agent to stop (WM_CLOSE to its window), and it stopped in order
  // before the second one started.
  const log = await agentLog();
  assert.equal(log.match(/starting tolvenar-agentd/g)?.length, 2, log);
  const stopped = log.indexOf('"tolvenar-agentd stopped"');
  assert.ok(stopped > log.indexOf('starting tolvenar-agentd') && stopped < log.lastIndexOf('starting tolvenar-agentd'), log);

  await page.locator('#project-select').selectOption('1');
  const start = page.locator('.timer-hero .btn', { hasText: 'Start' });
  await eventually(async () => !(await start.isDisabled()), 'Start enabled');
  await start.click();
  await shows('.timer-hero__label', /^Tracking$/);
  // While tracking, the collectors' observations gather in the queue (only the timer's events
  // wake a sync of their own): more than the start's two events is what was observed.
  const pending = page.locator('.card .user-row__meta', { hasText: 'pending' });
  await advanceUntil(async () => Number.parseInt(await pending.innerText(), 10) > 2, 'observations in the queue');
  await page.locator('.timer-hero .btn', { hasText: 'Stop' }).click();
  await shows('.timer-hero__label', /^Not tracking$/);
  await page.locator('.btn', { hasText: 'Sync now' }).click();
  await advanceUntil(async () => (await pending.innerText()) === '0 events pending', 'an empty queue');

  odoo.stdin.end();
  await new Promise((resolve) => (odoo.exitCode !== null ? resolve() : odoo.once('exit', resolve)));
  const events = (await readFile(join(root, 'requests.jsonl'), 'utf8'))
    .split('\n')
    .filter(Boolean)
    .map((line) => JSON.parse(line))
    .filter((request) => request.path === '/api/v1/events')
    .flatMap((request) => {
      const body = JSON.parse(request.body);
      return body.events ?? [body];
    });
  // The time entry: the timer's start and stop, on the project chosen; the activity: tracking's
  // start and stop and what was observed meanwhile.
  const types = events.map((event) => event.event_type);
  for (const type of ['timer_started', 'timer_stopped'])
    assert.deepEqual(
      events.filter((event) => event.event_type === type).map((event) => event.metadata.project_id),
      [1],
      type,
    );
  for (const type of ['tracking_started', 'tracking_stopped', 'observation_recorded'])
    assert.ok(types.includes(type), `${type} among ${types.join(', ')}`);
  assert.deepEqual(browser.console, []);
});
