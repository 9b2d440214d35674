// An agent that answers from a script, on the agent's socket and in its framed protocol: a 4-byte
// big-endian length, then the JSON envelope. For what a real agent cannot be made to do on cue
// in a test, such as reporting a pending idle decision.

import { createServer } from 'node:net';

export class ScriptedAgent {
  // `answers` maps a request type to a reply (without its "type", which is named by `kind`) or to
  // a function of the request that returns one: { kind, ...fields }.
  constructor(socketPath, answers) {
    this.socketPath = socketPath;
    this.answers = answers;
    this.requests = [];
  }

  async start() {
    this.server = createServer((socket) => this.#serve(socket));
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(this.socketPath, resolve);
    });
    return this;
  }

  async stop() {
    await new Promise((resolve) => this.server.close(resolve));
  }

  requestsOf(type) {
    return this.requests.filter((request) => request.type === type);
  }

  #serve(socket) {
    let buffered = Buffer.alloc(0);
    socket.on('error', () => {});
    socket.on('data', async (chunk) => {
      buffered = Buffer.concat([buffered, chunk]);
      while (buffered.length >= 4 && buffered.length >= 4 + buffered.readUInt32BE(0)) {
        const length = buffered.readUInt32BE(0);
        const envelope = JSON.parse(buffered.subarray(4, 4 + length).toString('utf8'));
        buffered = buffered.subarray(4 + length);
        this.requests.push(envelope.request);
        const body = Buffer.from(JSON.stringify({ id: envelope.id, version: 1, response: await this.#answer(envelope.request) }));
        const frame = Buffer.alloc(4);
        frame.writeUInt32BE(body.length);
        socket.write(Buffer.concat([frame, body]));
      }
    });
  }

  async #answer(request) {
    const answer = this.answers[request.type];
    if (answer === undefined) return { type: 'Error', message: `the script has no answer to ${request.type}` };
    const { kind, ...fields } = typeof answer === 'function' ? await answer(request) : answer;
    return { type: kind, ...fields };
  }
}
