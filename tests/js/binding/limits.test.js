'use strict';
// What a call refuses because it could never carry it, and what it takes up to that bound: a
// video request whose receiver constraints would outgrow the data channel's largest message, and
// pushed pictures outside the sizes every encoder sends. A refusal leaves the call as it was, so
// what comes before and after it still works.
const test = require('node:test');
const assert = require('node:assert/strict');
const { modulePath } = require('../support/modules');

const m = require(modulePath);
const { Sonorix, MediaSource, StreamMode, StreamDevice } = m;

// The data channel's largest message, in bytes.
const LARGEST_MESSAGE = 262144;
const GROUPS = [{ semantics: 'FID', ssrcs: [10, 11] }];

// The receiver video constraints naming these videos, as the call sends them.
const constraints = (endpoints) => JSON.stringify({
  colibriClass: 'ReceiverVideoConstraints',
  constraints: Object.fromEntries([...endpoints].sort().map((e) => [e, { maxHeight: 720, minHeight: 180 }])),
  defaultConstraints: { maxHeight: 0 },
  onStageEndpoints: [],
});

const tooLarge = {
  name: 'Error',
  message: `Receiver video constraints with this endpoint would exceed the largest data channel message of ${LARGEST_MESSAGE} bytes`,
};

test('a video whose constraints no data channel message can carry is refused and not kept', async () => {
  const s = new Sonorix();
  const chat = 41n;
  await s.createCall(chat);
  // With "a", exactly the largest message.
  const filler = 'x'.repeat(LARGEST_MESSAGE - constraints(['a', '']).length);
  assert.equal(constraints(['a', filler]).length, LARGEST_MESSAGE);
  const huge = 'h'.repeat(300 << 10);
  // Endpoint, and what the request gives: the main SSRC, or the refusal.
  const steps = [
    [huge, tooLarge],
    ['a', 10],
    [huge, tooLarge],
    [filler, 10],
    ['b', tooLarge],
    ['a', 0],  // known already: nothing grows
  ];
  for (const [endpoint, expected] of steps) {
    const request = s.addIncomingVideo(chat, 5n, endpoint, GROUPS);
    if (typeof expected === 'number') {
      assert.equal(await request, expected, endpoint.slice(0, 8));
    } else {
      await assert.rejects(request, expected, endpoint.slice(0, 8));
    }
  }
  // Only what was taken was kept; once the filler goes, "b" fits.
  assert.equal(await s.removeIncomingVideo(chat, huge), false);
  assert.equal(await s.removeIncomingVideo(chat, filler), true);
  assert.equal(await s.addIncomingVideo(chat, 5n, 'b', GROUPS), 10);
  assert.equal(await s.removeIncomingVideo(chat, 'a'), true);
  assert.equal(await s.removeIncomingVideo(chat, 'b'), true);
  await s.stop(chat);

  // Videos named during a broadcast are the call's once it is back in RTC, where the
  // constraints name them: the bound holds then too, and what is refused is not kept.
  await s.createCall(chat);
  await s.connect(chat, '{"stream":true}', false);
  await assert.rejects(s.addIncomingVideo(chat, 5n, huge, GROUPS), tooLarge);
  assert.equal(await s.addIncomingVideo(chat, 5n, 'a', GROUPS), 10);
  assert.equal(await s.removeIncomingVideo(chat, huge), false);
  assert.equal(await s.removeIncomingVideo(chat, 'a'), true);
  await s.stop(chat);
});

// The I420 bytes of one picture: odd sides have chroma rows and columns rounded up.
const i420 = (width, height) => width * height + 2 * Math.ceil(width / 2) * Math.ceil(height / 2);
const frameData = (width, height) => ({ absoluteCaptureTimestampMs: 0n, rotation: 0, width, height });
const outside = (width, height) => ({
  name: 'Error',
  message: `External video frame of ${width}x${height} pixels: each side must be from 16 to 8192 pixels`,
});

test('a pushed picture is taken from 16 to 8192 pixels a side and refused outside, naming the bound', async () => {
  const s = new Sonorix();
  const chat = 42n;
  await s.createCall(chat);
  const camera = (width, height) => s.setStreamSources(chat, StreamMode.CAPTURE, {
    camera: { mediaSource: MediaSource.EXTERNAL, input: '', width, height, fps: 15, keepOpen: false },
  });
  await camera(320, 240);
  // Frame-data size, then the size sent (0 x 0: the description's), and whether it is taken.
  const cases = [
    [65535, 1, false], [1, 65535, false], [8193, 2, false], [16384, 16, false],
    [1, 1, false], [2, 2, false], [3, 3, false], [15, 16, false], [16, 15, false],
    [8193, 16, false], [16, 8193, false],
    [16, 16, true], [17, 17, true], [8192, 16, true], [16, 8192, true], [641, 481, true],
    [0, 0, true, 320, 240],
  ];
  for (const [width, height, taken, sentWidth = width, sentHeight = height] of cases) {
    const request = s.sendExternalFrame(chat, StreamDevice.CAMERA,
      Buffer.alloc(i420(sentWidth, sentHeight), 7), frameData(width, height));
    if (taken) {
      assert.equal(await request, undefined, `${width}x${height}`);
    } else {
      await assert.rejects(request, outside(width, height), `${width}x${height}`);
    }
  }
  // The bound holds for the described size that a frame without its own takes.
  await camera(8, 8);
  await assert.rejects(s.sendExternalFrame(chat, StreamDevice.CAMERA, Buffer.alloc(i420(8, 8)), frameData(0, 0)),
    outside(8, 8));
  assert.equal(await s.sendExternalFrame(chat, StreamDevice.CAMERA, Buffer.alloc(i420(16, 16)), frameData(16, 16)),
    undefined);
  // A camera described without a size: a frame must give its own, whatever its length.
  await camera(0, 0);
  for (const bytes of [1, i420(16, 16), 1 << 20]) {
    await assert.rejects(s.sendExternalFrame(chat, StreamDevice.CAMERA, Buffer.alloc(bytes, 7), frameData(0, 0)),
      outside(0, 0), `${bytes} bytes`);
  }
  assert.equal(await s.sendExternalFrame(chat, StreamDevice.CAMERA, Buffer.alloc(0), frameData(0, 0)), undefined,
    'no bytes: nothing to show');
  assert.equal(await s.sendExternalFrame(chat, StreamDevice.CAMERA, Buffer.alloc(i420(16, 16)), frameData(16, 16)),
    undefined);
  await s.stop(chat);
});
