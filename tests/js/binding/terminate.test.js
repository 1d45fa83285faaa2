'use strict';
// Workers terminated at every stage of their life with the module: while it loads (again and
// again, through process.dlopen), while objects are made, operations run, events and log lines
// flow. A terminated worker refuses every Node-API call that could run script; the binding must
// give up quietly then and never abort the host process. Each module is driven in a child
// process, so that an abort shows as its exit rather than ending the test runner.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { modulePath, testModulePath } = require('../support/modules');

const WORKER = `
  const { parentPort, workerData } = require('node:worker_threads');
  const { path, twin } = workerData;
  for (const method of ['debug', 'info', 'warn', 'error', 'log']) console[method] = () => {};
  const m = require(path);
  m.setLogLevel(m.LogLevel.DEBUG);
  const objects = Array.from({ length: 2 }, () => new m.Sonorix());
  for (const s of objects) for (const setter of ['onStreamEnd', 'onFrames', 'onConnectionChange'])
    s[setter](() => {});
  if (twin) {
    m.testing.startStorm(objects[1], 20000);
    m.testing.raiseFrames(objects[0], 20, 1000);
  }
  let batch = 0;
  (function again() {
    if (batch === 400) return;
    parentPort.postMessage(batch++);
    for (let i = 0; i < 10; i++) process.dlopen({ exports: {} }, path);
    for (let i = 0; i < 20; i++) {
      new m.Sonorix();
      objects[0].calls();
      objects[1].getState(3n).catch(() => {});
    }
    if (twin) {
      m.testing.log('info', 'batch ' + batch);
      m.testing.raise(objects[0], 'onStreamEnd');
    }
    setImmediate(again);
  })();
`;

// Worker i of a round goes as soon as it is online, or when its (i % 4)-th batch starts: the
// moments spread over loading, the first calls and the flow that follows, with no clock.
const DRIVER = `
  const { Worker } = require('node:worker_threads');
  const [path, twin] = [process.argv[1], process.argv[2] === 'twin'];
  (async () => {
    for (let round = 0; round < 2; round++) {
      const exits = Array.from({ length: 8 }, (_, i) => {
        const worker = new Worker(${JSON.stringify(WORKER)}, { eval: true, workerData: { path, twin } });
        worker.on('error', () => {});
        const stage = i % 4;
        if (stage === 0) worker.once('online', () => worker.terminate());
        worker.on('message', (batch) => { if (batch === stage) worker.terminate(); });
        return new Promise((resolve) => worker.once('exit', resolve));
      });
      await Promise.all(exits);
    }
    process.stdout.write('survived');
  })();
`;

for (const [name, path, kind] of [
  ['the test twin, with events and log lines', testModulePath, 'twin'],
  ['sonorix.node', modulePath, 'real'],
]) {
  test(`workers terminated while ${name} loads and runs never abort the process`,
    { timeout: 120000 }, () => {
      const child = spawnSync(process.execPath, ['-e', DRIVER, path, kind],
        { encoding: 'utf8', timeout: 100000 });
      assert.equal(child.signal, null, child.stderr);
      assert.equal(child.status, 0, child.stderr);
      assert.equal(child.stdout, 'survived', child.stderr);
    });
}
