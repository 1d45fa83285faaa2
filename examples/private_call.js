'use strict';
// A private call between two Sonorix objects, each in its own node process, over loopback. This
// script plays the messaging service between them: it hands the Diffie-Hellman values from one
// side to the other, then relays every encrypted signaling packet, while ICE, DTLS and SRTP run
// directly between the two processes. The caller sends a 440 Hz tone from a file, the callee a
// 1000 Hz one; each writes what it hears to a file. Prints the set-up time, the emoji both sides
// show and the tone each side heard.
//
//   node examples/private_call.js [--json] [--out DIR] [--version 13.0.0] [--seconds 2]
//
// SONORIX_NODE names the module (default build/sonorix.node).
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { GENERATOR, PRIME } = require('./private_call/modp_group');
const { PeerProcess } = require('./private_call/peer_process');
const { writeTone } = require('./private_call/tone_file');

const RATE = 48000;
const TONES = { caller: 440, callee: 1000 };
const LIMIT_MS = 20000;

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 ? process.argv[at + 1] : fallback;
}

// Goertzel power of one frequency in the left channel of the last `seconds` of a file.
function tonePower(file, frequency, seconds) {
  const data = fs.existsSync(file) ? fs.readFileSync(file) : Buffer.alloc(0);
  const frames = Math.floor(data.length / 4);
  const first = Math.max(0, frames - Math.round(seconds * RATE));
  const coefficient = 2 * Math.cos((2 * Math.PI * frequency) / RATE);
  let previous = 0;
  let before = 0;
  for (let i = first; i < frames; i += 1) {
    const current = data.readInt16LE(i * 4) + coefficient * previous - before;
    before = previous;
    previous = current;
  }
  const count = frames - first;
  return count > 0 ? (previous ** 2 + before ** 2 - coefficient * previous * before) / count : 0;
}

function heardTone(file) {
  const powers = Object.values(TONES).map((f) => [f, tonePower(file, f, 0.5)]);
  const total = powers.reduce((sum, [, p]) => sum + p, 0);
  const [best, power] = powers.reduce((a, b) => (b[1] > a[1] ? b : a));
  return total > 0 && power >= 0.9 * total ? best : null;
}

// A side of the call, with the files it sends from and plays into.
class Peer extends PeerProcess {
  constructor(name, dir) {
    super(name);
    this.input = path.join(dir, `${name}.raw`);
    this.output = path.join(dir, `${name}.out`);
  }
}

async function main() {
  const json = process.argv.includes('--json');
  const version = option('--version', '13.0.0');
  const seconds = Number(option('--seconds', '2'));
  const out = option('--out');
  const dir = out ?? fs.mkdtempSync(path.join(os.tmpdir(), 'sonorix-private-call-'));
  fs.mkdirSync(dir, { recursive: true });

  const caller = new Peer('caller', dir);
  const callee = new Peer('callee', dir);
  const peers = [caller, callee];
  // The service relays each packet to the other side as it comes.
  caller.onSignal = (data) => callee.ask('signal', { data }).catch(() => {});
  callee.onSignal = (data) => caller.ask('signal', { data }).catch(() => {});
  let settle;
  const bothConnected = new Promise((resolve) => { settle = resolve; });
  const check = () => {
    if (peers.every((p) => p.reached('CONNECTED'))) settle(true);
    if (peers.some((p) => p.dead || p.reached('FAILED') || p.reached('TIMEOUT'))) settle(false);
  };
  caller.onState = check;
  callee.onState = check;
  const timer = setTimeout(() => settle(false), LIMIT_MS);

  const summary = { version, dir };
  try {
    for (const peer of peers) {
      writeTone(peer.input, TONES[peer.name], seconds + 30);
      await peer.ask('create', { input: peer.input, output: peer.output });
    }
    const dh = { g: GENERATOR, p: Array.from(PRIME) };
    const hash = await caller.ask('initExchange', { ...dh, random: Array.from(crypto.randomBytes(256)) });
    const gB = await callee.ask('initExchange', {
      ...dh, random: Array.from(crypto.randomBytes(256)), hash: hash.value,
    });
    const callerKeys = await caller.ask('exchangeKeys', { value: gB.value, fingerprint: '0' });
    const calleeKeys = await callee.ask('exchangeKeys', {
      value: callerKeys.value, fingerprint: callerKeys.fingerprint,
    });
    summary.fingerprint = callerKeys.fingerprint;
    summary.emojis = { caller: callerKeys.emojis, callee: calleeKeys.emojis };

    const started = Date.now();
    await Promise.all(peers.map((p) => p.ask('connect', { versions: [version] })));
    summary.connected = await bothConnected;
    summary.setupMs = summary.connected
      ? Math.max(...peers.map((p) => p.reached('CONNECTED').at)) - started : null;
    if (summary.connected) {
      await new Promise((resolve) => { setTimeout(resolve, seconds * 1000); });
    }
    for (const peer of peers) await peer.ask('stop');
    summary.heard = { caller: heardTone(caller.output), callee: heardTone(callee.output) };
    summary.receivedBytes = Object.fromEntries(peers.map((p) => [
      p.name, fs.existsSync(p.output) ? fs.statSync(p.output).size : 0]));
  } finally {
    clearTimeout(timer);
    for (const peer of peers) peer.child.kill();
    if (!out) fs.rmSync(dir, { recursive: true, force: true });
  }

  const ok = summary.connected && summary.emojis.caller === summary.emojis.callee &&
    summary.heard.callee === TONES.caller && summary.heard.caller === TONES.callee;
  summary.ok = ok;
  if (json) {
    console.log(JSON.stringify(summary));
  } else {
    console.log(`signaling version ${version}; key fingerprint ${summary.fingerprint}`);
    console.log(`emoji: caller ${summary.emojis.caller}  callee ${summary.emojis.callee}`);
    console.log(summary.connected ? `connected in ${summary.setupMs} ms` : 'did not connect');
    for (const name of ['caller', 'callee']) {
      const other = name === 'caller' ? 'callee' : 'caller';
      console.log(`${name} received ${summary.receivedBytes[name]} bytes of audio, heard ` +
        `${summary.heard[name] ?? 'no clear tone'} Hz (the ${other} sent ${TONES[other]} Hz)`);
    }
  }
  process.exitCode = ok ? 0 : 1;
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
