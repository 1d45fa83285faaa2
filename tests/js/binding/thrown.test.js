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
  const outcomes = await Promise.all(THROWN.map(([, code]) => new Promise((resolve) => {
    const worker = new Worker(`
      ${thrower(testModulePath)}
      throwOnce('onFrames', ${code}).then(() => require('node:worker_threads').parentPort.postMessage('went on'));
    `, { eval: true });
    const outcome = { errors: 0, messages: [] };
    worker.on('error', () => { outcome.errors += 1; });
    worker.on('message', (message) => outcome.messages.push(message));
    worker.once('exit', (code) => resolve({ ...outcome, code }));
  })));
  for (const [i, outcome] of outcomes.entries()) {
    assert.deepEqual(outcome, { errors: 1, messages: [], code: 1 }, THROWN[i][0]);
  }
});
