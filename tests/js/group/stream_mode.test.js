'use strict';
// A group call that the service carries as a broadcast: the answer says "stream" (or "rtmp"), the
// call connects without a transport, and asks the script for the parts and the time it plays,
// through onRequestBroadcastPart and onRequestBroadcastTimestamp; the script's answers reach it.
// No network is used.
const test = require('node:test');
const assert = require('node:assert/strict');
const { modulePath, Recorder } = require('../support/modules');

const m = require(modulePath);
const { Sonorix, ConnectionState, ConnectionKind, ConnectionMode, MediaSegmentPartStatus } = m;

const CHAT = 4242n;
const PART_LIMIT = 131072;

test('a broadcast call asks the script for its parts and the time, and takes the answers', { timeout: 30000 }, async (t) => {
  const s = new Sonorix();
  t.after(() => s.stop(CHAT));
  const changes = new Recorder();
  const parts = new Recorder();
  const times = new Recorder();
  s.onConnectionChange(changes.fn);
  s.onRequestBroadcastPart(parts.fn);
  s.onRequestBroadcastTimestamp(times.fn);

  await s.createCall(CHAT);
  await s.setStreamSources(CHAT, m.StreamMode.PLAYBACK, {
    microphone: { mediaSource: m.MediaSource.EXTERNAL, input: '', sampleRate: 48000, channelCount: 2, keepOpen: false },
  });
  // Not before the broadcast mode.
  await assert.rejects(s.sendBroadcastTimestamp(CHAT, 1n), { message: 'MTProto stream not initialized' });

  await s.connect(CHAT, '{"stream":true}', false);
  assert.equal(await s.getConnectionMode(CHAT), ConnectionMode.STREAM);
  await changes.until((calls) => calls.length >= 2);
  assert.deepEqual(changes.calls, [
    [CHAT, { state: ConnectionState.CONNECTING, kind: ConnectionKind.NORMAL }],
    [CHAT, { state: ConnectionState.CONNECTED, kind: ConnectionKind.NORMAL }],
  ]);

  // The first part the stream wants, and the same part again after the script says it is not
  // ready yet.
  await parts.until((calls) => calls.length >= 1);
  const [chat, first] = parts.calls[0];
  assert.equal(chat, CHAT);
  assert.equal(first.partId, 0);
  assert.equal(first.limit, PART_LIMIT);
  assert.ok(first.segmentId > 0n);
  const before = parts.calls.length;
  // "Still downloading", or a value the stream does not act on, is handed over and dropped
  // there: the promise only says the answer got through.
  for (const status of [MediaSegmentPartStatus.DOWNLOADING, 7, -1]) {
    assert.equal(await s.sendBroadcastPart(CHAT, first.segmentId, first.partId, status, false, null), undefined, `status ${status}`);
  }
  await s.sendBroadcastPart(CHAT, first.segmentId, first.partId, MediaSegmentPartStatus.NOT_READY, false, null);
  await parts.until((calls) => calls.slice(before).some(([, r]) => r.segmentId === first.segmentId && r.partId === 0));

  // A single-stream (RTMP) broadcast asks for the time instead.
  await s.connect(CHAT, '{"rtmp":true}', false);
  assert.equal(await s.getConnectionMode(CHAT), ConnectionMode.RTMP);
  await times.until((calls) => calls.length >= 1);
  assert.deepEqual(times.calls[0], [CHAT]);
  assert.equal(await s.sendBroadcastTimestamp(CHAT, 1797430430000n), undefined);
  await assert.rejects(s.connect(CHAT, '{"stream":true}', false), { message: 'Connection already made' });
});
