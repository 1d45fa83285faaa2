'use strict';
// Pairs the kit video endpoint of video_peer.cc with @roamhq/wrtc, the real WebRTC kit, over
// ICE, DTLS and SRTP on loopback, video both ways in one call: the kit sends VP8 at 640x360 and
// 30 fps that wrtc's video sink must receive at that size, as many frames as the kit sent
// (within 20 %); wrtc sends VP8 that the kit's receive stream must decode (at least 75 % of the
// frames wrtc sent). The kit drops 5 % of the RTP it sends and of the RTP it receives: each side
// must ask for the holes (NACK) and get them back as RTX.
//
// Frames are counted, not timed: once each side has offered FRAMES pictures, the totals since the
// start are compared at each report until they hold (within LIMIT_MS), so a loaded machine,
// whose receivers lag, only makes the run longer. The streams go on meanwhile, so that a key
// frame asked for can still come.
//
//   node wrtc_video_interop.js <video_peer binary> <client|server>
const path = require('path');
const wrtc = require('@roamhq/wrtc');

const support = path.join(__dirname, '../../../../tests/support/wrtc');
const { startPeerSession } = require(path.join(support, 'peer_session'));
const {
  ABS_SEND_TIME_URI, TWCC_URI, VIDEO_ORIENTATION_URI, sections, iceParams, extensionId, rtxFor,
  transportLines, rtxLines, videoSsrcLines,
} = require(path.join(support, 'sdp'));

const LIMIT_MS = 40000;
const WIDTH = 640;
const HEIGHT = 360;
const LOSS = 0.05;
// Pictures each side offers before the counts are compared: 5 s at 30 fps.
const FRAMES = 150;
const EXTENSIONS = [ABS_SEND_TIME_URI, TWCC_URI, VIDEO_ORIENTATION_URI];
const [peerPath, kitRole] = process.argv.slice(2);
if (!peerPath || !['client', 'server'].includes(kitRole)) {
  console.error('usage: node wrtc_video_interop.js <video_peer> client|server');
  process.exit(2);
}

let lastStats = null;
let counting = false;
let checking = false;
const fromKit = { frames: 0, width: 0, height: 0, otherSize: 0 };
let wrtcSent = 0;

const session = startPeerSession(peerPath, {
  args: [kitRole],
  limitMs: LIMIT_MS,
  timeoutText: () => `timed out (${counting ? 'counts short' : 'before FRAMES'}): kit ` +
    `${JSON.stringify(lastStats)}, from kit ${JSON.stringify(fromKit)}, wrtc was given ` +
    `${wrtcSent} pictures, wrtc ice=${session.pc.iceConnectionState}`,
  exitText: (code) => `video_peer exited early (${code}): ${JSON.stringify(lastStats)}`,
  negotiate,
});
const { pc, send } = session;
const finish = (code, text) => session.finish(code, text);

// wrtc's side: a moving box on a gradient, 30 frames a second by the wall clock (node's timers
// run late), from a few pictures made once.
const source = new wrtc.nonstandard.RTCVideoSource();
const pictures = [];
for (let p = 0; p < 30; ++p) {
  const data = new Uint8ClampedArray((WIDTH * HEIGHT * 3) / 2);
  for (let y = 0; y < HEIGHT; ++y) {
    for (let x = 0; x < WIDTH; ++x) {
      const box = x >= p * 16 && x < p * 16 + 80 && y >= 140 && y < 220;
      data[y * WIDTH + x] = box ? 235 : (x + y + p * 4) & 0xff;
    }
  }
  data.fill(128, WIDTH * HEIGHT);
  pictures.push(data);
}
const videoStart = Date.now();
session.every(() => {
  while (wrtcSent * (1000 / 30) <= Date.now() - videoStart) {
    source.onFrame({ width: WIDTH, height: HEIGHT, data: pictures[wrtcSent % pictures.length] });
    ++wrtcSent;
  }
}, 10);

// One transceiver receives the kit's video, the other sends wrtc's.
const fromKitTransceiver = pc.addTransceiver('video', { direction: 'recvonly' });
pc.addTransceiver(source.createTrack(), { direction: 'sendonly' });
const sink = new wrtc.nonstandard.RTCVideoSink(fromKitTransceiver.receiver.track);
sink.onframe = ({ frame }) => {
  fromKit.frames += 1;
  fromKit.width = frame.width;
  fromKit.height = frame.height;
  if (frame.width !== WIDTH || frame.height !== HEIGHT) fromKit.otherSize += 1;
};

// What wrtc's encoder sent (it may drop pictures it was given when its thread is late) and what
// its decoder made of the kit's frames.
async function wrtcCounts() {
  const counts = { sent: 0, decoded: 0 };
  (await pc.getStats()).forEach((v) => {
    if (v.type === 'outbound-rtp' && v.kind === 'video') counts.sent += v.framesSent || 0;
    if (v.type === 'inbound-rtp' && v.kind === 'video') counts.decoded += v.framesDecoded || 0;
  });
  return counts;
}

function summary(s, wrtc) {
  return `kit sent ${s.sent_frames} frames (${s.sent_width}x${s.sent_height}), wrtc's sink got ` +
    `${fromKit.frames} (${fromKit.width}x${fromKit.height}, wrtc decoded ${wrtc.decoded}); wrtc ` +
    `was given ${wrtcSent} pictures and sent ${wrtc.sent} frames, the kit decoded ` +
    `${s.frames_decoded} (${s.width}x${s.height}); the kit dropped ${s.dropped_sent} sent and ` +
    `${s.dropped_received} received packets, asked for ${s.nacks_sent} and got ` +
    `${s.packets_recovered} back, answered ${s.nack_requests} asks with ` +
    `${s.packets_retransmitted} retransmissions; PLIs sent ${s.plis_sent}, received ${s.plis_received}`;
}

async function check(s) {
  lastStats = s;
  if (s.decode_errors > 0) finish(1, `kit could not decode wrtc's video: ${JSON.stringify(s)}`);
  if (!counting) {
    counting = s.sent_frames >= FRAMES && wrtcSent >= FRAMES;
    if (!counting) return;
  }
  if (checking) return;
  checking = true;
  const wrtc = await wrtcCounts();
  checking = false;
  if (session.finished) return;
  const ratio = fromKit.frames / s.sent_frames;
  const sizes = fromKit.width === WIDTH && fromKit.height === HEIGHT && fromKit.otherSize === 0 &&
    s.sent_width === WIDTH && s.sent_height === HEIGHT;
  const text = `(kit DTLS ${kitRole}): ${summary(s, wrtc)}`;
  // More frames than were sent, or frames of another size, do not mend with time; a
  // receiver's lag does.
  if (ratio > 1.2 || (fromKit.frames > 0 && !sizes)) finish(1, `interop failed ${text}`);
  const caughtUp = ratio >= 0.8 && wrtc.sent > 0 && s.frames_decoded >= 0.75 * wrtc.sent;
  // The holes both ways were asked for and mended.
  const mended = s.dropped_received > 0 && s.nacks_sent > 0 && s.packets_recovered > 0 &&
    s.dropped_sent > 0 && s.nack_requests > 0 && s.packets_retransmitted > 0;
  if (caughtUp && mended && sizes) finish(0, `interop ok ${text}`);
}

function vp8Types(section) {
  const pt = Number(/a=rtpmap:(\d+) VP8\/90000/.exec(section)[1]);
  return { pt, rtx: rtxFor(section, pt) };
}

function extensionIds(section) {
  return EXTENSIONS.map((uri) => {
    const id = extensionId(section, uri);
    if (id === null) throw new Error(`wrtc offers no ${uri}`);
    return { uri, id };
  });
}

function answer(offer, kit, types, extensions) {
  const [first, second] = sections(offer);
  const mid = (section) => /a=mid:(\S+)/.exec(section)[1];
  const media = (section, direction, ssrcLines) => [
    `m=video 9 UDP/TLS/RTP/SAVPF ${types.pt} ${types.rtx}`,
    ...transportLines(kit, kitRole === 'client' ? 'active' : 'passive'),
    `a=mid:${mid(section)}`, ...extensions.map((e) => `a=extmap:${e.id} ${e.uri}`),
    `a=${direction}`, 'a=rtcp-mux', 'a=rtcp-rsize',
    `a=rtpmap:${types.pt} VP8/90000`, `a=rtcp-fb:${types.pt} transport-cc`,
    `a=rtcp-fb:${types.pt} ccm fir`, `a=rtcp-fb:${types.pt} nack`, `a=rtcp-fb:${types.pt} nack pli`,
    ...rtxLines(types.rtx, types.pt), ...ssrcLines,
  ];
  return [
    'v=0', 'o=- 4611731400430051336 2 IN IP4 127.0.0.1', 's=-', 't=0 0',
    `a=group:BUNDLE ${mid(first)} ${mid(second)}`, 'a=msid-semantic: WMS kit',
    ...media(first, 'sendonly', ['a=msid:kit kitvideo', ...videoSsrcLines(kit.ssrc, kit.rtx_ssrc, 'kit')]),
    ...media(second, 'recvonly', []), '',
  ].join('\r\n');
}

async function negotiate(kit) {
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  const sdp = offer.sdp;
  const [first, second] = sections(sdp);
  const types = vp8Types(first);
  const extensions = extensionIds(first);
  const fid = /a=ssrc-group:FID (\d+) (\d+)/.exec(second);
  send({
    type: 'params', ...iceParams(sdp), extensions,
    send: { codec: 'VP8', pt: types.pt, rtx_pt: types.rtx },
    receive: { ssrc: Number(fid[1]), rtx_ssrc: Number(fid[2]),
      codecs: [{ pt: types.pt, name: 'VP8' }], rtx: [{ pt: types.rtx, apt: types.pt }] },
  });
  await session.answered(answer(sdp, kit, types, extensions));
}

session.on('stats', (s) => {
  check(s).catch((e) => finish(1, `checking failed: ${e}`));
});
send({ type: 'hello', width: WIDTH, height: HEIGHT, bitrate: 1500000, send_loss: LOSS, receive_loss: LOSS });
