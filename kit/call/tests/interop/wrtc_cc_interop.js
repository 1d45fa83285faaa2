'use strict';
// Congestion control between a kit Call (cc_peer.cc) and @roamhq/wrtc (the real WebRTC kit)
// over ICE and DTLS-SRTP on loopback, with transport-wide feedback negotiated both ways:
// - wrtc's feedback about the kit's packets drives the kit's estimator: its target climbs from
//   the start rate (300 kbit/s) towards its maximum (2.5 Mbit/s);
// - the kit's feedback about wrtc's video drives wrtc's estimator: the rate wrtc finds it may
//   send climbs from its own start rate.
// The control run ("control") withholds the kit's feedback: then wrtc's rate must not climb in
// the same time, while the kit's still does.
//
//   node wrtc_cc_interop.js <cc_peer binary> [client|server] [control]
const path = require('path');
const wrtc = require('@roamhq/wrtc');

const support = path.join(__dirname, '../../../../tests/support/wrtc');
const { startPeerSession } = require(path.join(support, 'peer_session'));
const { outgoingEstimate } = require(path.join(support, 'media'));
const {
  TWCC_URI, ABS_SEND_TIME_URI, iceParams, extensionId, rtxFor, transportLines, rtxLines,
  videoSsrcLines,
} = require(path.join(support, 'sdp'));

// Generous: on a loaded machine the climb takes longer than the few seconds it takes alone.
const LIMIT_MS = 40000;
const WIDTH = 640;
const HEIGHT = 360;
// What counts as having climbed: the kit's target to 80 % of its maximum; wrtc's estimate to
// more than three times its start rate, and its video with it.
const KIT_TARGET_KBPS = 2000;
const WRTC_AVAILABLE_KBPS = 1000;
const WRTC_VIDEO_KBPS = 600;

// The control run watches for this long after the kit's target has climbed.
const CONTROL_MS = 4000;

const [peerPath, role = 'client', mode] = process.argv.slice(2);
if (!peerPath) {
  console.error('usage: node wrtc_cc_interop.js <cc_peer> [client|server] [control]');
  process.exit(2);
}
const control = mode === 'control';

const kit = { first: null, last: null };
const peer = { firstAvailable: null, available: 0, sentKbps: 0, lastBytes: 0, lastAt: 0 };

const session = startPeerSession(peerPath, {
  args: control ? [role, 'no-feedback'] : [role],
  limitMs: LIMIT_MS,
  timeoutText: () => `timed out: ${summary()}`,
  exitText: (code) => `cc_peer exited early (${code}): ${summary()}`,
  negotiate,
});
const { pc, send } = session;
const finish = (code, text) => session.finish(code, text);

function summary() {
  return `kit target ${kit.first && kit.first.target_kbps} -> ${kit.last && kit.last.target_kbps} kbps ` +
    `(acknowledged ${kit.last && kit.last.acked_kbps} kbps, rtt ${kit.last && kit.last.rtt_ms} ms, ` +
    `sending ${kit.last && kit.last.sent_kbps} kbps, feedback sent ${kit.last && kit.last.rtcp_sent}); ` +
    `wrtc available ${peer.firstAvailable} -> ${peer.available} kbps, sending video at ${peer.sentKbps} kbps`;
}

let kitClimbedAt = 0;
function check() {
  if (!kit.last) return;
  const kitClimbed = kit.last.target_kbps >= KIT_TARGET_KBPS && kit.last.acked_kbps > 0;
  const peerClimbed = peer.available >= WRTC_AVAILABLE_KBPS && peer.sentKbps >= WRTC_VIDEO_KBPS;
  if (control) {
    if (peer.available >= WRTC_AVAILABLE_KBPS || peer.sentKbps >= WRTC_VIDEO_KBPS) {
      finish(1, `wrtc climbed without the kit's feedback: ${summary()}`);
    }
    if (kitClimbed && !kitClimbedAt) kitClimbedAt = Date.now();
    if (kitClimbedAt && Date.now() - kitClimbedAt >= CONTROL_MS) finish(0, `control ok: ${summary()}`);
    return;
  }
  if (kitClimbed && peerClimbed && kit.last.rtcp_sent > 0) finish(0, `interop ok: ${summary()}`);
}

// A moving picture with detail, so that the encoder can use what it is given.
const videoSource = new wrtc.nonstandard.RTCVideoSource();
pc.addTrack(videoSource.createTrack());
let frameIndex = 0;
session.every(() => {
  const data = new Uint8ClampedArray(WIDTH * HEIGHT * 3 / 2);
  const t = frameIndex++;
  for (let y = 0; y < HEIGHT; ++y) {
    for (let x = 0; x < WIDTH; ++x) {
      data[y * WIDTH + x] = ((x * 7) ^ (y * 13) ^ (t * 29)) & 0xff;
    }
  }
  for (let i = WIDTH * HEIGHT; i < data.length; ++i) data[i] = (i * 31 + t * 17) & 0xff;
  videoSource.onFrame({ width: WIDTH, height: HEIGHT, data });
}, 33);

session.every(async () => {
  const report = await pc.getStats();
  const available = outgoingEstimate(report);
  if (available !== null) {
    peer.available = Math.round(available / 1000);
    if (peer.firstAvailable === null) peer.firstAvailable = peer.available;
  }
  report.forEach((s) => {
    if (s.type === 'outbound-rtp' && s.kind === 'video') {
      if (peer.lastAt) peer.sentKbps = Math.round(((s.bytesSent - peer.lastBytes) * 8) / (s.timestamp - peer.lastAt));
      peer.lastBytes = s.bytesSent;
      peer.lastAt = s.timestamp;
    }
  });
  check();
}, 500);

function extensionsOf(offer) {
  const id = (uri) => {
    const found = extensionId(offer, uri);
    if (found === null) throw new Error(`wrtc offers no ${uri}`);
    return found;
  };
  return [{ uri: TWCC_URI, id: id(TWCC_URI) }, { uri: ABS_SEND_TIME_URI, id: id(ABS_SEND_TIME_URI) }];
}

function answerFromKit(offer, params, vp8, rtx, extensions) {
  const mid = /a=mid:(\S+)/.exec(offer)[1];
  return [
    'v=0', 'o=- 4611731400430051337 2 IN IP4 127.0.0.1', 's=-', 't=0 0',
    `a=group:BUNDLE ${mid}`, 'a=msid-semantic: WMS',
    `m=video 9 UDP/TLS/RTP/SAVPF ${vp8} ${rtx}`,
    ...transportLines(params, role === 'client' ? 'active' : 'passive'),
    `a=mid:${mid}`, ...extensions.map((e) => `a=extmap:${e.id} ${e.uri}`),
    'a=sendrecv', 'a=msid:kit kitvideo', 'a=rtcp-mux', 'a=rtcp-rsize',
    `a=rtpmap:${vp8} VP8/90000`, `a=rtcp-fb:${vp8} transport-cc`, `a=rtcp-fb:${vp8} nack`,
    `a=rtcp-fb:${vp8} nack pli`, ...rtxLines(rtx, vp8),
    ...videoSsrcLines(params.video_ssrc, params.rtx_ssrc, 'kit'), '',
  ].join('\r\n');
}

async function negotiate(params) {
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  const sdp = offer.sdp;
  const vp8 = Number(/a=rtpmap:(\d+) VP8\/90000/.exec(sdp)[1]);
  const rtx = rtxFor(sdp, vp8);
  const extensions = extensionsOf(sdp);
  send({
    type: 'params', ...iceParams(sdp), rtx_pt: rtx, extensions,
    payload_types: [vp8, rtx],
  });
  await session.answered(answerFromKit(sdp, params, vp8, rtx, extensions));
}

session.on('stats', (message) => {
  if (!kit.first) kit.first = message;
  kit.last = message;
  check();
});
