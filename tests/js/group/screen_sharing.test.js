'use strict';
// A group call's screen sharing runs on a connection of its own: while it is being set up, and
// when it never connects or is stopped, the call's microphone and camera go on reaching the
// server. Runs where the server runs: in a loopback-only namespace with SONORIX_LOOPBACK_ONLY=1.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { modulePath, Recorder } = require('../support/modules');
const { joinGroupCall } = require('../support/group_join');

const serverDir = path.join(__dirname, '..', '..', 'support', 'group-server');
const { waitFor } = require(path.join(serverDir, 'server_client'));
const media = require(path.join(serverDir, 'call_media'));
const { WINDOW } = require(path.join(serverDir, 'dominant_frequency'));

const { StreamMode, MediaSource, ConnectionKind, ConnectionState } = require(modulePath);

const CHAT = -100791n;
const SENT_TONE = 1000;
const TOLERANCE_HZ = 10;
const LIMIT_MS = 15000;
// Enough new pictures to tell a running camera (15 a second) from a stopped one.
const NEW_FRAMES = 10;

const skip = process.env.SONORIX_LOOPBACK_ONLY !== '1' &&
  'the group-call test server runs only with SONORIX_LOOPBACK_ONLY=1 in a loopback-only namespace';

test('a screen share that never connects, and its stop, leave the call\'s microphone and camera running', { skip, timeout: 90000 }, async (t) => {
  const tone = media.writeTone(SENT_TONE, 40);
  t.after(() => media.removeTone(tone));
  const microphone = { mediaSource: MediaSource.FILE, input: tone, sampleRate: media.SAMPLE_RATE,
    channelCount: media.CHANNELS, keepOpen: false };
  const pattern = (seconds) => ({ mediaSource: MediaSource.SHELL,
    input: media.patternCommand(320, 240, 15, seconds), width: 320, height: 240, fps: 15, keepOpen: false });
  const { sonorix, server, conn } = await joinGroupCall(t, CHAT, { microphone, camera: pattern(40) });
  const changes = new Recorder();
  sonorix.onConnectionChange(changes.fn);

  // The server hears the tone in audio that arrived after `since`, and sees that many more
  // camera pictures. It counts the samples of silence too, so old tone cannot pass for new.
  const audioSsrc = (await server.stats(conn)).audio[0].ssrc;
  const reading = (stats) => ({
    samples: stats.audio.find((a) => a.ssrc === audioSsrc).samples,
    frames: stats.video.reduce((sum, layer) => sum + layer.frames, 0),
  });
  const flowing = async (what) => {
    const since = reading(await server.stats(conn));
    let last = null;
    const ok = await waitFor(async () => {
      last = await server.stats(conn);
      const now = reading(last);
      const frequency = last.audio.find((a) => a.ssrc === audioSsrc).frequency;
      return now.samples >= since.samples + 2 * WINDOW && frequency !== null &&
        Math.abs(frequency - SENT_TONE) <= TOLERANCE_HZ && now.frames >= since.frames + NEW_FRAMES;
    }, LIMIT_MS);
    assert.ok(ok, `${what}: since ${JSON.stringify(since)}: ${JSON.stringify({ audio: last.audio, video: last.video })}`);
  };
  await flowing('connected');

  // The screen share's answer names a fingerprint its DTLS peer does not have: it never
  // connects. The descriptions applied meanwhile restart the call's own sources.
  await server.request({ cmd: 'fault', mode: 'bad-fingerprint' });
  const screenPayload = await sonorix.initPresentation(CHAT);
  await sonorix.setStreamSources(CHAT, StreamMode.CAPTURE, { microphone, camera: pattern(40), screen: pattern(40) });
  const screen = await server.request({ cmd: 'join', payload: screenPayload, tone: null, video: null });
  await sonorix.connect(CHAT, screen.answer, true);
  await flowing('while the screen share connects');
  const presentation = () => changes.calls.filter(([, info]) => info.kind === ConnectionKind.PRESENTATION)
    .map(([, info]) => info.state);
  assert.ok(!presentation().includes(ConnectionState.CONNECTED), `${presentation()}`);

  await sonorix.stopPresentation(CHAT);
  await flowing('after the screen share stopped');
  // The call's own connection went on as it was: nothing was reported of it.
  assert.deepEqual(changes.calls.filter(([, info]) => info.kind === ConnectionKind.NORMAL), []);
});
