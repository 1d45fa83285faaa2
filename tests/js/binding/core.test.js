'use strict';
// sonorix.node's Sonorix over the real core object: construction, the table's answers and
// refusals as the script sees them, the static methods, the core's log lines on the console, the
// event setters, and objects going with their threads, also in worker threads.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const {
  modulePath, CLASS_METHODS, STATIC_METHODS, Recorder, collectUntil, turn,
} = require('../support/modules');

const m = require(modulePath);
const { Sonorix, LogLevel } = m;

const notFound = (id) => ({ name: 'Error', message: `Connection with chat id "${id}" not found` });

// First, while no other object is collected and logs.
test('the core logs through the console, tagged as the library', async () => {
  const s = new Sonorix();
  const names = ['debug', 'info', 'warn', 'error'];
  const saved = Object.fromEntries(names.map((n) => [n, console[n]]));
  const printed = new Recorder();
  for (const n of names) console[n] = (text) => printed.fn(n, text);
  try {
    m.setLogLevel(LogLevel.DEBUG);
    await s.stop(31n);
    await printed.until((calls) => calls.some(([, t]) => t.includes('Call 31 not found')));
  } finally {
    m.setLogLevel(LogLevel.SILENT);
    // Lines let through before the level went up still arrive; they go to the recorder.
    for (let i = 0; i < 10; i++) await turn();
    Object.assign(console, saved);
  }
  const line = (text) => printed.calls.find(([, t]) => t.endsWith(text));
  const [method, warning] = line('Call 31 not found, already removed');
  assert.equal(method, 'warn');
  assert.match(warning, /^\[sonorix\] sonorix\.cpp:\d+ Call 31 not found, already removed$/);
  assert.equal(line('Removing call 31, Acquiring lock')[0], 'debug');
});

test('the class over the core has every method', () => {
  const s = new Sonorix('ignored');
  assert.ok(s instanceof Sonorix);
  for (const name of CLASS_METHODS) {
    const owner = STATIC_METHODS.includes(name) ? Sonorix : Sonorix.prototype;
    assert.equal(typeof owner[name], 'function', name);
  }
  assert.throws(() => Sonorix(), { name: 'TypeError' });
});

test('a new object has no calls and measures its CPU load', async () => {
  const s = new Sonorix();
  const calls = await s.calls();
  assert.ok(calls instanceof Map);
  assert.equal(calls.size, 0);
  const load = await s.cpuUsage();
  assert.equal(typeof load, 'number');
  assert.ok(load === -1 || (load >= 0 && load <= 100), String(load));
});

// Runs fn with the devices the test chose: ALSA reads only a configuration written here (one
// null device that records and plays), no X display, no cameras but the synthetic one.
function withChosenDevices(fn) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sonorix-devices-'));
  const config = path.join(dir, 'asound.conf');
  fs.writeFileSync(config, 'pcm.null { type null hint { show on description "Null device" } }\n');
  const chosen = { ALSA_CONFIG_PATH: config, DISPLAY: undefined, SONORIX_SYNTHETIC_CAMERA: '1' };
  const saved = Object.fromEntries(Object.keys(chosen).map((k) => [k, process.env[k]]));
  const set = (values) => {
    for (const [k, v] of Object.entries(values)) {
      if (v === undefined) delete process.env[k];
      else process.env[k] = v;
    }
  };
  set(chosen);
  try {
    return fn();
  } finally {
    set(saved);
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('static methods answer on the spot', () => {
  assert.equal(Sonorix.ping(), 'pong');
  assert.deepEqual(Sonorix.getProtocol(), {
    minLayer: 92, maxLayer: 92, udpP2p: true, udpReflector: true,
    libraryVersions: ['8.0.0', '9.0.0', '12.0.0', '13.0.0'],
  });
  const devices = withChosenDevices(() => Sonorix.getMediaDevices());
  // Real cameras this machine may have come first; the synthetic one ends the list.
  assert.deepEqual(devices.camera.at(-1), { name: 'Synthetic camera', metadata: '{"id":"synthetic"}' });
  assert.deepEqual({ ...devices, camera: [] }, {
    microphone: [{ name: 'Null device', metadata: '{"is_microphone":true,"uid":"null"}' }],
    speaker: [{ name: 'Null device', metadata: '{"is_microphone":false,"uid":"null"}' }],
    camera: [],
    screen: [],
  });
  assert.equal(Sonorix.enableGlibLoop(true), undefined);
  assert.equal(Sonorix.enableGlibLoop(false), undefined);
  assert.throws(() => Sonorix.enableGlibLoop(1), { name: 'TypeError' });
});

// Every method on one call, with arguments the binding accepts.
const description = {
  microphone: { mediaSource: 32, input: '', sampleRate: 48000, channelCount: 2, keepOpen: false },
};
const ON_A_CALL = [
  ['initExchange', [{ g: 3, p: [1], random: [2] }]],
  ['exchangeKeys', [[1, 2], 5n]],
  ['skipExchange', [Array(256).fill(1), true]],
  ['connectP2p', [[], ['9.0.0'], true]],
  ['initPresentation', []],
  ['connect', ['{}', false]],
  ['addIncomingVideo', [1n, 'endpoint', []]],
  ['removeIncomingVideo', ['endpoint']],
  ['setStreamSources', [0, description]],
  ['pause', []], ['resume', []], ['mute', []], ['unmute', []],
  ['stopPresentation', []],
  ['getEmojisFingerprint', []],
  ['time', [0]],
  ['getState', []],
  ['getCallType', []],
  ['getConnectionMode', []],
  ['sendBroadcastTimestamp', [1n]],
  ['sendBroadcastPart', [1n, 0, 3, false, null]],
  ['sendSignalingData', [[1, 2]]],
  ['sendExternalFrame', [0, [0, 0], { absoluteCaptureTimestampMs: 0n, rotation: 0, width: 0, height: 0 }]],
  ['updateAudioSsrcMappings', [[]]],
  ['applyBlocks', [0, 0, [], false]],
  ['finishSubchainRequest', [0]],
];

test('operations on a chat id without a call reject with the core message', async () => {
  const s = new Sonorix();
  for (const [method, args] of ON_A_CALL) {
    await assert.rejects(s[method](-100123n, ...args), notFound(-100123), method);
  }
  await assert.rejects(s.initConference(7n, 1n), notFound(7));
  // Stopping what is not there is not an error.
  assert.equal(await s.stop(7n), undefined);
});

test('a private call grows into a conference call, which is not replaced again', async () => {
  const s = new Sonorix();
  await s.createCall(2n);
  await assert.rejects(s.initConference(2n, 5n), { name: 'Error', message: 'Invalid call type' });
  await s.createP2pCall(1n);
  const joined = await s.initConference(1n, 5n);
  assert.deepEqual(Object.keys(joined), ['payload', 'publicKey', 'block']);
  assert.equal(typeof JSON.parse(joined.payload).ssrc, 'number');
  assert.ok(Buffer.isBuffer(joined.publicKey) && joined.publicKey.length === 32);
  assert.ok(Buffer.isBuffer(joined.block) && joined.block.length > 0);
  assert.equal(await s.getCallType(1n), m.CallType.CONFERENCE);
  assert.equal(await s.getEmojisFingerprint(1n), '');
  assert.equal(await s.applyBlocks(1n, 0, 0, [], false), undefined);
  assert.equal(await s.finishSubchainRequest(1n, 0), undefined);
  await assert.rejects(s.initConference(1n, 5n), { name: 'Error', message: 'Invalid call type' });
  await assert.rejects(s.applyBlocks(2n, 0, 0, [], false), { name: 'Error', message: 'Invalid call type' });
  await s.stop(1n);
  await s.stop(2n);
  assert.equal((await s.calls()).size, 0);
  await assert.rejects(s.pause(1n), notFound(1));
});

test('a private call is made, answers as one and is stopped', async () => {
  const s = new Sonorix();
  assert.equal(await s.createP2pCall(1n), undefined);
  assert.equal(await s.getCallType(1n), m.CallType.P2P);
  assert.equal(await s.getEmojisFingerprint(1n), '');
  await assert.rejects(s.createP2pCall(1n), /more than once/);
  await s.stop(1n);
  assert.equal((await s.calls()).size, 0);
});

test('signaling packets before connectP2p are not kept when larger than any signaling packet', async () => {
  const s = new Sonorix();
  await s.createP2pCall(1n);
  const { warn } = console;
  const warnings = new Recorder();
  console.warn = (text) => warnings.fn(text);
  m.setLogLevel(LogLevel.WARNING);
  try {
    // Neither is the peer's, and neither changes what the call does; only the first is kept.
    await s.sendSignalingData(1n, Buffer.alloc(128 << 10, 1));
    await s.sendSignalingData(1n, Buffer.alloc(16 << 20, 1));
    // Logged after the lines above, through the same log sink.
    await s.stop(7n);
    await warnings.until((calls) => calls.some(([t]) => t.endsWith('Call 7 not found, already removed')));
  } finally {
    m.setLogLevel(LogLevel.SILENT);
    console.warn = warn;
  }
  const dropped = warnings.calls.filter(([t]) => /Signaling packet of \d+ bytes before connect/.test(t));
  assert.deepEqual(dropped.map(([t]) => t.replace(/:\d+ /, ':N ')), [
    '[sonorix] p2p_call.cpp:N Signaling packet of 16777216 bytes before connect is larger than any signaling packet, dropping it',
  ]);
  await s.stop(1n);
});

test('every event setter takes a function', () => {
  const s = new Sonorix();
  for (const name of CLASS_METHODS.filter((n) => /^on[A-Z]/.test(n))) {
    assert.equal(s[name](() => {}), undefined, name);
    assert.throws(() => s[name]('not a function'), Error, name);
  }
});

const threadCount = () => fs.readdirSync('/proc/self/task').length;

test('collected objects take their threads with them', async () => {
  // The host's pool and the log sink exist once something ran.
  await new Sonorix().calls();
  await collectUntil(() => false, 10);
  const before = threadCount();
  let objects = Array.from({ length: 6 }, () => new Sonorix());
  await Promise.all(objects.map((s) => s.calls()));
  // One update thread each.
  assert.ok(threadCount() >= before + 6, `${threadCount()} threads, ${before} before`);
  objects = null;
  assert.ok(await collectUntil(() => threadCount() <= before), `${threadCount()} threads left`);
});

const WORKER = `
  const { parentPort, workerData } = require('node:worker_threads');
  const m = require(workerData.path);
  const objects = Array.from({ length: 3 }, () => new m.Sonorix());
  for (const s of objects) for (const setter of workerData.setters) s[setter](() => {});
  // Operations still in flight when the worker is told to go.
  for (const s of objects) {
    s.calls();
    s.stop(1n);
    s.createCall(2n).catch(() => {});
    s.getState(3n).catch(() => {});
  }
  parentPort.postMessage('running');
`;

test('worker threads make objects and go while their operations run', async () => {
  const main = new Sonorix();
  const setters = CLASS_METHODS.filter((n) => /^on[A-Z]/.test(n));
  for (let round = 0; round < 3; round++) {
    const workers = Array.from({ length: 3 }, () => {
      const worker = new Worker(WORKER, { eval: true, workerData: { path: modulePath, setters } });
      const exited = new Promise((resolve) => worker.once('exit', resolve));
      const running = new Promise((resolve, reject) => {
        worker.once('message', resolve);
        worker.once('error', reject);
      });
      return { worker, exited, running };
    });
    await Promise.all(workers.map(({ running }) => running));
    // Every other round ends them by force.
    if (round % 2) await Promise.all(workers.map(({ worker }) => worker.terminate()));
    await Promise.all(workers.map(({ exited }) => exited));
  }
  // The main thread's object is untouched by the workers' teardown.
  assert.equal((await main.calls()).size, 0);
  await assert.rejects(main.mute(4n), notFound(4));
  assert.equal(Sonorix.ping(), 'pong');
});
