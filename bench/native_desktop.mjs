// What the native desktop's benches share: the programs of the build folder named on their command
// line (the first argument, `build` when none), handed to the native tests' support through the
// environment it reads when it loads; and a user signed in to a fake company server of their own.
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

export const build = resolve(process.argv[2] ?? 'build');
process.env.TQ_DESKTOP = join(build, 'bin/tolvenar-desktop');
process.env.TQ_AGENTD = join(build, 'bin/tolvenar-agentd');
process.env.TQ_TESTHOST = join(build, 'bin/tolvenar-desktop-testhost');
process.env.TQ_FAKE_ODOO = join(build, 'tests/tq-fake-odoo');
process.env.TQ_WINDOW_GRAB = join(build, 'tests/tq-window-grab');
// Loaded only now: a static import would be read before the variables above are set.
export const support = await import('../desktop/tests/native/support.js');

// Folders of their own (`env`) for a user signed in through the test host (`remote`), the
// browser's part played here, with the first project chosen, so that the desktop draws the
// dashboard. `end()` stops the test host, the agent and the server and removes the folders.
export async function signedInUser(prefix) {
  const { API_KEY, FAKE_ODOO, firstLine, Remote, stop, stopAgent, userFolders } = support;
  const root = await mkdtemp(join(tmpdir(), prefix));
  const env = await userFolders(root, 'user');
  const server = await firstLine(FAKE_ODOO, ['--api-key', API_KEY], env);
  const remote = await Remote.start(env);
  await remote.invoke('restart_agent');
  await remote.signIn(server.line.replace(/^listening /, '').trim(), API_KEY);
  await remote.invoke('set_active_project', { projectId: 1, taskId: null });
  const end = async () => {
    await remote.stop();
    await stopAgent(env);
    server.child.stdin.end();
    await stop(server.child);
    await rm(root, { recursive: true, force: true });
  };
  return { env, remote, end };
}
