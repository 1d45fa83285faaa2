'use strict';
// A group call from a script through sonorix.node against the group-call test server: join with
// createCall and connect, CONNECTED, a tone file the server hears, the server's tone and video
// through onFrames, pause, resume, mute and unmute with their state events, and stop, after
// which no event arrives. Runs where the server runs: in a loopback-only namespace with
// SONORIX_LOOPBACK_ONLY=1 (the test command's).
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { modulePath, Recorder, turn } = require('../support/modules');

const serverDir = path.join(__dirname, '..', '..', 'support', 'group-server');
const { ServerClient, waitFor } = require(path.join(serverDir, 'server_client'));
const media = require(path.join(serverDir, 'call_media'));

const m = require(modulePath);
const { Sonorix, MediaSource, StreamMode, StreamDevice, ConnectionState, ConnectionKind } = m;

const CHAT = -100777n;
const SENT_TONE = 1000;
const SERVER_TONE = 440;
const TOLERANCE_HZ = 10;
const LIMIT_MS = 20000;

const near = (frequency, wanted) => frequency !== null && frequency !== undefined &&
  Math.abs(frequency - wanted) <= TOLERANCE_HZ;

const skip = process.env.SONORIX_LOOPBACK_ONLY !== '1' &&
  'the group-call test server runs only with SONORIX_LOOPBACK_ONLY=1 in a loopback-only namespace';

test('a script joins a group call, media flows both ways, the controls report, stop ends it', { skip, timeout: 90000 }, async (t) => {
  const server = await ServerClient.start();
  const tone = media.writeTone(SENT_TONE, 40);
  const sonorix = new Sonorix();
  t.after(async () => {
    await sonorix.stop(CHAT);
    media.removeTone(tone);
    await server.close();
  });

  const changes = new Recorder();
  const upgrades = new Recorder();
  const heard = new media.ToneListener();
  const video = { frames: 0, width: 0, height: 0, ssrc: null };
  let frameEvents = 0;
  sonorix.onConnectionChange(changes.fn);
  sonorix.onUpgrade(upgrades.fn);
  sonorix.onFrames((chat, mode, device, frames) => {
    frameEvents += 1;
    assert.equal(chat, CHAT);
    if (mode !== StreamMode.PLAYBACK) return;
    for (const frame of frames) {
      if (device === StreamDevice.MICROPHONE) heard.add(frame.data);
      if (device === StreamDevice.CAMERA) {
        video.frames += 1;
        video.width = frame.frameData.width;
        video.height = frame.frameData.height;
        video.ssrc = frame.ssrc;
      }
    }
  });

  const payload = await sonorix.createCall(CHAT);
  assert.equal(await sonorix.getCallType(CHAT), m.CallType.GROUP);
  assert.equal(await sonorix.getConnectionMode(CHAT), m.ConnectionMode.NONE);
  await sonorix.setStreamSources(CHAT, StreamMode.CAPTURE, {
    microphone: { mediaSource: MediaSource.FILE, input: tone, sampleRate: media.SAMPLE_RATE,
      channelCount: media.CHANNELS, keepOpen: false },
    camera: { mediaSource: MediaSource.SHELL, input: media.patternCommand(320, 240, 15, 40),
      width: 320, height: 240, fps: 15, keepOpen: false },
  });
  await sonorix.setStreamSources(CHAT, StreamMode.PLAYBACK, {
    microphone: { mediaSource: MediaSource.EXTERNAL, input: '', sampleRate: media.SAMPLE_RATE,
      channelCount: media.CHANNELS, keepOpen: false },
    camera: { mediaSource: MediaSource.EXTERNAL, input: '', width: 0, height: 0, fps: 0, keepOpen: false },
  });

  const joined = await server.request({ cmd: 'join', payload, tone: SERVER_TONE, video: { width: 320, height: 240 } });
  // A malformed answer is refused with the parser's message; the call stays as it was.
  await assert.rejects(sonorix.connect(CHAT, '{}', false), { message: 'Transport not found' });
  // So is one the connection could not take, or would take and never connect or sound with,
  // each before the mode changes.
  const unusable = (change) => {
    const answer = JSON.parse(joined.answer);
    change(answer);
    return JSON.stringify(answer);
  };
  const refused = [
    [(a) => { a.transport.candidates[0].foundation = '1.2'; }, 'Invalid candidate: Invalid foundation'],
    [(a) => { a.transport.candidates[0].port = '-1'; }, 'Invalid candidate: "port" -1 out of range'],
    [(a) => { a.transport.fingerprints[0].fingerprint = 'zz'; },
      'Invalid fingerprint: "fingerprint" is not a digest of its "hash"'],
    [(a) => { a.transport.fingerprints[0].hash = 'md4'; }, 'Invalid fingerprint: unknown "hash"'],
    [(a) => { a.transport.fingerprints = []; }, 'Invalid transport: empty "fingerprints"'],
    [(a) => { a.transport.pwd = ''; }, 'Invalid transport: empty "pwd"'],
    [(a) => { a.audio['payload-types'][0].id = 1000; }, 'Invalid payload type: "id" 1000 out of range'],
    [(a) => { a.audio['payload-types'] = []; }, 'Invalid media: no audio "payload-types"'],
  ];
  for (const [change, message] of refused) {
    await assert.rejects(sonorix.connect(CHAT, unusable(change), false), { message });
    assert.equal(await sonorix.getConnectionMode(CHAT), m.ConnectionMode.NONE, message);
  }
  assert.deepEqual(changes.calls, []);
  await sonorix.connect(CHAT, joined.answer, false);
  await changes.until((calls) => calls.some(([, info]) => info.state === ConnectionState.CONNECTED));
  assert.deepEqual(changes.calls.slice(0, 2), [
    [CHAT, { state: ConnectionState.CONNECTING, kind: ConnectionKind.NORMAL }],
    [CHAT, { state: ConnectionState.CONNECTED, kind: ConnectionKind.NORMAL }],
  ]);
  assert.equal(await sonorix.getConnectionMode(CHAT), m.ConnectionMode.RTC);
  await assert.rejects(sonorix.connect(CHAT, joined.answer, false), { message: 'Connection already made' });

  const source = joined.source.video;
  const groups = source.ssrcGroups.map((g) => ({ semantics: g.semantics, ssrcs: g.sources }));
  assert.equal(await sonorix.addIncomingVideo(CHAT, 5n, source.endpoint, groups), groups[0].ssrcs[0]);

  // The server hears the file's tone and sees the command's pictures (which start later: the
  // command has to start first); the script hears the server's tone and sees its video.
  const audioSsrc = JSON.parse(payload).ssrc;
  const seen = (s) => s.video.some((v) => v.frames > 0 && v.width === 320 && v.height === 240);
  let last = null;
  const stats = await waitFor(async () => {
    last = await server.stats(joined.conn);
    return near(last.audio.find((a) => a.ssrc === audioSsrc)?.frequency, SENT_TONE) && seen(last) ? last : null;
  }, LIMIT_MS);
  assert.ok(stats, `the server did not hear the tone and see the video: ${JSON.stringify(last)}`);
  assert.ok(await waitFor(() => near(heard.frequency(), SERVER_TONE) && video.frames >= 10, LIMIT_MS),
    `heard ${heard.frequency()} Hz, ${video.frames} video frames`);
  assert.deepEqual([video.width, video.height, video.ssrc], [320, 240, BigInt(groups[0].ssrcs[0])]);

  // The controls and the state events they cause, in order.
  const state = (changed) => ({
    muted: false, videoPaused: false, videoStopped: false, presentationPaused: false,
    presentationStopped: true, ...changed,
  });
  const steps = [
    ['pause', state({ videoPaused: true, presentationPaused: true })],
    ['resume', state({})],
    ['mute', state({ muted: true, videoPaused: true, presentationPaused: true })],
    ['unmute', state({})],
  ];
  for (const [control, expected] of steps) {
    const before = upgrades.calls.length;
    assert.equal(await sonorix[control](CHAT), true, control);
    await upgrades.until((calls) => calls.length > before);
    assert.deepEqual(upgrades.calls[before], [CHAT, expected], control);
    assert.equal(await sonorix[control](CHAT), false, `${control} twice`);
  }

  // Stop ends the call on both sides; nothing is delivered afterwards.
  await sonorix.stop(CHAT);
  const counts = () => [changes.calls.length, upgrades.calls.length, frameEvents];
  const atStop = counts();
  const left = await waitFor(async () => (await server.stats(joined.conn)).dtls === 'closed', LIMIT_MS);
  assert.ok(left, 'the server still sees the call');
  for (let i = 0; i < 20; ++i) await turn();
  assert.deepEqual(counts(), atStop);
  assert.equal((await sonorix.calls()).size, 0);
  await assert.rejects(sonorix.pause(CHAT), { message: `Connection with chat id "${CHAT}" not found` });
});

// Spins for `ms` milliseconds of wall time: a handler with that much work to do per event.
function work(ms) {
  const until = performance.now() + ms;
  while (performance.now() < until);
}

// How long the handler that stops the call goes on working: stopping takes a few milliseconds,
// a hundred on a busy machine, and needs nothing from the script thread.
const STOPPING_MS = 2000;

test('a frames handler slower than the frames stalls nothing: the call connects, timers fire, stop settles and ends the frames', { skip, timeout: 90000 }, async (t) => {
  const server = await ServerClient.start();
  const sonorix = new Sonorix();
  t.after(async () => {
    await sonorix.stop(CHAT);
    await server.close();
  });
  const changes = new Recorder();
  sonorix.onConnectionChange(changes.fn);
  // 15 ms of work for every event: the server's 10 ms audio frames alone outpace it.
  let delivered = 0;
  let stopAt = null;
  let stopSettledAt = null;
  const stopped = new Recorder();
  sonorix.onFrames(() => {
    delivered += 1;
    if (stopAt !== null && delivered === stopAt) {
      sonorix.stop(CHAT).then(() => {
        stopSettledAt = delivered;
        stopped.fn();
      });
      // The call stops while the script thread is busy; what it raised meanwhile waits.
      work(STOPPING_MS);
    }
    work(15);
  });
  const firings = [];
  const interval = setInterval(() => firings.push(delivered), 100);
  t.after(() => clearInterval(interval));

  const payload = await sonorix.createCall(CHAT);
  await sonorix.setStreamSources(CHAT, StreamMode.PLAYBACK, {
    microphone: { mediaSource: MediaSource.EXTERNAL, input: '', sampleRate: media.SAMPLE_RATE,
      channelCount: media.CHANNELS, keepOpen: false },
  });
  const joined = await server.request({ cmd: 'join', payload, tone: SERVER_TONE });
  await sonorix.connect(CHAT, joined.answer, false);
  await changes.until((calls) => calls.some(([, info]) => info.state === ConnectionState.CONNECTED));
  // Frames flow into the slow handler for a while; then it stops the call from inside.
  await waitFor(() => delivered >= 60, LIMIT_MS);
  stopAt = delivered + 1;
  await stopped.until((calls) => calls.length > 0);
  clearInterval(interval);
  // Frames the call raised before it stopped still waited for the slow handler: none of them
  // arrives once stop() has settled.
  for (let i = 0; i < 20; ++i) await turn();
  assert.equal(delivered - stopSettledAt, 0, 'frames delivered after stop() settled');

  // Every delivery takes 15 ms: seven make 100 ms, after which the interval is due and fires
  // before the next batch; one turn's deliveries lie between.
  const gaps = firings.slice(1).map((at, i) => at - firings[i]);
  assert.ok(firings.length >= 5, `the interval fired ${firings.length} times in ${delivered} deliveries`);
  assert.ok(Math.max(...gaps) <= 9, `deliveries between firings: ${gaps}`);
  // The stopped call's settlement comes at the loop's next turn, ahead of the frames still
  // waiting, which go with it: no delivery between the handler that called stop() and it.
  assert.equal(stopSettledAt - stopAt, 0, `stop() settled ${stopSettledAt - stopAt} deliveries later`);
  assert.equal((await sonorix.calls()).size, 0);
});

// The kit gives a candidate pair up after this long without an answer (its dead-path time): a
// connected call whose server is gone is reported FAILED within it and a margin for the watch.
const DEAD_PATH_MS = 15000;
const MARGIN_MS = 10000;

test('a connected group call whose server dies is reported FAILED and leaves the table', { skip, timeout: 90000 }, async (t) => {
  const server = await ServerClient.start();
  const sonorix = new Sonorix();
  t.after(async () => {
    await sonorix.stop(CHAT);
    await server.close();
  });
  const changes = new Recorder();
  sonorix.onConnectionChange(changes.fn);
  const reached = (state) => changes.calls.some(([, info]) => info.state === state);

  const payload = await sonorix.createCall(CHAT);
  const joined = await server.request({ cmd: 'join', payload, tone: SERVER_TONE });
  await sonorix.connect(CHAT, joined.answer, false);
  assert.ok(await waitFor(() => reached(ConnectionState.CONNECTED), LIMIT_MS), 'not connected');

  server.child.kill('SIGKILL');
  await server.exited;
  const killed = Date.now();
  assert.ok(await waitFor(() => reached(ConnectionState.FAILED), DEAD_PATH_MS + MARGIN_MS),
    `no FAILED within ${DEAD_PATH_MS + MARGIN_MS} ms`);
  assert.ok(Date.now() - killed <= DEAD_PATH_MS + MARGIN_MS);
  assert.deepEqual(changes.calls, [
    [CHAT, { state: ConnectionState.CONNECTING, kind: ConnectionKind.NORMAL }],
    [CHAT, { state: ConnectionState.CONNECTED, kind: ConnectionKind.NORMAL }],
    [CHAT, { state: ConnectionState.FAILED, kind: ConnectionKind.NORMAL }],
  ]);
  // The call has left the table by itself.
  assert.ok(await waitFor(async () => (await sonorix.calls()).size === 0, LIMIT_MS), 'the call stayed');
  await assert.rejects(sonorix.pause(CHAT), { message: `Connection with chat id "${CHAT}" not found` });
});

// A connected call whose server ends its DTLS session with a close alert while its ICE agent
// still answers every check (the relay answers for it): ICE never gives up and something always
// arrives, so only the close can end the call. It must, well within the dead-path time after
// which a silence would: FAILED, then gone from the table, in a group call and a conference alike.
test('a connected call whose server closes DTLS while still answering ICE is reported FAILED and leaves the table', { skip, timeout: 90000 }, async (t) => {
  const server = await ServerClient.start();
  const sonorix = new Sonorix();
  const kinds = [
    ['group call', -100781n, (chat) => sonorix.createCall(chat)],
    ['conference', -100782n, async (chat) => {
      await sonorix.createP2pCall(chat);
      return (await sonorix.initConference(chat, 1n)).payload;
    }],
  ];
  t.after(async () => {
    for (const [, chat] of kinds) await sonorix.stop(chat);
    await server.close();
  });
  const changes = new Recorder();
  sonorix.onConnectionChange(changes.fn);

  for (const [kind, chat, create] of kinds) {
    const states = () => changes.calls.filter(([c]) => c === chat).map(([, info]) => info.state);
    const payload = await create(chat);
    const joined = await server.request({ cmd: 'join', payload, tone: SERVER_TONE, video: null });
    await sonorix.connect(chat, joined.answer, false);
    assert.ok(await waitFor(() => states().includes(ConnectionState.CONNECTED), LIMIT_MS), `${kind}: not connected`);

    // From here on the relay answers the call's checks for the server; the call stays up.
    await server.request({ cmd: 'fault', mode: 'answer-ice', conn: joined.conn });
    const answering = await waitFor(async () => (await server.stats(joined.conn)).relay.answered >= 2, LIMIT_MS);
    assert.ok(answering, `${kind}: the relay answered no checks`);
    assert.deepEqual(states(), [ConnectionState.CONNECTING, ConnectionState.CONNECTED], kind);

    await server.request({ cmd: 'fault', mode: 'close-dtls', conn: joined.conn });
    assert.ok(await waitFor(() => states().includes(ConnectionState.FAILED), DEAD_PATH_MS),
      `${kind}: no FAILED within ${DEAD_PATH_MS} ms of the close`);
    assert.deepEqual(states(), [ConnectionState.CONNECTING, ConnectionState.CONNECTED, ConnectionState.FAILED], kind);
    assert.ok(await waitFor(async () => !(await sonorix.calls()).has(chat), LIMIT_MS), `${kind}: the call stayed`);
    assert.ok(changes.calls.every(([, info]) => info.kind === ConnectionKind.NORMAL));
  }
});
