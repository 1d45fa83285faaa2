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
let remoteDescriptionSet = false;
const pendingKitCandidates = [];
let finished = false;

function finish(code, text) {
  if (finished) return;
  finished = true;
  console.log(text);
  clearTimeout(timer);
  clearInterval(audioTimer);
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

// wrtc's audio: a 440 Hz tone in 10 ms frames, so the audio level is not silence.
const source = new wrtc.nonstandard.RTCAudioSource();
pc.addTrack(source.createTrack());
let phase = 0;
const audioTimer = setInterval(() => {
  const samples = new Int16Array(480);
  for (let i = 0; i < samples.length; ++i, ++phase) {
    samples[i] = Math.round(8000 * Math.sin((2 * Math.PI * 440 * phase) / 48000));
  }
  source.onData({ samples, sampleRate: 48000, bitsPerSample: 16, channelCount: 1,
    numberOfFrames: 480 });
}, 10);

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

function answerFromKit(offer, kit) {
  const mids = [...offer.matchAll(/a=mid:(\S+)/g)].map((m) => m[1]);
  const levelId = /a=extmap:(\d+) urn:ietf:params:rtp-hdrext:ssrc-audio-level/.exec(offer)[1];
  const transport = [
    `a=ice-ufrag:${kit.ufrag}`, `a=ice-pwd:${kit.pwd}`,
    `a=fingerprint:sha-256 ${kit.fingerprint}`,
    `a=setup:${kitRole === 'client' ? 'active' : 'passive'}`,
  ];
  return [
    'v=0', 'o=- 4611731400430051336 2 IN IP4 127.0.0.1', 's=-', 't=0 0',
    `a=group:BUNDLE ${mids.join(' ')}`, 'a=msid-semantic: WMS',
    'm=audio 9 UDP/TLS/RTP/SAVPF 111', 'c=IN IP4 0.0.0.0', 'a=rtcp:9 IN IP4 0.0.0.0',
    ...transport, `a=mid:${mids[0]}`,
    `a=extmap:${levelId} urn:ietf:params:rtp-hdrext:ssrc-audio-level`,
    'a=recvonly', 'a=rtcp-mux', 'a=rtpmap:111 opus/48000/2', 'a=fmtp:111 minptime=10;useinbandfec=1',
    'm=application 9 UDP/DTLS/SCTP webrtc-datachannel', 'c=IN IP4 0.0.0.0',
    ...transport, `a=mid:${mids[1]}`, 'a=sctp-port:5000', 'a=max-message-size:262144', '',
  ].join('\r\n');
}

async function negotiate(kit) {
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  const sdp = offer.sdp;
  state.audioSsrc = Number(/a=ssrc:(\d+)/.exec(sdp)[1]);
  let fingerprint = /a=fingerprint:sha-256 (\S+)/.exec(sdp)[1];
  if (wrongFingerprint) {
    fingerprint = (fingerprint.startsWith('00') ? '11' : '00') + fingerprint.slice(2);
  }
  send({
    type: 'params', ufrag: /a=ice-ufrag:(\S+)/.exec(sdp)[1], pwd: /a=ice-pwd:(\S+)/.exec(sdp)[1],
    fingerprint,
    audio_level_id: Number(/a=extmap:(\d+) urn:ietf:params:rtp-hdrext:ssrc-audio-level/.exec(sdp)[1]),
    audio_payload_type: 111,
  });
  send({ type: 'send', text: 'hello from kit' });
  await pc.setRemoteDescription({ type: 'answer', sdp: answerFromKit(sdp, kit) });
  remoteDescriptionSet = true;
  for (const c of pendingKitCandidates.splice(0)) await addKitCandidate(c);
}

async function addKitCandidate(candidate) {
  await pc.addIceCandidate({ candidate, sdpMid: '0', sdpMLineIndex: 0 });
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
      if (remoteDescriptionSet) {
        addKitCandidate(message.candidate).catch((e) => finish(1, `wrtc refused a candidate: ${e}`));
      } else {
        pendingKitCandidates.push(message.candidate);
      }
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
