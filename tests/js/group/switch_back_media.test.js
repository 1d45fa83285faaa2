'use strict';
// What a group call plays after the service moved it to a broadcast and back to RTC (with the
// answer it had: the transport carries on), whatever the script changed meanwhile and in whatever
// order: its playback set, removed and set again, the participant's video named and removed,
// before the broadcast, during it and after it. Once back, the participant is heard and seen as
// the playback and the videos named at that moment say, and the server is told of those videos.
// A broadcast shows the videos named before it too. One call and one server session run the
// whole table. Runs where the group-call test server runs: SONORIX_LOOPBACK_ONLY=1 in a
// loopback-only namespace.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { modulePath } = require('../support/modules');
const { makeParts } = require('../support/broadcast_parts');
const { joinGroupCall } = require('../support/group_join');

const serverDir = path.join(__dirname, '..', '..', 'support', 'group-server');
const { waitFor } = require(path.join(serverDir, 'server_client'));
const media = require(path.join(serverDir, 'call_media'));

const m = require(modulePath);
const { MediaSource, StreamMode, StreamDevice, ConnectionMode } = m;
const { CONNECTING, CONNECTED } = m.ConnectionState;
const { SUCCESS } = m.MediaSegmentPartStatus;

const CHAT = -100565n;
const SERVER_TONE = 440;
const BROADCAST_TONE = 330;
const BROADCAST_SSRC = 11;
const TOLERANCE_HZ = 10;
const LIMIT_MS = 15000;
// Fresh pictures that count as seeing a video: more than a decoder shows of what it had.
const SEEN_FRAMES = 10;
const STREAM = '{"stream":true}';

const skip = process.env.SONORIX_LOOPBACK_ONLY !== '1' &&
  'the group-call test server runs only with SONORIX_LOOPBACK_ONLY=1 in a loopback-only namespace';

// The call's playback: remote audio, camera and screen videos to the script.
const external = { mediaSource: MediaSource.EXTERNAL, input: '', keepOpen: false };
const PLAYBACK = {
  microphone: { ...external, sampleRate: media.SAMPLE_RATE, channelCount: 1 },
  camera: { ...external, width: 0, height: 0, fps: 0 },
  screen: { ...external, width: 0, height: 0, fps: 0 },
};

const constraintsFor = (endpoints) => JSON.stringify({
  colibriClass: 'ReceiverVideoConstraints',
  constraints: Object.fromEntries(endpoints.map((e) => [e, { maxHeight: 720, minHeight: 180 }])),
  defaultConstraints: { maxHeight: 0 },
  onStageEndpoints: [],
});

// Each row: the state set while RTC carries the call (playback on or off, the video named or
// not), the steps during the broadcast, those started together with the switch back (not waited
// for before it: they land in any order with it) and those after it. Every row ends with the
// playback on and the video named, so that what the call then plays shows: the participant must
// be heard and seen. The steps: play (set the playback), stop (remove it), name (addIncomingVideo),
// unname (removeIncomingVideo). The video is named as a camera, or `as` a screen share.
const ROWS = [
  // The playback first given during the broadcast, the participant known from before it (the
  // call's first row: no playback was ever set).
  { name: 'first given during', before: { play: false, named: true }, during: ['play'], after: [] },
  // The playback changed during the broadcast.
  { name: 'removed during, set again after', before: { play: true, named: true }, during: ['stop'], after: ['play'] },
  { name: 'removed and set again during', before: { play: true, named: true }, during: ['stop', 'play'], after: [] },
  { name: 'removed before, set during', before: { play: false, named: true }, during: ['play'], after: [] },
  { name: 'removed during, named again after', before: { play: true, named: true }, during: ['stop', 'unname'], after: ['play', 'name'] },
  { name: 'given after', before: { play: false, named: true }, during: [], after: ['play'] },
  // The video named during the broadcast.
  { name: 'video named during', before: { play: true, named: false }, during: ['name'], after: [] },
  { name: 'video named, removed and named again during', before: { play: true, named: false }, during: ['name', 'unname', 'name'], after: [] },
  { name: 'video removed and named again during', before: { play: true, named: true }, during: ['unname', 'name'], after: [] },
  { name: 'video removed during, named after', before: { play: true, named: true }, during: ['unname'], after: ['name'] },
  { name: 'video named and playback set during', before: { play: false, named: false }, during: ['name', 'play'], after: [] },
  // Changes that land in any order with the switch back.
  { name: 'removed with the switch back, set again after', before: { play: true, named: true }, during: [], together: ['stop'], after: ['play'] },
  { name: 'set with the switch back', before: { play: false, named: true }, during: [], together: ['play'], after: [] },
  { name: 'video named with the switch back', before: { play: true, named: false }, during: [], together: ['name'], after: [] },
  // The participant's video named as a screen share: received on the screen, a sink the switch
  // back keeps.
  { name: 'screen video, nothing changed', as: 'screen', before: { play: true, named: true }, during: [], after: [] },
  { name: 'screen video named during', as: 'screen', before: { play: true, named: false }, during: ['name'], after: [] },
  // The broadcast shows the video named before it.
  { name: 'nothing changed', before: { play: true, named: true }, during: [], after: [], broadcastShows: true },
];

test('after a broadcast the call plays what its playback and named videos say, whatever changed meanwhile', { skip, timeout: 240000 }, async (t) => {
  const { sonorix, server, conn, answer, source, changes } = await joinGroupCall(t, CHAT, {},
    { cmd: 'join', tone: SERVER_TONE, video: { width: 160, height: 120 } });
  const endpoint = source.video.endpoint;
  const camera = source.video.ssrcGroups.map((g) => ({ semantics: g.semantics, ssrcs: g.sources }));
  const videoSsrc = camera[0].ssrcs[0];
  // A screen share is sent as two layers: the server sends the first.
  const screen = [{ semantics: 'SIM', ssrcs: [videoSsrc, videoSsrc === 7 ? 9 : 7] }, ...camera];
  // The broadcast names the participant's video by the same endpoint.
  const parts = makeParts({ hz: BROADCAST_TONE, ssrc: BROADCAST_SSRC, endpoints: [endpoint], seconds: 1,
    video: { endpoint, width: 64, height: 48, fps: 25 } });
  const PART = { audio: Array.from(parts.audio), video: Array.from(parts.video) };
  sonorix.onRequestBroadcastPart((chat, request) => {
    const data = request.channelId === 0 ? PART.audio : PART.video;
    sonorix.sendBroadcastPart(chat, request.segmentId, request.partId, SUCCESS, request.qualityUpdate, data).catch(() => {});
  });

  const fromServer = new media.ToneListener(1);
  // Pictures of the participant: from the server on the camera or the screen, and the
  // broadcast's (64x48, the server's are 160x120).
  const seen = { camera: 0, screen: 0, broadcast: 0 };
  sonorix.onFrames((chat, mode, device, frames) => {
    if (mode !== StreamMode.PLAYBACK) return;
    for (const frame of frames) {
      if (device === StreamDevice.MICROPHONE) {
        if (frame.ssrc !== BigInt(BROADCAST_SSRC)) fromServer.add(frame.data);
      } else if (frame.ssrc === BigInt(videoSsrc)) {
        const from = frame.frameData.width === 64 ? 'broadcast' : device === StreamDevice.SCREEN ? 'screen' : 'camera';
        seen[from] += 1;
      }
    }
  });

  const states = (from) => changes.calls.slice(from).map(([, info]) => info.state);
  const switchTo = async (name, text, mode) => {
    const from = changes.calls.length;
    await sonorix.connect(CHAT, text, false);
    assert.equal(await sonorix.getConnectionMode(CHAT), mode, name);
    await waitFor(() => states(from).length >= 2, LIMIT_MS);
    assert.deepEqual(states(from), [CONNECTING, CONNECTED], name);
  };
  const hears = async (name) => {
    fromServer.samples = 0;
    const near = () => Math.abs((fromServer.frequency() ?? 0) - SERVER_TONE) <= TOLERANCE_HZ;
    assert.ok(await waitFor(near, LIMIT_MS), `${name}: heard ${fromServer.frequency()} Hz, not ${SERVER_TONE} Hz`);
  };
  const sees = async (name, from) => {
    const before = seen[from];
    assert.ok(await waitFor(() => seen[from] >= before + SEEN_FRAMES, LIMIT_MS),
      `${name}: ${seen[from] - before} new pictures from the ${from}`);
  };
  // The server's session got constraints naming `endpoints` in a message after the `after`th.
  const told = async (name, endpoints, after) => {
    const wanted = constraintsFor(endpoints);
    const ok = await waitFor(async () => {
      const stats = await server.stats(conn);
      return stats.messageCount > after && stats.messages.at(-1).text === wanted;
    }, LIMIT_MS);
    const { messages } = await server.stats(conn);
    assert.ok(ok, `${name}: the server was told ${JSON.stringify(messages.slice(after))}, not ${wanted}`);
  };
  let groups = camera;
  const step = {
    play: () => sonorix.setStreamSources(CHAT, StreamMode.PLAYBACK, PLAYBACK),
    stop: () => sonorix.setStreamSources(CHAT, StreamMode.PLAYBACK, {}),
    name: () => sonorix.addIncomingVideo(CHAT, 5n, endpoint, groups),
    unname: () => sonorix.removeIncomingVideo(CHAT, endpoint),
  };

  // Every row is run, so that a failure shows all the orders that fail; each starts from its own
  // state in RTC.
  const failed = [];
  for (const row of ROWS) {
    const name = row.name;
    const kind = row.as ?? 'camera';
    try {
      await step.unname();
      groups = kind === 'screen' ? screen : camera;
      await step.stop();
      if (row.before.named) await step.name();
      if (row.before.play) {
        await step.play();
        await hears(`${name}, before`);
        if (row.before.named) await sees(`${name}, before`, kind);
      }
      await switchTo(`${name}: broadcast`, STREAM, ConnectionMode.STREAM);
      if (row.broadcastShows) await sees(`${name}: broadcast`, 'broadcast');
      for (const s of row.during) await step[s]();
      const messages = (await server.stats(conn)).messageCount;
      await Promise.all([switchTo(`${name}: back`, answer, ConnectionMode.RTC),
        ...(row.together ?? []).map((s) => step[s]())]);
      for (const s of row.after) await step[s]();
      // Heard, seen and told, each waited for at once.
      const results = await Promise.allSettled([hears(name), sees(name, kind), told(name, [endpoint], messages)]);
      for (const result of results) {
        if (result.status === 'rejected') failed.push(result.reason.message);
      }
    } catch (e) {
      failed.push(e.message);
      // The next row starts in RTC.
      if (await sonorix.getConnectionMode(CHAT) !== ConnectionMode.RTC) {
        await switchTo(`${name}: back after a failure`, answer, ConnectionMode.RTC);
      }
    }
  }
  assert.deepEqual(failed, []);
});
