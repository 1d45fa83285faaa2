'use strict';
// A group call against the test server, with a second WebRTC kit peer in the joiner's place:
// join payloads written by the library's builder, the server's JSON answer applied as the group
// connection applies it, media and data-channel messages checked on both sides.
const test = require('node:test');
const assert = require('node:assert/strict');
const { ServerClient, libraryPayload, waitFor } = require('./server_client');
const { TestJoiner } = require('./test_joiner');
const { readJoinPayload } = require('./join_payload');

const CONNECT_LIMIT_MS = 15000;
const FREQUENCY_TOLERANCE_HZ = 5;

const near = (frequency, wanted) => frequency !== null && Math.abs(frequency - wanted) <= FREQUENCY_TOLERANCE_HZ;

// The receiver video constraints a group call sends on its data channel.
const CONSTRAINTS = JSON.stringify({
  colibriClass: 'ReceiverVideoConstraints',
  constraints: { 'server-1': { maxHeight: 720, minHeight: 180 } },
  defaultConstraints: { maxHeight: 0 },
  onStageEndpoints: [],
});

test('a call and its screen sharing: media and messages both ways, told apart by SSRC', async (t) => {
  const server = await ServerClient.start();
  const camera = new TestJoiner({ tone: 660, video: { width: 640, height: 360 } });
  const screen = new TestJoiner({ tone: 880, video: { width: 480, height: 270 } });
  t.after(async () => {
    camera.close();
    screen.close();
    await server.close();
  });

  // The main connection: three camera layers announced; the kit sends two at this size.
  const cameraPayload = libraryPayload(await camera.credentials(), 'camera');
  const cameraSsrcs = readJoinPayload(cameraPayload);
  assert.equal(cameraSsrcs.layers.length, 3);
  const main = await server.request({ cmd: 'join', payload: cameraPayload, tone: 440, video: { width: 320, height: 240 } });
  assert.equal(main.source.video.endpoint, `server-${main.conn}`);
  await camera.applyAnswer(main.answer, cameraPayload);

  // The presentation connection only sends: the server sends it nothing.
  const screenPayload = libraryPayload(await screen.credentials(), 'presentation');
  const screenSsrcs = readJoinPayload(screenPayload);
  assert.equal(screenSsrcs.layers.length, 2);
  const presentation = await server.request({ cmd: 'join', payload: screenPayload, tone: null, video: null });
  assert.deepEqual(presentation.source, { audioSsrc: null, video: null });
  await screen.applyAnswer(presentation.answer, screenPayload);

  assert.ok(await waitFor(() => camera.channel.readyState === 'open', CONNECT_LIMIT_MS), 'the data channel opens');
  camera.channel.send(CONSTRAINTS);
  camera.channel.send(Buffer.from([0, 1, 2, 255]));

  const mainStats = await waitFor(async () => {
    const s = await server.stats(main.conn);
    const layer0 = s.video.find((v) => v.ssrc === cameraSsrcs.layers[0].ssrc);
    const layer1 = s.video.find((v) => v.ssrc === cameraSsrcs.layers[1].ssrc);
    return s.state === 'connected' && near(s.audio[0].frequency, 660) && layer0.frames > 0 &&
      layer1.frames > 0 && s.messageCount === 2 && s;
  }, CONNECT_LIMIT_MS);
  assert.ok(mainStats, `main connection: ${JSON.stringify(await server.stats(main.conn))}`);
  assert.equal(mainStats.audio[0].ssrc, cameraSsrcs.audioSsrc);
  // Each layer arrived on its own SSRC, in the payload's order from the smallest up; the
  // largest is what the camera sent.
  const [low, high] = cameraSsrcs.layers.map((l) => mainStats.video.find((v) => v.ssrc === l.ssrc));
  assert.ok(low.width > 0 && low.width < high.width, JSON.stringify(mainStats.video));
  assert.deepEqual([high.width, high.height], [640, 360]);
  assert.deepEqual(mainStats.channels.map((c) => [c.label, c.state]), [['data', 'open']]);
  assert.deepEqual(mainStats.messages, [{ label: 'data', text: CONSTRAINTS }, { label: 'data', hex: '000102ff' }]);

  const heard = await waitFor(() => {
    const r = camera.report();
    return r.audio.length === 1 && near(r.audio[0].frequency, 440) && r.video.length === 1 &&
      r.video[0].frames > 0 && r;
  }, CONNECT_LIMIT_MS);
  assert.ok(heard, `joiner: ${JSON.stringify(camera.report())}`);
  assert.deepEqual([heard.video[0].width, heard.video[0].height], [320, 240]);

  const screenStats = await waitFor(async () => {
    const s = await server.stats(presentation.conn);
    return near(s.audio[0].frequency, 880) && s.video.some((v) => v.frames > 0 && v.width === 480) && s;
  }, CONNECT_LIMIT_MS);
  assert.ok(screenStats, `presentation: ${JSON.stringify(await server.stats(presentation.conn))}`);
  assert.deepEqual(screenStats.audio.map((a) => a.ssrc), [screenSsrcs.audioSsrc]);
  assert.deepEqual(screenStats.video.map((v) => [v.ssrc, v.rtx]), screenSsrcs.layers.map((l) => [l.ssrc, l.rtx]));
  assert.equal(screen.report().audio.every((a) => a.samples === 0 || a.frequency === null), true);

  // The joiner leaves: its close alert ends the server's DTLS transport and data channel.
  camera.close();
  const left = await waitFor(async () => {
    const s = await server.stats(main.conn);
    return s.dtls === 'closed' && s.channels[0].state === 'closed' && s;
  }, CONNECT_LIMIT_MS);
  assert.ok(left, `after leaving: ${JSON.stringify(await server.stats(main.conn))}`);
  await server.request({ cmd: 'leave', conn: main.conn });
  assert.equal((await server.stats(main.conn)).state, 'closed');
});
