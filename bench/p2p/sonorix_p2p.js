'use strict';
// The sonorix side of the private-call benchmark: two Sonorix objects in this process make a
// private call to each other, the script relaying their signaling on the next turn of the event
// loop. Measures (1) the time from connectP2p on both sides to CONNECTED on both, as the median of
// several calls, and (2) the process's CPU while one established call carries audio (a tone from
// a file) and video (320x240 at 30 fps from a file) both ways. Prints one JSON line.
//
//   node sonorix_p2p.js <module> <connects> <seconds>
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { GENERATOR, PRIME } = require('../../examples/private_call/modp_group');

const { Sonorix, MediaSource, StreamMode, ConnectionState } = require(path.resolve(process.argv[2]));
const connects = Math.max(1, parseInt(process.argv[3] || '10', 10));
const seconds = Math.max(1, parseInt(process.argv[4] || '10', 10));
const WIDTH = 320;
const HEIGHT = 240;
const FPS = 30;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sonorix-p2p-bench-'));
const tonePath = path.join(dir, 'tone.raw');
const videoPath = path.join(dir, 'video.yuv');

function writeInputs(duration) {
  const frames = duration * 48000;
  const tone = Buffer.alloc(frames * 4);
  for (let i = 0; i < frames; i += 1) {
    const v = Math.round(8000 * Math.sin((2 * Math.PI * 400 * i) / 48000));
    tone.writeInt16LE(v, i * 4);
    tone.writeInt16LE(v, i * 4 + 2);
  }
  fs.writeFileSync(tonePath, tone);
  const size = (WIDTH * HEIGHT * 3) / 2;
  const fd = fs.openSync(videoPath, 'w');
  const frame = Buffer.alloc(size, 128);
  for (let f = 0; f < duration * FPS; f += 1) {
    for (let y = 0; y < HEIGHT; y += 1) {
      for (let x = 0; x < WIDTH; x += 1) frame[y * WIDTH + x] = (x + y + 4 * f) & 0xff;
    }
    fs.writeSync(fd, frame);
  }
  fs.closeSync(fd);
}

// Video frames received, by both sides together.
const received = { video: 0 };

const turn = () => new Promise((resolve) => { setImmediate(resolve); });

// One call between two new objects; resolves with the set-up time once both are connected.
async function call(withMedia) {
  const sides = [new Sonorix(), new Sonorix()];
  sides.forEach((core) => core.onFrames((c, mode, device, frames) => {
    if (mode === StreamMode.PLAYBACK) received.video += frames.length;
  }));
  const chat = 1n;
  const connected = sides.map(() => null);
  let done;
  const both = new Promise((resolve, reject) => {
    done = resolve;
    setTimeout(() => reject(new Error('no connection')), 20000);
  });
  sides.forEach((core, i) => {
    const other = sides[1 - i];
    core.onSignalingData((c, data) => {
      setImmediate(() => other.sendSignalingData(chat, Array.from(data)).catch(() => {}));
    });
    core.onConnectionChange((c, info) => {
      if (info.state === ConnectionState.CONNECTED && connected[i] === null) {
        connected[i] = process.hrtime.bigint();
        if (connected.every((t) => t !== null)) done();
      }
    });
  });
  for (const core of sides) {
    await core.createP2pCall(chat);
    if (withMedia) {
      const microphone = {
        mediaSource: MediaSource.FILE, input: tonePath, sampleRate: 48000, channelCount: 2, keepOpen: false,
      };
      const camera = {
        mediaSource: MediaSource.FILE, input: videoPath, width: WIDTH, height: HEIGHT, fps: FPS, keepOpen: false,
      };
      await core.setStreamSources(chat, StreamMode.CAPTURE, { microphone, camera });
      await core.setStreamSources(chat, StreamMode.PLAYBACK, {
        microphone: { ...microphone, input: '/dev/null' },
        camera: { ...camera, mediaSource: MediaSource.EXTERNAL, input: '' },
      });
    }
  }
  const dh = { g: GENERATOR, p: Array.from(PRIME) };
  const hash = await sides[0].initExchange(chat, { ...dh, random: Array.from(crypto.randomBytes(256)) });
  const gB = await sides[1].initExchange(chat, { ...dh, random: Array.from(crypto.randomBytes(256)) }, Array.from(hash));
  const keys = await sides[0].exchangeKeys(chat, Array.from(gB), 0n);
  await sides[1].exchangeKeys(chat, Array.from(keys.gAOrB), keys.keyFingerprint);
  await turn();
  const start = process.hrtime.bigint();
  await Promise.all(sides.map((core) => core.connectP2p(chat, [], ['13.0.0'], true, undefined)));
  await both;
  const setupMs = Number(Math.max(...connected.map((t) => Number(t - start)))) / 1e6;
  return { sides, setupMs };
}

async function stop(sides) {
  for (const core of sides) await core.stop(1n);
}

(async () => {
  writeInputs(seconds + 10);
  const setups = [];
  for (let i = 0; i < connects; i += 1) {
    const { sides, setupMs } = await call(false);
    setups.push(setupMs);
    await stop(sides);
  }
  setups.sort((a, b) => a - b);
  const { sides } = await call(true);
  await new Promise((r) => { setTimeout(r, 2000); });
  const cpuStart = process.cpuUsage();
  const wallStart = process.hrtime.bigint();
  const framesStart = received.video;
  await new Promise((r) => { setTimeout(r, seconds * 1000); });
  const cpu = process.cpuUsage(cpuStart);
  const wall = Number(process.hrtime.bigint() - wallStart) / 1e9;
  const frames = received.video - framesStart;
  await stop(sides);
  fs.rmSync(dir, { recursive: true, force: true });
  console.log(JSON.stringify({
    side: 'sonorix',
    setup_ms_median: Number(setups[Math.floor(setups.length / 2)].toFixed(1)),
    cpu_percent: Number(((100 * (cpu.user + cpu.system)) / 1e6 / wall).toFixed(2)),
    video_frames_per_second: Math.round(frames / wall),
  }));
  process.exit(0);
})().catch((e) => { console.error(e); process.exit(1); });
