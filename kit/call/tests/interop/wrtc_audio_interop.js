'use strict';
// Pairs the kit endpoint of audio_peer.cc with @roamhq/wrtc, the real WebRTC kit, over ICE,
// DTLS and SRTP on loopback, audio both ways in one call: the kit sends a 440 Hz tone (60 ms
// Opus packets with FEC) that wrtc's audio sink must hear at 440 Hz; wrtc sends 880 Hz that the
// kit's receive stream must play at 880 Hz, one frame per pull.
//
//   node wrtc_audio_interop.js <audio_peer binary> <client|server>
const path = require('path');
const wrtc = require('@roamhq/wrtc');

const support = path.join(__dirname, '../../../../tests/support/wrtc');
const { startPeerSession } = require(path.join(support, 'peer_session'));
const { sendTone, listenForTone } = require(path.join(support, 'media'));
const {
  AUDIO_LEVEL_URI, ABS_SEND_TIME_URI, TWCC_URI, sections, iceParams, extensionId, transportLines,
} = require(path.join(support, 'sdp'));

const LIMIT_MS = 30000;
const KIT_TONE = 440;
const WRTC_TONE = 880;
const TOLERANCE_HZ = 1;
const [peerPath, kitRole] = process.argv.slice(2);
if (!peerPath || !['client', 'server'].includes(kitRole)) {
  console.error('usage: node wrtc_audio_interop.js <audio_peer> client|server');
  process.exit(2);
}
const EXTENSIONS = [AUDIO_LEVEL_URI, ABS_SEND_TIME_URI, TWCC_URI];

let kitHeard = 0;          // reports in a row of the kit hearing 880 Hz
let wrtcHeard = null;      // the frequency wrtc's sink heard over the last second
let wrtcHeardInARow = 0;   // seconds in a row of wrtc hearing 440 Hz
let lastKitReport = null;

const session = startPeerSession(peerPath, {
  args: [kitRole],
  limitMs: LIMIT_MS,
  timeoutText: () => `timed out: kit last heard ${JSON.stringify(lastKitReport)}, wrtc heard ` +
    `${wrtcHeard} Hz, wrtc ice=${session.pc.iceConnectionState}`,
  exitText: (code) => `audio_peer exited early (${code})`,
  negotiate,
});
const { pc, send } = session;

// wrtc's side of the call: 880 Hz, as many frames as the wall clock says are due.
const source = new wrtc.nonstandard.RTCAudioSource();
pc.addTrack(source.createTrack());
sendTone(session, source, WRTC_TONE, { catchUp: true });

pc.ontrack = (event) => {
  const sink = listenForTone(event.track, (frequency) => {
    wrtcHeard = frequency;
    wrtcHeardInARow = Math.abs(wrtcHeard - KIT_TONE) < TOLERANCE_HZ ? wrtcHeardInARow + 1 : 0;
    check();
  });
  session.onFinish(() => sink.stop());
};

function check() {
  if (kitHeard >= 2 && wrtcHeardInARow >= 2) {
    session.finish(0, `interop ok: kit DTLS ${kitRole}; wrtc heard the kit at ` +
      `${wrtcHeard.toFixed(1)} Hz, the kit heard wrtc at ${lastKitReport.frequency.toFixed(1)} Hz ` +
      `(${lastKitReport.frames} frames in ${lastKitReport.pulls} pulls, ` +
      `${lastKitReport.packets} packets, ${lastKitReport.concealed} samples concealed, ` +
      `playout delay ${lastKitReport.delay} ms)`);
  }
}

async function negotiate(kit) {
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  const audio = sections(offer.sdp)[0];
  const pt = Number(/a=rtpmap:(\d+) opus\/48000\/2/.exec(audio)[1]);
  const extensions = EXTENSIONS.map((uri) => ({ uri, id: extensionId(audio, uri) }))
    .filter((e) => e.id !== null);
  send({
    type: 'params', ...iceParams(offer.sdp),
    ssrc: Number(/a=ssrc:(\d+)/.exec(audio)[1]), pt, extensions,
  });
  const mid = /a=mid:(\S+)/.exec(audio)[1];
  const answer = [
    'v=0', 'o=- 4611731400430051337 2 IN IP4 127.0.0.1', 's=-', 't=0 0',
    `a=group:BUNDLE ${mid}`, 'a=msid-semantic: WMS kit',
    `m=audio 9 UDP/TLS/RTP/SAVPF ${pt}`,
    ...transportLines(kit, kitRole === 'client' ? 'active' : 'passive'), `a=mid:${mid}`,
    ...extensions.map((e) => `a=extmap:${e.id} ${e.uri}`),
    'a=sendrecv', 'a=msid:kit kitaudio', 'a=rtcp-mux', 'a=rtcp-rsize',
    `a=rtpmap:${pt} opus/48000/2`, `a=rtcp-fb:${pt} transport-cc`,
    `a=fmtp:${pt} minptime=10;useinbandfec=1`, 'a=ptime:60',
    `a=ssrc:${kit.ssrc} cname:kit`, `a=ssrc:${kit.ssrc} msid:kit kitaudio`, '',
  ].join('\r\n');
  await session.answered(answer);
}

session.on('heard', (message) => {
  lastKitReport = message;
  if (message.frames !== message.pulls) {
    session.finish(1, `the kit's raw sink saw ${message.frames} frames in ${message.pulls} pulls`);
    return;
  }
  kitHeard = Math.abs(message.frequency - WRTC_TONE) < 1.5 * TOLERANCE_HZ && message.level > 1000
    ? kitHeard + 1 : 0;
  check();
});
