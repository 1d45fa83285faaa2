'use strict';
// For node tests: the group server as a child process driven by its JSON-lines protocol, join
// payloads written by the library's own builder (join_payload_tool, path in
// SONORIX_JOIN_PAYLOAD_TOOL), and bounded waiting.
const { spawn, execFileSync } = require('child_process');
const path = require('path');
const readline = require('readline');

const REQUEST_LIMIT_MS = 20000;
const POLL_MS = 50;

class ServerClient {
  static start() {
    const client = new ServerClient();
    return client.ready.then(() => client, (e) => {
      client.child.kill('SIGKILL');
      throw e;
    });
  }

  constructor() {
    // The server is not ours: it runs without the sanitizer runtime that a test of a sanitized
    // module preloads into node (and that would report the faults of the server's own kit).
    const { LD_PRELOAD, ...env } = process.env;
    this.child = spawn(process.execPath, [path.join(__dirname, 'server.js')], { env, stdio: ['pipe', 'pipe', 'inherit'] });
    this.pending = new Map();
    this.nextId = 1;
    this.exited = new Promise((resolve) => this.child.on('exit', (code) => resolve(code)));
    this.gone = null;
    this.ready = new Promise((resolve, reject) => {
      // A server that dies fails what waits on it at once, not at the end of its time limit.
      const died = (why) => {
        if (this.gone) return;
        this.gone = new Error(`the group server ${why}`);
        for (const waiter of this.pending.values()) waiter(this.gone);
        this.pending.clear();
        reject(this.gone);
      };
      this.child.on('error', (e) => died(`failed: ${e.message}`));
      // 'close' comes after the last line the server wrote has been read.
      this.child.on('close', (code, signal) => died(`exited (${signal ?? code})`));
      readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
        const message = JSON.parse(line);
        if (message.ready) {
          resolve();
          return;
        }
        const waiter = this.pending.get(message.id);
        if (!waiter) return;
        this.pending.delete(message.id);
        waiter(message);
      });
    });
  }

  // Writes one line and returns the response with the given id, as it came.
  exchange(line, id) {
    return new Promise((resolve, reject) => {
      if (this.gone) {
        reject(this.gone);
        return;
      }
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`no answer to ${line} in time`));
      }, REQUEST_LIMIT_MS);
      this.pending.set(id, (message) => {
        clearTimeout(timer);
        if (message instanceof Error) reject(message);
        else resolve(message);
      });
      this.child.stdin.write(`${line}\n`);
    });
  }

  async request(message) {
    const id = this.nextId++;
    const response = await this.exchange(JSON.stringify({ id, ...message }), id);
    if (!response.ok) throw new Error(response.error);
    return response;
  }

  // A line that is not a well-formed request: its response carries no id.
  rawLine(line) {
    return this.exchange(line, null);
  }

  async stats(conn) {
    return (await this.request({ cmd: 'stats', conn })).stats;
  }

  async quit() {
    await this.request({ cmd: 'quit' });
    return this.exited;
  }

  // For clean-up after a failure too: quits, or kills a server that does not answer.
  async close() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    try {
      await this.quit();
    } catch {
      this.child.kill('SIGKILL');
      await this.exited;
    }
  }
}

// The join payload the library writes for these credentials; kind: camera, presentation or
// conference.
function libraryPayload({ ufrag, pwd, hash, fingerprint, audioSsrc }, kind) {
  const tool = process.env.SONORIX_JOIN_PAYLOAD_TOOL;
  if (!tool) throw new Error('SONORIX_JOIN_PAYLOAD_TOOL is not set (run the test through ctest)');
  return execFileSync(tool, [ufrag, pwd, hash, fingerprint, String(audioSsrc), kind], { encoding: 'utf8' }).trim();
}

// Calls `probe` until it returns a truthy value or `limitMs` passes; returns the last value.
async function waitFor(probe, limitMs) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await probe();
    if (value || Date.now() >= deadline) return value;
    await new Promise((resolve) => setTimeout(resolve, POLL_MS));
  }
}

module.exports = { ServerClient, libraryPayload, waitFor };
