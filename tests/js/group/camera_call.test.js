'use strict';
// The synthetic camera, found through getMediaDevices and opened as a device, streams into a
// group call: the group-call test server receives its pictures at the size asked for (the
// library sends it as simulcast layers, the largest at that size) and at about the rate asked
// for. A server that negotiates H.264 alone receives pictures OpenH264 cannot take at their own
// size at one it can. Runs where the server runs: in a loopback-only namespace with
// SONORIX_LOOPBACK_ONLY=1.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { modulePath, Recorder } = require('../support/modules');
const { joinGroupCall } = require('../support/group_join');
const { syntheticCamera } = require('../support/synthetic_camera');

const serverDir = path.join(__dirname, '..', '..', 'support', 'group-server');
const { ServerClient, waitFor } = require(path.join(serverDir, 'server_client'));
const media = require(path.join(serverDir, 'call_media'));

const m = require(modulePath);
const { Sonorix, MediaSource, StreamMode, StreamDevice, ConnectionState } = m;

const CHAT = -100778n;
// Not the camera's active format (640 x 480), so the picture size shows the request was kept.
const WIDTH = 640;
const HEIGHT = 360;
const FPS = 15;
const WINDOW_MS = 2000;
const LIMIT_MS = 20000;

const skip = process.env.SONORIX_LOOPBACK_ONLY !== '1' &&
  'the group-call test server runs only with SONORIX_LOOPBACK_ONLY=1 in a loopback-only namespace';

test('the synthetic camera streams into a group call at the size and rate asked for', { skip, timeout: 90000 }, async (t) => {
  const camera = syntheticCamera(t, Sonorix);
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

// The I420 bytes of one picture: odd sides have chroma rows and columns rounded up.
const i420 = (width, height) => width * height + 2 * Math.ceil(width / 2) * Math.ceil(height / 2);

test('a server that negotiates H.264 alone receives every picture at a size OpenH264 takes, in the layers it can take', { skip, timeout: 120000 }, async (t) => {
  const chat = -100779n;
  const { sonorix, server, conn } = await joinGroupCall(t, chat, {
    camera: { mediaSource: MediaSource.EXTERNAL, input: '', width: 320, height: 240, fps: 15, keepOpen: false },
  }, { cmd: 'forward-join', video: 'H264' });
  const layers = async () => (await server.request({ cmd: 'forward-stats', conn })).stats.video;

  // Waits until `pictures` more pictures of `size` than before have arrived on layer `index`
  // (the join payload's order: the lowest first), feeding the camera meanwhile when `push` is
  // given; returns the layers as they then stand.
  const arrive = async (index, size, pictures, push) => {
    const count = (video) => video[index].sizes[size]?.pictures ?? 0;
    const before = count(await layers());
    let last = null;
    const reached = await waitFor(async () => {
      if (push) await push();
      last = await layers();
      return count(last) - before >= pictures && last;
    }, LIMIT_MS);
    assert.ok(reached, `no ${pictures} pictures of ${size} on layer ${index}: ${JSON.stringify(last)}`);
    return reached;
  };
  let stamp = 0;
  const pushing = (width, height) => {
    const picture = Buffer.alloc(i420(width, height), 100);
    return () => sonorix.sendExternalFrame(chat, StreamDevice.CAMERA, picture.fill(stamp++ * 8 % 256, 0, width * height),
      { absoluteCaptureTimestampMs: 0n, rotation: 0, width, height });
  };

  // Beyond OpenH264's largest (36864 macroblocks): scaled down to 4096x2288, whose lowest layer
  // (a quarter of it) leaves first.
  await arrive(0, '1024x572', 3, pushing(4112, 2304));

  // 8192x16 has no layer below it that OpenH264 takes: one layer, on the first SSRC, with the
  // others silent, and no key picture but the one its new size starts with.
  const started = await arrive(0, '8192x16', 20, pushing(8192, 16));
  const silent = started.slice(1).map((v) => v.packets);
  const later = await arrive(0, '8192x16', 10, pushing(8192, 16));
  assert.deepEqual(later.slice(1).map((v) => v.packets), silent, 'the upper layers stay silent');
  assert.ok(later[0].sizes['8192x16'].keyPictures <= 2, `key pictures: ${JSON.stringify(later[0].sizes)}`);

  // A camera described 8x8 (a command's pictures): stretched to 16x16, OpenH264's smallest.
  await sonorix.setStreamSources(chat, StreamMode.CAPTURE, {
    camera: { mediaSource: MediaSource.SHELL, input: media.patternCommand(8, 8, 15, 60), width: 8, height: 8, fps: 15, keepOpen: false },
  });
  await arrive(0, '16x16', 10);
});
