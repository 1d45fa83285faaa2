'use strict';
// Media both ways between @roamhq/wrtc (the real WebRTC kit) and the kit endpoint of
// rtp_media_peer.cc, over ICE and DTLS-SRTP: an Opus tone and a moving picture each way. The kit
// depacketizes and decodes what wrtc sends; wrtc decodes what the kit's packetizers made. With
// "drop" each side loses one video packet on purpose: the kit asks wrtc for its packet with a
// generic NACK and must get it back as RTX, and answers wrtc's NACK with RTX of its own.
//
//   node wrtc_media_interop.js <rtp_media_peer binary> <VP8|VP9|AV1> [drop]
const path = require('path');
const wrtc = require('@roamhq/wrtc');

const support = path.join(__dirname, '../../../../tests/support/wrtc');
const { startPeerSession } = require(path.join(support, 'peer_session'));
const { sendTone } = require(path.join(support, 'media'));
const {
  iceParams, rtxFor, transportLines, rtxLines, videoSsrcLines,
} = require(path.join(support, 'sdp'));

const LIMIT_MS = 30000;
const WIDTH = 320;
const HEIGHT = 240;
const DROPPED_PACKET = 40;
const DROPPED_SENT_PACKET = 30;
const [peerPath, codec, mode] = process.argv.slice(2);
if (!peerPath || !['VP8', 'VP9', 'AV1'].includes(codec)) {
  console.error('usage: node wrtc_media_interop.js <rtp_media_peer> VP8|VP9|AV1 [drop]');
  process.exit(2);
}
const drop = mode === 'drop';

let lastStats = null;
const fromKit = { frames: 0, width: 0, height: 0, audioRms: 0, audioSamples: 0 };

const session = startPeerSession(peerPath, {
  args: ['client'],
  limitMs: LIMIT_MS,
  timeoutText: () => `timed out: ${JSON.stringify(lastStats)} from kit ${JSON.stringify(fromKit)} ` +
    `wrtc ice=${session.pc.iceConnectionState}`,
  exitText: (code) => `rtp_media_peer exited early (${code}): ${JSON.stringify(lastStats)}`,
  negotiate,
});
const { pc, send } = session;
const finish = (code, text) => session.finish(code, text);

function check(s) {
  lastStats = s;
  if (s.decode_errors > 0 || s.audio_invalid > 0) finish(1, `kit could not decode: ${JSON.stringify(s)}`);
  const video = s.video_decoded >= 45 && s.video_key_frames >= 1 && s.width > 0 &&
    s.width === s.key_frame_width && s.height === s.key_frame_height;
  const audio = s.audio_decoded_ms >= 1000 && s.audio_rms > 500;
  // Each side's RTX must have mended its loss without a key frame.
  const repaired = !drop || (s.nacks_sent >= 1 && s.rtx_recovered >= 1 && s.plis_sent === 0 &&
    s.rtx_sent_for_dropped >= 1 && s.plis_received === 0);
  // wrtc decoded the kit's packets: the picture at its size, the tone.
  const sent = fromKit.frames >= 30 && fromKit.width === 320 && fromKit.height === 240 &&
    fromKit.audioSamples >= 48000 && fromKit.audioRms > 500;
  if (video && audio && repaired && sent) {
    finish(0, `interop ok (${codec}${drop ? ', NACK and RTX both ways' : ''}): ` +
      `${JSON.stringify(s)} from kit ${JSON.stringify(fromKit)}`);
  }
}

// A 440 Hz tone in 10 ms frames.
const audioSource = new wrtc.nonstandard.RTCAudioSource();
pc.addTrack(audioSource.createTrack());
sendTone(session, audioSource, 440);

// A moving gradient with a bright box, 30 frames a second.
const videoSource = new wrtc.nonstandard.RTCVideoSource();
pc.addTrack(videoSource.createTrack());
let frameIndex = 0;
session.every(() => {
  const data = new Uint8ClampedArray(WIDTH * HEIGHT * 3 / 2);
  const t = frameIndex++;
  for (let y = 0; y < HEIGHT; ++y) {
    for (let x = 0; x < WIDTH; ++x) {
      const box = x >= (t * 4) % WIDTH && x < (t * 4) % WIDTH + 40 && y >= 100 && y < 140;
      data[y * WIDTH + x] = box ? 235 : (x + y + t * 2) & 0xff;
    }
  }
  data.fill(128, WIDTH * HEIGHT);
  videoSource.onFrame({ width: WIDTH, height: HEIGHT, data });
}, 33);

pc.ontrack = (event) => {
  if (event.track.kind === 'video') {
    const sink = new wrtc.nonstandard.RTCVideoSink(event.track);
    sink.onframe = ({ frame }) => {
      fromKit.frames += 1;
      fromKit.width = frame.width;
      fromKit.height = frame.height;
    };
  } else {
    const sink = new wrtc.nonstandard.RTCAudioSink(event.track);
    sink.ondata = ({ samples, numberOfFrames }) => {
      let sum = 0;
      for (let i = 0; i < samples.length; ++i) sum += samples[i] * samples[i];
      fromKit.audioRms = Math.sqrt(sum / samples.length);
      fromKit.audioSamples += numberOfFrames;
    };
  }
};

function videoPayloadTypes(offer) {
  const rtpmaps = [...offer.matchAll(new RegExp(`a=rtpmap:(\\d+) ${codec}/90000`, 'g'))].map((m) => m[1]);
  const pt = rtpmaps.find((p) => codec !== 'VP9' || new RegExp(`a=fmtp:${p} profile-id=0`).test(offer));
  return { pt: Number(pt), rtx: rtxFor(offer, pt) };
}

function answerFromKit(offer, kit, video) {
  const mids = [...offer.matchAll(/a=mid:(\S+)/g)].map((m) => m[1]);
  const media = (kind, pts, mid) => [
    `m=${kind} 9 UDP/TLS/RTP/SAVPF ${pts.join(' ')}`, ...transportLines(kit, 'active'),
    `a=mid:${mid}`, 'a=sendrecv', `a=msid:kit kit${kind}`, 'a=rtcp-mux', 'a=rtcp-rsize',
  ];
  return [
    'v=0', 'o=- 4611731400430051336 2 IN IP4 127.0.0.1', 's=-', 't=0 0',
    `a=group:BUNDLE ${mids.join(' ')}`, 'a=msid-semantic: WMS',
    ...media('audio', [111], mids[0]),
    'a=rtpmap:111 opus/48000/2', 'a=fmtp:111 minptime=10;useinbandfec=1',
    `a=ssrc:${kit.audio_ssrc} cname:kit`,
    ...media('video', [video.pt, video.rtx], mids[1]),
    `a=rtpmap:${video.pt} ${codec}/90000`, `a=rtcp-fb:${video.pt} nack`, `a=rtcp-fb:${video.pt} nack pli`,
    ...(codec === 'VP9' ? [`a=fmtp:${video.pt} profile-id=0`] : []),
    ...rtxLines(video.rtx, video.pt), ...videoSsrcLines(kit.video_ssrc, kit.rtx_ssrc, 'kit'), '',
  ].join('\r\n');
}

async function negotiate(kit) {
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  const sdp = offer.sdp;
  const video = videoPayloadTypes(sdp);
  send({
    type: 'params', ...iceParams(sdp),
    audio_pt: 111, video_pt: video.pt, rtx_pt: video.rtx, video_codec: codec,
    drop_video_packet: drop ? DROPPED_PACKET : -1,
    drop_sent_video_packet: drop ? DROPPED_SENT_PACKET : -1,
  });
  await session.answered(answerFromKit(sdp, kit, video));
}

session.on('stats', check);
