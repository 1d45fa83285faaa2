'use strict';
// A broadcast played from a script: the call asks for the parts, the script answers with parts
// made by the ffmpeg command line, and the library plays them in real time into the call's
// playback sinks. The switch from a broadcast to the group server needs the loopback-only
// namespace (SONORIX_LOOPBACK_ONLY=1); the rest uses no network.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { modulePath, Recorder } = require('../support/modules');
const { makeParts } = require('../support/broadcast_parts');

const serverDir = path.join(__dirname, '..', '..', 'support', 'group-server');
const { dominantFrequency, WINDOW } = require(path.join(serverDir, 'dominant_frequency'));

const m = require(modulePath);
const { Sonorix, MediaSource, StreamMode, StreamDevice, ConnectionState, ConnectionMode } = m;
const { NOT_READY, SUCCESS } = m.MediaSegmentPartStatus;

const TONE_HZ = 440;
const TONE_SSRC = 11;
const VIDEO = { endpoint: 'cam', width: 64, height: 48, fps: 25 };
// The script hands parts over as Arrays of byte values.
const PARTS = Object.fromEntries(Object.entries(makeParts({
  hz: TONE_HZ, ssrc: TONE_SSRC, endpoints: ['cam', 'screen'], seconds: 1, video: VIDEO,
})).map(([kind, bytes]) => [kind, Array.from(bytes)]));
const STEP = 480;  // samples of one 10 ms step of 48 kHz mono
const SEGMENT_STEPS = 100;
// Between neighbouring samples a 440 Hz sine at half scale moves at most ~950; a lost or
// repeated step jumps far more.
const MAX_SAMPLE_MOVE = 2500;
const LIMIT_MS = 20000;

// Polls `probe` until it holds, for at most `limitMs`: playback runs in real time.
async function waitFor(probe, limitMs = LIMIT_MS) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await probe();
    if (value || Date.now() >= deadline) return value;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

const rms = (samples) => Math.sqrt(samples.reduce((sum, v) => sum + v * v, 0) / samples.length);

// The 10 ms steps of a mono 48 kHz file: those with sound, and whether every other one is
// exact silence (what the file writer puts in while nothing plays).
function stepsOf(file) {
  const pcm = fs.existsSync(file) ? fs.readFileSync(file) : Buffer.alloc(0);
  const loud = [];
  let silent = true;
  for (let at = 0; at + 2 * STEP <= pcm.length; at += 2 * STEP) {
    const samples = Array.from({ length: STEP }, (_, i) => pcm.readInt16LE(at + 2 * i));
    if (rms(samples) > 3000) loud.push(samples);
    else silent &&= samples.every((v) => v === 0);
  }
  return { loud, silent };
}

test('a broadcast plays into a file as a continuous tone of the answered length; a part not ready is asked for again', { timeout: 60000 }, async (t) => {
  const CHAT = 2801n;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sonorix-broadcast-'));
  const out = path.join(dir, 'played.pcm');
  const s = new Sonorix();
  t.after(async () => {
    await s.stop(CHAT);
    fs.rmSync(dir, { recursive: true, force: true });
  });

  // The first three segments asked for are answered, the very first request only after a
  // NOT_READY; every later segment stays not ready, so playback runs dry after three seconds.
  const answered = [];
  const requests = new Recorder();
  let refused = null;
  s.onRequestBroadcastPart((chat, request) => {
    requests.fn(request);
    if (answered.length < 3 && !answered.includes(request.timestamp)) answered.push(request.timestamp);
    const first = refused === null;
    if (first) {
      refused = request;
      // Still downloading: changes nothing, the answer that counts comes next.
      s.sendBroadcastPart(chat, request.segmentId, request.partId, m.MediaSegmentPartStatus.DOWNLOADING, false, null)
        .catch((error) => requests.fn({ error }));
    }
    const ready = !first && answered.includes(request.timestamp);
    s.sendBroadcastPart(chat, request.segmentId, request.partId, ready ? SUCCESS : NOT_READY, false,
      ready ? PARTS.audio : null).catch((error) => requests.fn({ error }));
  });

  await s.createCall(CHAT);
  await s.setStreamSources(CHAT, StreamMode.PLAYBACK, {
    microphone: { mediaSource: MediaSource.FILE, input: out, sampleRate: 48000, channelCount: 1, keepOpen: false },
  });
  await s.connect(CHAT, '{"stream":true}', false);
  assert.equal(await s.getConnectionMode(CHAT), ConnectionMode.STREAM);

  // The part refused first is asked for again, and then played.
  await requests.until((calls) => calls.filter(([r]) => r.segmentId === refused?.segmentId &&
    r.partId === refused.partId).length >= 2);
  for (const [r] of requests.calls) {
    assert.equal(r.error, undefined);
    assert.deepEqual([r.partId, r.limit, r.channelId, r.qualityUpdate], [0, 131072, 0, false], 'audio parts only');
  }

  assert.ok(await waitFor(() => stepsOf(out).loud.length >= 3 * SEGMENT_STEPS), 'three seconds played');
  // Dry: the later segments are asked for again and again (a retry each 100 ms), and nothing
  // more plays.
  const later = (calls) => calls.filter(([r]) => !answered.includes(r.timestamp)).length;
  const before = later(requests.calls);
  await requests.until((calls) => later(calls) >= before + 5);
  const { loud, silent } = stepsOf(out);
  assert.equal(loud.length, 3 * SEGMENT_STEPS);
  assert.ok(silent, 'a step that is neither the tone nor silence');

  // The three seconds follow each other without a lost or repeated step, at the tone's pitch.
  const samples = loud.flat();
  for (let i = 1; i < samples.length; ++i) {
    assert.ok(Math.abs(samples[i] - samples[i - 1]) < MAX_SAMPLE_MOVE, `a jump at sample ${i}`);
  }
  for (const at of [0, samples.length / 2, samples.length - WINDOW]) {
    const frequency = dominantFrequency(Int16Array.from(samples.slice(at, at + WINDOW)), 48000);
    assert.ok(Math.abs(frequency - TONE_HZ) <= 10, `${frequency} Hz at sample ${at}`);
  }
});

// A broadcast call whose parts are answered at once, audio with the tone and video with
// `videoPart`, its sound and pictures recorded; set up up to its connect.
async function playbackWithVideo(t, chat, videoPart) {
  const s = new Sonorix();
  t.after(() => s.stop(chat));
  const requests = new Recorder();
  s.onRequestBroadcastPart((c, request) => {
    requests.fn(request);
    const data = request.channelId === 0 ? PARTS.audio : videoPart;
    s.sendBroadcastPart(c, request.segmentId, request.partId, SUCCESS, request.qualityUpdate, data)
      .catch((error) => requests.fn({ error }));
  });
  const heard = new Recorder();
  const seen = new Recorder();
  s.onFrames((c, mode, device, frames) => {
    assert.equal(c, chat);
    assert.equal(mode, StreamMode.PLAYBACK);
    for (const frame of frames) (device === StreamDevice.CAMERA ? seen : heard).fn(frame);
  });
  await s.createCall(chat);
  await s.setStreamSources(chat, StreamMode.PLAYBACK, {
    microphone: { mediaSource: MediaSource.EXTERNAL, input: '', sampleRate: 48000, channelCount: 1, keepOpen: false },
    camera: { mediaSource: MediaSource.EXTERNAL, input: '', width: 0, height: 0, fps: 0, keepOpen: false },
  });
  return { s, requests, heard, seen };
}

test('video of a broadcast endpoint is asked for and shown only once its mapping is known', { timeout: 60000 }, async (t) => {
  const CHAT = 2802n;
  const { s, requests, heard, seen } = await playbackWithVideo(t, CHAT, PARTS.video);
  await s.connect(CHAT, '{"stream":true}', false);

  // A second of sound, and neither a video request nor a picture: no endpoint is mapped yet.
  await heard.until((calls) => calls.length >= 100);
  assert.deepEqual(seen.calls, []);
  assert.ok(requests.calls.every(([r]) => r.error === undefined && r.channelId === 0));

  // A camera: three simulcast layers, each with its retransmission stream.
  const groups = [
    { semantics: 'SIM', ssrcs: [777, 779, 781] },
    { semantics: 'FID', ssrcs: [777, 778] },
    { semantics: 'FID', ssrcs: [779, 780] },
    { semantics: 'FID', ssrcs: [781, 782] },
  ];
  const ssrc = await s.addIncomingVideo(CHAT, 5n, VIDEO.endpoint, groups);
  assert.equal(ssrc, 777);
  await seen.until((calls) => calls.length >= 10);
  for (const [frame] of seen.calls) {
    assert.equal(frame.ssrc, BigInt(ssrc));
    assert.deepEqual([frame.frameData.width, frame.frameData.height], [VIDEO.width, VIDEO.height]);
  }
  const video = requests.calls.map(([r]) => r).filter((r) => r.channelId !== 0);
  assert.ok(video.length > 0);
  // "cam" is the first endpoint the parts name; a camera is asked for at medium quality.
  for (const r of video) assert.deepEqual([r.channelId, r.quality], [1, m.MediaSegmentQuality.MEDIUM]);
});

// A broadcast whose endpoint "cam" shows `video` (the video option of makeParts): a second of
// sound, then the camera is added; returns once five more seconds of sound have come after video
// was first asked for. The first segment with video plays within the three seconds buffered ahead.
async function playVideoAfterASecond(t, chat, video) {
  const parts = makeParts({ hz: TONE_HZ, ssrc: TONE_SSRC, endpoints: ['cam'], seconds: 1, video: { endpoint: 'cam', ...video } });
  assert.ok(parts.video.length < 131072, `a part of ${parts.video.length} bytes`);
  const { s, requests, heard, seen } = await playbackWithVideo(t, chat, parts.video);
  await s.connect(chat, '{"stream":true}', false);
  await heard.until((calls) => calls.length >= 100);
  await s.addIncomingVideo(chat, 5n, 'cam', [{ semantics: 'SIM', ssrcs: [777] }]);
  await requests.until((calls) => calls.some(([r]) => r.channelId !== undefined && r.channelId !== 0));
  const before = heard.calls.length;
  await heard.until((calls) => calls.length >= before + 500);
  assert.ok(requests.calls.every(([r]) => r.error === undefined));
  return seen.calls.map(([frame]) => `${frame.frameData.width}x${frame.frameData.height}`);
}

test('video of larger pictures than a broadcast shows is refused and its sound plays on', { timeout: 60000 }, async (t) => {
  const shown = await playVideoAfterASecond(t, 2804n, { width: 3856, height: 2160, fps: 5, plain: true });
  assert.equal(shown.length, 0, 'pictures shown');
});

test('video whose pictures grow larger than a broadcast shows within a part is refused from there on and its sound plays on', { timeout: 60000 }, async (t) => {
  // The MP4's headers tell 64x48: 15 such pictures, then the stream changes to 7680x1080.
  const shown = await playVideoAfterASecond(t, 2805n, { width: 64, height: 48, fps: 25, grow: { width: 7680, height: 1080, after: 0.6 } });
  assert.ok(shown.length >= 15, `${shown.length} pictures shown`);
  assert.deepEqual([...new Set(shown)], ['64x48']);
});

const skipServer = process.env.SONORIX_LOOPBACK_ONLY !== '1' &&
  'the group-call test server runs only with SONORIX_LOOPBACK_ONLY=1 in a loopback-only namespace';

test('a broadcast switched to RTC joins the group server and hears it', { skip: skipServer, timeout: 90000 }, async (t) => {
  const { ServerClient } = require(path.join(serverDir, 'server_client'));
  const { ToneListener } = require(path.join(serverDir, 'call_media'));
  const CHAT = 2803n;
  const SERVER_TONE = 1000;
  const server = await ServerClient.start();
  const s = new Sonorix();
  t.after(async () => {
    await s.stop(CHAT);
    await server.close();
  });
  const changes = new Recorder();
  const requests = new Recorder();
  const heard = new ToneListener(1);
  s.onConnectionChange(changes.fn);
  s.onRequestBroadcastPart((chat, request) => {
    requests.fn(request);
    s.sendBroadcastPart(chat, request.segmentId, request.partId, SUCCESS, false, PARTS.audio)
      .catch((error) => requests.fn({ error }));
  });
  s.onFrames((chat, mode, device, frames) => {
    if (mode === StreamMode.PLAYBACK && device === StreamDevice.MICROPHONE) {
      for (const frame of frames) heard.add(frame.data);
    }
  });

  const payload = await s.createCall(CHAT);
  await s.setStreamSources(CHAT, StreamMode.PLAYBACK, {
    microphone: { mediaSource: MediaSource.EXTERNAL, input: '', sampleRate: 48000, channelCount: 1, keepOpen: false },
  });
  await s.connect(CHAT, '{"stream":true}', false);
  // The broadcast plays first: its tone is heard.
  const near = (wanted) => Math.abs((heard.frequency() ?? 0) - wanted) <= 10;
  assert.ok(await waitFor(() => near(TONE_HZ)), `heard ${heard.frequency()} Hz from the broadcast`);

  // The service moves the call to RTC: the same join payload goes to the server, and its
  // answer connects the call, whose sound now comes from the server.
  const joined = await server.request({ cmd: 'join', payload, tone: SERVER_TONE });
  const connectedBefore = changes.calls.filter(([, i]) => i.state === ConnectionState.CONNECTED).length;
  await s.connect(CHAT, joined.answer, false);
  assert.equal(await s.getConnectionMode(CHAT), ConnectionMode.RTC);
  await changes.until((calls) => calls.filter(([, i]) => i.state === ConnectionState.CONNECTED).length > connectedBefore);
  assert.ok(await waitFor(() => near(SERVER_TONE)), `heard ${heard.frequency()} Hz after the switch`);
  assert.ok(await waitFor(async () => (await server.stats(joined.conn)).dtls === 'connected'), 'the server sees no call');

  // The broadcast is gone: no more part requests, and its answers are refused.
  const asked = requests.calls.length;
  await assert.rejects(s.sendBroadcastPart(CHAT, 1n, 0, SUCCESS, false, []), { message: 'MTProto stream not initialized' });
  await assert.rejects(s.connect(CHAT, joined.answer, false), { message: 'Connection already made' });
  heard.samples = 0;
  assert.ok(await waitFor(() => near(SERVER_TONE)), 'the server\'s tone stopped');
  assert.equal(requests.calls.length, asked);
  assert.ok(requests.calls.every(([r]) => r.error === undefined));
});
