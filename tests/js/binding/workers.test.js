'use strict';
// Loading the module in worker threads and tearing them down while events, log lines and
// operations are in flight: nothing may touch a torn-down environment (run under
// AddressSanitizer by scripts/test.sh), and the main thread's objects go on working.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { testModulePath, CLASS_METHODS, Recorder } = require('../support/modules');

const { Sonorix, testing } = require(testModulePath);

const SETTERS = CLASS_METHODS.filter((name) => /^on[A-Z]/.test(name));

const WORKER = `
  const { parentPort, workerData } = require('node:worker_threads');
  const m = require(workerData.path);
  const { Sonorix, testing } = m;
  for (const method of ['debug', 'info', 'warn', 'error']) console[method] = () => {};
  m.setLogLevel(m.LogLevel.DEBUG);
  const objects = Array.from({ length: 3 }, () => new Sonorix());
  for (const s of objects) for (const setter of workerData.setters) s[setter](() => {});
  // Still raising events and logging when the worker is told to go.
  testing.startStorm(objects[2], 3000);
  testing.holdNext(objects[0]);
  objects[0].createCall(1n);      // held until the main thread releases it
  objects[1].calls();
  objects[2].getState(3n);
  testing.raiseFrames(objects[1], 100, 1000);
  parentPort.postMessage('running');
`;

test('worker threads load, run and go, with everything in flight', async () => {
  const runsBefore = testing.shutdownRuns();
  const main = new Sonorix();
  const events = new Recorder();
  main.onStreamEnd(events.fn);

  const rounds = 3;
  const perRound = 3;
  for (let round = 0; round < rounds; round++) {
    const workers = Array.from({ length: perRound }, () => {
      const worker = new Worker(WORKER, {
        eval: true, workerData: { path: testModulePath, setters: SETTERS },
      });
      const exited = new Promise((resolve) => worker.once('exit', resolve));
      const running = new Promise((resolve, reject) => {
        worker.once('message', resolve);
        worker.once('error', reject);
      });
      return { worker, exited, running };
    });
    await Promise.all(workers.map(({ running }) => running));
    // Every other round ends the workers by force while their operations are still held.
    const ending = round % 2 ? workers.map(({ worker }) => worker.terminate()) : [];
    testing.release();
    await Promise.all(ending);
    await Promise.all(workers.map(({ exited }) => exited));
  }

  // Each torn-down environment ran the module's teardown hook.
  assert.equal(testing.shutdownRuns() - runsBefore, rounds * perRound);
  // The main thread's object still runs operations and receives events.
  assert.equal(await main.pause(1n), true);
  testing.raise(main, 'onStreamEnd');
  await events.until((calls) => calls.length === 1);
});
