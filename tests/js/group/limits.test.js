'use strict';
// What a group call carries to the group-call test server up to a bound, and refuses beyond it
// without changing anything, so that what comes after still reaches the server: video requests
// (each one sends the receiver video constraints naming every video the call keeps, as one data
// channel message) and pictures the script pushes. Runs where the server runs: in a
// loopback-only namespace with SONORIX_LOOPBACK_ONLY=1.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { modulePath } = require('../support/modules');
const { joinGroupCall } = require('../support/group_join');

const serverDir = path.join(__dirname, '..', '..', 'support', 'group-server');
const { waitFor } = require(path.join(serverDir, 'server_client'));

const m = require(modulePath);
const { MediaSource, StreamDevice } = m;

const LIMIT_MS = 20000;
// The data channel's largest message, in bytes.
const LARGEST_MESSAGE = 262144;

const skip = process.env.SONORIX_LOOPBACK_ONLY !== '1' &&
  'the group-call test server runs only with SONORIX_LOOPBACK_ONLY=1 in a loopback-only namespace';

// Joins a group call with the given capture description and waits until it is connected.
async function join(t, chat, capture) {
  const { sonorix, server, conn } = await joinGroupCall(t, chat, capture);
  return { sonorix, stats: () => server.stats(conn) };
}

// An endpoint as a failure names it.
const short = (endpoint) => (endpoint.length > 8 ? `${endpoint[0]} x ${endpoint.length}` : endpoint);

// The receiver video constraints naming these videos, as the call sends them.
const constraints = (endpoints) => JSON.stringify({
  colibriClass: 'ReceiverVideoConstraints',
  constraints: Object.fromEntries([...endpoints].sort().map((e) => [e, { maxHeight: 720, minHeight: 180 }])),
  defaultConstraints: { maxHeight: 0 },
  onStageEndpoints: [],
});

test('a video request whose constraints the data channel cannot carry is refused; the ones before and after it reach the server', { skip, timeout: 60000 }, async (t) => {
  const chat = -100790n;
  const call = await join(t, chat, {});
  // The constraints sent when the data channel opened name no video; the requests come after.
  assert.ok(await waitFor(async () => (await call.stats()).messageCount === 1, LIMIT_MS), 'the data channel opens');
  const groups = [{ semantics: 'FID', ssrcs: [10, 11] }];
  // With "a" and "b", exactly the largest message.
  const filler = 'x'.repeat(LARGEST_MESSAGE - constraints(['a', 'b', '']).length);
  const refused = {
    message: `Receiver video constraints with this endpoint would exceed the largest data channel message of ${LARGEST_MESSAGE} bytes`,
  };
  // Endpoint, and the videos the server is then told of (null: refused, nothing is sent).
  const steps = [
    ['a', ['a']],
    ['h'.repeat(300 << 10), null],
    ['b', ['a', 'b']],
    [filler, ['a', 'b', filler]],
    ['c', null],
  ];
  const told = [[]];
  for (const [endpoint, videos] of steps) {
    const request = call.sonorix.addIncomingVideo(chat, 5n, endpoint, groups);
    if (videos === null) {
      await assert.rejects(request, refused, short(endpoint));
    } else {
      assert.equal(await request, 10, short(endpoint));
      told.push(videos);
      // Each has left before the next is sent: one that had not would be replaced by it.
      assert.ok(await waitFor(async () => (await call.stats()).messageCount === told.length, LIMIT_MS),
        short(endpoint));
    }
  }
  const arrived = await waitFor(async () => {
    const s = await call.stats();
    return s.messageCount >= told.length && s;
  }, LIMIT_MS);
  assert.ok(arrived, `the server has ${(await call.stats()).messageCount} of ${told.length} messages`);
  const named = (text) => Object.keys(JSON.parse(text).constraints).map(short);
  assert.deepEqual(arrived.messages.map((message) => named(message.text)), told.map((videos) => videos.map(short)));
  // The last is the largest message whole.
  assert.equal(arrived.messages.at(-1).text.length, LARGEST_MESSAGE);
  assert.ok(arrived.messages.every((message, i) => message.text === constraints(told[i])), 'the texts as sent');
});

test('constraints that cannot leave are replaced by newer ones rather than piled up: memory stays bounded and the server is told the set as it stands', { skip, timeout: 90000 }, async (t) => {
  const chat = -100792n;
  const { sonorix, server, conn } = await joinGroupCall(t, chat, {});
  const stats = () => server.stats(conn);
  assert.ok(await waitFor(async () => (await stats()).messageCount === 1, LIMIT_MS), 'the data channel opens');
  const groups = [{ semantics: 'FID', ssrcs: [10, 11] }];
  // Four videos whose ids make each message about 240 KB.
  const kept = ['a', 'b', 'c', 'd'].map((letter) => letter.repeat(60000));
  for (const endpoint of kept) assert.equal(await sonorix.addIncomingVideo(chat, 5n, endpoint, groups), 10);
  // Asked for one after the other at once, the earlier sets may rightly be replaced on the way.
  const named = (message) => Object.keys(JSON.parse(message.text).constraints);
  const settled = await waitFor(async () => {
    const s = await stats();
    return s.messages.length > 0 && named(s.messages.at(-1)).length === kept.length && s;
  }, LIMIT_MS);
  assert.ok(settled, 'the constraints of the four videos arrive');

  // Nothing reaches the server for a while (well within what a call outlives): every message
  // sent meanwhile waits. A video asked for again changes nothing, but its constraints go again.
  await server.request({ cmd: 'fault', mode: 'blackhole', conn });
  const requests = 300;
  const rssBefore = process.memoryUsage().rss;
  for (let i = 0; i < requests; ++i) {
    assert.equal(await sonorix.addIncomingVideo(chat, 5n, kept[i % kept.length], groups), 0);
  }
  const grown = process.memoryUsage().rss - rssBefore;
  await server.request({ cmd: 'fault', mode: 'none', conn });
  // Queued behind each other they would hold 300 x 240 KB; replaced, a few of them.
  assert.ok(grown < 32 * 1024 * 1024, `RSS grew by ${(grown / 1048576).toFixed(1)} MB over ${requests} requests`);

  // A new video once the server hears again: its constraints are the last message, after at
  // most the few that had left or waited (not hundreds, minutes old).
  assert.equal(await sonorix.addIncomingVideo(chat, 5n, 'e', groups), 10);
  const last = await waitFor(async () => {
    const s = await stats();
    return s.messages.length > 0 && named(s.messages.at(-1)).includes('e') && s;
  }, LIMIT_MS);
  assert.ok(last, `the constraints naming the new video did not arrive: ${(await stats()).messageCount} messages`);
  assert.deepEqual(named(last.messages.at(-1)).map((e) => e[0]), ['a', 'b', 'c', 'd', 'e']);
  const during = last.messageCount - settled.messageCount - 1;
  assert.ok(during <= 10, `${during} of the ${requests} messages sent while nothing could leave arrived`);
});

// The I420 bytes of one picture: odd sides have chroma rows and columns rounded up.
const i420 = (width, height) => width * height + 2 * Math.ceil(width / 2) * Math.ceil(height / 2);

test('pushed pictures from 16 to 8192 pixels a side reach the server, odd sides cut to even; others are refused and the next ones still go', { skip, timeout: 60000 }, async (t) => {
  const chat = -100791n;
  const call = await join(t, chat, {
    camera: { mediaSource: MediaSource.EXTERNAL, input: '', width: 320, height: 240, fps: 15, keepOpen: false },
  });
  // Pushed size, and the size the server decodes (null: refused). No two sizes taken one after
  // the other are decoded at the same size, so no late picture counts for the next one.
  const cases = [
    [[2, 2], null], [[16, 16], [16, 16]],
    [[65535, 1], null], [[8192, 16], [8192, 16]],
    [[8193, 2], null], [[17, 17], [16, 16]],
    [[1, 1], null], [[16, 8192], [16, 8192]],
    [[3, 3], null], [[16384, 16], null], [[1, 65535], null], [[33, 19], [32, 18]],
  ];
  // Pictures the server must decode at each size taken.
  const pictures = 5;
  let pushed = 0;
  for (const [[width, height], decoded] of cases) {
    const push = () => call.sonorix.sendExternalFrame(chat, StreamDevice.CAMERA,
      Buffer.alloc(i420(width, height), (pushed++ * 8) % 256),
      { absoluteCaptureTimestampMs: 0n, rotation: 0, width, height });
    if (decoded === null) {
      await assert.rejects(push(),
        { message: `External video frame of ${width}x${height} pixels: each side must be from 16 to 8192 pixels` });
      continue;
    }
    // Frames each SSRC had decoded before; the largest layer is the picture's own size.
    const before = new Map((await call.stats()).video.map((v) => [v.ssrc, v.frames]));
    const reached = await waitFor(async () => {
      await push();
      return (await call.stats()).video.some((v) => v.width === decoded[0] && v.height === decoded[1] &&
        v.frames - (before.get(v.ssrc) ?? 0) >= pictures);
    }, LIMIT_MS);
    assert.ok(reached, `${width}x${height}: ${JSON.stringify((await call.stats()).video)}`);
  }
});
