'use strict';
// sonorix.node itself: what loading it gives, setLogLevel, and loading it in worker threads.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { modulePath, ENUMERATIONS, LOG_LEVEL, EXPORT_KEYS } = require('../support/modules');

const sonorix = require(modulePath);

test('exports every enumeration with every member and value, in order', () => {
  assert.deepEqual(Object.keys(sonorix), EXPORT_KEYS);
  assert.equal(typeof sonorix.Sonorix, 'function');
  for (const [name, members] of Object.entries(ENUMERATIONS)) {
    const object = sonorix[name];
    assert.deepEqual(Object.keys(object), Object.keys(members), name);
    for (const [member, value] of Object.entries(members)) {
      assert.equal(typeof object[member], 'number', `${name}.${member}`);
      assert.equal(object[member], value, `${name}.${member}`);
    }
    assert.equal(Object.isFrozen(object), false);
  }
  assert.deepEqual({ ...sonorix.LogLevel }, LOG_LEVEL);
  assert.deepEqual(Object.keys(sonorix.LogLevel), Object.keys(LOG_LEVEL));
  assert.equal(typeof sonorix.setLogLevel, 'function');
});

test('setLogLevel takes a Number and refuses anything else', () => {
  for (const level of [0, 2, 2.9, -1, 16, 1e12, NaN]) assert.equal(sonorix.setLogLevel(level), undefined);
  const refused = ['2', undefined, null, 2n, {}, true];
  for (const value of refused) {
    assert.throws(() => sonorix.setLogLevel(value),
      { name: 'TypeError', message: 'A number was expected' }, String(value));
  }
  assert.throws(() => sonorix.setLogLevel(), { name: 'TypeError' });
});

test('exports only the two entry points, and announces version 8', () => {
  const nm = spawnSync('nm', ['-D', '--defined-only', '--format=just-symbols', modulePath],
    { encoding: 'utf8' });
  assert.equal(nm.status, 0, nm.stderr);
  // A sanitizer build adds its runtime's hooks; they are not the module's own.
  const own = nm.stdout.split('\n').filter((s) => s && !s.startsWith('__'));
  assert.deepEqual(own.sort(), ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);

  // The version function cannot be called outside node (the module needs node's napi_*
  // functions to load), so its code is read instead: it must return the constant 8.
  const code = spawnSync('objdump',
    ['-d', '--disassemble=node_api_module_get_api_version_v1', modulePath], { encoding: 'utf8' });
  assert.equal(code.status, 0, code.stderr);
  // The bytes are read rather than the listing: a sanitizer build opens the function with a
  // jump over embedded data, which throws the linear disassembly out of step.
  const body = code.stdout.slice(code.stdout.indexOf('<node_api_module_get_api_version_v1>:'));
  const bytes = body.split('\n')
    .map((line) => line.split('\t')[1])
    .filter((field) => field && /^[0-9a-f ]+$/.test(field.trim()))
    .map((field) => field.trim())
    .join(' ');
  // mov $0x8,%eax, then (after any epilogue) ret.
  assert.match(bytes, /\bb8 08 00 00 00\b(?: [0-9a-f]{2})*? c3\b/, bytes);
});

test('loads in worker threads again and again', async () => {
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const m = require(workerData);
    m.setLogLevel(m.LogLevel.SILENT);
    parentPort.postMessage(Object.keys(m));
  `;
  for (let round = 0; round < 4; round++) {
    const workers = Array.from({ length: 3 }, () => {
      const worker = new Worker(source, { eval: true, workerData: modulePath });
      const exited = new Promise((resolve) => worker.once('exit', resolve));
      const keys = new Promise((resolve, reject) => {
        worker.once('message', resolve);
        worker.once('error', reject);
      });
      return { worker, exited, keys };
    });
    for (const { keys } of workers) assert.deepEqual(await keys, Object.keys(sonorix));
    // Half the rounds end the workers by force, the others let them finish.
    if (round % 2) await Promise.all(workers.map(({ worker }) => worker.terminate()));
    await Promise.all(workers.map(({ exited }) => exited));
  }
  // The main thread's module is untouched by the workers' teardown.
  assert.equal(sonorix.MediaSource.EXTERNAL, 32);
  assert.equal(sonorix.setLogLevel(sonorix.LogLevel.SILENT), undefined);
});
