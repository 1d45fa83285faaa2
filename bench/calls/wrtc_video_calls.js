'use strict';
// The other side of the video call benchmark: the same one-way VP8 call made by @roamhq/wrtc
// (the real WebRTC kit) in this process, two peer connections on loopback, one sending the kit's
// moving test picture (kit/video/tests/test_sequence.cc, made here the same way), forwards over
// 30 pictures and back, at 30 fps, the other decoding it into a video sink that counts
// frames. Prints one JSON line like the kit side, with the bitrate wrtc settled on (the kit's
// side is then run at it).
//
//   node wrtc_video_calls.js <width> <height> <seconds>
const path = require('path');
const wrtc = require('@roamhq/wrtc');

const { loopbackPair, exchange, iceConnected, waitUntil } = require(
  path.join(__dirname, '../../tests/support/wrtc/loopback_pair'));

const width = Math.max(16, parseInt(process.argv[2] || '640', 10));
const height = Math.max(16, parseInt(process.argv[3] || '360', 10));
const seconds = Math.max(1, parseInt(process.argv[4] || '20', 10));
const CONNECT_LIMIT_MS = 20000;
const WARM_UP_MS = 3000;
const PICTURES = 30;

// The kit's MovingPicture: drifting waves, a ramp and a bright box, colour gradients.
function movingPicture(index) {
  const chromaWidth = Math.ceil(width / 2);
  const chromaHeight = Math.ceil(height / 2);
  const data = new Uint8ClampedArray(width * height + 2 * chromaWidth * chromaHeight);
  const box = Math.floor(height / 4);
  const boxX = (index * 7) % (width - box);
  const boxY = (index * 3) % (height - box);
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      let v = 100 + 60 * Math.sin((x + 3 * index) / 23) * Math.cos((y - index) / 17) + (40 * x) / width;
      if (x >= boxX && x < boxX + box && y >= boxY && y < boxY + box) v = 220;
      data[y * width + x] = Math.round(v);
    }
  }
  const u = width * height;
  const v = u + chromaWidth * chromaHeight;
  for (let y = 0; y < chromaHeight; ++y) {
    for (let x = 0; x < chromaWidth; ++x) {
      data[u + y * chromaWidth + x] = 96 + Math.floor(((x + index) * 64) / chromaWidth);
      data[v + y * chromaWidth + x] = 160 - Math.floor(((y + index) * 64) / chromaHeight);
    }
  }
  return data;
}
const pictures = [];
for (let p = 0; p < PICTURES; ++p) pictures.push(movingPicture(p));
const pictureAt = (n) => {
  const inPeriod = n % (2 * PICTURES);
  return pictures[inPeriod < PICTURES ? inPeriod : 2 * PICTURES - 1 - inPeriod];
};

async function outboundBytes(pc) {
  let bytes = 0;
  (await pc.getStats()).forEach((report) => {
    if (report.type === 'outbound-rtp' && report.kind === 'video') bytes += report.bytesSent;
  });
  return bytes;
}

(async () => {
  const [a, b] = loopbackPair();
  const source = new wrtc.nonstandard.RTCVideoSource();
  a.addTrack(source.createTrack());
  let sink = null;
  const received = { frames: 0, width: 0, height: 0 };
  b.ontrack = (event) => {
    sink = new wrtc.nonstandard.RTCVideoSink(event.track);
    sink.onframe = ({ frame }) => {
      received.frames += 1;
      received.width = frame.width;
      received.height = frame.height;
    };
  };
  await exchange(a, b);
  await waitUntil(() => iceConnected(a) && iceConnected(b), CONNECT_LIMIT_MS,
    'wrtc peers did not connect');
  // A picture every 1/30 s by the wall clock (node's timers run late).
  const start = Date.now();
  let sent = 0;
  const feeder = setInterval(() => {
    while (sent * (1000 / 30) <= Date.now() - start) {
      source.onFrame({ width, height, data: pictureAt(sent) });
      ++sent;
    }
  }, 5);
  await new Promise((r) => setTimeout(r, WARM_UP_MS));
  const cpuStart = process.cpuUsage();
  const wallStart = process.hrtime.bigint();
  const framesStart = received.frames;
  const sentStart = sent;
  const bytesStart = await outboundBytes(a);
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const cpu = process.cpuUsage(cpuStart);
  const wall = Number(process.hrtime.bigint() - wallStart) / 1e9;
  const bytes = (await outboundBytes(a)) - bytesStart;
  clearInterval(feeder);
  if (sink) sink.stop();
  a.close();
  b.close();
  const cpuSeconds = (cpu.user + cpu.system) / 1e6;
  console.log(JSON.stringify({
    side: 'wrtc', width, height, seconds: Number(wall.toFixed(1)), cpu_s: Number(cpuSeconds.toFixed(3)),
    cpu_percent: Number(((100 * cpuSeconds) / wall).toFixed(2)),
    sent_fps: Number(((sent - sentStart) / wall).toFixed(1)),
    received_fps: Number(((received.frames - framesStart) / wall).toFixed(1)),
    received_width: received.width, received_height: received.height,
    kbps: Math.round((bytes * 8) / wall / 1000),
  }));
  process.exit(0);
})().catch((e) => { console.error(e); process.exit(1); });
