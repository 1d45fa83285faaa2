'use strict';
// Whatever a handler throws reaches the host as it is, as if a timer had thrown it: the
// 'uncaughtException' listeners receive that very value, and without one the process (or the
// worker) ends with it. The binding must not look into the value: asked anything, a revoked
// Proxy, or one whose traps throw, raises an exception of its own instead.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { testModulePath } = require('../support/modules');

// Script text of each value thrown, evaluated where it is thrown.
const THROWN = [
  ['a revoked Proxy', '(() => { const r = Proxy.revocable({}, {}); r.revoke(); return r.proxy; })()'],
  ['a Proxy whose has trap throws', "new Proxy({}, { has() { throw new Error('has trap'); } })"],
  ['null', 'null'],
  ['undefined', 'undefined'],
  ['a Symbol', "Symbol('thrown')"],
  ['a String', "'thrown text'"],
  ['a BigInt', '7n'],
];

// The handlers that throw, each with the script text that makes its next event come.
const HANDLERS = {
  onFrames: 'm.testing.raiseFrames(s, 1, 1)',
  onRequestBroadcastPart: "m.testing.raise(s, 'onRequestBroadcastPart')",
  'console.warn': "m.testing.log('warning', 'a line to print')",
};

// The script, for a process or a worker, that sets every handler to throw `current` and waits
// until `throwOnce(name)` has had its handler called; if the host goes on it ends by itself a
// turn later, saying so on stdout.
function thrower(modulePath) {
  return `
    const m = require(${JSON.stringify(modulePath)});
    const s = new m.Sonorix();
    let current;
    let delivered = () => {};
    const throwing = () => { delivered(); throw current; };
    s.onFrames(throwing);
    s.onRequestBroadcastPart(throwing);
    console.warn = throwing;
    m.setLogLevel(m.LogLevel.WARNING);
    const raise = {
      ${Object.entries(HANDLERS).map(([name, code]) => `'${name}': () => ${code}`).join(',\n')}
    };
    const nextTurn = () => new Promise((resolve) => setImmediate(resolve));
    // Handlers keep no loop alive: the waits do.
    async function throwOnce(name, value) {
      current = value;
      const keepAlive = setInterval(() => {}, 1 << 30);
      const called = new Promise((resolve) => { delivered = resolve; });
      raise[name]();
      await called;
      // The host reports an uncaught exception before this turn ends.
      await nextTurn();
      clearInterval(keepAlive);
    }
  `;
}

function run(script) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['-e', script], { timeout: 60000 });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (data) => { stdout += data; });
    child.stderr.on('data', (data) => { stderr += data; });
    child.on('error', reject);
    child.on('close', (status, signal) => resolve({ status, signal, stdout, stderr }));
  });
}

// Runs the script in a worker: how many error events, which messages, and the exit code.
function inWorker(script) {
  return new Promise((resolve) => {
    const worker = new Worker(script, { eval: true });
    const outcome = { errors: 0, messages: [] };
    worker.on('error', () => { outcome.errors += 1; });
    worker.on('message', (message) => outcome.messages.push(message));
    worker.once('exit', (code) => resolve({ ...outcome, code }));
  });
}

test("'uncaughtException' receives the very value each handler threw, and every later one", async () => {
  const child = await run(`
    ${thrower(testModulePath)}
    const values = [${THROWN.map(([, code]) => code).join(', ')}];
    const seen = [];
    process.on('uncaughtException', (value) => seen.push(value));
    (async () => {
      const results = [];
      for (const name of Object.keys(raise)) {
        for (const [i, value] of values.entries()) {
          const before = seen.length;
          await throwOnce(name, value);
          results.push({ name, i, count: seen.length - before, same: Object.is(seen.at(-1), value) });
        }
      }
      process.stdout.write(JSON.stringify(results));
    })();
  `);
  assert.equal(child.status, 0, child.stderr);
  const results = JSON.parse(child.stdout);
  assert.equal(results.length, Object.keys(HANDLERS).length * THROWN.length);
  for (const { name, i, count, same } of results) {
    assert.deepEqual({ count, same }, { count: 1, same: true }, `${name} throwing ${THROWN[i][0]}`);
  }
  assert.doesNotMatch(child.stderr, /DEP0168/);
});

test('without a listener, a handler that throws ends the process with status 1, whatever it threw', async () => {
  const children = await Promise.all(THROWN.map(([, code]) => run(`
    ${thrower(testModulePath)}
    throwOnce('onFrames', ${code}).then(() => process.stdout.write('went on'));
  `)));
  for (const [i, child] of children.entries()) {
    const what = THROWN[i][0];
    assert.equal(child.signal, null, `${what}: the child had to be killed`);
    assert.deepEqual({ status: child.status, stdout: child.stdout }, { status: 1, stdout: '' },
      `${what}: ${child.stderr}`);
    assert.doesNotMatch(child.stderr, /DEP0168/, what);
  }
});

test('in a worker, a handler that throws ends the worker with an error event, whatever it threw', async () => {
  const outcomes = await Promise.all(THROWN.map(([, code]) => inWorker(`
    ${thrower(testModulePath)}
    throwOnce('onFrames', ${code}).then(() => require('node:worker_threads').parentPort.postMessage('went on'));
  `)));
  for (const [i, outcome] of outcomes.entries()) {
    assert.deepEqual(outcome, { errors: 1, messages: [], code: 1 }, THROWN[i][0]);
  }
});

// Outside a handler call the script's code runs too: getters of the arguments while they are read,
// setters on Object.prototype while a result or an event's argument is built, a getter of
// `console` or of its method while a log line is printed. What such code throws reaches the script
// as it is, by the path the call takes: the call throws it, its promise is rejected with it, or
// (for what the library does on its own initiative) it is an uncaught exception, as a handler's is.
const OUTSIDE_VALUES = [
  ['a revoked Proxy', THROWN[0][1]],
  ['a Proxy whose has trap throws', THROWN[1][1]],
  ['a Proxy whose has trap says yes', 'new Proxy({}, { has() { return true; } })'],
  ['an Error', "new Error('thrown')"],
];

// Each path: how the value must arrive, and the script text that makes `value` be thrown once.
const OUTSIDE_PATHS = {
  'a record key getter': {
    reaches: 'caught',
    code: 's.setStreamSources(1n, 0, { get microphone() { throw value; } })',
  },
  'an Array element getter': {
    reaches: 'caught',
    code: 's.sendSignalingData(1n, Object.defineProperty([1, 2], 1, { get() { throw value; } }))',
  },
  'an inherited setter while a result is built': {
    reaches: 'rejected',
    code: "throwingSetter('videoPaused', value); return s.getState(1n)",
  },
  "an inherited setter while a static method's result is built": {
    reaches: 'caught',
    code: "throwingSetter('udpP2p', value); m.Sonorix.getProtocol()",
  },
  'a replaced Map while a result is built': {
    reaches: 'rejected',
    code: 'throwingMap(value); return s.calls()',
  },
  'an inherited setter while an event argument is built': {
    reaches: 'uncaught',
    code: "throwingSetter('segmentId', value); m.testing.raise(s, 'onRequestBroadcastPart')",
    next: "m.testing.raise(s, 'onRequestBroadcastPart')",
  },
  'a console getter': {
    reaches: 'uncaught',
    code: "throwingGetter(globalThis, 'console', value); m.testing.log('warning', 'a line')",
    next: "m.testing.log('warning', 'the next line')",
  },
  'a console.debug getter': {
    reaches: 'uncaught',
    code: "throwingGetter(console, 'debug', value); m.testing.log('verbose', 'a line')",
    next: "m.testing.log('verbose', 'the next line')",
  },
};
const UNCAUGHT_PATHS = Object.keys(OUTSIDE_PATHS).filter((p) => OUTSIDE_PATHS[p].reaches === 'uncaught');

// The script, for a process or a worker: `cause[path](value)` does what the path does (and gives
// the promise of the call, if any); the event or log line of `next[path]()` comes after what
// failed, to `delivered`. `within(condition)` waits until it holds, for at most 20 s, so that a
// value that never arrives fails the test instead of hanging it.
function outsideThrower(modulePath) {
  return `
    const m = require(${JSON.stringify(modulePath)});
    const s = new m.Sonorix();
    let delivered = () => {};
    s.onRequestBroadcastPart(() => delivered());
    console.debug = console.warn = (text) => { if (String(text).endsWith('the next line')) delivered(); };
    m.setLogLevel(m.LogLevel.DEBUG);
    function throwingSetter(key, value) {
      Object.defineProperty(Object.prototype, key, {
        configurable: true,
        set() { delete Object.prototype[key]; throw value; },
      });
    }
    function throwingGetter(object, key, value) {
      const original = Object.getOwnPropertyDescriptor(object, key);
      Object.defineProperty(object, key, {
        configurable: true,
        get() { Object.defineProperty(object, key, original); throw value; },
      });
    }
    function throwingMap(value) {
      const original = globalThis.Map;
      globalThis.Map = class { constructor() { globalThis.Map = original; throw value; } };
    }
    const cause = {
      ${Object.entries(OUTSIDE_PATHS).map(([path, { code }]) => `${JSON.stringify(path)}: (value) => { ${code}; }`).join(',\n')}
    };
    const next = {
      ${UNCAUGHT_PATHS.map((path) => `${JSON.stringify(path)}: () => { ${OUTSIDE_PATHS[path].next}; }`).join(',\n')}
    };
    const within = (condition) => new Promise((resolve) => {
      const limit = Date.now() + 20000;
      const poll = () => (condition() || Date.now() > limit ? resolve() : setImmediate(poll));
      poll();
    });
  `;
}

test('what script code throws outside a handler reaches the script unchanged, by the path of the call', async () => {
  const child = await run(`
    ${outsideThrower(testModulePath)}
    const values = [${OUTSIDE_VALUES.map(([, code]) => code).join(', ')}];
    const seen = [];
    process.on('uncaughtException', (value) => seen.push(value));
    (async () => {
      for (const path of Object.keys(cause)) {
        for (const [i, value] of values.entries()) {
          const before = seen.length;
          let outcome = 'returned';
          let got;
          let promise;
          try {
            promise = cause[path](value);
          } catch (e) {
            [outcome, got] = ['caught', e];
          }
          if (promise !== undefined) {
            outcome = 'unsettled';
            promise.then(() => { outcome = 'resolved'; }, (e) => { [outcome, got] = ['rejected', e]; });
            await within(() => outcome !== 'unsettled');
          }
          await within(() => seen.length > before || outcome !== 'returned');
          const uncaught = seen.length - before;
          if (uncaught > 0) got = seen.at(-1);
          process.stdout.write(JSON.stringify({ path, i, outcome, uncaught, same: Object.is(got, value) }) + '\\n');
        }
      }
    })();
  `);
  const results = child.stdout.split('\n').filter(Boolean).map((line) => JSON.parse(line));
  const expected = {
    caught: { outcome: 'caught', uncaught: 0, same: true },
    rejected: { outcome: 'rejected', uncaught: 0, same: true },
    uncaught: { outcome: 'returned', uncaught: 1, same: true },
  };
  const name = ({ path, i }) => `${path} throwing ${OUTSIDE_VALUES[i][0]}`;
  assert.deepEqual(results.map(({ path, i, ...outcome }) => [name({ path, i }), outcome]),
    results.map((r) => [name(r), expected[OUTSIDE_PATHS[r.path].reaches]]));
  assert.equal(results.length, Object.keys(OUTSIDE_PATHS).length * OUTSIDE_VALUES.length,
    `status ${child.status}: ${child.stderr}`);
  assert.equal(child.status, 0, child.stderr);
  assert.doesNotMatch(child.stderr, /DEP0168/);
});

// What the library does on its own initiative ends the process, or the worker, when the script
// does not catch what its code threw; if it goes on, what comes next is delivered. (A value the
// test above gets back unchanged ends them the same way: the one that fooled the old check is
// left out here.)
const UNCAUGHT_CASES = UNCAUGHT_PATHS.flatMap((path) => OUTSIDE_VALUES
  .filter(([what]) => !what.includes('says yes')).map(([what, code]) => ({
    name: `${path} throwing ${what}`,
    printing: path.includes('console'),
    script: (modulePath, wentOn) => `
      ${outsideThrower(modulePath)}
      cause[${JSON.stringify(path)}](${code});
      const giveUp = setTimeout(() => delivered(), 20000);
      delivered = () => { clearTimeout(giveUp); ${wentOn}; };
      next[${JSON.stringify(path)}]();
    `,
  })));

test('without a listener, what script code threw outside a handler ends the process with status 1', async () => {
  const children = await Promise.all(UNCAUGHT_CASES.map(({ script }) =>
    run(script(testModulePath, "process.stdout.write('went on')"))));
  for (const [i, child] of children.entries()) {
    const { name } = UNCAUGHT_CASES[i];
    assert.equal(child.signal, null, `${name}: the child had to be killed`);
    assert.deepEqual({ status: child.status, stdout: child.stdout }, { status: 1, stdout: '' },
      `${name}: ${child.stderr}`);
    assert.doesNotMatch(child.stderr, /DEP0168/, name);
  }
});

test('in a worker, what script code threw outside a handler ends the worker with an error event', async () => {
  const outcome = ({ script }) => inWorker(script(testModulePath,
    "require('node:worker_threads').parentPort.postMessage('went on')"));
  // Log lines go to the environment that loaded the module last: a worker that prints runs alone.
  const printing = UNCAUGHT_CASES.filter((c) => c.printing);
  const others = UNCAUGHT_CASES.filter((c) => !c.printing);
  const fromOthers = await Promise.all(others.map(outcome));
  const fromPrinting = [];
  for (const c of printing) fromPrinting.push(await outcome(c));
  const outcomes = [...fromOthers, ...fromPrinting];
  for (const [i, c] of [...others, ...printing].entries()) {
    assert.deepEqual(outcomes[i], { errors: 1, messages: [], code: 1 }, c.name);
  }
});
