'use strict';
// The log bridge: library and kit lines on the script console, by level, through the console of
// the moment. Lines come from the log sink, which lives while a core object does.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { testModulePath, Recorder } = require('../support/modules');

const m = require(testModulePath);
const { Sonorix, testing, LogLevel } = m;
const core = new Sonorix();  // holds the log sink for the whole file

// Replaces the console's printing methods with recorders for the duration of `body`.
async function withConsole(body) {
  const names = ['debug', 'info', 'warn', 'error', 'log'];
  const saved = Object.fromEntries(names.map((n) => [n, console[n]]));
  const printed = new Recorder();
  for (const n of names) console[n] = (text) => printed.fn(n, text);
  try {
    await body(printed);
  } finally {
    Object.assign(console, saved);
    m.setLogLevel(LogLevel.SILENT);
  }
}

// Logs `marker` at error level and waits for it: every line logged before it was handled.
async function flush(printed, marker) {
  testing.log('error', marker);
  await printed.until((calls) => calls.some(([, text]) => text.endsWith(marker)));
}

test('nothing is printed until setLogLevel lowers the level', async () => {
  await withConsole(async (printed) => {
    // The level is applied as the log sink's thread hands each line over, so these lines are
    // below ERROR to be dropped whether they are handed over before or after the change.
    testing.log('warning', 'before any level');
    testing.log('info', 'also before');
    m.setLogLevel(LogLevel.ERROR);
    await flush(printed, 'silent marker');
    assert.deepEqual(printed.calls.filter(([, t]) => /before/.test(t)), []);
  });
});

test('each level reaches its console method, below the minimum nothing', async () => {
  await withConsole(async (printed) => {
    m.setLogLevel(LogLevel.INFO);
    testing.log('verbose', 'lvl verbose');
    testing.log('info', 'lvl info');
    testing.log('warning', 'lvl warning');
    testing.log('error', 'lvl error');
    await flush(printed, 'lvl marker 1');
    m.setLogLevel(LogLevel.DEBUG);
    testing.log('verbose', 'lvl verbose again');
    await flush(printed, 'lvl marker 2');
    m.setLogLevel(LogLevel.WARNING);
    testing.log('info', 'lvl info dropped');
    testing.log('warning', 'lvl warning kept');
    await flush(printed, 'lvl marker 3');
    m.setLogLevel(2.9);  // read as 2
    testing.log('info', 'lvl info by 2.9');
    await flush(printed, 'lvl marker 4');

    const mine = printed.calls.filter(([, text]) => / lvl /.test(text))
      .map(([method, text]) => [method, text.replace(/:\d+ /, ':N ')]);
    assert.deepEqual(mine, [
      ['info', '[sonorix] test_module.cpp:N lvl info'],
      ['warn', '[sonorix] test_module.cpp:N lvl warning'],
      ['error', '[sonorix] test_module.cpp:N lvl error'],
      ['error', '[sonorix] test_module.cpp:N lvl marker 1'],
      ['debug', '[sonorix] test_module.cpp:N lvl verbose again'],
      ['error', '[sonorix] test_module.cpp:N lvl marker 2'],
      ['warn', '[sonorix] test_module.cpp:N lvl warning kept'],
      ['error', '[sonorix] test_module.cpp:N lvl marker 3'],
      ['info', '[sonorix] test_module.cpp:N lvl info by 2.9'],
      ['error', '[sonorix] test_module.cpp:N lvl marker 4'],
    ]);
    assert.equal(printed.calls.filter(([method]) => method === 'log').length, 0);
  });
});

test('the tag follows the file extension: only cpp is the library', async () => {
  await withConsole(async (printed) => {
    m.setLogLevel(LogLevel.DEBUG);
    testing.log('info', 'hello', 'kit/p2p/port.cc', 42);
    testing.log('warning', 'from a header', 'napi_binding/sonorix_class.hpp', 7);
    testing.log('info', 'library', 'sonorix/src/calls.cpp', 89);
    await flush(printed, 'tag marker');
    const lines = printed.calls.map(([method, text]) => [method, text]);
    assert.ok(lines.some(([me, t]) => me === 'info' && t === '[webrtc] port.cc:42 hello'));
    assert.ok(lines.some(([me, t]) => me === 'warn' && t === '[webrtc] sonorix_class.hpp:7 from a header'));
    assert.ok(lines.some(([me, t]) => me === 'info' && t === '[sonorix] calls.cpp:89 library'));
  });
});

test('the console is looked up for every line', async () => {
  await withConsole(async (printed) => {
    m.setLogLevel(LogLevel.INFO);
    const redirected = new Recorder();
    console.warn = (text) => redirected.fn(text);
    testing.log('warning', 'to the new warn');
    await redirected.until((calls) => calls.length === 1);
    assert.match(redirected.calls[0][0], /to the new warn$/);
  });
});

test('a console method that throws is an uncaught exception; only its line is lost', () => {
  // In a process of its own: the test runner fails a test on any uncaught exception.
  const script = `
    const m = require(${JSON.stringify(testModulePath)});
    const core = new m.Sonorix();  // holds the log sink
    const failure = new Error('console failed');
    const seen = [];
    const printed = [];
    process.on('uncaughtException', (error) => seen.push(error));
    let fail = true;
    console.warn = (text) => {
      if (fail) {
        fail = false;
        throw failure;
      }
      printed.push(text);
    };
    m.setLogLevel(m.LogLevel.INFO);
    m.testing.log('warning', 'throw on me');
    m.testing.log('warning', 'after the throw');
    const keepAlive = setInterval(() => {}, 1 << 30);
    (function check() {
      if (!printed.some((t) => t.endsWith('after the throw'))) return setImmediate(check);
      clearInterval(keepAlive);
      process.stdout.write(JSON.stringify({ printed, same: seen.length === 1 && seen[0] === failure }));
    })();
  `;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000 });
  assert.equal(child.status, 0, child.stderr);
  const { printed, same } = JSON.parse(child.stdout);
  assert.equal(same, true, 'uncaughtException did not see what the console threw');
  assert.equal(printed.some((t) => t.endsWith('throw on me')), false);
  assert.doesNotMatch(child.stderr, /DEP0168/);
});

test('a burst of lines from a native thread arrives complete and in order', async () => {
  await withConsole(async (printed) => {
    m.setLogLevel(LogLevel.INFO);
    testing.logFlood(3000);
    await flush(printed, 'flood marker');
    const numbers = printed.calls.map(([, t]) => / flood (\d+)$/.exec(t)).filter(Boolean).map((x) => +x[1]);
    assert.deepEqual(numbers, Array.from({ length: 3000 }, (_, i) => i));
  });
});

// A worker that loads the module and prints every console line back to the main thread; it ends
// when told to or when terminated.
const LOGGING_WORKER = `
  const { parentPort, workerData } = require('node:worker_threads');
  require(workerData.path);
  for (const method of ['debug', 'info', 'warn', 'error']) {
    console[method] = (text) => parentPort.postMessage(text);
  }
  parentPort.on('message', () => parentPort.close());
  parentPort.postMessage('loaded');
`;

function startLoggingWorker() {
  const worker = new Worker(LOGGING_WORKER, { eval: true, workerData: { path: testModulePath } });
  const lines = new Recorder();
  worker.on('message', (text) => lines.fn(text));
  const exited = new Promise((resolve) => worker.once('exit', resolve));
  return { worker, lines, exited };
}

test('the newest live load gets the lines; when it ends they go back to the one before', { timeout: 120000 }, async () => {
  await withConsole(async (printed) => {
    m.setLogLevel(LogLevel.INFO);
    const older = startLoggingWorker();
    await older.lines.until((calls) => calls.some(([t]) => t === 'loaded'));
    const newer = startLoggingWorker();
    await newer.lines.until((calls) => calls.some(([t]) => t === 'loaded'));
    const arrived = (recorder, text) => recorder.until((calls) => calls.some((c) => c.at(-1).endsWith(text)));

    testing.log('info', 'to the newer worker');
    await arrived(newer.lines, 'to the newer worker');
    // Ended by force, the newest load gives the lines back to the load before it.
    await newer.worker.terminate();
    await newer.exited;
    testing.log('info', 'to the older worker');
    await arrived(older.lines, 'to the older worker');
    // Ended by itself, the last worker gives them back to the main thread.
    older.worker.postMessage('end');
    await older.exited;
    testing.log('info', 'back on the main thread');
    await arrived(printed, 'back on the main thread');

    const everywhere = [...older.lines.calls, ...newer.lines.calls, ...printed.calls.map(([, t]) => [t])];
    for (const text of ['to the newer worker', 'to the older worker', 'back on the main thread']) {
      assert.equal(everywhere.filter(([t]) => t.endsWith(text)).length, 1, text);
    }
  });
});

// Referenced at the end so that the core, and with it the log sink, lives as long as the tests.
test.after(() => core.cpuUsage());

test('lines beyond the bound while the script is busy: the oldest go, counted in a warning', () => {
  // In a process of its own, where no core holds the log sink.
  const script = `
    const m = require(${JSON.stringify(testModulePath)});
    const lines = [];
    const warnings = [];
    console.info = (text) => lines.push(text);
    console.warn = (text) => warnings.push(text);
    m.setLogLevel(m.LogLevel.INFO);
    m.testing.logWithOwnSink(10000);
    const keepAlive = setInterval(() => {}, 1 << 30);
    (function check() {
      if (!lines.some((t) => t.endsWith(' burst 9999'))) return setImmediate(check);
      clearInterval(keepAlive);
      process.stdout.write(JSON.stringify({ lines, warnings }));
    })();
  `;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000 });
  assert.equal(child.status, 0, child.stderr);
  const { lines, warnings } = JSON.parse(child.stdout);
  const bursts = lines.map((t) => / burst (\d+)$/.exec(t)).filter(Boolean).map((x) => +x[1]);
  assert.equal(bursts.length, 4096);
  assert.deepEqual(bursts, Array.from({ length: 4096 }, (_, i) => 10000 - 4096 + i));
  assert.deepEqual(warnings, ['[sonorix] 5904 log lines dropped while the script thread was busy']);
});
