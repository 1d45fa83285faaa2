'use strict';
// A group call that the service moves between its live transport and a broadcast: RTC, then the
// broadcast and RTC again with the answer the call already had (the transport carries on), over
// and over, then the broadcast again, then RTC with a new server session (new ICE credentials, a
// new DTLS fingerprint: a new handshake), while the old session still runs and once more after
// it ended. Every switch raises CONNECTING and then CONNECTED, nothing else; the script hears
// the phase's tone, and the server hears the call while RTC carries it. Then what becomes of the
// earlier session after a switch back to a new one: a new session that falls silent fails the
// call rather than leaving it on the earlier session, and a new session of a server that kept its
// certificate gets a DTLS handshake of its own, and a server that keeps its address across
// sessions is reached in its new one. After every switch back the server's session gets the
// call's video constraints on the data channel. Runs where the group-call test server runs:
// SONORIX_LOOPBACK_ONLY=1 in a loopback-only namespace.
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
const { CONNECTING, CONNECTED, FAILED } = m.ConnectionState;
const { SUCCESS } = m.MediaSegmentPartStatus;

const CHAT = -100553n;
const SENT_TONE = 1000;
// The first session's tone is the one joinGroupCall asks the server for.
const FIRST_SERVER_TONE = 440;
const BROADCAST_TONE = 330;
const BROADCAST_SSRC = 11;
const SECOND_SERVER_TONE = 659;
const THIRD_SERVER_TONE = 784;
const TOLERANCE_HZ = 10;
const LIMIT_MS = 15000;
// Back to RTC with the same answer, the transport still up, the connect can be reported the
// moment the answer is applied: switched back this often, each switch must still end on it.
const SAME_ANSWER_SWITCHES = 20;
// The kit gives a candidate pair up after this long without an answer (its dead-path time): a
// call whose server is gone is reported FAILED within it and a margin for the watch.
const DEAD_PATH_MS = 15000;
const MARGIN_MS = 10000;
const PART = Array.from(makeParts({
  hz: BROADCAST_TONE, ssrc: BROADCAST_SSRC, endpoints: ['cam'], seconds: 1,
  video: { endpoint: 'cam', width: 64, height: 48, fps: 25 },
}).audio);

const skip = process.env.SONORIX_LOOPBACK_ONLY !== '1' &&
  'the group-call test server runs only with SONORIX_LOOPBACK_ONLY=1 in a loopback-only namespace';

// The call's microphone: a tone of SENT_TONE Hz from a file, removed after the test.
function sendTone(t) {
  const tone = media.writeTone(SENT_TONE, 90);
  t.after(() => media.removeTone(tone));
  return {
    microphone: { mediaSource: MediaSource.FILE, input: tone, sampleRate: media.SAMPLE_RATE,
      channelCount: media.CHANNELS, keepOpen: false },
  };
}

// The states of the call's events from the `from`th on.
const states = (changes, from) => changes.calls.slice(from).map(([, info]) => info.state);

// Connects the call with `text` (an answer, or a broadcast's); the call is then in `mode`, and the
// events of the switch are CONNECTING and then CONNECTED, and nothing after them.
async function switchTo(sonorix, changes, name, text, mode) {
  const from = changes.calls.length;
  await sonorix.connect(CHAT, text, false);
  assert.equal(await sonorix.getConnectionMode(CHAT), mode, name);
  await waitFor(() => states(changes, from).length >= 2, LIMIT_MS);
  assert.deepEqual(states(changes, from), [CONNECTING, CONNECTED], name);
}

// A participant's video the call takes while RTC carries it, and the receiver video constraints
// that then name it, as the call sends them on the data channel.
const FAR_VIDEO = { endpoint: 'far-cam', groups: [{ semantics: 'FID', ssrcs: [2001, 2002] }] };
const CONSTRAINTS = JSON.stringify({
  colibriClass: 'ReceiverVideoConstraints',
  constraints: { [FAR_VIDEO.endpoint]: { maxHeight: 720, minHeight: 180 } },
  defaultConstraints: { maxHeight: 0 },
  onStageEndpoints: [],
});

// The group server's session `session` gets the call's constraints (CONSTRAINTS) afresh: a
// message after the `after`th that it got on the call's data channel.
async function serverGetsConstraints(server, name, session, after = 0) {
  const ok = await waitFor(async () => {
    const stats = await server.stats(session);
    return stats.messageCount > after && stats.messages.at(-1).text === CONSTRAINTS;
  }, LIMIT_MS);
  const stats = await server.stats(session);
  assert.ok(ok, `${name}: after ${after} messages the server has ${JSON.stringify(stats.messages.slice(after))}, ` +
    `its channels ${JSON.stringify(stats.channels)}`);
}

// The group server's session `session` hears the call's tone afresh.
async function serverHears(server, name, session) {
  const loudest = (stats) => stats.audio.reduce((most, a) => Math.max(most, a.samples), 0);
  const before = loudest(await server.stats(session));
  const ok = await waitFor(async () => {
    const stats = await server.stats(session);
    return stats.dtls === 'connected' && stats.audio.some((a) => a.samples > before &&
      Math.abs((a.frequency ?? 0) - SENT_TONE) <= TOLERANCE_HZ);
  }, LIMIT_MS);
  assert.ok(ok, `${name}: the server hears ${JSON.stringify((await server.stats(session)).audio)}`);
}

test('a group call switched to a broadcast and back connects again, with the same answer and with a new one', { skip, timeout: 120000 }, async (t) => {
  const { sonorix, server, conn, payload, answer, changes } = await joinGroupCall(t, CHAT, sendTone(t));
  // The transport to the server is left up while the broadcast plays, and the test server keeps
  // sending its tone: each source is listened to apart, as the two interleaved would sound as
  // neither tone.
  const fromBroadcast = new media.ToneListener(1);
  const fromServer = new media.ToneListener(1);
  sonorix.onRequestBroadcastPart((chat, request) => {
    sonorix.sendBroadcastPart(chat, request.segmentId, request.partId, SUCCESS, false, PART).catch(() => {});
  });
  sonorix.onFrames((chat, mode, device, frames) => {
    if (mode !== StreamMode.PLAYBACK || device !== StreamDevice.MICROPHONE) return;
    for (const frame of frames) (frame.ssrc === BigInt(BROADCAST_SSRC) ? fromBroadcast : fromServer).add(frame.data);
  });
  await sonorix.setStreamSources(CHAT, StreamMode.PLAYBACK, {
    microphone: { mediaSource: MediaSource.EXTERNAL, input: '', sampleRate: media.SAMPLE_RATE,
      channelCount: 1, keepOpen: false },
  });

  const hears = async (name, wanted) => {
    const heard = wanted === BROADCAST_TONE ? fromBroadcast : fromServer;
    heard.samples = 0;
    const near = () => Math.abs((heard.frequency() ?? 0) - wanted) <= TOLERANCE_HZ;
    assert.ok(await waitFor(near, LIMIT_MS), `${name}: heard ${heard.frequency()} Hz, not ${wanted} Hz`);
  };
  // A switch, and the phase's tone heard (unless `wanted` is null).
  const phase = async (name, text, mode, wanted) => {
    await switchTo(sonorix, changes, name, text, mode);
    if (wanted !== null) await hears(name, wanted);
  };

  assert.deepEqual(states(changes, 0), [CONNECTING, CONNECTED]);
  await hears('rtc', FIRST_SERVER_TONE);
  await serverHears(server, 'rtc', conn);
  await sonorix.addIncomingVideo(CHAT, 5n, FAR_VIDEO.endpoint, FAR_VIDEO.groups);
  await serverGetsConstraints(server, 'rtc', conn);

  let told = 0;
  for (let i = 1; i <= SAME_ANSWER_SWITCHES; ++i) {
    const last = i === SAME_ANSWER_SWITCHES;
    await phase(`broadcast ${i}`, '{"stream":true}', ConnectionMode.STREAM, i === 1 ? BROADCAST_TONE : null);
    if (i === 1 || last) told = (await server.stats(conn)).messageCount;
    await phase(`rtc, same answer ${i}`, answer, ConnectionMode.RTC, last ? FIRST_SERVER_TONE : null);
    // The data channel still (or again) reaches the server.
    if (i === 1 || last) await serverGetsConstraints(server, `rtc, same answer ${i}`, conn, told);
  }
  await serverHears(server, 'rtc, same answer', conn);

  await phase('broadcast again', '{"stream":true}', ConnectionMode.STREAM, BROADCAST_TONE);
  // The service answers the switch back with a new session; the old one is still there.
  const second = await server.request({ cmd: 'join', payload, tone: SECOND_SERVER_TONE, video: null });
  await phase('rtc, new answer', second.answer, ConnectionMode.RTC, SECOND_SERVER_TONE);
  await serverHears(server, 'rtc, new answer', second.conn);
  await serverGetsConstraints(server, 'rtc, new answer', second.conn);

  // Once more, the session before the new one having ended meanwhile.
  await phase('broadcast, third time', '{"stream":true}', ConnectionMode.STREAM, BROADCAST_TONE);
  await server.request({ cmd: 'leave', conn: second.conn });
  const third = await server.request({ cmd: 'join', payload, tone: THIRD_SERVER_TONE, video: null });
  await phase('rtc, new answer after a leave', third.answer, ConnectionMode.RTC, THIRD_SERVER_TONE);
  await serverHears(server, 'rtc, new answer after a leave', third.conn);
  await serverGetsConstraints(server, 'rtc, new answer after a leave', third.conn);
  assert.equal(changes.calls.at(-1)[1].state, CONNECTED);
});

// Back to RTC with a new server session while the earlier one still runs: once the new session
// works, the earlier session's pairs are dropped and its checks go unanswered. A new session that
// then falls silent fails the call after the dead-path time, as any server that goes, instead of
// leaving it CONNECTED over the earlier session; and the earlier session no longer hears from the
// call at all.
test('a new server session that falls silent after a switch back fails the call, the earlier session still up', { skip, timeout: 120000 }, async (t) => {
  const { sonorix, server, conn, payload, changes } = await joinGroupCall(t, CHAT, sendTone(t));
  await switchTo(sonorix, changes, 'broadcast', '{"stream":true}', ConnectionMode.STREAM);
  const second = await server.request({ cmd: 'join', payload, tone: SECOND_SERVER_TONE, video: null });
  await switchTo(sonorix, changes, 'rtc, new session', second.answer, ConnectionMode.RTC);
  await serverHears(server, 'rtc, new session', second.conn);

  await server.request({ cmd: 'fault', mode: 'blackhole', conn: second.conn });
  const from = changes.calls.length;
  assert.ok(await waitFor(() => states(changes, from).length > 0, DEAD_PATH_MS + MARGIN_MS),
    `no FAILED within ${DEAD_PATH_MS + MARGIN_MS} ms of the new session's silence`);
  assert.deepEqual(states(changes, from), [FAILED]);
  const earlier = await server.stats(conn);
  assert.ok(['disconnected', 'failed', 'closed'].includes(earlier.ice),
    `the earlier session's ICE is ${earlier.ice}: the call still answers it`);
});

// A server that keeps its certificate across sessions (the forwarder, asked to): back to RTC with
// a new session of it, whose answer names the fingerprint of before, the call makes a new DTLS
// handshake with that session and sends with its keys. The new session gets the call's audio
// (it decrypts it), the earlier one, still up, gets none of it any more.
test('back to RTC with a new session of a server that kept its certificate: a handshake of its own, and the new session hears the call', { skip, timeout: 120000 }, async (t) => {
  const join = { cmd: 'forward-join', keepCertificate: true };
  const { sonorix, server, conn, payload, answer, changes } = await joinGroupCall(t, CHAT, sendTone(t), join);
  const audioSsrc = JSON.parse(payload).ssrc;
  const received = async (session) => {
    const { stats } = await server.request({ cmd: 'forward-stats', conn: session });
    return stats.relayed.find((r) => r.ssrc === audioSsrc)?.packets ?? 0;
  };
  assert.ok(await waitFor(async () => (await received(conn)) > 0, LIMIT_MS), 'the first session gets no audio');
  await switchTo(sonorix, changes, 'broadcast', '{"stream":true}', ConnectionMode.STREAM);

  const second = await server.request({ ...join, payload });
  const transport = (text) => JSON.parse(text).transport;
  assert.deepEqual(transport(second.answer).fingerprints, transport(answer).fingerprints);
  assert.notEqual(transport(second.answer).ufrag, transport(answer).ufrag);
  await switchTo(sonorix, changes, 'rtc, new session', second.answer, ConnectionMode.RTC);
  assert.ok(await waitFor(async () => (await received(second.conn)) >= 50, LIMIT_MS),
    `the new session gets ${await received(second.conn)} audio packets`);
  const earlier = await received(conn);
  await new Promise((resolve) => setTimeout(resolve, 1000));
  assert.equal(await received(conn), earlier, 'the earlier session still gets the call\'s audio');
});

// A server that keeps its address across sessions, whose ICE credentials alone change: back to
// RTC with a new session at the address (IP and port) of the one before, which the server ended,
// the call checks the new session there with its credentials and makes a handshake of its own
// with it. The new session hears the call and gets its video constraints.
test('back to RTC with a new session at the address of the one before', { skip, timeout: 60000 }, async (t) => {
  const { sonorix, server, conn, payload, answer, changes } = await joinGroupCall(t, CHAT, sendTone(t));
  await sonorix.addIncomingVideo(CHAT, 5n, FAR_VIDEO.endpoint, FAR_VIDEO.groups);
  await switchTo(sonorix, changes, 'broadcast', '{"stream":true}', ConnectionMode.STREAM);

  const second = await server.request({ cmd: 'join', payload, tone: SECOND_SERVER_TONE, video: null, sameAddressAs: conn });
  const transport = (text) => JSON.parse(text).transport;
  const address = (text) => transport(text).candidates.map((c) => `${c.ip}:${c.port}`);
  assert.deepEqual(address(second.answer), address(answer));
  assert.notEqual(transport(second.answer).ufrag, transport(answer).ufrag);
  await switchTo(sonorix, changes, 'rtc, new session at the same address', second.answer, ConnectionMode.RTC);
  await serverHears(server, 'rtc, new session at the same address', second.conn);
  await serverGetsConstraints(server, 'rtc, new session at the same address', second.conn);
});
