// The desktop's processor time with the timer running and the window visible, against a bare
// GTK + WebKitGTK window of the same size with the same engine switches showing a 1 s clock
// (bench_bare_webview), side by side in one display. Run inside the test services (a virtual
// display, a session bus and a Secret Service):
//
//   cmake --build build --target tolvenar-desktop tolvenar-desktop-testhost tq-fake-odoo-server tq-window-grab bench_bare_webview
//   scripts/with-test-services node bench/desktop_cpu.mjs [build] [seconds]
//
// The user is signed in to the fake company server first and the timer started, so the desktop
// shows the running clock. Both programs get 10 s to settle; then each process tree's user and
// system time (/proc/<pid>/stat) is read at the start and the end of the measured span. The
// display server's own time is shown beside them: it draws for both.
import { readFile, readdir } from 'node:fs/promises';
import { loadavg } from 'node:os';
import { join } from 'node:path';

import { build, signedInUser, support } from './native_desktop.mjs';

const seconds = Number(process.argv[3] ?? 60);
const BARE = join(build, 'bench/bench_bare_webview');
const { DESKTOP, run, sleep, start, stop, until, windowOf } = support;

const TICKS = Number((await run('getconf', ['CLK_TCK'])).trim());

// Every process's parent, name and processor time (user + system, in clock ticks).
async function processes() {
  const table = new Map();
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = await readFile(`/proc/${name}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const fields = stat.slice(close + 2).split(' ');
      table.set(Number(name), {
        comm: stat.slice(stat.indexOf('(') + 1, close),
        ppid: Number(fields[1]),
        ticks: Number(fields[11]) + Number(fields[12]),
      });
    } catch {
      // gone meanwhile
    }
  }
  return table;
}

function tree(table, root) {
  const members = new Set([root]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const [pid, info] of table)
      if (!members.has(pid) && members.has(info.ppid)) {
        members.add(pid);
        grew = true;
      }
  }
  return [...members].filter((pid) => table.has(pid));
}

// The display server of this display, for its share of the drawing.
async function displayServer(table) {
  const display = process.env.DISPLAY ?? '';
  for (const [pid, info] of table) {
    if (info.comm !== 'Xvfb') continue;
    const args = (await readFile(`/proc/${pid}/cmdline`, 'utf8').catch(() => '')).split('\0');
    if (args.includes(display)) return pid;
  }
  return null;
}

function usage(before, after, pids) {
  const parts = {};
  let total = 0;
  for (const pid of pids) {
    const spent = (after.get(pid)?.ticks ?? 0) - (before.get(pid)?.ticks ?? 0);
    const share = (100 * spent) / TICKS / seconds;
    const name = after.get(pid).comm;
    parts[name] = Number(((parts[name] ?? 0) + share).toFixed(2));
    total += share;
  }
  return { total, parts };
}

const user = await signedInUser('tq-bench-cpu-');
const { env, remote } = user;
await remote.invoke('start_timer', { note: null });

const desktop = start(DESKTOP, [], env);
const bare = start(BARE, ['0', '0'], env);
await windowOf(desktop.pid);
await until(async () => (await run('xdotool', ['search', '--onlyvisible', '--pid', String(bare.pid)]).catch(() => '')).trim(), 'the bare window');
await sleep(10_000);

const load = loadavg()[0];
const before = await processes();
await sleep(seconds * 1000);
const after = await processes();
const mine = usage(before, after, tree(after, desktop.pid));
const floor = usage(before, after, tree(after, bare.pid));
const xvfb = await displayServer(after);
const drawing = xvfb === null ? null : usage(before, after, [xvfb]).total;

console.log(`over ${seconds} s, load average ${load.toFixed(1)} before, % of one core:`);
console.log(`desktop ${mine.total.toFixed(2)} ${JSON.stringify(mine.parts)}`);
console.log(`bare    ${floor.total.toFixed(2)} ${JSON.stringify(floor.parts)}`);
console.log(`ratio   ${(mine.total / floor.total).toFixed(2)}`);
if (drawing !== null) console.log(`display server (both windows) ${drawing.toFixed(2)}`);

await stop(desktop.child);
await stop(bare.child);
await remote.invoke('stop_timer').catch(() => {});
await user.end();
