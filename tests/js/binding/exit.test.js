'use strict';
// A host that ends while it holds live calls: two group calls with the group-call test server,
// each sending a tone and a moving picture and receiving the server's, and two private calls,
// each with a peer in a process of its own (examples/private_call/peer.js), the host sending a
// tone and a picture and the peer a tone. The host ends by itself, with process.exit(0), with an
// uncaught exception, with a connect still running, or, holding the calls in a worker, by
// terminating the worker, by the worker's own process.exit() or by process.exit(0) on the main
// thread. Each must end with its status, without a signal (a sanitizer's report aborts), within
// END_LIMIT_MS of being told to end. The test command runs this with the release module and
// again with the address-sanitized one.
//
// Each ending runs SONORIX_EXIT_RUNS times (default 2); by hand, SONORIX_EXIT_RUNS=20.
const test = require('node:test');
const assert = require('node:assert/strict');
const { fork } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { modulePath } = require('../support/modules');
const { FAILURE, WORKER_EXIT_CODE } = require('../support/exit_host');

const serverDir = path.join(__dirname, '..', '..', 'support', 'group-server');
const { ServerClient, waitFor } = require(path.join(serverDir, 'server_client'));
const media = require(path.join(serverDir, 'call_media'));

const HOST = path.join(__dirname, '..', 'support', 'exit_host.js');
const PEER = path.join(__dirname, '..', '..', '..', 'examples', 'private_call', 'peer.js');
const RUNS = Number(process.env.SONORIX_EXIT_RUNS ?? 2);
const END_LIMIT_MS = 5000;
const SETUP_LIMIT_MS = 20000;
const HOST_TONE = 1000;
const SERVER_TONE = 440;
const PEER_TONE = 700;
// A quarter of a second of 48 kHz stereo.
const HEARD_BYTES = 48000;

const ENDINGS = [
  { way: 'natural', where: 'main', name: 'ending by itself', status: 0 },
  { way: 'exit', where: 'main', name: 'process.exit(0)', status: 0 },
  { way: 'throw', where: 'main', name: 'an uncaught exception', status: 1, report: FAILURE },
  { way: 'exit-during-connect', where: 'main', name: 'process.exit(0) during a connect', status: 0 },
  { way: 'terminate', where: 'worker', name: 'terminating its worker', status: 0, workerCode: 1 },
  { way: 'main-exit', where: 'worker', name: 'process.exit(0) with its worker running', status: 0 },
  { way: 'worker-exit', where: 'worker', name: "its worker's process.exit()", status: 0,
    workerCode: WORKER_EXIT_CODE },
];

// A child process driven over IPC: ask(op) resolves with the reply; events go to onEvent.
class Driven {
  constructor(script, args) {
    this.child = fork(script, args, {
      env: { ...process.env, SONORIX_NODE: modulePath },
      stdio: ['ignore', 'ignore', 'pipe', 'ipc'],
    });
    this.stderr = '';
    this.child.stderr.on('data', (chunk) => { this.stderr += chunk; });
    this.waiting = new Map();
    this.nextId = 0;
    this.onEvent = () => {};
    this.exited = new Promise((resolve) => {
      this.child.once('exit', (status, signal) => {
        for (const { reject } of this.waiting.values()) reject(new Error(`${script} exited: ${this.stderr}`));
        this.waiting.clear();
        resolve({ status, signal });
      });
    });
    this.child.on('message', (message) => {
      if (message.reply === undefined) {
        this.onEvent(message);
        return;
      }
      const pending = this.waiting.get(message.id);
      this.waiting.delete(message.id);
      if (message.error) pending?.reject(new Error(`${message.reply}: ${message.error}`));
      else pending?.resolve(message);
    });
    this.child.on('error', () => {});
  }

  ask(op, args = {}) {
    return new Promise((resolve, reject) => {
      const id = this.nextId++;
      this.waiting.set(id, { resolve, reject });
      this.child.send({ op, id, ...args });
    });
  }

  tell(op, args = {}) {
    this.child.send({ op, id: this.nextId++, ...args });
  }

  kill() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
  }
}

// The host's group call `chat` joined to the server; returns what the server should receive.
async function joinGroup(host, server, chat, tone, conns) {
  const { payload } = await host.ask('createGroup', { chat, tone });
  const joined = await server.request({
    cmd: 'join', payload, tone: SERVER_TONE, video: { width: 320, height: 240 },
  });
  conns.push(joined.conn);
  return { conn: joined.conn, ssrc: JSON.parse(payload).ssrc, answer: joined.answer };
}

// The host's private call `chat` with `peer`, relayed as a service would, until both connect.
async function connectPrivate(host, peer, chat, files) {
  const states = { host: [], peer: [] };
  host.routes.set(chat, {
    signal: (data) => peer.ask('signal', { data }).catch(() => {}),
    state: (state) => states.host.push(state),
  });
  peer.onEvent = (event) => {
    if (event.event === 'signal') host.ask('signal', { chat, data: event.data }).catch(() => {});
    if (event.event === 'state') states.peer.push(event.state);
  };
  await host.ask('createP2p', { chat, tone: files.hostTone, output: files.hostHears });
  await peer.ask('create', { input: files.peerTone, output: files.peerHears });
  const dh = { g: 2, p: Array.from(crypto.getDiffieHellman('modp14').getPrime()) };
  const random = () => Array.from(crypto.randomBytes(256));
  const hash = await host.ask('initExchange', { chat, ...dh, random: random() });
  const gB = await peer.ask('initExchange', { ...dh, random: random(), hash: hash.value });
  const keys = await host.ask('exchangeKeys', { chat, value: gB.value, fingerprint: '0' });
  await peer.ask('exchangeKeys', { value: keys.value, fingerprint: keys.fingerprint });
  await Promise.all([
    host.ask('connectP2p', { chat, versions: ['13.0.0'] }),
    peer.ask('connect', { versions: ['13.0.0'] }),
  ]);
  const connected = await waitFor(
    () => states.host.includes('CONNECTED') && states.peer.includes('CONNECTED'), SETUP_LIMIT_MS);
  assert.ok(connected, `private call ${chat} did not connect: ${JSON.stringify(states)}`);
}

const size = (file) => (fs.existsSync(file) ? fs.statSync(file).size : 0);
const near = (frequency, wanted) => frequency != null && Math.abs(frequency - wanted) <= 10;

// Sets up every call, waits until media flows in each, then tells the host to end.
async function endWithLiveCalls(server, ending, tones, dir) {
  const host = new Driven(HOST, [ending.where]);
  host.routes = new Map();
  host.workerCode = new Promise((resolve) => {
    host.onEvent = (event) => {
      if (event.event === 'worker-exit') resolve(event.code);
      const route = host.routes.get(event.chat);
      if (event.event === 'signal') route?.signal(event.data);
      if (event.event === 'state') route?.state(event.state);
    };
  });
  const peers = [new Driven(PEER, []), new Driven(PEER, [])];
  const conns = [];
  try {
    const groups = [];
    for (const chat of ['1', '2']) {
      const group = await joinGroup(host, server, chat, tones.host, conns);
      await host.ask('connectGroup', { chat, answer: group.answer });
      groups.push(group);
    }
    const privates = [];
    for (const [i, peer] of peers.entries()) {
      const files = {
        hostTone: tones.host, peerTone: tones.peer,
        hostHears: path.join(dir, `host-${i}.pcm`), peerHears: path.join(dir, `peer-${i}.pcm`),
      };
      await connectPrivate(host, peer, `1${i}`, files);
      privates.push(files);
    }

    // Media flows in every call: the server hears each group call's tone and sees its picture,
    // each peer and the host hear each other, and frames reach the host's script.
    let last = null;
    const flowing = await waitFor(async () => {
      last = { groups: [], privates: privates.map((f) => [size(f.hostHears), size(f.peerHears)]) };
      for (const group of groups) {
        const stats = await server.stats(group.conn);
        last.groups.push({
          tone: stats.audio.find((a) => a.ssrc === group.ssrc)?.frequency,
          frames: Math.max(0, ...stats.video.map((v) => v.frames)),
        });
      }
      last.frames = (await host.ask('frames')).frames;
      return last.groups.every((g) => near(g.tone, HOST_TONE) && g.frames > 0) &&
        last.privates.every((sizes) => sizes.every((s) => s >= HEARD_BYTES)) && last.frames > 0;
    }, SETUP_LIMIT_MS);
    assert.ok(flowing, `media did not flow in every call: ${JSON.stringify(last)}`);

    // A connect still running at exit gets an answer the server made for it.
    const pending = ending.way === 'exit-during-connect'
      ? await joinGroup(host, server, '3', tones.host, conns) : null;

    host.tell('end', { way: ending.way, ...(pending && { chat: '3', answer: pending.answer }) });
    let limit;
    const outcome = await Promise.race([
      host.exited,
      new Promise((resolve) => { limit = setTimeout(() => resolve(null), END_LIMIT_MS); }),
    ]);
    clearTimeout(limit);
    assert.ok(outcome, `the host did not end within ${END_LIMIT_MS} ms: ${host.stderr}`);
    assert.deepEqual(outcome, { status: ending.status, signal: null }, host.stderr);
    if (ending.report) assert.match(host.stderr, new RegExp(`Error: ${ending.report}`));
    if (ending.workerCode !== undefined) assert.equal(await host.workerCode, ending.workerCode);
    // The calls were stopped, not dropped: the server sees each group call leave.
    for (const group of groups) {
      const left = await waitFor(async () => (await server.stats(group.conn)).dtls === 'closed', SETUP_LIMIT_MS);
      assert.ok(left, `the server still sees group call ${group.conn}`);
    }
  } finally {
    host.kill();
    for (const peer of peers) peer.kill();
    for (const conn of conns) await server.request({ cmd: 'leave', conn }).catch(() => {});
  }
}

const skip = process.env.SONORIX_LOOPBACK_ONLY !== '1' &&
  'the group-call test server runs only with SONORIX_LOOPBACK_ONLY=1 in a loopback-only namespace';

test('a host that ends with live calls ends cleanly, whichever way it ends', { skip }, async (t) => {
  const server = await ServerClient.start();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sonorix-exit-'));
  // Longer than any set-up takes, so every source still sends when the host ends.
  const tones = { host: media.writeTone(HOST_TONE, 60, dir), peer: media.writeTone(PEER_TONE, 60, dir) };
  t.after(async () => {
    await server.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  for (const ending of ENDINGS) {
    await t.test(`${ending.name} (${ending.where} thread holds the calls)`, { timeout: RUNS * 90000 }, async () => {
      for (let run = 0; run < RUNS; run++) {
        const runDir = fs.mkdtempSync(path.join(dir, 'run-'));
        await endWithLiveCalls(server, ending, tones, runDir);
      }
    });
  }
});
