'use strict';
// Pairs the kit's full endpoint (a child process speaking JSON lines, dtls_peer.cc) with
// @roamhq/wrtc, the real WebRTC kit: DTLS with fingerprint checks in the given role of the kit
// side, the data channel "data" (opened by the kit) carrying a message each way, and RTP from
// wrtc's Opus audio track unprotected and parsed by the kit.
//
//   node wrtc_dtls_interop.js <dtls_peer binary> <client|server> [wrong-fingerprint]
//
// With "wrong-fingerprint" the kit is told a fingerprint that is not wrtc's: it must fail DTLS
// and never open the channel.
const path = require('path');
const wrtc = require('@roamhq/wrtc');
const { offerParams, answerFromNative } = require('./wrtc_side');

const support = path.join(__dirname, '../../../../tests/support/wrtc');
const { startPeerSession } = require(path.join(support, 'peer_session'));
const { sendTone } = require(path.join(support, 'media'));

const LIMIT_MS = 30000;
const [peerPath, kitRole, mode] = process.argv.slice(2);
if (!peerPath || !['client', 'server'].includes(kitRole)) {
  console.error('usage: node wrtc_dtls_interop.js <dtls_peer> client|server [wrong-fingerprint]');
  process.exit(2);
}
const wrongFingerprint = mode === 'wrong-fingerprint';

const state = { dtls: [], open: false, kitGot: [], wrtcGot: [], rtp: [], audioSsrc: null };

const session = startPeerSession(peerPath, {
  args: [kitRole],
  limitMs: LIMIT_MS,
  timeoutText: () => `timed out: ${JSON.stringify(state)} wrtc ice=` +
    `${session.pc.iceConnectionState} connection=${session.pc.connectionState}`,
  exitText: (code) => `dtls_peer exited early (${code}): ${JSON.stringify(state)}`,
  negotiate,
});
const { pc, send } = session;
const finish = (code, text) => session.finish(code, text);

function check() {
  if (wrongFingerprint) {
    if (state.dtls.includes(2) || state.open) finish(1, 'connected with a wrong fingerprint');
    else if (state.dtls.includes(4)) finish(0, `DTLS refused the wrong fingerprint (kit ${kitRole})`);
    return;
  }
  if (state.dtls.includes(4)) finish(1, `kit DTLS failed: ${JSON.stringify(state)}`);
  const rtpOk = state.rtp.some((r) => r.pt === 111 && r.ssrc === state.audioSsrc && r.level >= 0);
  if (state.dtls.includes(2) && state.open && state.kitGot.includes('hello from wrtc') &&
      state.wrtcGot.includes('hello from kit') && rtpOk) {
    finish(0, `interop ok: kit DTLS ${kitRole}, SRTP suite ${state.suite}, ` +
      `rtp ${JSON.stringify(state.rtp[0])}`);
  }
}

// wrtc's audio, so that its RTP carries a real level.
const source = new wrtc.nonstandard.RTCAudioSource();
pc.addTrack(source.createTrack());
sendTone(session, source, 440);

// An SCTP m-line without opening anything: the kit opens "data".
pc.createDataChannel('unused', { negotiated: true, id: 1000 });
pc.ondatachannel = (event) => {
  const channel = event.channel;
  if (channel.label !== 'data') return;
  const greet = () => channel.send('hello from wrtc');
  if (channel.readyState === 'open') greet(); else channel.onopen = greet;
  channel.onmessage = (m) => {
    state.wrtcGot.push(typeof m.data === 'string' ? m.data : Buffer.from(m.data).toString());
    check();
  };
};

async function negotiate(kit) {
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  const params = offerParams(offer.sdp);
  state.audioSsrc = params.audioSsrc;
  let { fingerprint } = params;
  if (wrongFingerprint) {
    fingerprint = (fingerprint.startsWith('00') ? '11' : '00') + fingerprint.slice(2);
  }
  send({
    type: 'params', ufrag: params.ufrag, pwd: params.pwd, fingerprint,
    audio_level_id: params.audioLevelId, audio_payload_type: 111,
  });
  send({ type: 'send', text: 'hello from kit' });
  await session.answered(answerFromNative(offer.sdp, kit, kitRole));
}

// Every message may complete the run (or, with a wrong fingerprint, fail it).
const on = (type, record) => session.on(type, (message) => { record(message); check(); });
on('dtls', (message) => {
  state.dtls.push(message.state);
  if (message.srtp_suite) state.suite = message.srtp_suite;
});
on('open', () => { state.open = true; });
on('message', (message) => { state.kitGot.push(message.text); });
on('rtp', (message) => { state.rtp.push(message); });
