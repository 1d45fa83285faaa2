'use strict';
// The synthetic camera, found through getMediaDevices and opened as a device, streams into a
// group call: the group-call test server receives its pictures at the size asked for (the
// library sends it as simulcast layers, the largest at that size) and at about the rate asked
// for. Runs where the server runs: in a loopback-only namespace with SONORIX_LOOPBACK_ONLY=1.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { modulePath, Recorder } = require('../support/modules');

const serverDir = path.join(__dirname, '..', '..', 'support', 'group-server');
const { ServerClient, waitFor } = require(path.join(serverDir, 'server_client'));

const m = require(modulePath);
const { Sonorix, MediaSource, StreamMode, ConnectionState } = m;

const CHAT = -100778n;
// Not the camera's active format (640 x 480), so the picture size shows the request was kept.
const WIDTH = 640;
const HEIGHT = 360;
const FPS = 15;
const WINDOW_MS = 2000;
const LIMIT_MS = 20000;

const skip = process.env.SONORIX_LOOPBACK_ONLY !== '1' &&
  'the group-call test server runs only with SONORIX_LOOPBACK_ONLY=1 in a loopback-only namespace';

// The library reads the setting whenever it lists or opens a camera, so it stays set for the
// whole call and is put back afterwards.
function enableSyntheticCamera(t) {
  const saved = process.env.SONORIX_SYNTHETIC_CAMERA;
  process.env.SONORIX_SYNTHETIC_CAMERA = '1';
  t.after(() => {
    if (saved === undefined) delete process.env.SONORIX_SYNTHETIC_CAMERA;
    else process.env.SONORIX_SYNTHETIC_CAMERA = saved;
  });
}

test('the synthetic camera streams into a group call at the size and rate asked for', { skip, timeout: 90000 }, async (t) => {
  enableSyntheticCamera(t);
  const camera = Sonorix.getMediaDevices().camera.find((c) => c.name === 'Synthetic camera');
  assert.ok(camera, 'the synthetic camera is not listed');

  const server = await ServerClient.start();
  const sonorix = new Sonorix();
  t.after(async () => {
    await sonorix.stop(CHAT);
    await server.close();
  });
  const changes = new Recorder();
  sonorix.onConnectionChange(changes.fn);

  const payload = await sonorix.createCall(CHAT);
  await sonorix.setStreamSources(CHAT, StreamMode.CAPTURE, {
    camera: { mediaSource: MediaSource.DEVICE, input: camera.metadata, width: WIDTH, height: HEIGHT,
      fps: FPS, keepOpen: false },
  });
  const joined = await server.request({ cmd: 'join', payload, tone: 440, video: null });
  await sonorix.connect(CHAT, joined.answer, false);
  await changes.until((calls) => calls.some(([, info]) => info.state === ConnectionState.CONNECTED));

  // Each layer the server decodes is the asked-for picture scaled down by a power of two; the
  // largest one, once the bandwidth estimate lets it through, is the picture itself.
  const layerSizes = [0, 1, 2, 3].map((k) => `${WIDTH >> k}x${HEIGHT >> k}`);
  const full = (stats) => stats.video.find((v) => v.frames > 0 && v.width === WIDTH && v.height === HEIGHT);
  let last = null;
  const start = await waitFor(async () => {
    last = await server.stats(joined.conn);
    return full(last) ? { at: Date.now(), frames: full(last).frames, ssrc: full(last).ssrc } : null;
  }, LIMIT_MS);
  assert.ok(start, `the server did not see ${WIDTH}x${HEIGHT} pictures: ${JSON.stringify(last)}`);
  // The server lists the layers in the join payload's order, smallest first: the picture itself
  // must come on the largest, not on a smaller layer of some larger picture.
  assert.equal(start.ssrc, last.video.at(-1).ssrc, JSON.stringify(last.video));
  for (const layer of last.video.filter((v) => v.frames > 0)) {
    assert.ok(layerSizes.includes(`${layer.width}x${layer.height}`), JSON.stringify(last.video));
  }

  // The rate over a window measured by the clock, not by the polling: at least half the rate
  // asked for (a loaded machine may drop some), and not more than the camera makes.
  await new Promise((resolve) => setTimeout(resolve, WINDOW_MS));
  const end = (await server.stats(joined.conn)).video.find((v) => v.ssrc === start.ssrc);
  const seconds = (Date.now() - start.at) / 1000;
  const rate = (end.frames - start.frames) / seconds;
  assert.deepEqual([end.width, end.height], [WIDTH, HEIGHT]);
  assert.ok(rate >= FPS / 2 && rate <= FPS * 1.5, `${rate.toFixed(1)} fps over ${seconds.toFixed(2)} s, asked for ${FPS}`);
});
