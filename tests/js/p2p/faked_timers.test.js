'use strict';
// A private call between two Sonorix objects of one process connects even when the script faked
// its timers while it loaded the module (as a test framework does) and its handlers are slower
// than the 10 ms a turn of the loop gives them: each signaling packet needs a turn of its own.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { modulePath } = require('../support/modules');

const FAKED_TIMERS = path.join(__dirname, '..', 'support', 'faked_timers.js');
const MODP_GROUP =
  path.join(__dirname, '..', '..', '..', 'examples', 'private_call', 'modp_group.js');

test('a private call connects after the script faked its timers while loading the module', () => {
  const script = `
    const crypto = require('node:crypto');
    const { requireWithFakedTimers } = require(${JSON.stringify(FAKED_TIMERS)});
    const { GENERATOR, PRIME } = require(${JSON.stringify(MODP_GROUP)});
    const { Sonorix, ConnectionState } = requireWithFakedTimers(${JSON.stringify(modulePath)});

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
      const dh = { g: GENERATOR, p: Array.from(PRIME) };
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
