'use strict';
// Pairs a native connection (a child process speaking JSON lines, native_connection_peer.cpp)
// with @roamhq/wrtc, the real WebRTC kit, over ICE, DTLS and SRTP on loopback. Both sides are
// built from the same parameters: the native side takes wrtc's ufrag, pwd, fingerprint, SSRCs,
// payload types and header extensions from its offer, and wrtc takes the native side's as an
// answer written here. Audio and video go both ways: wrtc sends a 440 Hz tone and VP8 pictures,
// the native side a 660 Hz tone and 320x240 VP8 pictures; each must hear the other's tone and
// see the other's pictures at their size, and the native side's transport-wide feedback must
// lift wrtc's bandwidth estimate.
//
//   node wrtc_native_connection_interop.js <native_connection_peer binary>
const path = require('path');
const wrtc = require('@roamhq/wrtc');

const support = path.join(__dirname, '../../../../tests/support/wrtc');
const { startPeerSession } = require(path.join(support, 'peer_session'));
const { sendTone, listenForTone, outgoingEstimate } = require(path.join(support, 'media'));
const {
  AUDIO_LEVEL_URI, ABS_SEND_TIME_URI, TWCC_URI, VIDEO_ORIENTATION_URI, sections, iceParams,
  extensionId, rtxFor, transportLines, rtxLines, videoSsrcLines,
} = require(path.join(support, 'sdp'));

const LIMIT_MS = 30000;
const WRTC_TONE = 440;
const NATIVE_TONE = 660;
const TOLERANCE_HZ = 10;
const WIDTH = 320;
const HEIGHT = 240;
const NATIVE_WIDTH = 320;
const NATIVE_HEIGHT = 240;
const AUDIO_EXTENSIONS = [AUDIO_LEVEL_URI, ABS_SEND_TIME_URI, TWCC_URI];
const VIDEO_EXTENSIONS = [ABS_SEND_TIME_URI, TWCC_URI, VIDEO_ORIENTATION_URI];
const [peerPath] = process.argv.slice(2);
if (!peerPath) {
  console.error('usage: node wrtc_native_connection_interop.js <native_connection_peer>');
  process.exit(2);
}

let lastReport = null;
let wrtcHeard = 0;
let wrtcHeardInARow = 0;
let nativeHeardInARow = 0;
const fromNative = { pictures: 0, width: 0, height: 0, otherSize: 0 };

const session = startPeerSession(peerPath, {
  limitMs: LIMIT_MS,
  exitGraceMs: 3000,
  timeoutText: () => `timed out: native ${JSON.stringify(lastReport)}, wrtc heard ` +
    `${wrtcHeard.toFixed(1)} Hz, from native ${JSON.stringify(fromNative)}, wrtc ` +
    `ice=${session.pc.iceConnectionState}, wrtc's estimate ${firstEstimate} -> ${lastEstimate} bit/s`,
  exitText: (code) => `the native peer exited early (${code})`,
  negotiate,
});
const { pc, send } = session;

// wrtc's media: a tone in 10 ms frames and a moving box at 25 pictures a second.
const audioSource = new wrtc.nonstandard.RTCAudioSource();
const videoSource = new wrtc.nonstandard.RTCVideoSource();
sendTone(session, audioSource, WRTC_TONE, { catchUp: true });
let picture = 0;
session.every(() => {
  const data = new Uint8ClampedArray((WIDTH * HEIGHT * 3) / 2);
  const left = (picture * 4) % (WIDTH - 32);
  for (let y = 0; y < HEIGHT; ++y) {
    for (let x = 0; x < WIDTH; ++x) {
      data[y * WIDTH + x] = x >= left && x < left + 32 && y >= 100 && y < 132 ? 255 : (x + y) >> 1;
    }
  }
  data.fill(128, WIDTH * HEIGHT);
  videoSource.onFrame({ width: WIDTH, height: HEIGHT, data });
  ++picture;
}, 40);

const audioTransceiver = pc.addTransceiver(audioSource.createTrack(), { direction: 'sendrecv' });
const videoTransceiver = pc.addTransceiver(videoSource.createTrack(), { direction: 'sendrecv' });

listenForTone(audioTransceiver.receiver.track, (frequency) => {
  wrtcHeard = frequency;
  wrtcHeardInARow = Math.abs(wrtcHeard - NATIVE_TONE) < TOLERANCE_HZ ? wrtcHeardInARow + 1 : 0;
  check();
});
const videoSink = new wrtc.nonstandard.RTCVideoSink(videoTransceiver.receiver.track);
videoSink.onframe = ({ frame }) => {
  fromNative.pictures += 1;
  fromNative.width = frame.width;
  fromNative.height = frame.height;
  if (frame.width !== NATIVE_WIDTH || frame.height !== NATIVE_HEIGHT) fromNative.otherSize += 1;
};

// wrtc's bandwidth estimate, from the native side's transport-wide feedback: sampled once the
// connection is up, it must have grown by the end.
let firstEstimate = null;
let lastEstimate = null;
session.every(() => {
  pc.getStats().then(outgoingEstimate).then((e) => {
    if (e === null) return;
    if (firstEstimate === null) firstEstimate = e;
    lastEstimate = e;
  }).catch(() => {});
}, 250);

function check() {
  const r = lastReport;
  if (!r) return;
  const ok = wrtcHeardInARow >= 2 && nativeHeardInARow >= 2 && fromNative.pictures >= 50 &&
    fromNative.otherSize === 0 && r.pictures >= 50 && r.width === WIDTH && r.height === HEIGHT &&
    firstEstimate !== null && lastEstimate >= 1.2 * firstEstimate;
  if (ok) {
    session.finish(0, `interop ok: wrtc heard the native side at ${wrtcHeard.toFixed(1)} Hz and saw ` +
      `${fromNative.pictures} of its pictures (${fromNative.width}x${fromNative.height}); the ` +
      `native side heard wrtc at ${r.frequency.toFixed(1)} Hz and saw ${r.pictures} pictures ` +
      `(${r.width}x${r.height}) from ${r.video_packets} video and ${r.audio_packets} audio ` +
      `packets; wrtc's estimate went from ${firstEstimate} to ${lastEstimate} bit/s`);
  }
}

function extensionIds(section, uris) {
  return uris.map((uri) => {
    const id = extensionId(section, uri);
    if (id === null) throw new Error(`wrtc offers no ${uri}`);
    return { uri, id };
  });
}

// The test-only answer of the native side: its ICE and DTLS parameters, its SSRCs, and the
// offer's Opus and VP8 payload types and header extensions.
function answer(offer, native, audio, video) {
  const [audioSection, videoSection] = sections(offer);
  const mid = (section) => /a=mid:(\S+)/.exec(section)[1];
  const transport = transportLines(native, 'passive');
  return [
    'v=0', 'o=- 4611731400430051336 2 IN IP4 127.0.0.1', 's=-', 't=0 0',
    `a=group:BUNDLE ${mid(audioSection)} ${mid(videoSection)}`, 'a=msid-semantic: WMS native',
    `m=audio 9 UDP/TLS/RTP/SAVPF ${audio.pt}`, ...transport, `a=mid:${mid(audioSection)}`,
    ...audio.extensions.map((e) => `a=extmap:${e.id} ${e.uri}`), 'a=sendrecv', 'a=rtcp-mux',
    `a=rtpmap:${audio.pt} opus/48000/2`, `a=rtcp-fb:${audio.pt} transport-cc`,
    `a=fmtp:${audio.pt} minptime=10;useinbandfec=1`, 'a=msid:native nativeaudio',
    `a=ssrc:${native.audio_ssrc} cname:native`,
    `m=video 9 UDP/TLS/RTP/SAVPF ${video.pt} ${video.rtx_pt}`, ...transport,
    `a=mid:${mid(videoSection)}`, ...video.extensions.map((e) => `a=extmap:${e.id} ${e.uri}`),
    'a=sendrecv', 'a=rtcp-mux', 'a=rtcp-rsize', `a=rtpmap:${video.pt} VP8/90000`,
    `a=rtcp-fb:${video.pt} transport-cc`, `a=rtcp-fb:${video.pt} ccm fir`,
    `a=rtcp-fb:${video.pt} nack`, `a=rtcp-fb:${video.pt} nack pli`,
    ...rtxLines(video.rtx_pt, video.pt), 'a=msid:native nativevideo',
    ...videoSsrcLines(native.video_ssrc, native.video_rtx_ssrc, 'native'), '',
  ].join('\r\n');
}

async function negotiate(native) {
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  const sdp = offer.sdp;
  const [audioSection, videoSection] = sections(sdp);
  const vp8 = Number(/a=rtpmap:(\d+) VP8\/90000/.exec(videoSection)[1]);
  const audio = {
    ssrc: Number(/a=ssrc:(\d+)/.exec(audioSection)[1]),
    pt: Number(/a=rtpmap:(\d+) opus\/48000/.exec(audioSection)[1]),
    extensions: extensionIds(audioSection, AUDIO_EXTENSIONS),
  };
  const fid = /a=ssrc-group:FID (\d+) (\d+)/.exec(videoSection);
  const video = {
    ssrc: Number(fid[1]), rtx_ssrc: Number(fid[2]), pt: vp8,
    rtx_pt: rtxFor(videoSection, vp8),
    extensions: extensionIds(videoSection, VIDEO_EXTENSIONS),
  };
  send({
    type: 'params', ...iceParams(sdp), audio, video,
    extensions: { audio: audio.extensions, video: video.extensions },
  });
  await session.answered(answer(sdp, native, audio, video));
}

session.on('report', (message) => {
  lastReport = message;
  nativeHeardInARow = Math.abs(message.frequency - WRTC_TONE) < TOLERANCE_HZ &&
    message.level > 1000 ? nativeHeardInARow + 1 : 0;
  check();
});
