// What the native program's tests drive it with: the X display (xdotool, xwininfo,
// tq-window-grab), the session bus (gdbus, for the tray's menu), and the desktop's test host as a
// second client of the same agent, to seed it and to read its state.

import { execFile, spawn } from 'node:child_process';
import { copyFile, mkdir, mkdtemp, readFile, readdir, readlink, realpath, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { promisify } from 'node:util';

import { approveDeviceLink } from '../../ui/tests/support/device_link.js';
import { hostAddress, hostInvoke, hostRecorded } from '../../ui/tests/support/testhost.js';

const exec = promisify(execFile);

export const DESKTOP = process.env.TQ_DESKTOP;
export const AGENTD = process.env.TQ_AGENTD;
export const TESTHOST = process.env.TQ_TESTHOST;
export const FAKE_ODOO = process.env.TQ_FAKE_ODOO;
export const ARTEFACTS = process.env.TQ_NATIVE_ARTEFACTS;
export const API_KEY = 'native-test-key';
export const MIN_SIZE = { width: 380, height: 560 };
const WINDOW_GRAB = process.env.TQ_WINDOW_GRAB;

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function until(check, what, limit = 20_000) {
  const deadline = Date.now() + limit;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await sleep(50);
  }
}

export async function run(program, args) {
  return (await exec(program, args, { maxBuffer: 64 << 20, encoding: 'utf8' })).stdout;
}

// Folders of a user of their own (runtime folder, data, configuration): one desktop each.
export async function userFolders(root, name) {
  const env = { ...process.env };
  for (const [variable, folder] of Object.entries({ HOME: 'home', XDG_DATA_HOME: 'data', XDG_CONFIG_HOME: 'config', XDG_CACHE_HOME: 'cache', XDG_RUNTIME_DIR: 'runtime' })) {
    env[variable] = join(root, name, folder);
    await mkdir(env[variable], { recursive: true, mode: 0o700 });
  }
  return env;
}

// A program with its standard error kept as lines.
export function start(program, args, env) {
  const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  createInterface({ input: child.stderr }).on('line', (line) => lines.push(line));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return { child, lines, exited, pid: child.pid };
}

export async function firstLine(program, args, env) {
  const child = spawn(program, args, { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`${program} ended (${code}) before it was ready`)));
  });
  return { child, line };
}

export async function stop(child, signal = 'SIGTERM') {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exit = new Promise((resolve) => child.once('exit', resolve));
  child.kill(signal);
  await exit;
}

// The desktop program copied into a folder of its own, where no agent lies beside it.
export async function desktopWithoutAgent(root) {
  const dir = await mkdtemp(join(root, 'lonely-'));
  const copy = join(dir, 'tolvenar-desktop');
  await copyFile(DESKTOP, copy);
  await exec('chmod', ['755', copy]);
  return copy;
}

// ---- The display -------------------------------------------------------------------------------

// The program's main window. Its tray icon, embedded by a system-tray manager, is a visible window
// of the same process with the same title, so the match is also by size: nothing smaller than the
// window's minimum size is the window.
export async function windowOf(pid) {
  return until(async () => {
    let ids;
    try {
      // --all: without it xdotool takes any window that meets one of the conditions.
      ids = (await run('xdotool', ['search', '--all', '--onlyvisible', '--pid', String(pid), '--name', '^Tolvenar Orlune$'])).trim().split('\n');
    } catch {
      return null;
    }
    for (const id of ids) {
      const info = await windowInfo(id).catch(() => null);
      if (info && info.width >= MIN_SIZE.width && info.height >= MIN_SIZE.height) return id;
    }
    return null;
  }, `the window of ${pid}`);
}

// The first synthetic key press on a display switches the server's keyboard to the test's virtual
// one, and every client then reloads its key map: the desktop's shortcut library lets go of its
// key grab and takes it again, and a press arriving in between is lost. One press before any
// desktop starts makes that switch while nobody holds a grab.
export async function settleKeyboard() {
  await run('xdotool', ['key', 'shift']);
}

export async function windowInfo(id) {
  const text = await run('xwininfo', ['-id', id]);
  const number = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(text)[1]);
  return { x: number('Absolute upper-left X'), y: number('Absolute upper-left Y'), width: number('Width'), height: number('Height'), mapped: /Map State: IsViewable/.test(text) };
}

export async function screenSize() {
  const text = await run('xwininfo', ['-root']);
  return { width: Number(/Width: (\d+)/.exec(text)[1]), height: Number(/Height: (\d+)/.exec(text)[1]) };
}

// The window's pixels as PPM (P6) and the number of distinct colours in them. Only the window
// itself is read (not xwd, which fails when any other window goes away while it looks).
export async function capture(id) {
  const { stdout } = await exec(WINDOW_GRAB, [id], { encoding: 'buffer', maxBuffer: 64 << 20 });
  const header = /^P6\s+(\d+)\s+(\d+)\s+(\d+)\s/.exec(stdout.subarray(0, 64).toString('latin1'));
  const pixels = stdout.subarray(header[0].length);
  const colours = new Set();
  for (let i = 0; i + 2 < pixels.length; i += 3 * 7) colours.add((pixels[i] << 16) | (pixels[i + 1] << 8) | pixels[i + 2]);
  return { ppm: stdout, colours: colours.size };
}

export async function savePng(ppm, name) {
  await mkdir(ARTEFACTS, { recursive: true });
  const file = join(ARTEFACTS, name);
  const png = await new Promise((resolve, reject) => {
    const child = spawn('pnmtopng', [], { stdio: ['pipe', 'pipe', 'ignore'] });
    const chunks = [];
    child.stdout.on('data', (chunk) => chunks.push(chunk));
    child.on('exit', (code) => (code === 0 ? resolve(Buffer.concat(chunks)) : reject(new Error(`pnmtopng ${code}`))));
    child.stdin.end(ppm);
  });
  await writeFile(file, png);
  return file;
}

// ---- The tray's menu on the session bus ------------------------------------------------------

const MENU_PATH = '/org/ayatana/NotificationItem/main_tray/Menu';

async function busNameOf(pid) {
  const names = await run('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.ListNames']);
  for (const [, name] of names.matchAll(/'(:[0-9.]+)'/g)) {
    try {
      const owner = await run('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.GetConnectionUnixProcessID', name]);
      if (Number(/uint32 (\d+)/.exec(owner)[1]) === pid) {
        const tree = await run('gdbus', ['introspect', '--session', '--dest', name, '--object-path', MENU_PATH]);
        if (tree.includes('com.canonical.dbusmenu')) return name;
      }
    } catch {
      // gone, or not the tray's connection
    }
  }
  return null;
}

// Chooses the tray menu's item of that label, as a tray host does: a "clicked" event through
// the indicator's exported menu.
export async function chooseTrayItem(pid, label) {
  const name = await until(() => busNameOf(pid), 'the tray menu on the session bus');
  const layout = await run('gdbus', ['call', '--session', '--dest', name, '--object-path', MENU_PATH, '--method', 'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', "['label']"]);
  const item = [...layout.matchAll(/\((\d+), \{'label': <'([^']*)'>\}/g)].find((m) => m[2] === label);
  if (!item) throw new Error(`no tray item "${label}" in ${layout}`);
  await run('gdbus', ['call', '--session', '--dest', name, '--object-path', MENU_PATH, '--method', 'com.canonical.dbusmenu.Event', '--', item[1], 'clicked', '<int32 0>', '0']);
  return layout;
}

// ---- The agent -------------------------------------------------------------------------------

// The processes that run this program file with these folders (their runtime folder), in the
// order of their ids.
export async function processesOf(program, env) {
  const file = await realpath(program);
  const found = [];
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    // Gone meanwhile, or not ours to read: not one of them.
    if ((await readlink(`/proc/${name}/exe`).catch(() => '')) !== file) continue;
    const environ = await readFile(`/proc/${name}/environ`, 'utf8').catch(() => '');
    if (environ.split('\0').includes(`XDG_RUNTIME_DIR=${env.XDG_RUNTIME_DIR}`)) found.push(Number(name));
  }
  return found.sort((a, b) => a - b);
}

// The agent process that serves these folders (started by a desktop, detached from it).
export async function agentPid(env) {
  return (await processesOf(AGENTD, env))[0] ?? null;
}

export async function stopAgent(env) {
  const pid = await agentPid(env);
  if (pid === null) return;
  process.kill(pid, 'SIGTERM');
  // The orderly stop waits for an activity window still being sampled (up to 30 s), also one
  // that began just before tracking stopped.
  await until(async () => (await agentPid(env)) !== pid, 'the agent to end', 45_000);
}

// The test host of the same folders: the test's own client of the agent.
export class Remote {
  static async start(env) {
    const remote = new Remote();
    const { child, line } = await firstLine(TESTHOST, ['0'], env);
    remote.child = child;
    remote.address = hostAddress(line);
    return remote;
  }

  async invoke(cmd, args = {}) {
    const envelope = await hostInvoke(this.address, cmd, args);
    if (!envelope.ok) throw new Error(envelope.error);
    return envelope.value;
  }

  recorded() {
    return hostRecorded(this.address);
  }

  // The browser sign-in as a user completes it: the link opened, the server's answer played to
  // the agent's callback, the agent restarted to take up its new settings.
  async signIn(serverUrl, apiKey) {
    await this.invoke('set_odoo_config', { baseUrl: serverUrl, apiKey: '' });
    await this.invoke('start_device_link');
    const link = new URL((await this.recorded()).opened.at(-1));
    const answer = await approveDeviceLink(link, apiKey);
    if (!/Device linked/.test(answer)) throw new Error(`the sign-in failed: ${answer}`);
    // The browser gets its page before the agent records the approval, so the link may still be
    // pending for a moment; a restart then would drop the approval.
    const ended = await until(async () => {
      const reply = await this.invoke('get_device_link_status');
      return reply.status === 'Pending' ? null : reply;
    }, 'the sign-in to end');
    if (ended.status !== 'Approved') throw new Error(`the sign-in ended ${JSON.stringify(ended)}`);
    await this.invoke('restart_agent');
    return this.invoke('who_am_i');
  }

  stop() {
    return stop(this.child);
  }
}
