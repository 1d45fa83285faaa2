'use strict';
// Pairs the kit endpoint of audio_peer.cc with @roamhq/wrtc, the real WebRTC kit, over ICE,
// DTLS and SRTP on loopback, audio both ways in one call: the kit sends a 440 Hz tone (60 ms
// Opus packets with FEC) that wrtc's audio sink must hear at 440 Hz; wrtc sends 880 Hz that the
// kit's receive stream must play at 880 Hz, one frame per pull.
//
//   node wrtc_audio_interop.js <audio_peer binary> <client|server>
const { spawn } = require('child_process');
const readline = require('readline');
const wrtc = require('@roamhq/wrtc');

const LIMIT_MS = 30000;
const KIT_TONE = 440;
const WRTC_TONE = 880;
const TOLERANCE_HZ = 1;
const [peerPath, kitRole] = process.argv.slice(2);
if (!peerPath || !['client', 'server'].includes(kitRole)) {
  console.error('usage: node wrtc_audio_interop.js <audio_peer> client|server');
  process.exit(2);
}
const EXTENSIONS = [
  'urn:ietf:params:rtp-hdrext:ssrc-audio-level',
  'http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time',
  'http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01',
];

const child = spawn(peerPath, [kitRole], { stdio: ['pipe', 'pipe', 'inherit'] });
const send = (message) => child.stdin.write(JSON.stringify(message) + '\n');
const pc = new wrtc.RTCPeerConnection({ iceServers: [] });
let finished = false;
let kitHeard = 0;          // reports in a row of the kit hearing 880 Hz
let wrtcHeard = null;      // the frequency wrtc's sink heard over the last second
let wrtcHeardInARow = 0;   // seconds in a row of wrtc hearing 440 Hz
let lastKitReport = null;
let sink = null;
let remoteDescriptionSet = false;
const pendingKitCandidates = [];

function finish(code, text) {
  if (finished) return;
  finished = true;
  console.log(text);
  clearTimeout(timer);
  clearInterval(audioTimer);
  if (sink) sink.stop();
  send({ type: 'quit' });
  pc.close();
  child.stdin.end();
  child.on('exit', () => process.exit(code));
  setTimeout(() => process.exit(code), 2000).unref();
}

const timer = setTimeout(() => {
  finish(1, `timed out: kit last heard ${JSON.stringify(lastKitReport)}, wrtc heard ` +
    `${wrtcHeard} Hz, wrtc ice=${pc.iceConnectionState}`);
}, LIMIT_MS);

// wrtc's side of the call: 880 Hz in 10 ms frames, as many as the wall clock says are due
// (node's timers run late, which would otherwise starve the kit's jitter buffer).
const source = new wrtc.nonstandard.RTCAudioSource();
pc.addTrack(source.createTrack());
let phase = 0;
const audioStart = Date.now();
let framesSent = 0;
const audioTimer = setInterval(() => {
  while (framesSent * 10 <= Date.now() - audioStart) {
    const samples = new Int16Array(480);
    for (let i = 0; i < samples.length; ++i, ++phase) {
      samples[i] = Math.round(8000 * Math.sin((2 * Math.PI * WRTC_TONE * phase) / 48000));
    }
    source.onData({ samples, sampleRate: 48000, bitsPerSample: 16, channelCount: 1,
      numberOfFrames: 480 });
    ++framesSent;
  }
}, 10);

// The strongest frequency between 200 and 2000 Hz: the peak of the Hann-windowed spectrum,
// found in 5 Hz steps and refined in 0.1 Hz steps (Goertzel), on the audio averaged down to a
// quarter of its rate so the script stays quick (a slow script would starve wrtc's source).
// Unlike zero crossings it holds when the receiver conceals or stretches now and then.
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

pc.ontrack = (event) => {
  sink = new wrtc.nonstandard.RTCAudioSink(event.track);
  let heard = [];
  let rate = 48000;
  sink.ondata = (data) => {
    rate = data.sampleRate;
    for (let i = 0; i < data.numberOfFrames; ++i) heard.push(data.samples[i * data.channelCount]);
    if (heard.length >= rate) {
      const peak = heard.reduce((m, s) => Math.max(m, Math.abs(s)), 0);
      wrtcHeard = peak > 1000 ? frequencyOf(heard, rate) : 0;
      wrtcHeardInARow = Math.abs(wrtcHeard - KIT_TONE) < TOLERANCE_HZ ? wrtcHeardInARow + 1 : 0;
      heard = [];
      check();
    }
  };
};

function check() {
  if (kitHeard >= 2 && wrtcHeardInARow >= 2) {
    finish(0, `interop ok: kit DTLS ${kitRole}; wrtc heard the kit at ${wrtcHeard.toFixed(1)} Hz, ` +
      `the kit heard wrtc at ${lastKitReport.frequency.toFixed(1)} Hz ` +
      `(${lastKitReport.frames} frames in ${lastKitReport.pulls} pulls, ` +
      `${lastKitReport.packets} packets, ${lastKitReport.concealed} samples concealed, ` +
      `playout delay ${lastKitReport.delay} ms)`);
  }
}

function section(sdp) {
  return sdp.split(/\r\n(?=m=)/)[1];
}

async function negotiate(kit) {
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  const audio = section(offer.sdp);
  const pt = Number(/a=rtpmap:(\d+) opus\/48000\/2/.exec(audio)[1]);
  const extensions = [];
  for (const uri of EXTENSIONS) {
    const m = new RegExp(`a=extmap:(\\d+) ${uri.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')}`)
      .exec(audio);
    if (m) extensions.push({ uri, id: Number(m[1]) });
  }
  send({
    type: 'params', ufrag: /a=ice-ufrag:(\S+)/.exec(offer.sdp)[1],
    pwd: /a=ice-pwd:(\S+)/.exec(offer.sdp)[1],
    fingerprint: /a=fingerprint:sha-256 (\S+)/.exec(offer.sdp)[1],
    ssrc: Number(/a=ssrc:(\d+)/.exec(audio)[1]), pt, extensions,
  });
  const mid = /a=mid:(\S+)/.exec(audio)[1];
  const answer = [
    'v=0', 'o=- 4611731400430051337 2 IN IP4 127.0.0.1', 's=-', 't=0 0',
    `a=group:BUNDLE ${mid}`, 'a=msid-semantic: WMS kit',
    `m=audio 9 UDP/TLS/RTP/SAVPF ${pt}`, 'c=IN IP4 0.0.0.0', 'a=rtcp:9 IN IP4 0.0.0.0',
    `a=ice-ufrag:${kit.ufrag}`, `a=ice-pwd:${kit.pwd}`, `a=fingerprint:sha-256 ${kit.fingerprint}`,
    `a=setup:${kitRole === 'client' ? 'active' : 'passive'}`, `a=mid:${mid}`,
    ...extensions.map((e) => `a=extmap:${e.id} ${e.uri}`),
    'a=sendrecv', 'a=msid:kit kitaudio', 'a=rtcp-mux', 'a=rtcp-rsize',
    `a=rtpmap:${pt} opus/48000/2`, `a=rtcp-fb:${pt} transport-cc`,
    `a=fmtp:${pt} minptime=10;useinbandfec=1`, 'a=ptime:60',
    `a=ssrc:${kit.ssrc} cname:kit`, `a=ssrc:${kit.ssrc} msid:kit kitaudio`, '',
  ].join('\r\n');
  await pc.setRemoteDescription({ type: 'answer', sdp: answer });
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
      if (message.state === 4) finish(1, 'kit DTLS failed');
      break;
    case 'heard':
      lastKitReport = message;
      if (message.frames !== message.pulls) {
        finish(1, `the kit's raw sink saw ${message.frames} frames in ${message.pulls} pulls`);
        return;
      }
      kitHeard = Math.abs(message.frequency - WRTC_TONE) < 1.5 * TOLERANCE_HZ && message.level > 1000
        ? kitHeard + 1 : 0;
      check();
      break;
    default:
      break;
  }
});
child.on('exit', (code) => {
  if (!finished) finish(1, `audio_peer exited early (${code})`);
});
