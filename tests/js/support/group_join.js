'use strict';
// A group call joined by one Sonorix object of the module under test against a group-call test
// server of its own, with the given capture description, once it is connected; both are ended
// after the test. For the tests that run where the server runs (SONORIX_LOOPBACK_ONLY=1 in a
// loopback-only namespace).
const path = require('node:path');
const { modulePath, Recorder } = require('./modules');

const serverDir = path.join(__dirname, '..', '..', 'support', 'group-server');
const { ServerClient } = require(path.join(serverDir, 'server_client'));
const { Sonorix, StreamMode, ConnectionState } = require(modulePath);

// The server sends a 440 Hz tone and no video, unless `request` joins otherwise (the fields of the
// server's join request: { cmd: 'forward-join', video: 'H264' } joins its forwarder, which
// negotiates H.264 alone). Returns { sonorix, server, conn, payload, answer, source, changes }:
// conn names the call's connection at the server, payload, answer and source (what the server
// sends with) are the join's, and changes records every onConnectionChange event of the call.
async function joinGroupCall(t, chat, capture, request = { cmd: 'join', tone: 440, video: null }) {
  const server = await ServerClient.start();
  const sonorix = new Sonorix();
  t.after(async () => {
    await sonorix.stop(chat);
    await server.close();
  });
  const changes = new Recorder();
  sonorix.onConnectionChange(changes.fn);
  const payload = await sonorix.createCall(chat);
  await sonorix.setStreamSources(chat, StreamMode.CAPTURE, capture);
  const joined = await server.request({ ...request, payload });
  await sonorix.connect(chat, joined.answer, false);
  await changes.until((calls) => calls.some(([, info]) => info.state === ConnectionState.CONNECTED));
  return { sonorix, server, conn: joined.conn, payload, answer: joined.answer, source: joined.source, changes };
}

module.exports = { joinGroupCall };
