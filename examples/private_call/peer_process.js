'use strict';
// The parent's end of one side of the private-call example (peer.js in a process of its own):
// `ask` sends an operation and settles with its reply; the side's state events are kept in
// `states` ({ state, at }), the ends of its streams in `streamEnds` (the event's arguments as
// text), what the peer said of its media in `remoteSources` ({ device, state }, as names), and its
// signaling packets (arrays of byte values) and state changes go to `onSignal`
// and `onState`, which the parent sets. A process that fails to start or dies rejects every
// operation waiting for it, and every later one, instead of leaving the parent waiting.
const { fork } = require('node:child_process');
const path = require('node:path');

class PeerProcess {
  constructor(name, env = process.env) {
    this.name = name;
    this.states = [];
    this.streamEnds = [];
    this.remoteSources = [];
    this.waiting = new Map();
    this.nextId = 0;
    this.dead = null;
    this.onSignal = () => {};
    this.onState = () => {};
    this.child = fork(path.join(__dirname, 'peer.js'), [], {
      stdio: ['ignore', 'inherit', 'inherit', 'ipc'],
      env,
    });
    const died = (why) => {
      if (this.dead) return;
      this.dead = new Error(`${name} ${why}`);
      for (const pending of this.waiting.values()) pending.reject(this.dead);
      this.waiting.clear();
      this.onState();
    };
    this.child.on('error', (e) => died(`failed: ${e.message}`));
    this.child.on('exit', (code, signal) => died(`exited (${signal ?? `status ${code}`})`));
    this.child.on('message', (message) => {
      if (message.reply !== undefined) {
        const pending = this.waiting.get(message.id);
        this.waiting.delete(message.id);
        if (message.error) pending.reject(new Error(`${name} ${message.reply}: ${message.error}`));
        else pending.resolve(message);
      } else if (message.event === 'signal') {
        this.onSignal(message.data);
      } else if (message.event === 'state') {
        this.states.push({ state: message.state, at: Date.now() });
        this.onState();
      } else if (message.event === 'streamEnd') {
        this.streamEnds.push(message.args);
      } else if (message.event === 'remoteSource') {
        this.remoteSources.push({ device: message.device, state: message.state });
      }
    });
  }

  ask(op, args = {}) {
    return new Promise((resolve, reject) => {
      if (this.dead) {
        reject(this.dead);
        return;
      }
      const id = this.nextId;
      this.nextId += 1;
      this.waiting.set(id, { resolve, reject });
      this.child.send({ op, id, ...args });
    });
  }

  reached(state) {
    return this.states.find((s) => s.state === state);
  }
}

module.exports = { PeerProcess };
