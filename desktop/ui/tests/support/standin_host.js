// A stand-in for the desktop's test host: serves the built page with the desktop's content
// security policy and answers POST /__invoke from canned replies, recording every call. Used
// where a test needs the shell to answer exactly so (a reply that arrives late, an error text).

import { createHash } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { extname, join, normalize } from 'node:path';

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

export class StandinHost {
  // `replies` maps a command name to a value, or to a function of the arguments that returns
  // (or resolves with) the value or throws the error text.
  constructor(dist, replies = {}) {
    this.dist = dist;
    this.replies = { ...replies };
    this.calls = [];
  }

  async start() {
    const index = await readFile(join(this.dist, 'index.html'), 'utf8');
    const module = index.match(/<script type="module"[^>]* src="([^"]+)"/)[1];
    const hash = createHash('sha256').update(await readFile(join(this.dist, module))).digest('base64');
    this.policy = `default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; script-src 'self' 'sha256-${hash}'`;
    this.server = createServer((req, res) => this.#serve(req, res));
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.url = `http://127.0.0.1:${this.server.address().port}`;
    return this;
  }

  async stop() {
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }

  reply(cmd, answer) {
    this.replies[cmd] = answer;
  }

  callsTo(cmd) {
    return this.calls.filter((call) => call.cmd === cmd);
  }

  async #serve(req, res) {
    if (req.method === 'POST' && req.url === '/__invoke') return this.#invoke(req, res);
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
    let file = path.startsWith('/assets/') ? path : '/index.html';
    let body;
    try {
      body = await readFile(join(this.dist, file));
    } catch {
      file = '/index.html';
      body = await readFile(join(this.dist, file));
    }
    const headers = { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' };
    if (file.endsWith('.html')) headers['Content-Security-Policy'] = this.policy;
    res.writeHead(200, headers).end(body);
  }

  async #invoke(req, res) {
    let text = '';
    for await (const chunk of req) text += chunk;
    const { cmd, args } = JSON.parse(text);
    this.calls.push({ cmd, args });
    let envelope;
    try {
      if (!(cmd in this.replies)) throw `Command ${cmd} not found`;
      const answer = this.replies[cmd];
      envelope = { ok: true, value: (typeof answer === 'function' ? await answer(args) : answer) ?? null };
    } catch (error) {
      envelope = { ok: false, error: String(error) };
    }
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(envelope));
  }
}
