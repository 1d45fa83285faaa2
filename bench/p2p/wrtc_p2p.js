'use strict';
// The @roamhq/wrtc side of the private-call benchmark: two peer connections in this process,
// their offer, answer and candidates relayed on the next turn of the event loop as a script
// relays signaling. Measures the time from making the two peer connections (each makes its
// certificate) through negotiation to both "connected" (ICE and DTLS), as the median of several
// calls, and the process's CPU while one
// established call carries audio (a 400 Hz tone, 10 ms frames) and video (320x240 at 30 fps)
// both ways. Prints one JSON line.
//
//   node wrtc_p2p.js <connects> <seconds>
const wrtc = require('@roamhq/wrtc');

const connects = Math.max(1, parseInt(process.argv[2] || '10', 10));
const seconds = Math.max(1, parseInt(process.argv[3] || '10', 10));
const WIDTH = 320;
const HEIGHT = 240;
const FPS = 30;

const tone = new Int16Array(960);
for (let i = 0; i < 480; i += 1) {
  const v = Math.round(8000 * Math.sin((2 * Math.PI * 400 * i) / 48000));
  tone[2 * i] = v;
  tone[2 * i + 1] = v;
}
const audioFrame = { samples: tone, sampleRate: 48000, bitsPerSample: 16, channelCount: 2, numberOfFrames: 480 };

function videoFrame(index) {
  const data = new Uint8ClampedArray((WIDTH * HEIGHT * 3) / 2).fill(128);
  for (let y = 0; y < HEIGHT; y += 1) {
    for (let x = 0; x < WIDTH; x += 1) data[y * WIDTH + x] = (x + y + 4 * index) & 0xff;
  }
  return { width: WIDTH, height: HEIGHT, data };
}

const later = (f) => setImmediate(f);

async function call(withMedia) {
  // From before the peer connections exist: making them (certificates, port allocators) is part
  // of the set-up, as making the connection is part of connectP2p on the sonorix side.
  const start = process.hrtime.bigint();
  const a = new wrtc.RTCPeerConnection({ iceServers: [] });
  const b = new wrtc.RTCPeerConnection({ iceServers: [] });
  a.onicecandidate = (e) => { if (e.candidate) later(() => b.addIceCandidate(e.candidate).catch(() => {})); };
  b.onicecandidate = (e) => { if (e.candidate) later(() => a.addIceCandidate(e.candidate).catch(() => {})); };
  const media = { audio: [], video: [], sinks: [], videoFrames: 0 };
  for (const pc of [a, b]) {
    if (withMedia) {
      const audio = new wrtc.nonstandard.RTCAudioSource();
      const video = new wrtc.nonstandard.RTCVideoSource();
      media.audio.push(audio);
      media.video.push(video);
      pc.addTrack(audio.createTrack());
      pc.addTrack(video.createTrack());
      pc.ontrack = (event) => {
        const Sink = event.track.kind === 'audio' ? wrtc.nonstandard.RTCAudioSink : wrtc.nonstandard.RTCVideoSink;
        const sink = new Sink(event.track);
        if (event.track.kind === 'video') sink.onframe = () => { media.videoFrames += 1; };
        media.sinks.push(sink);
      };
    } else {
      // A data channel, as a private call has one.
      pc.createDataChannel('signaling');
    }
  }
  const connectedAt = [null, null];
  const both = new Promise((resolve, reject) => {
    [a, b].forEach((pc, i) => {
      pc.onconnectionstatechange = () => {
        if (pc.connectionState === 'connected' && connectedAt[i] === null) {
          connectedAt[i] = process.hrtime.bigint();
          if (connectedAt.every((t) => t !== null)) resolve();
        }
      };
    });
    setTimeout(() => reject(new Error('no connection')), 20000);
  });
  const offer = await a.createOffer();
  await a.setLocalDescription(offer);
  await new Promise(later);
  await b.setRemoteDescription(offer);
  const answer = await b.createAnswer();
  await b.setLocalDescription(answer);
  await new Promise(later);
  await a.setRemoteDescription(answer);
  await both;
  const setupMs = Math.max(...connectedAt.map((t) => Number(t - start))) / 1e6;
  return { pcs: [a, b], media, setupMs };
}

function close({ pcs, media }) {
  for (const sink of media.sinks) sink.stop();
  for (const pc of pcs) pc.close();
}

(async () => {
  const setups = [];
  for (let i = 0; i < connects; i += 1) {
    const made = await call(false);
    setups.push(made.setupMs);
    close(made);
  }
  setups.sort((x, y) => x - y);
  const made = await call(true);
  const pictures = Array.from({ length: FPS }, (_, i) => videoFrame(i));
  const begin = Date.now();
  let audioSent = 0;
  let videoSent = 0;
  const feeder = setInterval(() => {
    const elapsed = Date.now() - begin;
    while (audioSent * 10 <= elapsed) {
      for (const source of made.media.audio) source.onData(audioFrame);
      audioSent += 1;
    }
    while ((videoSent * 1000) / FPS <= elapsed) {
      for (const source of made.media.video) source.onFrame(pictures[videoSent % FPS]);
      videoSent += 1;
    }
  }, 5);
  await new Promise((r) => { setTimeout(r, 2000); });
  const cpuStart = process.cpuUsage();
  const wallStart = process.hrtime.bigint();
  const framesStart = made.media.videoFrames;
  await new Promise((r) => { setTimeout(r, seconds * 1000); });
  const cpu = process.cpuUsage(cpuStart);
  const wall = Number(process.hrtime.bigint() - wallStart) / 1e9;
  const frames = made.media.videoFrames - framesStart;
  clearInterval(feeder);
  close(made);
  console.log(JSON.stringify({
    side: 'wrtc',
    setup_ms_median: Number(setups[Math.floor(setups.length / 2)].toFixed(1)),
    cpu_percent: Number(((100 * (cpu.user + cpu.system)) / 1e6 / wall).toFixed(2)),
    video_frames_per_second: Math.round(frames / wall),
  }));
  process.exit(0);
})().catch((e) => { console.error(e); process.exit(1); });
