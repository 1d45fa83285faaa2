'use strict';
// Pairs the native transport (a child process speaking JSON lines, provider_peer.cpp) with
// @roamhq/wrtc, the real WebRTC kit: DTLS in the given role of the native side, the data channel
// "data" on stream 0 opened by either side, messages of 1 byte to 256 KiB each way in order,
// RTP from wrtc's audio reported by the DTLS-SRTP wrapper, and the close:
//   - native side acker: wrtc opens "data" and, after the exchange, closes it; the native side
//     reports the channel closed and wrtc's close completes;
//   - native side opener: the native side opens "data" and, after the exchange, its provider
//     goes away; wrtc's channel closes.
//
//   node wrtc_provider_interop.js <provider_peer binary> <client|server> <opener|acker>
const path = require('path');
const wrtc = require('@roamhq/wrtc');
const { offerParams, answerFromNative } = require(
  path.join(__dirname, '../../../../kit/sctp/tests/interop/wrtc_side'));

const support = path.join(__dirname, '../../../../tests/support/wrtc');
const { startPeerSession } = require(path.join(support, 'peer_session'));
const { sendTone } = require(path.join(support, 'media'));

const LIMIT_MS = 30000;
const SIZES = [1, 2, 1000, 65535, 131072, 262144];
const [peerPath, dtlsRole, channelRole] = process.argv.slice(2);
if (!peerPath || !['client', 'server'].includes(dtlsRole) ||
    !['opener', 'acker'].includes(channelRole) || (dtlsRole === 'client' && channelRole === 'acker')) {
  console.error('usage: node wrtc_provider_interop.js <provider_peer> client|server opener|acker' +
    ' (an acker is a DTLS server)');
  process.exit(2);
}
const nativeOpens = channelRole === 'opener';

// The printable pattern both sides make, and its FNV-1a hash.
function pattern(size, seed) {
  const codes = new Array(size);
  for (let i = 0; i < size; ++i) codes[i] = 0x21 + ((seed + i * 7 + Math.floor(i / 251)) % 94);
  return Buffer.from(codes).toString('latin1');
}
function hash(text) {
  let h = 2166136261;
  for (let i = 0; i < text.length; ++i) h = Math.imul(h ^ text.charCodeAt(i), 16777619) >>> 0;
  return h;
}

const state = {
  nativeStates: [], nativeGot: [], wrtcGot: [], rtp: [], audioSsrc: null,
  wrtcOpen: false, exchanged: false, wrtcClosed: false, dtls: [],
};
let channel = null;

const summary = () => JSON.stringify({ ...state, nativeGot: state.nativeGot.length,
  wrtcGot: state.wrtcGot.length });
const session = startPeerSession(peerPath, {
  args: [dtlsRole, channelRole],
  limitMs: LIMIT_MS,
  timeoutText: () => `timed out: ${summary()}`,
  exitText: (code) => `provider_peer exited early (${code}): ${summary()}`,
  negotiate,
});
const { pc, send } = session;
const finish = (code, text) => session.finish(code, text);

const expectedAtNative = SIZES.map((size, i) => ({ size, hash: hash(pattern(size, 100 + i)) }));
const expectedAtWrtc = SIZES.map((size, i) => pattern(size, 200 + i));

function startExchange() {
  if (state.exchanged || !state.wrtcOpen || !state.nativeStates.includes(true)) return;
  state.exchanged = true;
  SIZES.forEach((size, i) => {
    send({ type: 'send', size, seed: 200 + i });
    channel.send(pattern(size, 100 + i));
  });
}

function check() {
  if (state.dtls.includes(4)) return finish(1, `native DTLS failed: ${summary()}`);
  startExchange();
  for (let i = 0; i < state.nativeGot.length; ++i) {
    const got = state.nativeGot[i];
    const want = expectedAtNative[i];
    if (!want || got.size !== want.size || got.hash !== want.hash) {
      return finish(1, `native side got message ${i} wrong: ${JSON.stringify(got)}`);
    }
  }
  for (let i = 0; i < state.wrtcGot.length; ++i) {
    if (state.wrtcGot[i] !== expectedAtWrtc[i]) {
      return finish(1, `wrtc got message ${i} wrong (${state.wrtcGot[i].length} bytes)`);
    }
  }
  const rtpOk = state.rtp.some((r) => r.pt === 111 && r.ssrc === state.audioSsrc && r.level >= 0);
  const delivered = state.nativeGot.length === SIZES.length &&
    state.wrtcGot.length === SIZES.length && rtpOk;
  if (!delivered) return undefined;
  if (!state.closeStarted) {
    state.closeStarted = true;
    if (nativeOpens) send({ type: 'drop' }); else channel.close();
    return undefined;
  }
  const nativeClosed = nativeOpens || state.nativeStates.join() === 'true,false';
  if (state.wrtcClosed && nativeClosed) {
    return finish(0, `interop ok: native DTLS ${dtlsRole}, native ${channelRole}, ` +
      `${SIZES.length} messages each way, rtp ${JSON.stringify(state.rtp[0])}`);
  }
  return undefined;
}

function watchChannel(dc) {
  channel = dc;
  const opened = () => { state.wrtcOpen = true; check(); };
  if (dc.readyState === 'open') opened(); else dc.onopen = opened;
  dc.onmessage = (m) => {
    state.wrtcGot.push(typeof m.data === 'string' ? m.data : Buffer.from(m.data).toString('latin1'));
    check();
  };
  dc.onclose = () => { state.wrtcClosed = true; check(); };
}

// wrtc's audio, so that its RTP carries a real level.
const source = new wrtc.nonstandard.RTCAudioSource();
pc.addTrack(source.createTrack());
sendTone(session, source, 440);

if (nativeOpens) {
  // An SCTP m-line without opening anything here: the native side opens "data".
  pc.createDataChannel('unused', { negotiated: true, id: 1000 });
  pc.ondatachannel = (event) => { if (event.channel.label === 'data') watchChannel(event.channel); };
} else {
  // Stream 0, where the native side expects the channel: this kit opens it there only as the
  // DTLS client, so the native acker runs as the DTLS server.
  watchChannel(pc.createDataChannel('data', { id: 0 }));
}

async function negotiate(native) {
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  const params = offerParams(offer.sdp);
  state.audioSsrc = params.audioSsrc;
  send({
    type: 'params', ufrag: params.ufrag, pwd: params.pwd, fingerprint: params.fingerprint,
    audio_level_id: params.audioLevelId,
  });
  await session.answered(answerFromNative(offer.sdp, native, dtlsRole));
}

// Every message may move the exchange on or complete the run.
const on = (type, record) => session.on(type, (message) => { record(message); check(); });
on('dtls', (message) => { state.dtls.push(message.state); });
on('state', (message) => { state.nativeStates.push(message.open); });
on('message', (message) => { state.nativeGot.push({ size: message.size, hash: message.hash }); });
on('rtp', (message) => { state.rtp.push(message); });
