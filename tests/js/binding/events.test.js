'use strict';
// Event bridges: what each handler receives, replacing handlers, handlers that throw, the bound
// on queued frames, slow handlers (also in a script whose timers were faked while it loaded the
// module), and the queued events of a call that stop() takes back. The stand-in core raises each
// event from a native thread.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { testModulePath, Recorder } = require('../support/modules');

const m = require(testModulePath);
const { Sonorix, testing } = m;

const CHAT = -100123n;
const EVENTS = [
  ['onUpgrade', [CHAT, {
    muted: false, videoPaused: true, videoStopped: false, presentationPaused: true,
    presentationStopped: false,
  }]],
  ['onStreamEnd', [CHAT, m.StreamType.VIDEO, m.StreamDevice.SCREEN]],
  ['onConnectionChange', [CHAT, { state: m.ConnectionState.CLOSED, kind: m.ConnectionKind.PRESENTATION }]],
  ['onFrames', [CHAT, m.StreamMode.PLAYBACK, m.StreamDevice.CAMERA, [
    {
      ssrc: 2n ** 63n - 1n,
      data: Buffer.alloc(6, 0xff),
      frameData: { absoluteCaptureTimestampMs: -5n, rotation: 270, width: 65535, height: 1 },
    },
    {
      ssrc: 7n,
      data: Buffer.alloc(0),
      frameData: { absoluteCaptureTimestampMs: -5n, rotation: 270, width: 65535, height: 1 },
    },
  ]]],
  ['onSignalingData', [CHAT, Buffer.from([0, 1, 254, 255])]],
  ['onRemoteSourceChange', [CHAT, { ssrc: 4294967295, state: m.StreamStatus.PAUSED, device: m.StreamDevice.CAMERA }]],
  ['onRequestBroadcastPart', [CHAT, {
    segmentId: -(2n ** 63n), partId: -2, limit: 3, timestamp: 1700000000123n, qualityUpdate: true,
    channelId: 4, quality: m.MediaSegmentQuality.MEDIUM,
  }]],
  ['onRequestBroadcastTimestamp', [CHAT]],
  ['onRequestParticipants', [CHAT]],
  ['onOutboundBlock', [CHAT, Buffer.alloc(0)]],
  ['onSubchainRequest', [CHAT, { subchain: 1, height: 100, limit: -1 }]],
  ['onUpdateEmojis', [CHAT, '\u{1F600} emoji']],
];

test('every handler receives the chat id first and its event converted, with this undefined', async () => {
  const s = new Sonorix();
  for (const [event, expected] of EVENTS) {
    const recorder = new Recorder();
    let receiver = 'unset';
    assert.equal(s[event](function handler(...args) {
      receiver = this;
      recorder.fn(...args);
    }), undefined);
    assert.equal(testing.raise(s, event), true);
    await recorder.until((calls) => calls.length === 1);
    assert.deepEqual(recorder.calls[0], expected, event);
    assert.equal(receiver, undefined, event);
  }
});

test('a new handler replaces the old one; a refused one leaves it in place', async () => {
  const s = new Sonorix();
  const first = new Recorder();
  const second = new Recorder();
  s.onStreamEnd(first.fn);
  testing.raise(s, 'onStreamEnd');
  await first.until((calls) => calls.length === 1);
  for (const notAFunction of [undefined, 5, {}, 'f']) {
    assert.throws(() => s.onStreamEnd(notAFunction), { name: 'Error', message: 'Invalid argument' });
  }
  assert.throws(() => s.onStreamEnd(), { message: 'Invalid argument' });
  testing.raise(s, 'onStreamEnd');
  await first.until((calls) => calls.length === 2);
  s.onStreamEnd(second.fn);
  testing.raise(s, 'onStreamEnd');
  await second.until((calls) => calls.length === 1);
  assert.equal(first.calls.length, 2);
});

// Runs `body` in a node process of its own with the test module loaded as `m`, the object `s`
// and `testing` at hand; gives the child's exit status, signal, stdout and stderr.
function runChild(body) {
  const script = `
    const m = require(${JSON.stringify(testModulePath)});
    const { Sonorix, testing } = m;
    const s = new Sonorix();
    ${body}
  `;
  return spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000 });
}

test('a handler that throws is an uncaught exception of the host, reported with its stack', () => {
  const child = runChild(`
    s.onStreamEnd(function failingStreamEndHandler() { throw new RangeError('handler failed'); });
    testing.raise(s, 'onStreamEnd');
    // The event is queued before the loop starts: long before these turns are over, the
    // uncaught exception must have ended the process.
    let turns = 0;
    (function turn() { if (++turns < 1000) setImmediate(turn); })();
  `);
  assert.equal(child.signal, null, 'the child had to be killed');
  assert.equal(child.status, 1, `exit status ${child.status}: ${child.stderr}`);
  assert.match(child.stderr, /RangeError: handler failed\n\s+at failingStreamEndHandler /);
  assert.doesNotMatch(child.stderr, /DEP0168/);
});

test('uncaughtException sees what a handler threw; the handler still receives the next events', () => {
  const child = runChild(`
    const thrown = [];
    const seen = [];
    const received = [];
    process.on('uncaughtException', (error) => seen.push(error));
    s.onFrames((chat, mode, device, frames) => {
      received.push(Number(frames[0].ssrc));
      if (frames[0].ssrc !== 1n) return;
      const error = new Error('frame handler failed');
      thrown.push(error);
      throw error;
    });
    // Three events queued together: the second throws, the one behind it still arrives; so
    // does a later one.
    testing.raiseFrames(s, 3, 1);
    const keepAlive = setInterval(() => {}, 1 << 30);
    (function check() {
      if (received.length < 3) return setImmediate(check);
      if (received.length === 3) testing.raiseFrames(s, 1, 1);
      if (received.length < 4) return setImmediate(check);
      clearInterval(keepAlive);
      process.stdout.write(JSON.stringify({
        received,
        same: seen.length === 1 && seen[0] === thrown[0],
        stack: seen[0]?.stack,
      }));
    })();
  `);
  assert.equal(child.status, 0, child.stderr);
  const { received, same, stack } = JSON.parse(child.stdout);
  assert.deepEqual(received, [0, 1, 2, 0]);
  assert.equal(same, true, 'uncaughtException did not receive the thrown error');
  assert.match(stack, /^Error: frame handler failed\n\s+at /);
  assert.doesNotMatch(child.stderr, /DEP0168/);
});

test('a handler that throws in a worker ends the worker with that error', async () => {
  const { Worker } = require('node:worker_threads');
  const worker = new Worker(`
    const { workerData } = require('node:worker_threads');
    const { Sonorix, testing } = require(workerData.path);
    const s = new Sonorix();
    s.onUpgrade(() => { throw new TypeError('worker handler failed'); });
    testing.raise(s, 'onUpgrade');
    let turns = 0;
    (function turn() { if (++turns < 1000) setImmediate(turn); })();
  `, { eval: true, workerData: { path: testModulePath } });
  const errors = [];
  worker.on('error', (error) => errors.push(error));
  const code = await new Promise((resolve) => worker.once('exit', resolve));
  assert.equal(errors.length, 1, 'the worker reported no error');
  assert.equal(errors[0].name, 'TypeError');
  assert.equal(errors[0].message, 'worker handler failed');
  assert.equal(code, 1);
});

test('frames queued while the script is busy: the oldest go beyond the bound, counted in a warning', async () => {
  const s = new Sonorix();
  const warnings = new Recorder();
  const { warn } = console;
  console.warn = warnings.fn;
  m.setLogLevel(m.LogLevel.WARNING);
  try {
    const frames = new Recorder();
    s.onFrames((chat, mode, device, list) => frames.fn(list[0].ssrc, list[0].data.length));
    // raiseFrames returns once all are raised, so the script thread is busy throughout.
    testing.raiseFrames(s, 2000, 16);
    await frames.until((calls) => calls.at(-1)?.[0] === 1999n);
    assert.equal(frames.calls.length, 512);
    assert.deepEqual(frames.calls.map(([ssrc]) => ssrc),
      Array.from({ length: 512 }, (_, i) => BigInt(1488 + i)));
    await warnings.until((calls) => calls.some(([text]) => /onFrames: 1488 events dropped/.test(text)));
    assert.match(warnings.calls.find(([t]) => /onFrames/.test(t))[0],
      /^\[sonorix\] callback_bridge\.cpp:\d+ onFrames: 1488 events dropped while the script thread was busy$/);

    // Big frames are bounded by bytes as well: 64 MiB at most stay queued.
    const big = new Recorder();
    s.onFrames((chat, mode, device, list) => big.fn(list[0].ssrc, list[0].data.length));
    testing.raiseFrames(s, 80, 1 << 20);
    await big.until((calls) => calls.at(-1)?.[0] === 79n);
    assert.ok(big.calls.length < 64, `${big.calls.length} big frames kept`);
    assert.ok(big.calls.length > 32, `${big.calls.length} big frames kept`);
    assert.deepEqual(big.calls.map(([ssrc]) => ssrc),
      Array.from({ length: big.calls.length }, (_, i) => BigInt(80 - big.calls.length + i)));
  } finally {
    console.warn = warn;
    m.setLogLevel(m.LogLevel.SILENT);
  }
});

// Spins for `ms` milliseconds of wall time: a handler that has that much work to do per event.
function work(ms) {
  const until = performance.now() + ms;
  while (performance.now() < until);
}

test('a frames handler slower than its frames leaves the loop running: timers fire, stop settles', async () => {
  const s = new Sonorix();
  // As a media thread would, the stand-in raises the next frame while the handler still works
  // on the last one (15 ms of work per 10 ms frame): the script never catches up.
  const DELIVERIES = 40;
  let delivered = 0;
  const firings = [];        // deliveries done when the interval fired
  let stopCalledAt = null;
  let stopSettledAt = null;
  const interval = setInterval(() => firings.push(delivered), 100);
  const done = new Recorder();
  s.onFrames(() => {
    delivered++;
    if (delivered === 5) {
      stopCalledAt = delivered;
      // Another chat's call: stopping the frames' own would end them.
      s.stop(2n).then(() => { stopSettledAt = delivered; });
    }
    work(15);
    if (delivered < DELIVERIES) testing.raiseFrames(s, 1, 1);
    else done.fn();
  });
  testing.raiseFrames(s, 1, 1);
  await done.until((calls) => calls.length === 1);
  clearInterval(interval);
  // Every delivery took 15 ms: seven of them make 100 ms, so the interval is due after at most
  // seven; with one wake-up's deliveries in between before the loop gets to it.
  assert.ok(firings.length >= 3, `the interval fired ${firings.length} times in ${DELIVERIES} deliveries`);
  const gaps = firings.map((at, i) => at - (i ? firings[i - 1] : 0));
  assert.ok(Math.max(...gaps) <= 9, `deliveries between firings: ${gaps}`);
  assert.notEqual(stopSettledAt, null, 'stop() had not settled when the deliveries ended');
  assert.ok(stopSettledAt - stopCalledAt <= 3, `stop() settled ${stopSettledAt - stopCalledAt} deliveries later`);
});

// Events raised while the script thread is busy wait in the binding's queues; those of a call the
// script has stopped must not reach it once stop() settled, while every other chat's still do, as
// do those of a new call made under the same chat id afterwards.
for (const { name, stopFails, replaceHandlers } of [
  { name: 'stop resolves', stopFails: false, replaceHandlers: false },
  { name: 'stop rejects', stopFails: true, replaceHandlers: false },
  { name: 'the handlers were replaced since', stopFails: false, replaceHandlers: true },
]) {
  test(`no event queued for a stopped chat id arrives after stop settles (${name})`, { timeout: 60000 }, async () => {
    const s = new Sonorix();
    const STOPPED = -100123n;
    const OTHER = 42n;
    const ROUNDS = 10;
    let settled = false;
    const delivered = [];  // [event, chat id, whether stop() had settled]
    const seen = new Recorder();
    const setHandlers = () => {
      for (const [event] of EVENTS) {
        s[event]((chat) => {
          delivered.push([event, chat, settled]);
          work(2);  // slower than they were raised: each kind takes several turns of the loop
          seen.fn();
        });
      }
    };
    setHandlers();
    for (let i = 0; i < ROUNDS; i++) {
      for (const [event] of EVENTS) {
        testing.raise(s, event, STOPPED);
        testing.raise(s, event, OTHER);
      }
    }
    if (replaceHandlers) setHandlers();
    if (stopFails) testing.failNext(s, 'library', 'stop failed');
    const stopping = s.stop(STOPPED);
    await (stopFails ? assert.rejects(stopping, { message: 'stop failed' }) : stopping);
    settled = true;
    // A new call under the same chat id, then one more event of the other chat.
    for (const [event] of EVENTS) {
      testing.raise(s, event, STOPPED);
      testing.raise(s, event, OTHER);
    }

    // A handler's events arrive in the order raised: once every event of the other chat has
    // arrived, so has, or has been dropped, every event raised before it.
    const count = (event, chat, after) =>
      delivered.filter(([e, c, a]) => e === event && c === chat && a === after).length;
    await seen.until(() => EVENTS.every(([event]) =>
      count(event, OTHER, false) + count(event, OTHER, true) === ROUNDS + 1));
    // One of each kind: the new call's.
    assert.deepEqual(
      Object.fromEntries(EVENTS.map(([event]) => [event, count(event, STOPPED, true)])),
      Object.fromEntries(EVENTS.map(([event]) => [event, 1])),
      'events of the stopped chat id delivered after stop settled');
  });
}

test('events queued together reach a slow handler in order, a few per turn of the loop', async () => {
  const s = new Sonorix();
  let turns = 0;
  let turning = true;
  (function turn() { if (turning) { turns++; setImmediate(turn); } })();
  const deliveries = new Recorder();
  s.onFrames((chat, mode, device, frames) => {
    deliveries.fn(Number(frames[0].ssrc), turns);
    work(4);
  });
  testing.raiseFrames(s, 40, 1);
  await deliveries.until((calls) => calls.length === 40);
  turning = false;
  assert.deepEqual(deliveries.calls.map(([ssrc]) => ssrc), Array.from({ length: 40 }, (_, i) => i));
  // A wake-up hands events over for a bounded time only: 4 ms each, so never 40 in one turn.
  const perTurn = new Map();
  for (const [, turn] of deliveries.calls) perTurn.set(turn, (perTurn.get(turn) ?? 0) + 1);
  assert.ok(Math.max(...perTurn.values()) <= 5, `deliveries per turn: ${[...perTurn.values()]}`);
});

test('a script that faked the timers while it loaded the module still gets every event', () => {
  // A test framework's fake clock, installed before the module is loaded and removed afterwards:
  // nothing it was given ever runs. Then handlers slower than the 10 ms of a turn, so that each
  // event of a private call (its signaling packets, emoji and connection changes) needs a turn
  // of its own: all must arrive within a bounded number of turns.
  const script = `
    const { requireWithFakedTimers } =
      require(${JSON.stringify(path.join(__dirname, '..', 'support', 'faked_timers.js'))});
    const { Sonorix, testing } = requireWithFakedTimers(${JSON.stringify(testModulePath)});

    const s = new Sonorix();
    const RAISED = { onSignalingData: 4, onUpdateEmojis: 1, onConnectionChange: 2 };
    const received = [];
    for (const event of Object.keys(RAISED)) {
      s[event](() => {
        received.push(event);
        const until = performance.now() + 15;
        while (performance.now() < until);
      });
      for (let i = 0; i < RAISED[event]; i++) testing.raise(s, event);
    }
    const total = Object.values(RAISED).reduce((a, b) => a + b);
    const keepAlive = setInterval(() => {}, 1 << 30);
    let turns = 0;
    (function turn() {
      if (received.length < total && ++turns < 100) return setImmediate(turn);
      clearInterval(keepAlive);
      process.stdout.write(JSON.stringify({ received: received.length, total, turns }));
    })();
  `;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000 });
  assert.equal(child.status, 0, child.stderr);
  const { received, total, turns } = JSON.parse(child.stdout);
  assert.equal(received, total, `${received} of ${total} events arrived in ${turns} turns`);
});

test('frames dropped while the script stays behind are logged once, and their total when it catches up', async () => {
  const s = new Sonorix();
  const warnings = new Recorder();
  const { warn } = console;
  console.warn = warnings.fn;
  m.setLogLevel(m.LogLevel.WARNING);
  try {
    // The stand-in raises two frames for every one the handler takes, 2000 times: frames are
    // dropped on almost every turn of the loop.
    let delivered = 0;
    const last = new Recorder();
    s.onFrames((chat, mode, device, frames) => {
      if (frames[0].data.length === 7) return last.fn();
      delivered++;
      if (delivered < 2000) testing.raiseFrames(s, 2, 1);
      else if (delivered === 2000) testing.raiseFrames(s, 1, 7);  // the last one
      return undefined;
    });
    testing.raiseFrames(s, 512, 1);
    await last.until((calls) => calls.length > 0);
    // Logged on the script thread after what the last wake-up logged.
    testing.log('warning', 'drops marker');
    await warnings.until((calls) => calls.some(([t]) => t.endsWith('drops marker')));
    const lines = warnings.calls.map(([t]) => t).filter((t) => /onFrames/.test(t));
    assert.equal(lines.length, 2, lines.join('\n'));
    const [first, total] = lines.map((t) => /onFrames: (\d+) (more )?events dropped while the script thread was busy$/.exec(t));
    assert.ok(first && !first[2] && total && total[2], lines.join('\n'));
    // Every frame raised was either delivered or counted.
    assert.equal(Number(first[1]) + Number(total[1]) + delivered + 1, 512 + 2 * 1999 + 1);
  } finally {
    console.warn = warn;
    m.setLogLevel(m.LogLevel.SILENT);
  }
});

test('a registered handler does not keep the process alive', () => {
  const script = `
    const { Sonorix } = require(${JSON.stringify(testModulePath)});
    const s = new Sonorix();
    s.onConnectionChange(() => {});
    s.onFrames(() => {});
  `;
  // A handler that held the event loop would keep this child running until the bound kills it.
  const child = spawnSync(process.execPath, ['-e', script], { timeout: 60000, encoding: 'utf8' });
  assert.equal(child.signal, null, 'the child had to be killed');
  assert.equal(child.status, 0, child.stderr);
});
