'use strict';
// Event bridges: what each handler receives, replacing handlers, handlers that throw, and the
// bound on queued frames. The stand-in core raises each event from a native thread.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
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

test('a handler that throws still receives the next events', async () => {
  const s = new Sonorix();
  const recorder = new Recorder();
  const thrown = [];
  const onWarning = (w) => thrown.push(w);
  process.on('warning', onWarning);
  s.onFrames((chat, mode, device, frames) => {
    recorder.fn(frames[0].ssrc);
    if (frames[0].ssrc === 0n) throw new Error('handler failed');
  });
  // Three events queued together: the first throws, the two behind it still arrive.
  testing.raiseFrames(s, 3, 1);
  await recorder.until((calls) => calls.length === 3);
  assert.deepEqual(recorder.calls.flat(), [0n, 1n, 2n]);
  testing.raiseFrames(s, 1, 1);
  await recorder.until((calls) => calls.length === 4);
  process.off('warning', onWarning);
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
