// `scripts/run --demo` as a new user meets it, on a session where no browser is registered for web
// addresses: the script starts the demo's company server, makes Debian's Chromium the demo's
// browser in the demo's own folders and starts the desktop, which starts the agent. "Log in with
// Odoo" opens the sign-in page in that browser, which approves at once; the dashboard follows; a
// project is chosen and tracking runs; the demo server's page, opened from "My Dashboard", lists
// the time entry and the activity. A second `scripts/run --demo` then brings the window back and
// changes nothing. The script uses the programs of this build.
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, readFile, readlink, rm, symlink } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, test } from 'node:test';

import {
  AGENTD, agentPid, capture, chooseTrayItem, DESKTOP, FAKE_ODOO, processesOf, Remote, run, savePng, sleep, start, stop,
  until, windowInfo, windowOf,
} from './support.js';

const source = join(dirname(fileURLToPath(import.meta.url)), '../../..');
let root;
let demo;
let remote;
let tray;
let desktopPid;
let browserPid;

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

// As Ctrl+C on the terminal would: the desktop ends, then the script, which stops its agent. The
// demo's browser outlives the demo, as a user's would: the test closes it.
after(async () => {
  await remote?.stop();
  if (desktopPid) process.kill(desktopPid, 'SIGINT');
  if (demo) await demo.exited;
  if (browserPid && alive(browserPid)) {
    process.kill(browserPid, 'SIGTERM');
    await until(() => !alive(browserPid), 'the demo browser to end').catch(() => process.kill(browserPid, 'SIGKILL'));
  }
  await stop(tray?.child);
  if (root) await rm(root, { recursive: true, force: true });
});

// The pages the demo's browser has open, from its debugging port (a switch the test adds to the
// browser the script registers).
async function browserPages(profile) {
  const port = (await readFile(join(profile, 'DevToolsActivePort'), 'utf8').catch(() => '')).split('\n')[0];
  if (!port) return [];
  const listed = await fetch(`http://127.0.0.1:${port}/json/list`).catch(() => null);
  return listed?.ok ? (await listed.json()).filter((target) => target.type === 'page') : [];
}

test('scripts/run --demo: from the sign-in in its own browser to the events on the demo server, and a second run that only raises the window', async () => {
  root = await mkdtemp(join(tmpdir(), 'tq-demo-'));
  const build = join(root, 'build');
  await mkdir(join(build, 'bin'), { recursive: true });
  await mkdir(join(build, 'tests'));
  await symlink(DESKTOP, join(build, 'bin', 'tolvenar-desktop'));
  await symlink(AGENTD, join(build, 'bin', 'tolvenar-agentd'));
  await symlink(FAKE_ODOO, join(build, 'tests', 'tq-fake-odoo'));
  const demoRoot = join(build, 'demo');
  const profile = join(demoRoot, 'browser', 'profile');

  // A tray icon to bring the window back after it is closed (the second run's hand-over).
  tray = start('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'request', '--height', '24'], process.env);
  // Chromium placed beside the desktop's centred window, and reachable through a debugging port.
  const scriptEnv = {
    ...process.env,
    TQ_BUILD_DIR: build,
    TQ_RUN_PREBUILT: '1',
    TQ_DEMO_BROWSER_SWITCHES: '--remote-debugging-port=0 --window-position=0,0 --window-size=700,900',
  };
  demo = start(join(source, 'scripts', 'run'), ['--demo'], scriptEnv);
  desktopPid = await until(async () => {
    try {
      return Number((await run('pgrep', ['-P', String(demo.pid), '-x', 'tolvenar-deskto'])).trim().split('\n')[0]) || null;
    } catch {
      return null;
    }
  }, 'the desktop');
  const announced = demo.lines.map((line) => /^scripts\/run: demo company server at (http:\/\/127\.0\.0\.1:\d+) /.exec(line)).find(Boolean);
  assert.ok(announced, demo.lines.join('\n'));
  const server = announced[1];

  const env = { ...process.env };
  for (const [name, folder] of Object.entries({ XDG_DATA_HOME: 'data', XDG_CONFIG_HOME: 'config', XDG_CACHE_HOME: 'cache', XDG_RUNTIME_DIR: 'runtime' }))
    env[name] = join(demoRoot, folder);
  remote = await Remote.start(env);
  await until(() => remote.invoke('ping').catch(() => false), 'the agent the desktop started');

  const window = await windowOf(desktopPid);
  await until(async () => (await capture(window)).colours > 40, 'the sign-in view');
  await sleep(1500);
  // "Log in with Odoo", the address already filled in with the demo server's.
  await run('xdotool', ['mousemove', '--window', window, '220', '491', 'click', '1']);
  // The browser the script registered opens the sign-in page, whose approval sends it on to the
  // agent's listener.
  const signedIn = await until(async () => (await browserPages(profile)).find((page) => page.title === 'Device linked'), 'the approval in the demo browser', 60_000);
  assert.match(signedIn.url, /^http:\/\/127\.0\.0\.1:\d+\/callback\?/);
  assert.ok(demo.lines.some((line) => line.startsWith(`scripts/run: the demo's browser opens ${server}/tolvenar/link_device?`)), demo.lines.join('\n'));
  browserPid = Number((await readlink(join(profile, 'SingletonLock'))).split('-').at(-1));
  await until(async () => (await remote.invoke('who_am_i').catch(() => null)) === 'demo', 'the signed-in agent');
  // The restarted agent fetches the server's projects after its start.
  const projects = await until(async () => {
    const listed = await remote.invoke('list_projects').catch(() => []);
    return listed.length > 0 ? listed : null;
  }, "the server's projects");
  assert.deepEqual(projects.map((project) => project.name), ['Internal', 'Website']);
  // The page finds the new agent at its next polls and draws the dashboard with them.
  await sleep(4000);
  await savePng((await capture(window)).ppm, 'demo-dashboard.png');
  assert.equal(demo.child.exitCode, null);

  // A project, then tracking: the timer's events go up at once, the activity with the next sync.
  await remote.invoke('set_active_project', { projectId: 1, taskId: 11 });
  await remote.invoke('start_timer', { note: null });
  assert.equal((await remote.invoke('get_health')).tracking.state.status, 'active');
  const dashboard = `${server}/my/timesheets`;
  const listing = async () => (await fetch(dashboard)).text();
  // An activity window takes half a minute; "Sync now" brings what is queued without waiting for
  // the scheduled sync.
  await until(async () => {
    if ((await listing()).includes('<tr class="activity">')) return true;
    await remote.invoke('trigger_sync').catch(() => {});
    await sleep(2000);
    return false;
  }, 'an activity window on the demo server', 120_000);
  await remote.invoke('stop_timer');
  const page = await until(async () => {
    const text = await listing();
    return /<tr class="entry">.*<td>Internal<\/td><td>Meetings<\/td><td>\d+:\d\d:\d\d<\/td><td>stopped<\/td>/.test(text) ? text : null;
  }, 'the stopped time entry on the demo server', 60_000);
  assert.match(page, /<tr class="activity"><td>\d\d:\d\d:\d\d<\/td><td>\d+ % \((active|passive|away)\)<\/td>/);
  // One line on the terminal per accepted upload; the demo deducts nothing from the day.
  assert.ok(demo.lines.some((line) => /^demo server: \d\d:\d\d:\d\d accepted 1 event: 1 timer_stopped$/.test(line)), demo.lines.join('\n'));
  assert.ok((await remote.invoke('get_health')).recorded_today_seconds > 0);

  // "My Dashboard" from the tray opens that page in the demo's browser.
  await chooseTrayItem(desktopPid, 'My Dashboard (web)');
  await until(async () => (await browserPages(profile)).some((target) => target.url === dashboard), 'the dashboard in the demo browser');
  await sleep(1500);
  const browserWindow = await until(async () => {
    try {
      return (await run('xdotool', ['search', '--onlyvisible', '--name', 'Demo company server: what arrived'])).trim().split('\n')[0];
    } catch {
      return null;
    }
  }, "the browser's window");
  await savePng((await capture(browserWindow)).ppm, 'demo-server-page.png');

  // A second run while this one runs: the window comes back, nothing else changes.
  const placed = await windowInfo(window);
  await run('xdotool', ['mousemove', String(placed.x + placed.width - 24), String(placed.y + 21), 'click', '1']);
  await until(async () => !(await windowInfo(window)).mapped, 'the window to hide');
  const config = join(demoRoot, 'config', 'tolvenar', 'orlune', 'config.toml');
  const before = { config: await readFile(config, 'utf8'), agent: await agentPid(env), servers: await processesOf(FAKE_ODOO, env) };
  const second = start(join(source, 'scripts', 'run'), ['--demo'], scriptEnv);
  assert.deepEqual(await second.exited, { code: 0, signal: null }, second.lines.join('\n'));
  assert.ok(second.lines.some((line) => line.startsWith(`scripts/run: the demo already runs (company server at ${server})`)), second.lines.join('\n'));
  await until(async () => (await windowInfo(window)).mapped, 'the window to show again');
  assert.deepEqual({ config: await readFile(config, 'utf8'), agent: await agentPid(env), servers: await processesOf(FAKE_ODOO, env) }, before);
  assert.equal(await remote.invoke('ping'), true);
  assert.equal(demo.child.exitCode, null);

  // The web engine's switches reach the engine's own processes only: the browser the desktop
  // opened and the agent it started get the environment the desktop was given.
  const switches = ['JSC_useJIT=0', 'GDK_GL=disable', 'WEBKIT_DISABLE_DMABUF_RENDERER=1'];
  const environ = async (pid) => (await readFile(`/proc/${pid}/environ`, 'utf8')).split('\0');
  const webProcess = Number((await run('pgrep', ['-P', String(desktopPid), '-x', 'WebKitWebProces'])).trim().split('\n')[0]);
  const seen = { web: await environ(webProcess), browser: await environ(browserPid), agent: await environ(await agentPid(env)) };
  const switched = (entries) => switches.filter((entry) => entries.includes(entry));
  assert.deepEqual({ web: switched(seen.web), browser: switched(seen.browser), agent: switched(seen.agent) }, { web: switches, browser: [], agent: [] });
});
