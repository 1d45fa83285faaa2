'use strict';
// Pairs the kit's ICE peer (a child process speaking JSON lines, ice_peer.cc) with
// @roamhq/wrtc, the real WebRTC kit, and waits until both sides report ICE connected.
//
//   node wrtc_ice_interop.js <ice_peer binary> <role of the kit side: controlling|controlled>
//
// The kit side gets no DTLS: only ICE is checked. Full ICE makes the offerer controlling, so
// wrtc offers when the kit side is controlled and answers when it is controlling.
const path = require('path');

const { startPeerSession } = require(
  path.join(__dirname, '../../../../tests/support/wrtc/peer_session'));

const LIMIT_MS = 20000;
const [peerPath, kitRole] = process.argv.slice(2);
if (!peerPath || !['controlling', 'controlled'].includes(kitRole)) {
  console.error('usage: node wrtc_ice_interop.js <ice_peer> controlling|controlled');
  process.exit(2);
}

let kitConnected = false;
let wrtcConnected = false;

const session = startPeerSession(peerPath, {
  args: [kitRole],
  limitMs: LIMIT_MS,
  timeoutText: () => {
    const { peer, wrtc } = session.candidates;
    return `timed out: kit connected=${kitConnected}, wrtc ice state=` +
      `${session.pc.iceConnectionState}\nkit candidates:\n  ${peer.join('\n  ')}\n` +
      `wrtc candidates:\n  ${wrtc.join('\n  ')}`;
  },
  // Once both are connected the kit side may go; only the nominated pair is left to see.
  exitText: (code) => (kitConnected && wrtcConnected ? null : `ice_peer exited early (${code})`),
  negotiate,
});
const { pc, send } = session;
const finish = (code, text) => session.finish(code, text);

// Done once both are connected and wrtc reports a nominated pair that succeeded: the
// nomination went through in whichever direction the roles say.
let checkingStats = false;
async function maybeDone() {
  if (!kitConnected || !wrtcConnected || checkingStats) return;
  checkingStats = true;
  const stats = await pc.getStats();
  checkingStats = false;
  for (const report of stats.values()) {
    if (report.type === 'candidate-pair' && report.nominated && report.state === 'succeeded') {
      finish(0, `ICE connected: kit ${kitRole}, wrtc ${pc.iceConnectionState}, nominated pair ` +
        `${report.localCandidateId} -> ${report.remoteCandidateId}`);
      return;
    }
  }
}
setInterval(() => { maybeDone().catch(() => {}); }, 100).unref();

// A description of the kit side: its ICE credentials on one data m-line. The fingerprint is a
// well-formed placeholder; DTLS never starts.
function kitDescription(type, params) {
  const fingerprint = Array(32).fill('AB').join(':');
  return [
    'v=0', 'o=- 4611731400430051336 2 IN IP4 127.0.0.1', 's=-', 't=0 0',
    'a=group:BUNDLE 0', 'a=msid-semantic: WMS',
    'm=application 9 UDP/DTLS/SCTP webrtc-datachannel', 'c=IN IP4 0.0.0.0',
    `a=ice-ufrag:${params.ufrag}`, `a=ice-pwd:${params.pwd}`, 'a=ice-options:trickle',
    `a=fingerprint:sha-256 ${fingerprint}`,
    `a=setup:${type === 'offer' ? 'actpass' : 'active'}`, 'a=mid:0', 'a=sctp-port:5000',
    'a=max-message-size:262144', '',
  ].join('\r\n');
}

function iceParameters(sdp) {
  return {
    type: 'params',
    ufrag: /a=ice-ufrag:(\S+)/.exec(sdp)[1],
    pwd: /a=ice-pwd:(\S+)/.exec(sdp)[1],
    renomination: /a=ice-options:.*\brenomination\b/.test(sdp),
  };
}

async function negotiate(kitParams) {
  if (kitRole === 'controlled') {
    pc.createDataChannel('probe');
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    send(iceParameters(offer.sdp));
    await pc.setRemoteDescription({ type: 'answer', sdp: kitDescription('answer', kitParams) });
  } else {
    await pc.setRemoteDescription({ type: 'offer', sdp: kitDescription('offer', kitParams) });
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    send(iceParameters(answer.sdp));
  }
  await session.remoteDescriptionSet();
}

// Polled as well as listened to: the state event does not always reach the script.
const watchWrtc = () => {
  if (!wrtcConnected && ['connected', 'completed'].includes(pc.iceConnectionState)) {
    wrtcConnected = true;
    maybeDone();
  }
};
pc.oniceconnectionstatechange = watchWrtc;
setInterval(watchWrtc, 50).unref();

session.on('state', (message) => {
  // IceTransportState: 2 connected, 3 completed.
  if (message.state === 2 || message.state === 3) {
    kitConnected = true;
    maybeDone();
  }
});
