// The page's real surroundings for the browser tests: the desktop's test host serving the built
// page and carrying its commands, the built agent in throwaway folders, and the project's fake
// company server behind a switch that can take it off the network.
//
// The programs come from the build (ctest passes their paths); the Secret Service is the one of
// scripts/with-test-services, whose agent entries every such test clears first.

import { spawn, spawnSync } from 'node:child_process';
import { mkdtemp, mkdir, readFile, readdir, readlink, realpath, rm } from 'node:fs/promises';
import { createConnection, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { hostAddress, hostInvoke, hostRecorded } from './testhost.js';

export const TESTHOST = process.env.TQ_TESTHOST;
export const AGENTD = process.env.TQ_AGENTD;
export const FAKE_ODOO = process.env.TQ_FAKE_ODOO;
export const API_KEY = 'web-ui-test-key';

const SECRET_SERVICE = 'com.tolvenar.orlune';
const AGENT_ENTRIES = ['local-storage-key', 'odoo-api-key'];

// Every world starts and ends without the agent's entries in the Secret Service. secret-tool
// ends with 1 when there was nothing to clear.
function clearAgentSecrets() {
  for (const entry of AGENT_ENTRIES) {
    const run = spawnSync('secret-tool', ['clear', 'service', SECRET_SERVICE, 'entry', entry], { stdio: 'ignore' });
    if (run.error) throw run.error;
  }
}

// Starts a program and answers its first line of standard output.
export async function startProgram(program, args, env) {
  const child = spawn(program, args, { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const first = await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`${program} ended (${code}) before it was ready`)));
  });
  return { child, first };
}

export async function ended(child, signal) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exit = new Promise((resolve) => child.once('exit', resolve));
  child.kill(signal);
  await exit;
}

// A TCP relay on 127.0.0.1 in front of a server; `down()` refuses every connection (as a server
// that is off the network) until `up()`.
class Relay {
  constructor(target) {
    this.target = target;
    this.open = true;
    this.sockets = new Set();
  }

  async start() {
    this.server = createServer((client) => {
      this.sockets.add(client);
      client.on('close', () => this.sockets.delete(client));
      if (!this.open) return client.destroy();
      const upstream = createConnection(this.target);
      this.sockets.add(upstream);
      upstream.on('close', () => this.sockets.delete(upstream));
      client.pipe(upstream).pipe(client);
      client.on('error', () => upstream.destroy());
      upstream.on('error', () => client.destroy());
    });
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.url = `http://127.0.0.1:${this.server.address().port}`;
    return this;
  }

  down() {
    this.open = false;
    for (const socket of this.sockets) socket.destroy();
  }

  up() {
    this.open = true;
  }

  async stop() {
    this.down();
    await new Promise((resolve) => this.server.close(resolve));
  }
}

export class World {
  async start() {
    clearAgentSecrets();
    this.root = await mkdtemp(join(tmpdir(), 'tq-web-ui-'));
    const folders = { HOME: 'home', XDG_DATA_HOME: 'data', XDG_CONFIG_HOME: 'config', XDG_CACHE_HOME: 'cache', XDG_RUNTIME_DIR: 'runtime' };
    this.env = { ...process.env };
    delete this.env.TOLVENAR_ODOO_BASE_URL;
    delete this.env.TOLVENAR_ODOO_API_KEY;
    for (const [name, folder] of Object.entries(folders)) {
      this.env[name] = join(this.root, folder);
      await mkdir(this.env[name], { recursive: true, mode: 0o700 });
    }
    this.socketPath = join(this.env.XDG_RUNTIME_DIR, 'tolvenar-orlune-agentd.sock');

    // Tokens that expire at once make every sync ask the server first, so a server that is off
    // the network fails the run before anything is leased.
    this.recordFile = join(this.root, 'fake-odoo-requests.jsonl');
    const odoo = await startProgram(FAKE_ODOO, ['--api-key', API_KEY, '--token-lifetime', '1', '--record', this.recordFile], this.env);
    this.odoo = odoo.child;
    this.relay = await new Relay(new URL(odoo.first.replace(/^listening /, '')).port).start();
    this.serverUrl = this.relay.url;

    const host = await startProgram(TESTHOST, ['0'], this.env);
    this.host = host.child;
    this.address = hostAddress(host.first);
    // The page's address, with the run's token in its fragment.
    this.url = this.address.page;
    return this;
  }

  async stop() {
    await ended(this.host, 'SIGTERM');
    await this.stopAgent();
    await this.relay?.stop();
    if (this.odoo) {
      this.odoo.stdin.end();
      await ended(this.odoo, 'SIGTERM');
    }
    if (process.env.TQ_KEEP_WORLD) console.log(`world kept in ${this.root}`);
    else await rm(this.root, { recursive: true, force: true });
    clearAgentSecrets();
  }

  // One command through the test host, as the page would send it; the value, or a thrown text.
  async invoke(cmd, args = {}) {
    const envelope = await hostInvoke(this.address, cmd, args);
    if (!envelope.ok) throw envelope.error;
    return envelope.value;
  }

  // What the page asked of the browser, the notifications and the window.
  recorded() {
    return hostRecorded(this.address);
  }

  // The agent started the way the shell starts it: by restarting it.
  startAgent() {
    return this.invoke('restart_agent');
  }

  // The agent process that serves this world's folders, found by its program and environment.
  async agentPid() {
    const program = await realpath(AGENTD);
    for (const name of await readdir('/proc')) {
      if (!/^\d+$/.test(name)) continue;
      try {
        if ((await readlink(`/proc/${name}/exe`)) !== program) continue;
        const environ = await readFile(`/proc/${name}/environ`, 'utf8');
        if (environ.split('\0').includes(`XDG_RUNTIME_DIR=${this.env.XDG_RUNTIME_DIR}`)) return Number(name);
      } catch {
        // gone, or not ours to read
      }
    }
    return null;
  }

  async stopAgent() {
    const pid = await this.agentPid();
    if (pid === null) return;
    process.kill(pid, 'SIGTERM');
    while ((await this.agentPid()) === pid) await new Promise((resolve) => setTimeout(resolve, 20));
  }

  // Every request the company server answered, once it has stopped.
  async serverRequests() {
    this.odoo.stdin.end();
    await new Promise((resolve) => (this.odoo.exitCode !== null ? resolve() : this.odoo.once('exit', resolve)));
    const text = await readFile(this.recordFile, 'utf8');
    return text.split('\n').filter(Boolean).map((line) => JSON.parse(line));
  }
}
