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
const { spawn } = require('child_process');
const readline = require('readline');
const wrtc = require('@roamhq/wrtc');
const { offerParams, answerFromNative, sendTone, CandidateQueue } = require('./wrtc_side');

const LIMIT_MS = 30000;
const [peerPath, kitRole, mode] = process.argv.slice(2);
if (!peerPath || !['client', 'server'].includes(kitRole)) {
  console.error('usage: node wrtc_dtls_interop.js <dtls_peer> client|server [wrong-fingerprint]');
  process.exit(2);
}
const wrongFingerprint = mode === 'wrong-fingerprint';

const child = spawn(peerPath, [kitRole], { stdio: ['pipe', 'pipe', 'inherit'] });
const send = (message) => child.stdin.write(JSON.stringify(message) + '\n');
const pc = new wrtc.RTCPeerConnection({ iceServers: [] });

const state = { dtls: [], open: false, kitGot: [], wrtcGot: [], rtp: [], audioSsrc: null };
let finished = false;

function finish(code, text) {
  if (finished) return;
  finished = true;
  console.log(text);
  clearTimeout(timer);
  stopTone();
  send({ type: 'quit' });
  pc.close();
  child.stdin.end();
  child.on('exit', () => process.exit(code));
  setTimeout(() => process.exit(code), 2000).unref();
}

const timer = setTimeout(() => {
  finish(1, `timed out: ${JSON.stringify(state)} wrtc ice=${pc.iceConnectionState} ` +
    `connection=${pc.connectionState}`);
}, LIMIT_MS);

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
const stopTone = sendTone(pc);
const candidates = new CandidateQueue(pc, (text) => finish(1, text));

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
  await pc.setRemoteDescription({ type: 'answer', sdp: answerFromNative(offer.sdp, kit, kitRole) });
  candidates.descriptionSet();
}

pc.onicecandidate = (event) => {
  if (event.candidate && event.candidate.candidate) {
    send({ type: 'candidate', candidate: event.candidate.candidate });
  }
};

readline.createInterface({ input: child.stdout }).on('line', (line) => {
  const message = JSON.parse(line);
  switch (message.type) {
    case 'params':
      negotiate(message).catch((e) => finish(1, `negotiation failed: ${e}`));
      break;
    case 'candidate':
      candidates.add(message.candidate);
      break;
    case 'dtls':
      state.dtls.push(message.state);
      if (message.srtp_suite) state.suite = message.srtp_suite;
      break;
    case 'open':
      state.open = true;
      break;
    case 'message':
      state.kitGot.push(message.text);
      break;
    case 'rtp':
      state.rtp.push(message);
      break;
    default:
      break;
  }
  check();
});
child.on('exit', (code) => {
  if (!finished) finish(1, `dtls_peer exited early (${code}): ${JSON.stringify(state)}`);
});
