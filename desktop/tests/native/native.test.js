// The native program under a virtual display and a private session bus (scripts/with-test-services
// gives each run of this file its own): the window, the single instance, close and Exit, the
// global shortcut, the tray's menu, a start without the agent program, and what neither an agent
// that never answers nor a notification server that never answers may hold up. A system-tray
// manager (trayer) shows the tray icon where a test needs one.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { createConnection, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, test } from 'node:test';

import {
  API_KEY, capture, MIN_SIZE, chooseTrayItem, DESKTOP, desktopWithoutAgent, FAKE_ODOO, firstLine, Remote, run, savePng,
  screenSize, settleKeyboard, sleep, start, stop, stopAgent, until, userFolders, windowInfo, windowOf,
} from './support.js';

const WIDTH = 440;
const HEIGHT = 760;

let root;
let env;
let odoo;
let tray;
let desktop;
let remote;
let window;
let serverUrl;

async function status(remoteClient, member) {
  const health = await remoteClient.invoke('get_health');
  return health[member].state.status;
}

// The page's close button, at the right end of its title bar, of that window brought on top: the
// windows of the file's desktops all open in the same place.
async function clickClose(id) {
  await run('xdotool', ['windowraise', id]);
  const placed = await windowInfo(id);
  await run('xdotool', ['mousemove', String(placed.x + placed.width - 24), String(placed.y + 21), 'click', '1']);
}

// A stand-in for the agent at its socket in `folders`. 'silent': takes each connection and never
// answers. 'screenshots': answers Ping, and GetHealth with a stopped report whose screenshot count
// grows at every poll (so that the page notifies); anything else with an Error reply.
async function standInAgent(folders, mode) {
  let screenshots = 0;
  const answer = (request) => {
    if (request.type === 'Ping') return { type: 'Pong' };
    if (request.type !== 'GetHealth') return { type: 'Error', message: 'not served by the stand-in' };
    const asOf = new Date().toISOString().replace(/\.\d+Z$/, 'Z');
    return {
      type: 'Health', as_of: asOf,
      timer: { state: { status: 'stopped' }, elapsed: { secs: 0, nanos: 0 }, as_of: asOf },
      tracking: { state: { status: 'stopped' }, as_of: asOf },
      pending_sync_entries: 0, screenshot_count: screenshots++, recorded_today_seconds: 0,
    };
  };
  const sockets = new Set();
  const server = createServer((socket) => {
    sockets.add(socket);
    socket.on('error', () => {});
    socket.on('close', () => sockets.delete(socket));
    if (mode === 'silent') return;
    let held = Buffer.alloc(0);
    socket.on('data', (chunk) => {
      held = Buffer.concat([held, chunk]);
      while (held.length >= 4 && held.length >= 4 + held.readUInt32BE(0)) {
        const length = held.readUInt32BE(0);
        const envelope = JSON.parse(held.subarray(4, 4 + length).toString('utf8'));
        held = held.subarray(4 + length);
        const body = Buffer.from(JSON.stringify({ id: envelope.id, version: 1, response: answer(envelope.request) }));
        const prefix = Buffer.alloc(4);
        prefix.writeUInt32BE(body.length);
        socket.write(Buffer.concat([prefix, body]));
      }
    });
  });
  await new Promise((resolve) => server.listen(join(folders.XDG_RUNTIME_DIR, 'tolvenar-orlune-agentd.sock'), resolve));
  return {
    close() {
      for (const socket of sockets) socket.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

// A notification server on the session bus that takes every call and answers none; its lines
// (one per call) are kept.
async function silentNotifier() {
  const child = spawn(process.env.TQ_SILENT_NOTIFIER, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = [];
  const input = createInterface({ input: child.stdout });
  await new Promise((resolve, reject) => {
    input.on('line', (line) => (line === 'ready' ? resolve() : lines.push(line)));
    child.once('exit', (code) => reject(new Error(`the notification server ended (${code}) before it was ready`)));
  });
  return { child, lines };
}

before(async () => {
  await settleKeyboard();
  root = await mkdtemp(join(tmpdir(), 'tq-native-'));
  env = await userFolders(root, 'main');
  // The user signs in to the project's fake company server (in the hotkey's test).
  const server = await firstLine(FAKE_ODOO, ['--api-key', API_KEY], env);
  odoo = server.child;
  serverUrl = server.line.replace(/^listening /, '').trim();
  tray = start('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'request', '--height', '24'], env);
  await sleep(300);
});

after(async () => {
  try {
    await stop(desktop?.child);
    await remote?.stop();
    await stop(tray?.child);
    if (env) await stopAgent(env);
  } finally {
    // Whatever failed above, the fake server's open input must not keep the test alive.
    if (odoo) {
      odoo.stdin.end();
      await stop(odoo);
    }
    if (root) await rm(root, { recursive: true, force: true });
  }
});

test('one window of the set size, centred, with the page drawn; an edge drag stops at the minimum', async () => {
  desktop = start(DESKTOP, [], env);
  window = await windowOf(desktop.pid);
  const screen = await screenSize();
  const placed = await windowInfo(window);
  assert.deepEqual(
    { width: placed.width, height: placed.height, x: placed.x, y: placed.y },
    { width: WIDTH, height: HEIGHT, x: Math.floor((screen.width - WIDTH) / 2), y: Math.floor((screen.height - HEIGHT) / 2) },
  );
  // The page came from the application's scheme under its policy: its module ran and drew.
  remote = await Remote.start(env);
  await until(() => remote.invoke('ping').catch(() => false), 'the agent the desktop started');
  const drawn = await until(async () => {
    const shot = await capture(window);
    return shot.colours > 40 ? shot : null;
  }, 'the page to be drawn');
  await savePng(drawn.ppm, 'window.png');
  assert.ok(desktop.lines.includes('[tolvenar] global shortcut Ctrl+Alt+T registered'), desktop.lines.join('\n'));

  // Drag the bottom-right corner far up and left: the window stops at its minimum size.
  await run('xdotool', ['mousemove', String(placed.x + placed.width - 2), String(placed.y + placed.height - 2)]);
  await run('xdotool', ['mousedown', '1']);
  for (const step of [50, 150, 300])
    await run('xdotool', ['mousemove', String(placed.x + placed.width - step), String(placed.y + placed.height - 2 * step)]);
  await run('xdotool', ['mouseup', '1']);
  const shrunk = await until(async () => {
    const info = await windowInfo(window);
    return info.width < WIDTH ? info : null;
  }, 'the window to shrink');
  assert.deepEqual({ width: shrunk.width, height: shrunk.height }, MIN_SIZE);
});

test('Ctrl+Alt+T starts and then stops the timer of a signed-in agent with a chosen project', async () => {
  assert.equal(await remote.signIn(serverUrl, API_KEY), 'ada');
  await remote.invoke('set_active_project', { projectId: 1, taskId: null });
  assert.equal(await status(remote, 'timer'), 'stopped');
  await run('xdotool', ['key', 'ctrl+alt+t']);
  await until(async () => (await status(remote, 'timer')) === 'running', 'the timer to run').catch(async (error) => {
    throw new Error(`${error.message}: ${JSON.stringify(await remote.invoke('get_health'))}\n${desktop.lines.join('\n')}`);
  });
  await run('xdotool', ['key', 'ctrl+alt+t']);
  await until(async () => (await status(remote, 'timer')) === 'stopped', 'the timer to stop');
});

test("the tray's Start Tracking reaches the agent", async () => {
  const layout = await chooseTrayItem(desktop.pid, 'Start Tracking');
  for (const label of ['Dashboard', 'My Dashboard (web)', 'Settings', 'Pause Tracking', 'Resume Tracking', 'Stop Tracking', 'Exit'])
    assert.ok(layout.includes(`'${label}'`), label);
  await until(async () => (await status(remote, 'tracking')) !== 'stopped', 'tracking to start');
  await chooseTrayItem(desktop.pid, 'Stop Tracking');
  await until(async () => (await status(remote, 'tracking')) === 'stopped', 'tracking to stop');
});

test('closing hides the window and the program stays; a second launch exits 0 and shows it again', async () => {
  await clickClose(window);
  await until(async () => !(await windowInfo(window)).mapped, 'the window to hide');
  await sleep(300);
  assert.equal(desktop.child.exitCode, null);

  const second = start(DESKTOP, ['--ignored', 'argument'], env);
  assert.deepEqual(await second.exited, { code: 0, signal: null });
  await until(async () => (await windowInfo(window)).mapped, 'the window to show again');
  assert.equal(desktop.child.exitCode, null);

  // A launch that hands its arguments over and hangs up before the confirmation still asked.
  await clickClose(window);
  await until(async () => !(await windowInfo(window)).mapped, 'the window to hide');
  const quitter = createConnection(join(env.XDG_RUNTIME_DIR, 'com.tolvenar.orlune.desktop.sock'));
  quitter.on('error', () => {});
  await new Promise((resolve) => quitter.on('connect', resolve));
  quitter.end('--ignored\0/\0', () => quitter.destroy());
  await until(async () => (await windowInfo(window)).mapped, 'the window to show for the launch that hung up');
});

test('a second launch hands over and ends with 0 while the first still waits for an agent that never answers', async () => {
  const folders = await userFolders(root, 'silent-agent');
  const agent = await standInAgent(folders, 'silent');
  // No agent program beside it: nothing starts a real agent in the stand-in's place.
  const program = await desktopWithoutAgent(root);
  const first = start(program, [], folders);
  try {
    await sleep(700);
    const second = start(program, [], folders);
    assert.deepEqual(await second.exited, { code: 0, signal: null }, second.lines.join('\n'));
    // The first raises its window once its start-up is through.
    const id = await windowOf(first.pid);
    await until(async () => (await windowInfo(id)).mapped, 'the window to be raised');
    await until(() => first.lines.includes('[tolvenar] warning: the agent did not answer within 6 s; the window opens without waiting for it'), 'the start-up hook to stop waiting');
    assert.equal(first.child.exitCode, null);
  } finally {
    await stop(first.child);
    await agent.close();
  }
});

test('a notification server that never answers holds up nothing but the notification', async () => {
  const folders = await userFolders(root, 'hung-notifications');
  const agent = await standInAgent(folders, 'screenshots');
  const notifier = await silentNotifier();
  const shell = start(DESKTOP, [], folders);
  try {
    const id = await windowOf(shell.pid);
    // The page notifies at the second health poll, whose screenshot count has grown.
    await until(() => notifier.lines.length > 0, 'a call at the notification server', 30_000);
    assert.equal(notifier.lines[0], 'Notify Tolvenar Orlune: Screenshot captured');
    // While that call waits, the window's thread still serves the page and the hand-over.
    await clickClose(id);
    await until(async () => !(await windowInfo(id)).mapped, 'the window to hide');
    const second = start(DESKTOP, [], folders);
    assert.deepEqual(await second.exited, { code: 0, signal: null });
    await until(async () => (await windowInfo(id)).mapped, 'the window to show again');
  } finally {
    await stop(shell.child);
    await stop(notifier.child);
    await agent.close();
  }
});

test('with the key grabbed elsewhere and no agent program beside it, a desktop still opens', async () => {
  // Another user's desktop on the same display: the first one holds Ctrl+Alt+T.
  const other = await userFolders(root, 'other');
  const lonely = start(await desktopWithoutAgent(root), [], other);
  try {
    await windowOf(lonely.pid);
    await until(() => lonely.lines.some((line) => line.startsWith('[tolvenar] warning: could not register')), 'the warning');
    assert.ok(lonely.lines.includes('could not launch the Tolvenar agent automatically: No such file or directory (os error 2)'), lonely.lines.join('\n'));
    assert.ok(
      lonely.lines.includes(
        '[tolvenar] warning: could not register the global shortcut Ctrl+Alt+T: the key is grabbed by another program. The app works normally; the hotkey simply will not fire.',
      ),
      lonely.lines.join('\n'),
    );
    assert.ok(!lonely.lines.some((line) => line.includes('Binding')), lonely.lines.join('\n'));
    // Its tray works.
    await chooseTrayItem(lonely.pid, 'Exit');
    assert.deepEqual(await lonely.exited, { code: 0, signal: null });
  } finally {
    await stop(lonely.child);
  }
});

test("the tray's Exit ends the desktop with 0 while the agent still answers", async () => {
  await chooseTrayItem(desktop.pid, 'Exit');
  assert.deepEqual(await desktop.exited, { code: 0, signal: null });
  assert.equal(await remote.invoke('ping'), true);
});

test('without a tray icon to bring it back, closing the window ends the desktop', async () => {
  await stop(tray.child);
  const alone = await userFolders(root, 'alone');
  const lonely = start(await desktopWithoutAgent(root), [], alone);
  try {
    const id = await windowOf(lonely.pid);
    await until(async () => (await capture(id)).colours > 40, 'the page to be drawn');
    const placed = await windowInfo(id);
    await run('xdotool', ['mousemove', String(placed.x + placed.width - 24), String(placed.y + 21), 'click', '1']);
    assert.deepEqual(await lonely.exited, { code: 0, signal: null });
  } finally {
    await stop(lonely.child);
  }
});
