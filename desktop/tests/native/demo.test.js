// `scripts/run --demo` as a new user meets it: the script starts the fake company server and the
// desktop, which starts the agent; the user presses "Log in with Odoo", a scripted browser (the
// session's default handler for web addresses) follows the sign-in page, which approves at once;
// the dashboard then offers the server's projects. The script uses the programs of this build.
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, readFile, rm, symlink, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, test } from 'node:test';

import { AGENTD, agentPid, capture, DESKTOP, FAKE_ODOO, Remote, run, savePng, sleep, start, stop, until, windowOf } from './support.js';

const source = join(dirname(fileURLToPath(import.meta.url)), '../../..');
let root;
let demo;
let remote;
let desktopPid;

// As Ctrl+C on the terminal would: the desktop ends, then the script, which stops its agent.
after(async () => {
  await remote?.stop();
  if (desktopPid) process.kill(desktopPid, 'SIGINT');
  if (demo) await demo.exited;
  if (root) await rm(root, { recursive: true, force: true });
});

test('scripts/run --demo: the server and the agent start, the browser road signs in, the dashboard has the projects', async () => {
  root = await mkdtemp(join(tmpdir(), 'tq-demo-'));
  const build = join(root, 'build');
  await mkdir(join(build, 'bin'), { recursive: true });
  await mkdir(join(build, 'tests'));
  await symlink(DESKTOP, join(build, 'bin', 'tolvenar-desktop'));
  await symlink(AGENTD, join(build, 'bin', 'tolvenar-agentd'));
  await symlink(FAKE_ODOO, join(build, 'tests', 'tq-fake-odoo'));

  // The scripted browser: the default handler of web addresses in the demo's folders.
  const opened = join(root, 'opened.txt');
  const browserEnv = join(root, 'browser-env.json');
  const browser = join(root, 'browser.mjs');
  await writeFile(
    browser,
    `import { appendFileSync, writeFileSync } from 'node:fs';\nwriteFileSync(${JSON.stringify(browserEnv)}, JSON.stringify(Object.entries(process.env).map(([name, value]) => name + '=' + value)));\nappendFileSync(${JSON.stringify(opened)}, process.argv[2] + '\\n');\nawait fetch(process.argv[2]);\n`,
  );
  await mkdir(join(build, 'demo', 'data', 'applications'), { recursive: true });
  await mkdir(join(build, 'demo', 'config'), { recursive: true });
  await writeFile(
    join(build, 'demo', 'data', 'applications', 'scripted-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Scripted browser\nExec=${process.execPath} ${browser} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`,
  );
  await writeFile(join(build, 'demo', 'config', 'mimeapps.list'), '[Default Applications]\nx-scheme-handler/http=scripted-browser.desktop\nx-scheme-handler/https=scripted-browser.desktop\n');

  demo = start(join(source, 'scripts', 'run'), ['--demo'], { ...process.env, TQ_BUILD_DIR: build, TQ_RUN_PREBUILT: '1' });
  desktopPid = await until(async () => {
    try {
      return Number((await run('pgrep', ['-P', String(demo.pid), '-x', 'tolvenar-deskto'])).trim().split('\n')[0]) || null;
    } catch {
      return null;
    }
  }, 'the desktop');
  assert.ok(demo.lines.some((line) => /^scripts\/run: demo company server at http:\/\/127\.0\.0\.1:\d+/.test(line)), demo.lines.join('\n'));

  const env = { ...process.env };
  for (const [name, folder] of Object.entries({ XDG_DATA_HOME: 'data', XDG_CONFIG_HOME: 'config', XDG_CACHE_HOME: 'cache', XDG_RUNTIME_DIR: 'runtime' }))
    env[name] = join(build, 'demo', folder);
  remote = await Remote.start(env);
  await until(() => remote.invoke('ping').catch(() => false), 'the agent the desktop started');

  const window = await windowOf(desktopPid);
  await until(async () => (await capture(window)).colours > 40, 'the sign-in view');
  await sleep(1500);
  // "Log in with Odoo", the address already filled in with the demo server's.
  await run('xdotool', ['mousemove', '--window', window, '220', '491', 'click', '1']);
  await until(async () => (await readFile(opened, 'utf8').catch(() => '')).includes('/tolvenar/link_device'), 'the sign-in page in the browser');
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

  // The web engine's switches reach the engine's own processes only: the browser the desktop
  // opened and the agent it started get the environment the desktop was given.
  const switches = ['JSC_useJIT=0', 'GDK_GL=disable', 'WEBKIT_DISABLE_DMABUF_RENDERER=1'];
  const environ = async (pid) => (await readFile(`/proc/${pid}/environ`, 'utf8')).split('\0');
  const webProcess = Number((await run('pgrep', ['-P', String(desktopPid), '-x', 'WebKitWebProces'])).trim().split('\n')[0]);
  const seen = { web: await environ(webProcess), browser: JSON.parse(await readFile(browserEnv, 'utf8')), agent: await environ(await agentPid(env)) };
  const switched = (entries) => switches.filter((entry) => entries.includes(entry));
  assert.deepEqual({ web: switched(seen.web), browser: switched(seen.browser), agent: switched(seen.agent) }, { web: switches, browser: [], agent: [] });
});
