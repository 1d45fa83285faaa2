'use strict';
// A private call between two Sonorix objects of one process connects even when the script faked
// its timers while it loaded the module (as a test framework does) and its handlers are slower
// than the 10 ms a turn of the loop gives them: each signaling packet needs a turn of its own.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { modulePath } = require('../support/modules');

test('a private call connects after the script faked its timers while loading the module', () => {
  const script = `
    const crypto = require('node:crypto');
    const saved = [setImmediate, setTimeout, setInterval, queueMicrotask, process.nextTick];
    const never = () => {};
    globalThis.setImmediate = globalThis.setTimeout = globalThis.setInterval = never;
    globalThis.queueMicrotask = process.nextTick = never;
    const { Sonorix, ConnectionState } = require(${JSON.stringify(modulePath)});
    [globalThis.setImmediate, globalThis.setTimeout, globalThis.setInterval,
      globalThis.queueMicrotask, process.nextTick] = saved;

    // The 2048-bit MODP group of RFC 3526.
    const PRIME = Buffer.from(
      'ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74' +
      '020bbea63b139b22514a08798e3404ddef9519b3cd3a431b302b0a6df25f1437' +
      '4fe1356d6d51c245e485b576625e7ec6f44c42e9a637ed6b0bff5cb6f406b7ed' +
      'ee386bfb5a899fa5ae9f24117c4b1fe649286651ece45b3dc2007cb8a163bf05' +
      '98da48361c55d39a69163fa8fd24cf5f83655d23dca3ad961c62f356208552bb' +
      '9ed529077096966d670c354e4abc9804f1746c08ca18217c32905e462e36ce3b' +
      'e39e772c180e86039b2783a2ec07a28fb5c55df06f4c52c9de2bcbf695581718' +
      '3995497cea956ae515d2261898fa051015728e5a8aacaa68ffffffffffffffff', 'hex');
    const CHAT = 1n;
    const slowly = (handler) => (...args) => {
      const until = performance.now() + 15;
      while (performance.now() < until);
      handler(...args);
    };

    (async () => {
      // Handlers keep no loop alive; the call's own time-out bounds the wait.
      const keepAlive = setInterval(() => {}, 1 << 30);
      const sides = [new Sonorix(), new Sonorix()];
      const ends = sides.map((side, i) => new Promise((resolve) => {
        const other = sides[1 - i];
        side.onSignalingData(slowly((chat, data) => other.sendSignalingData(CHAT, data).catch(() => {})));
        side.onConnectionChange(slowly((chat, { state }) => {
          if (state !== ConnectionState.CONNECTING) resolve(state);
        }));
      }));
      const [caller, callee] = sides;
      const dh = { g: 2, p: Array.from(PRIME) };
      await caller.createP2pCall(CHAT);
      await callee.createP2pCall(CHAT);
      const hash = await caller.initExchange(CHAT, { ...dh, random: Array.from(crypto.randomBytes(256)) });
      const gB = await callee.initExchange(CHAT, { ...dh, random: Array.from(crypto.randomBytes(256)) },
        Array.from(hash));
      const keys = await caller.exchangeKeys(CHAT, Array.from(gB), 0n);
      await callee.exchangeKeys(CHAT, Array.from(keys.gAOrB), keys.keyFingerprint);
      await Promise.all(sides.map((side) => side.connectP2p(CHAT, [], ['13.0.0'], true, undefined)));
      const states = await Promise.all(ends);
      await Promise.all(sides.map((side) => side.stop(CHAT)));
      clearInterval(keepAlive);
      process.stdout.write(JSON.stringify(states.map((state) =>
        Object.keys(ConnectionState).find((name) => ConnectionState[name] === state))));
    })();
  `;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000 });
  assert.equal(child.status, 0, child.stderr);
  assert.deepEqual(JSON.parse(child.stdout), ['CONNECTED', 'CONNECTED']);
});
