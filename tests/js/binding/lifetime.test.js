'use strict';
// A script object whose handlers refer to it is still collected, and goes with its core: its
// threads, sockets and descriptors. Handlers written the usual way close over the object, so
// nothing a handler holds may keep the object alive from native code.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const {
  modulePath, testModulePath, CLASS_METHODS, Recorder, turn,
} = require('../support/modules');

const gc = require('node:vm').runInNewContext('gc');
const SETTERS = CLASS_METHODS.filter((name) => /^on[A-Z]/.test(name));

// Collects garbage and lets finalizers run until `predicate()` holds, for at most `seconds` of
// real time: a core that stops its calls may wait on its network thread.
async function collectWithin(predicate, seconds = 60) {
  const deadline = Date.now() + seconds * 1000;
  while (!predicate() && Date.now() < deadline) {
    gc();
    await turn();
  }
  return predicate();
}

// Gives `s` a handler of every kind, each calling back into `s`, as a host would write them.
function referToSelf(s) {
  for (const setter of SETTERS) s[setter]((id) => s.getState(id).catch(() => {}));
  s.onSignalingData((id, bytes) => s.sendSignalingData(id, [...bytes]).catch(() => {}));
}

const threadCount = () => fs.readdirSync('/proc/self/task').length;
const descriptorCount = () => fs.readdirSync('/proc/self/fd').length;
// The log sink's thread lives exactly while some core object does (of either module: the
// stand-in holds it too, so this test comes first).
const coresLive = () => fs.readdirSync('/proc/self/task').some((tid) => {
  try {
    return fs.readFileSync(`/proc/self/task/${tid}/comm`, 'utf8').trim() === 'LogSink';
  } catch {
    return false;  // the thread ended meanwhile
  }
});

// Objects of the real core with handlers of every kind: idle, with a group call gathering on
// loopback, with a private call connecting, with an operation still running; then dropped.
async function makeAndDrop(perKind, handlers) {
  const { Sonorix } = require(modulePath);
  const pending = [];
  await (async () => {
    const made = [];
    for (let i = 0; i < perKind; i++) {
      for (const kind of ['idle', 'group', 'private', 'running']) {
        const s = new Sonorix();
        handlers(s);
        made.push([kind, s]);
      }
    }
    for (const [kind, s] of made) {
      if (kind === 'group') {
        await s.createCall(1n);
      } else if (kind === 'private') {
        await s.createP2pCall(2n);
        await s.skipExchange(2n, Array(256).fill(1), true);
        await s.connectP2p(2n, [], ['9.0.0'], true);
      } else if (kind === 'running') {
        pending.push(s.createCall(3n));
      }
    }
  })();
  // The objects are unreachable from here on; their last operations may still run.
  await Promise.all(pending);
}

test('objects of the core go with their threads and descriptors, calls running or not', { timeout: 300000 }, async () => {
  // What the process keeps once calls were made (the host's pool, the kit's threads and
  // sockets) counts in the baseline: objects whose handlers do not refer to them make it.
  await makeAndDrop(1, (s) => {
    for (const setter of SETTERS) s[setter](() => {});
  });
  assert.ok(await collectWithin(() => !coresLive()), 'the first objects are collected');
  const now = () => ({ threads: threadCount(), descriptors: descriptorCount() });
  const baseline = now();

  await makeAndDrop(4, referToSelf);
  assert.ok(await collectWithin(() => !coresLive()
    && now().threads <= baseline.threads && now().descriptors <= baseline.descriptors),
  `cores live: ${coresLive()}, now ${JSON.stringify(now())}, baseline ${JSON.stringify(baseline)}`);
});

test('objects whose handlers refer to them are collected, with work and events in flight', { timeout: 300000 }, async () => {
  const { Sonorix, testing } = require(testModulePath);
  const cores = { idle: [], held: [], storm: [] };
  const held = [];
  let collected = 0;
  const registry = new FinalizationRegistry(() => { collected += 1; });
  const count = 15;
  (() => {
    for (let i = 0; i < count; i++) {
      const s = new Sonorix();
      referToSelf(s);
      registry.register(s, i);
      const kind = ['idle', 'held', 'storm'][i % 3];
      cores[kind].push(testing.coreId(s));
      if (kind === 'held') {
        // Still running on the host's pool when the object is dropped.
        testing.holdNext(s);
        held.push(s.createCall(BigInt(i)).catch((e) => e));
      } else if (kind === 'storm') {
        // Raising events from a native thread, to its end or until the core goes.
        testing.startStorm(s, 5000);
      }
    }
  })();
  const alive = (ids) => ids.filter((id) => testing.coreAlive(id)).length;
  assert.ok(await collectWithin(() => collected === count),
    `${collected} of ${count} objects collected`);
  assert.ok(await collectWithin(() => alive(cores.idle) + alive(cores.storm) === 0),
    `cores left: ${alive(cores.idle)} idle, ${alive(cores.storm)} raising events`);
  // A core with an operation running stays until the operation settles, then goes.
  assert.equal(alive(cores.held), cores.held.length);
  testing.release();
  assert.deepEqual(await Promise.all(held), held.map(() => '{"ufrag":"u","pwd":"p"}'));
  assert.ok(await collectWithin(() => alive(cores.held) === 0), `${alive(cores.held)} held cores left`);
});

test('a handler only the object holds keeps working; a replaced one is let go', { timeout: 120000 }, async () => {
  const { Sonorix, testing } = require(testModulePath);
  const s = new Sonorix();
  const received = new Recorder();
  let replacedCollected = false;
  const registry = new FinalizationRegistry(() => { replacedCollected = true; });
  (() => {
    const replaced = () => {};
    registry.register(replaced, 'replaced');
    s.onStreamEnd(replaced);
    // Nothing but the object refers to the new handler.
    s.onStreamEnd((...args) => received.fn(...args));
  })();
  assert.ok(await collectWithin(() => replacedCollected), 'the replaced handler is collected');
  testing.raise(s, 'onStreamEnd');
  await received.until((calls) => calls.length === 1);
  assert.equal(received.calls[0][0], -100123n);
});
