'use strict';
// A group call that the service carries as a broadcast: the answer says "stream" (or "rtmp"), the
// call connects without a transport, and asks the script for the parts and the time it plays,
// through onRequestBroadcastPart and onRequestBroadcastTimestamp; the script's answers reach it.
// No network is used.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { modulePath, Recorder } = require('../support/modules');
const { syntheticCamera } = require('../support/synthetic_camera');

const m = require(modulePath);
const { Sonorix, ConnectionState, ConnectionKind, ConnectionMode, MediaSegmentPartStatus } = m;

const CHAT = 4242n;
const PART_LIMIT = 131072;
// One 10 ms frame of 48 kHz stereo 16-bit PCM.
const FRAME_BYTES = 1920;

test('a broadcast call asks the script for its parts and the time, and takes the answers', { timeout: 30000 }, async (t) => {
  const s = new Sonorix();
  t.after(() => s.stop(CHAT));
  const changes = new Recorder();
  const parts = new Recorder();
  const times = new Recorder();
  s.onConnectionChange(changes.fn);
  s.onRequestBroadcastPart(parts.fn);
  s.onRequestBroadcastTimestamp(times.fn);

  await s.createCall(CHAT);
  await s.setStreamSources(CHAT, m.StreamMode.PLAYBACK, {
    microphone: { mediaSource: m.MediaSource.EXTERNAL, input: '', sampleRate: 48000, channelCount: 2, keepOpen: false },
  });
  // Not before the broadcast mode.
  await assert.rejects(s.sendBroadcastTimestamp(CHAT, 1n), { message: 'MTProto stream not initialized' });

  await s.connect(CHAT, '{"stream":true}', false);
  assert.equal(await s.getConnectionMode(CHAT), ConnectionMode.STREAM);
  await changes.until((calls) => calls.length >= 2);
  assert.deepEqual(changes.calls, [
    [CHAT, { state: ConnectionState.CONNECTING, kind: ConnectionKind.NORMAL }],
    [CHAT, { state: ConnectionState.CONNECTED, kind: ConnectionKind.NORMAL }],
  ]);

  // The first part the stream wants, and the same part again after the script says it is not
  // ready yet.
  await parts.until((calls) => calls.length >= 1);
  const [chat, first] = parts.calls[0];
  assert.equal(chat, CHAT);
  assert.equal(first.partId, 0);
  assert.equal(first.limit, PART_LIMIT);
  assert.ok(first.segmentId > 0n);
  const before = parts.calls.length;
  // "Still downloading", or a value the stream does not act on, is handed over and dropped
  // there: the promise only says the answer got through.
  for (const status of [MediaSegmentPartStatus.DOWNLOADING, 7, -1]) {
    assert.equal(await s.sendBroadcastPart(CHAT, first.segmentId, first.partId, status, false, null), undefined, `status ${status}`);
  }
  await s.sendBroadcastPart(CHAT, first.segmentId, first.partId, MediaSegmentPartStatus.NOT_READY, false, null);
  await parts.until((calls) => calls.slice(before).some(([, r]) => r.segmentId === first.segmentId && r.partId === 0));

  // A single-stream (RTMP) broadcast asks for the time instead.
  await s.connect(CHAT, '{"rtmp":true}', false);
  assert.equal(await s.getConnectionMode(CHAT), ConnectionMode.RTMP);
  // Its stream is connected as the first one was.
  await changes.until((calls) => calls.length >= 4);
  assert.deepEqual(changes.calls.slice(2), [
    [CHAT, { state: ConnectionState.CONNECTING, kind: ConnectionKind.NORMAL }],
    [CHAT, { state: ConnectionState.CONNECTED, kind: ConnectionKind.NORMAL }],
  ]);
  await times.until((calls) => calls.length >= 1);
  assert.deepEqual(times.calls[0], [CHAT]);
  assert.equal(await s.sendBroadcastTimestamp(CHAT, 1797430430000n), undefined);
  await assert.rejects(s.connect(CHAT, '{"stream":true}', false), { message: 'Connection already made' });
});

// Every broadcast stream of the process runs its tasks on one thread, in the order they were
// given: once the stream of another call has visibly acted on an answer given after ours, ours
// has been acted on too.
const TIME = 1797430430000n;
// The segments planned from TIME start 2 s before it; a segment's id is its start plus 1 s.
const SEGMENT_IDS = [TIME - 1000n, TIME, TIME + 1000n];
const { SUCCESS, RESYNC_NEEDED } = MediaSegmentPartStatus;
const of = (chat) => (calls) => calls.filter(([c]) => c === chat);

test('a part handler set after connect is asked for the parts the stream wanted meanwhile', { timeout: 30000 }, async (t) => {
  const CALL = 4251n;
  const OTHER = 4252n;
  const s = new Sonorix();
  t.after(async () => {
    await s.stop(CALL);
    await s.stop(OTHER);
  });
  const times = new Recorder();
  s.onRequestBroadcastTimestamp(times.fn);
  for (const chat of [CALL, OTHER]) {
    await s.createCall(chat);
    await s.connect(chat, '{"rtmp":true}', false);
  }
  await times.until((calls) => of(CALL)(calls).length >= 1 && of(OTHER)(calls).length >= 1);
  await s.sendBroadcastTimestamp(CALL, TIME);
  await s.sendBroadcastTimestamp(OTHER, TIME);
  // The first segment is answered: the stream asks at once for the parts of the two after it,
  // and no handler is there to take the requests.
  await s.sendBroadcastPart(CALL, SEGMENT_IDS[0], 0, SUCCESS, false, []);
  const asked = of(OTHER)(times.calls).length;
  await s.sendBroadcastPart(OTHER, SEGMENT_IDS[0], 0, RESYNC_NEEDED, false, null);
  await times.until((calls) => of(OTHER)(calls).length > asked);

  const parts = new Recorder();
  s.onRequestBroadcastPart(parts.fn);
  await parts.until((calls) => SEGMENT_IDS.slice(1).every(
    (id) => of(CALL)(calls).some(([, r]) => r.segmentId === id)));
});

test('a time handler set after connect is asked for the time', { timeout: 30000 }, async (t) => {
  const CALL = 4253n;
  const OTHER = 4254n;
  const s = new Sonorix();
  t.after(async () => {
    await s.stop(CALL);
    await s.stop(OTHER);
  });
  const parts = new Recorder();
  s.onRequestBroadcastPart(parts.fn);
  for (const chat of [CALL, OTHER]) await s.createCall(chat);
  await s.connect(OTHER, '{"stream":true}', false);
  await s.connect(CALL, '{"rtmp":true}', false);
  await parts.until((calls) => of(OTHER)(calls).length >= 1);
  const [, wanted] = of(OTHER)(parts.calls)[0];
  // A time given unasked, then a resynchronisation that asks for the time anew, with no handler
  // to take the request.
  await s.sendBroadcastTimestamp(CALL, TIME);
  await s.sendBroadcastPart(CALL, SEGMENT_IDS[0], 0, RESYNC_NEEDED, false, null);
  // A part answered without bytes is asked for again at once.
  const again = (calls) => of(OTHER)(calls).filter(([, r]) => r.segmentId === wanted.segmentId &&
    r.partId === wanted.partId).length;
  const asked = again(parts.calls);
  await s.sendBroadcastPart(OTHER, wanted.segmentId, wanted.partId, SUCCESS, false, null);
  await parts.until((calls) => again(calls) > asked);

  const times = new Recorder();
  s.onRequestBroadcastTimestamp(times.fn);
  await times.until((calls) => of(CALL)(calls).length >= 1);
  assert.deepEqual(of(CALL)(times.calls)[0], [CALL]);
});

// A broadcast only plays. Whatever feeds the call's capture, a file or frames the script pushes,
// keeps it from becoming one, from a new call and from a stream alike; once it is one, neither
// a capture description nor a pushed frame is taken.
test('capture of any kind keeps a call out of RTMP mode, and RTMP mode takes no capture', { timeout: 30000 }, async (t) => {
  const NOT_IN_RTMP = { message: 'Streaming is not supported when using RTMP' };
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'sonorix-rtmp-')), 'silence.pcm');
  // 10 s of silence: a stream plays it at once, and a file played to its end feeds nothing.
  fs.writeFileSync(file, Buffer.alloc(FRAME_BYTES * 1000));
  t.after(() => fs.rmSync(path.dirname(file), { recursive: true, force: true }));
  const microphone = (mediaSource, input) => ({ mediaSource, input, sampleRate: 48000, channelCount: 2, keepOpen: true });
  const sources = [
    ['a file', microphone(m.MediaSource.FILE, file)],
    ['the script', microphone(m.MediaSource.EXTERNAL, '')],
  ];
  const s = new Sonorix();
  const cases = [];
  for (const [source, description] of sources) {
    for (const from of [ConnectionMode.NONE, ConnectionMode.STREAM]) cases.push([source, description, from]);
  }
  const chats = cases.map((_, i) => 4260n + BigInt(i));
  t.after(async () => {
    for (const chat of chats) await s.stop(chat);
  });
  for (const [i, [source, description, from]] of cases.entries()) {
    const what = `capture from ${source}, mode ${from}`;
    const chat = chats[i];
    await s.createCall(chat);
    if (from === ConnectionMode.STREAM) await s.connect(chat, '{"stream":true}', false);
    await s.setStreamSources(chat, m.StreamMode.CAPTURE, { microphone: description });
    await assert.rejects(s.connect(chat, '{"rtmp":true}', false), NOT_IN_RTMP, what);
    assert.equal(await s.getConnectionMode(chat), from, what);

    // Without capture the broadcast is taken; capture and pushed frames are refused from then on.
    await s.setStreamSources(chat, m.StreamMode.CAPTURE, {});
    await s.connect(chat, '{"rtmp":true}', false);
    assert.equal(await s.getConnectionMode(chat), ConnectionMode.RTMP, what);
    await assert.rejects(s.setStreamSources(chat, m.StreamMode.CAPTURE, { microphone: description }), NOT_IN_RTMP, what);
    await assert.rejects(s.sendExternalFrame(chat, m.StreamDevice.MICROPHONE, new Array(FRAME_BYTES).fill(0),
      { absoluteCaptureTimestampMs: 0n, rotation: 0, width: 0, height: 0 }), NOT_IN_RTMP, what);
  }
});

// A capture description and an "rtmp" answer given at the same time, as a script may when it
// starts a call: exactly one is refused, whichever comes second, and a call that became an RTMP
// broadcast captures nothing (no reader made, no command started), so it is never left in RTMP
// mode with capture it can no longer remove.
test('a capture description and an RTMP answer given together: exactly one is refused', { timeout: 60000 }, async (t) => {
  // For each source from each mode: 100 tries from a new call and 100 from a stream.
  const TRIES = 25;
  const NOT_IN_RTMP = 'Streaming is not supported when using RTMP';
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sonorix-rtmp-race-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const camera = syntheticCamera(t, Sonorix);
  assert.ok(camera, 'the synthetic camera is not listed');
  const file = path.join(dir, 'silence.pcm');
  fs.writeFileSync(file, Buffer.alloc(FRAME_BYTES * 100));
  const microphone = (mediaSource, input) => ({ microphone: { mediaSource, input, sampleRate: 48000, channelCount: 2, keepOpen: true } });
  // The command leaves a mark when it starts: a broadcast must never have started it.
  const started = (chat) => path.join(dir, `started-${chat}`);
  const sources = [
    ['the script', () => microphone(m.MediaSource.EXTERNAL, '')],
    ['a file', () => microphone(m.MediaSource.FILE, file)],
    ['a command', (chat) => microphone(m.MediaSource.SHELL, `echo $$ > ${started(chat)}; exec cat /dev/zero`)],
    ['the synthetic camera', () => ({
      camera: { mediaSource: m.MediaSource.DEVICE, input: camera.metadata, width: 320, height: 240, fps: 15, keepOpen: true },
    })],
  ];

  const s = new Sonorix();
  let chat = 4270n;
  const won = { capture: 0, rtmp: 0 };
  for (const from of [ConnectionMode.NONE, ConnectionMode.STREAM]) {
    for (const [source, describe] of sources) {
      for (let i = 0; i < TRIES; i++) {
        const what = `capture from ${source} and an RTMP answer, mode ${from}, try ${i}`;
        chat += 1n;
        const description = describe(chat);
        await s.createCall(chat);
        try {
          if (from === ConnectionMode.STREAM) await s.connect(chat, '{"stream":true}', false);
          // Given in either order, so that each wins now and then.
          const given = [
            () => s.setStreamSources(chat, m.StreamMode.CAPTURE, description),
            () => s.connect(chat, '{"rtmp":true}', false),
          ];
          if (i % 2) given.reverse();
          const settled = await Promise.allSettled(given.map((give) => give()));
          if (i % 2) settled.reverse();
          const [capture, rtmp] = settled;
          const refused = [capture, rtmp].filter((r) => r.status === 'rejected');
          assert.equal(refused.length, 1, `${what}: ${refused.length} refused`);
          assert.equal(refused[0].reason.message, NOT_IN_RTMP, what);
          const mode = await s.getConnectionMode(chat);
          const { capture: status } = (await s.calls()).get(chat);
          const { videoStopped } = await s.getState(chat);
          if (rtmp.status === 'fulfilled') {
            won.rtmp += 1;
            assert.equal(mode, ConnectionMode.RTMP, what);
            assert.equal(status, m.StreamStatus.IDLING, what);
            assert.equal(videoStopped, true, what);
            assert.equal(fs.existsSync(started(chat)), false, `${what}: the command was started`);
          } else {
            won.capture += 1;
            assert.equal(mode, from, what);
            if (description.camera) assert.equal(videoStopped, false, what);
          }
        } finally {
          await s.stop(chat);
        }
      }
    }
  }
  t.diagnostic(`capture taken ${won.capture} times, the broadcast ${won.rtmp} times`);
});
