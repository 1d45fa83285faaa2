'use strict';
// The test server's fault modes, seen from a joiner: a wrong fingerprint in the answer never
// lets DTLS connect, and a server that stops answering ICE loses a connected joiner. And the
// requests it refuses about further speakers.
const test = require('node:test');
const assert = require('node:assert/strict');
const { ServerClient, libraryPayload, waitFor } = require('./server_client');
const { TestJoiner } = require('./test_joiner');

const CONNECT_LIMIT_MS = 15000;
// The kit declares a silent path disconnected after about five seconds of unanswered checks.
const LOSS_LIMIT_MS = 20000;

async function joinAudioOnly(server, joiner) {
  const payload = libraryPayload(await joiner.credentials(), 'conference');
  const joined = await server.request({ cmd: 'join', payload, tone: 440, video: null });
  await joiner.applyAnswer(joined.answer, payload);
  return joined;
}

test('an answer with a wrong fingerprint never connects', async (t) => {
  const server = await ServerClient.start();
  const joiner = new TestJoiner({ tone: 660, video: null });
  t.after(async () => {
    joiner.close();
    await server.close();
  });
  await server.request({ cmd: 'fault', mode: 'bad-fingerprint' });
  const joined = await joinAudioOnly(server, joiner);
  const failed = await waitFor(() => joiner.pc.connectionState === 'failed', CONNECT_LIMIT_MS);
  assert.ok(failed, `joiner state: ${joiner.pc.connectionState}`);
  const stats = await server.stats(joined.conn);
  assert.notEqual(stats.dtls, 'connected');
  // Neither side hears the other's tone (playout may still produce silence).
  assert.equal(stats.audio[0].frequency, null);
  assert.equal(joiner.report().audio.every((a) => a.frequency === null), true);
});

test('a server that stops answering ICE loses the joiner', async (t) => {
  const server = await ServerClient.start();
  const joiner = new TestJoiner({ tone: 660, video: null });
  t.after(async () => {
    joiner.close();
    await server.close();
  });
  const joined = await joinAudioOnly(server, joiner);
  assert.ok(await waitFor(() => joiner.pc.connectionState === 'connected', CONNECT_LIMIT_MS),
    `joiner state: ${joiner.pc.connectionState}`);
  await server.request({ cmd: 'fault', mode: 'stop-ice', conn: joined.conn });
  const lost = await waitFor(() => ['disconnected', 'failed'].includes(joiner.pc.iceConnectionState), LOSS_LIMIT_MS);
  assert.ok(lost, `joiner ICE state: ${joiner.pc.iceConnectionState}`);
  const stats = await server.stats(joined.conn);
  assert.equal(stats.relay.mode, 'stop-ice');
  assert.ok(stats.relay.dropped > 0);
});

test('speakers are offered on SSRCs of their own, and requests outside them are refused', async (t) => {
  const server = await ServerClient.start();
  const joiner = new TestJoiner({ tone: 660, video: null });
  t.after(async () => {
    joiner.close();
    await server.close();
  });
  const payload = libraryPayload(await joiner.credentials(), 'conference');
  await assert.rejects(server.request({ cmd: 'join', payload, tone: 440, video: null, speakers: 9 }),
    /"speakers" must be a count from 0 to 8/);
  const joined = await server.request({ cmd: 'join', payload, tone: 440, video: null, speakers: 2 });
  const ssrcs = [joined.source.audioSsrc, ...joined.source.speakers];
  assert.equal(joined.source.speakers.length, 2);
  assert.equal(new Set(ssrcs).size, 3, `SSRCs ${ssrcs}`);
  await server.request({ cmd: 'speak', conn: joined.conn, speaker: 1, tone: 523 });
  await server.request({ cmd: 'speak', conn: joined.conn, speaker: 1, tone: null });
  await assert.rejects(server.request({ cmd: 'speak', conn: joined.conn, speaker: 2, tone: 523 }),
    /no speaker 2 \(the connection has 2\)/);
  await assert.rejects(server.request({ cmd: 'speak', conn: joined.conn, speaker: 0, tone: 5 }),
    /"tone" must be a frequency/);
  await server.request({ cmd: 'leave', conn: joined.conn });
  await assert.rejects(server.request({ cmd: 'speak', conn: joined.conn, speaker: 0, tone: 523 }),
    /is closed/);
});
