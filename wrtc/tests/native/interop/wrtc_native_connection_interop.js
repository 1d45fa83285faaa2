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
const { spawn } = require('child_process');
const readline = require('readline');
const wrtc = require('@roamhq/wrtc');

const LIMIT_MS = 30000;
const WRTC_TONE = 440;
const NATIVE_TONE = 660;
const TOLERANCE_HZ = 10;
const WIDTH = 320;
const HEIGHT = 240;
const NATIVE_WIDTH = 320;
const NATIVE_HEIGHT = 240;
const AUDIO_EXTENSIONS = [
  'urn:ietf:params:rtp-hdrext:ssrc-audio-level',
  'http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time',
  'http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01',
];
const VIDEO_EXTENSIONS = [
  'http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time',
  'http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01',
  'urn:3gpp:video-orientation',
];
const [peerPath] = process.argv.slice(2);
if (!peerPath) {
  console.error('usage: node wrtc_native_connection_interop.js <native_connection_peer>');
  process.exit(2);
}

const child = spawn(peerPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
const send = (message) => child.stdin.write(JSON.stringify(message) + '\n');
const pc = new wrtc.RTCPeerConnection({ iceServers: [] });
let finished = false;
let remoteDescriptionSet = false;
const pendingCandidates = [];
let lastReport = null;
let wrtcHeard = 0;
let wrtcHeardInARow = 0;
let nativeHeardInARow = 0;
const fromNative = { pictures: 0, width: 0, height: 0, otherSize: 0 };
const timers = [];

function finish(code, text) {
  if (finished) return;
  finished = true;
  console.log(text);
  for (const t of timers) clearInterval(t);
  clearTimeout(limit);
  send({ type: 'quit' });
  pc.close();
  child.stdin.end();
  child.on('exit', () => process.exit(code));
  setTimeout(() => process.exit(code), 3000).unref();
}

const limit = setTimeout(() => {
  finish(1, `timed out: native ${JSON.stringify(lastReport)}, wrtc heard ${wrtcHeard.toFixed(1)} ` +
    `Hz, from native ${JSON.stringify(fromNative)}, wrtc ice=${pc.iceConnectionState}, wrtc's ` +
    `estimate ${firstEstimate} -> ${lastEstimate} bit/s`);
}, LIMIT_MS);

// wrtc's media: a tone in 10 ms frames and a moving box at 25 pictures a second.
const audioSource = new wrtc.nonstandard.RTCAudioSource();
const videoSource = new wrtc.nonstandard.RTCVideoSource();
let phase = 0;
timers.push(setInterval(() => {
  const samples = new Int16Array(480);
  for (let i = 0; i < samples.length; ++i, ++phase) {
    samples[i] = Math.round(8000 * Math.sin((2 * Math.PI * WRTC_TONE * phase) / 48000));
  }
  audioSource.onData({ samples, sampleRate: 48000, bitsPerSample: 16, channelCount: 1,
    numberOfFrames: 480 });
}, 10));
let picture = 0;
timers.push(setInterval(() => {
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
}, 40));

const audioTransceiver = pc.addTransceiver(audioSource.createTrack(), { direction: 'sendrecv' });
const videoTransceiver = pc.addTransceiver(videoSource.createTrack(), { direction: 'sendrecv' });

// The strongest frequency between 200 and 2000 Hz (Goertzel over a Hann window, 5 Hz steps
// refined to 0.1 Hz) of the audio averaged down to a quarter of its rate.
function frequencyOf(samples, rate) {
  const decimated = [];
  for (let i = 0; i + 4 <= samples.length; i += 4) {
    decimated.push((samples[i] + samples[i + 1] + samples[i + 2] + samples[i + 3]) / 4);
  }
  const n = decimated.length;
  const windowed = decimated.map((s, i) => s * (0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (n - 1))));
  const power = (f) => {
    const coefficient = 2 * Math.cos((2 * Math.PI * f) / (rate / 4));
    let s1 = 0;
    let s2 = 0;
    for (let i = 0; i < n; ++i) {
      const s0 = windowed[i] + coefficient * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  };
  const peak = (from, to, step) => {
    let best = from;
    let bestPower = -1;
    for (let f = from; f <= to; f += step) {
      const p = power(f);
      if (p > bestPower) { bestPower = p; best = f; }
    }
    return best;
  };
  const coarse = peak(200, 2000, 5);
  return peak(coarse - 5, coarse + 5, 0.1);
}

const audioSink = new wrtc.nonstandard.RTCAudioSink(audioTransceiver.receiver.track);
let heard = [];
audioSink.ondata = (data) => {
  for (let i = 0; i < data.numberOfFrames; ++i) heard.push(data.samples[i * data.channelCount]);
  if (heard.length >= data.sampleRate) {
    const peak = heard.reduce((m, s) => Math.max(m, Math.abs(s)), 0);
    wrtcHeard = peak > 1000 ? frequencyOf(heard, data.sampleRate) : 0;
    wrtcHeardInARow = Math.abs(wrtcHeard - NATIVE_TONE) < TOLERANCE_HZ ? wrtcHeardInARow + 1 : 0;
    heard = [];
    check();
  }
};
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
async function estimate() {
  const stats = await pc.getStats();
  let best = null;
  stats.forEach((s) => {
    if (s.type === 'candidate-pair' && s.nominated && s.availableOutgoingBitrate) {
      best = s.availableOutgoingBitrate;
    }
  });
  return best;
}
timers.push(setInterval(() => {
  estimate().then((e) => {
    if (e === null) return;
    if (firstEstimate === null) firstEstimate = e;
    lastEstimate = e;
  }).catch(() => {});
}, 250));

function check() {
  const r = lastReport;
  if (!r) return;
  const ok = wrtcHeardInARow >= 2 && nativeHeardInARow >= 2 && fromNative.pictures >= 50 &&
    fromNative.otherSize === 0 && r.pictures >= 50 && r.width === WIDTH && r.height === HEIGHT &&
    firstEstimate !== null && lastEstimate >= 1.2 * firstEstimate;
  if (ok) {
    finish(0, `interop ok: wrtc heard the native side at ${wrtcHeard.toFixed(1)} Hz and saw ` +
      `${fromNative.pictures} of its pictures (${fromNative.width}x${fromNative.height}); the ` +
      `native side heard wrtc at ${r.frequency.toFixed(1)} Hz and saw ${r.pictures} pictures ` +
      `(${r.width}x${r.height}) from ${r.video_packets} video and ${r.audio_packets} audio ` +
      `packets; wrtc's estimate went from ${firstEstimate} to ${lastEstimate} bit/s`);
  }
}

function escape(text) {
  return text.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
}

function sections(sdp) {
  return sdp.split(/\r\n(?=m=)/).slice(1);
}

function extensionIds(section, uris) {
  return uris.map((uri) => {
    const m = new RegExp(`a=extmap:(\\d+) ${escape(uri)}\\r\\n`).exec(section);
    if (!m) throw new Error(`wrtc offers no ${uri}`);
    return { uri, id: Number(m[1]) };
  });
}

// The test-only answer of the native side: its ICE and DTLS parameters, its SSRCs, and the
// offer's Opus and VP8 payload types and header extensions.
function answer(offer, native, audio, video) {
  const [audioSection, videoSection] = sections(offer);
  const mid = (section) => /a=mid:(\S+)/.exec(section)[1];
  const transport = [
    'c=IN IP4 0.0.0.0', 'a=rtcp:9 IN IP4 0.0.0.0', `a=ice-ufrag:${native.ufrag}`,
    `a=ice-pwd:${native.pwd}`, `a=fingerprint:sha-256 ${native.fingerprint}`, 'a=setup:passive',
  ];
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
    `a=rtpmap:${video.rtx_pt} rtx/90000`, `a=fmtp:${video.rtx_pt} apt=${video.pt}`,
    'a=msid:native nativevideo', `a=ssrc-group:FID ${native.video_ssrc} ${native.video_rtx_ssrc}`,
    `a=ssrc:${native.video_ssrc} cname:native`, `a=ssrc:${native.video_rtx_ssrc} cname:native`, '',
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
    rtx_pt: Number(new RegExp(`a=fmtp:(\\d+) apt=${vp8}\\r\\n`).exec(videoSection)[1]),
    extensions: extensionIds(videoSection, VIDEO_EXTENSIONS),
  };
  send({
    type: 'params', ufrag: /a=ice-ufrag:(\S+)/.exec(sdp)[1], pwd: /a=ice-pwd:(\S+)/.exec(sdp)[1],
    fingerprint: /a=fingerprint:sha-256 (\S+)/.exec(sdp)[1], audio, video,
    extensions: { audio: audio.extensions, video: video.extensions },
  });
  await pc.setRemoteDescription({ type: 'answer', sdp: answer(sdp, native, audio, video) });
  remoteDescriptionSet = true;
  for (const c of pendingCandidates.splice(0)) await addCandidate(c);
}

async function addCandidate(candidate) {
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
        addCandidate(message.candidate).catch((e) => finish(1, `wrtc refused a candidate: ${e}`));
      } else {
        pendingCandidates.push(message.candidate);
      }
      break;
    case 'report':
      lastReport = message;
      nativeHeardInARow = Math.abs(message.frequency - WRTC_TONE) < TOLERANCE_HZ &&
        message.level > 1000 ? nativeHeardInARow + 1 : 0;
      check();
      break;
    default:
      break;
  }
});

child.on('exit', (code) => {
  if (!finished) finish(1, `the native peer exited early (${code})`);
});
