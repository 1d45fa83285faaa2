'use strict';
// The other side of the call benchmark: the same N one-to-one audio calls made by
// @roamhq/wrtc (the real WebRTC kit) in this process, two peer connections per call on
// loopback, both directions sending a 400 Hz tone as Opus with 60 ms packets and FEC. Prints
// one JSON line like the kit side.
//
//   node wrtc_audio_calls.js <calls> <seconds>
const path = require('path');
const wrtc = require('@roamhq/wrtc');

const { loopbackPair, exchange, iceConnected, waitUntil } = require(
  path.join(__dirname, '../../tests/support/wrtc/loopback_pair'));

const calls = Math.max(1, parseInt(process.argv[2] || '1', 10));
const seconds = Math.max(1, parseInt(process.argv[3] || '60', 10));
const CONNECT_LIMIT_MS = 20000;
const WARM_UP_MS = 2000;

// 400 Hz fits 10 ms at 48 kHz exactly: one frame serves every source on every tick.
const tone = new Int16Array(480);
for (let i = 0; i < tone.length; ++i) tone[i] = Math.round(8000 * Math.sin((2 * Math.PI * 400 * i) / 48000));
const frame = { samples: tone, sampleRate: 48000, bitsPerSample: 16, channelCount: 1, numberOfFrames: 480 };

// The channels' settings: 60 ms packets with in-band FEC.
function withPtime(sdp) {
  return sdp.replace(/(a=rtpmap:(\d+) opus\/48000\/2\r\n)/, '$1a=ptime:60\r\n');
}

const sources = [];
const sinks = [];
let framesReceived = 0;

async function makeCall() {
  const [a, b] = loopbackPair();
  for (const pc of [a, b]) {
    const source = new wrtc.nonstandard.RTCAudioSource();
    sources.push(source);
    pc.addTrack(source.createTrack());
    pc.ontrack = (event) => {
      const sink = new wrtc.nonstandard.RTCAudioSink(event.track);
      sink.ondata = () => { ++framesReceived; };
      sinks.push(sink);
    };
  }
  await exchange(a, b, { edit: withPtime });
  return [a, b];
}

(async () => {
  const baseline = process.memoryUsage().rss;
  const pcs = [];
  for (let i = 0; i < calls; ++i) pcs.push(...(await makeCall()));
  await waitUntil(() => pcs.every(iceConnected), CONNECT_LIMIT_MS, 'wrtc calls did not connect');
  // Every source gets a frame every 10 ms, as many as the wall clock says are due.
  const start = Date.now();
  let sent = 0;
  const feeder = setInterval(() => {
    while (sent * 10 <= Date.now() - start) {
      for (const source of sources) source.onData(frame);
      ++sent;
    }
  }, 10);
  await new Promise((r) => setTimeout(r, WARM_UP_MS));
  const cpuStart = process.cpuUsage();
  const wallStart = process.hrtime.bigint();
  const framesStart = framesReceived;
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const cpu = process.cpuUsage(cpuStart);
  const wall = Number(process.hrtime.bigint() - wallStart) / 1e9;
  const rss = process.memoryUsage().rss;
  const frames = framesReceived - framesStart;
  clearInterval(feeder);
  for (const sink of sinks) sink.stop();
  for (const pc of pcs) pc.close();
  const cpuSeconds = (cpu.user + cpu.system) / 1e6;
  console.log(JSON.stringify({
    side: 'wrtc', calls, seconds: Number(wall.toFixed(1)), cpu_s: Number(cpuSeconds.toFixed(3)),
    cpu_per_call_percent: Number(((100 * cpuSeconds) / wall / calls).toFixed(2)),
    rss_per_call_kb: Math.round((rss - baseline) / 1024 / calls),
    sink_frames_per_second: Math.round(frames / wall),
  }));
  process.exit(0);
})().catch((e) => { console.error(e); process.exit(1); });
