'use strict';
// One group call against the group-call test server, joined either by the library (sonorix.node)
// or by @roamhq/wrtc playing the same part: a tone and 640x360 video at 30 fps sent, the server's
// tone and 640x360 video received. Measures the time from the start of the join to connected and
// this process's CPU (user + system, children not counted) over the following seconds, as a
// share of one core. Prints one JSON line.
//   node bench/group/join_cpu.js library|wrtc [seconds]     (run.sh runs both)
const path = require('path');
const root = path.join(__dirname, '..', '..');
const { ServerClient, libraryPayload, waitFor } = require(path.join(root, 'tests/support/group-server/server_client'));

const WIDTH = 640;
const HEIGHT = 360;
const FPS = 30;
const LIMIT_MS = 20000;
const who = process.argv[2];
const seconds = Number(process.argv[3] ?? 10);

async function measure(run) {
  const before = process.cpuUsage();
  const wall = process.hrtime.bigint();
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  const used = process.cpuUsage(before);
  const elapsedUs = Number(process.hrtime.bigint() - wall) / 1000;
  return Math.round(((used.user + used.system) / elapsedUs) * 1000) / 10;
}

async function library(server) {
  const media = require(path.join(root, 'tests/support/group-server/call_media'));
  const modulePath = process.env.SONORIX_NODE ?? path.join(root, 'build', 'sonorix.node');
  const { Sonorix, MediaSource, StreamMode, StreamDevice, ConnectionState } = require(modulePath);
  const chat = 1n;
  const tone = media.writeTone(1000, seconds + 30);
  const sonorix = new Sonorix();
  let connectedAt = null;
  let videoFrames = 0;
  sonorix.onConnectionChange((id, info) => {
    if (info.state === ConnectionState.CONNECTED && connectedAt === null) connectedAt = process.hrtime.bigint();
  });
  sonorix.onFrames((id, mode, device, frames) => {
    if (mode === StreamMode.PLAYBACK && device === StreamDevice.CAMERA) videoFrames += frames.length;
  });
  try {
    const started = process.hrtime.bigint();
    const payload = await sonorix.createCall(chat);
    await sonorix.setStreamSources(chat, StreamMode.CAPTURE, {
      microphone: { mediaSource: MediaSource.FILE, input: tone, sampleRate: media.SAMPLE_RATE,
        channelCount: media.CHANNELS, keepOpen: false },
      camera: { mediaSource: MediaSource.SHELL, input: media.patternCommand(WIDTH, HEIGHT, FPS, seconds + 30),
        width: WIDTH, height: HEIGHT, fps: FPS, keepOpen: false },
    });
    await sonorix.setStreamSources(chat, StreamMode.PLAYBACK, {
      microphone: { mediaSource: MediaSource.EXTERNAL, input: '', sampleRate: media.SAMPLE_RATE,
        channelCount: media.CHANNELS, keepOpen: false },
      camera: { mediaSource: MediaSource.EXTERNAL, input: '', width: 0, height: 0, fps: 0, keepOpen: false },
    });
    const joined = await server.request({ cmd: 'join', payload, tone: 440, video: { width: WIDTH, height: HEIGHT } });
    await sonorix.connect(chat, joined.answer, false);
    if (!await waitFor(() => connectedAt !== null, LIMIT_MS)) throw new Error('not connected');
    const video = joined.source.video;
    await sonorix.addIncomingVideo(chat, 0n, video.endpoint,
      video.ssrcGroups.map((g) => ({ semantics: g.semantics, ssrcs: g.sources })));
    const connectMs = Number(connectedAt - started) / 1e6;
    const cpu = await measure();
    const stats = await server.stats(joined.conn);
    await sonorix.stop(chat);
    return { connectMs, cpu, videoFrames, stats };
  } finally {
    media.removeTone(tone);
  }
}

async function wrtc(server) {
  const { TestJoiner } = require(path.join(root, 'tests/support/group-server/test_joiner'));
  const joiner = new TestJoiner({ tone: 1000, video: { width: WIDTH, height: HEIGHT } });
  try {
    const started = process.hrtime.bigint();
    const payload = libraryPayload(await joiner.credentials(), 'camera');
    const joined = await server.request({ cmd: 'join', payload, tone: 440, video: { width: WIDTH, height: HEIGHT } });
    await joiner.applyAnswer(joined.answer, payload);
    if (!await waitFor(() => joiner.pc.connectionState === 'connected', LIMIT_MS)) throw new Error('not connected');
    const connectMs = Number(process.hrtime.bigint() - started) / 1e6;
    const cpu = await measure();
    const report = joiner.report();
    const stats = await server.stats(joined.conn);
    return { connectMs, cpu, videoFrames: report.video[0]?.frames ?? 0, stats };
  } finally {
    joiner.close();
  }
}

async function main() {
  if (who !== 'library' && who !== 'wrtc') throw new Error('say library or wrtc');
  const server = await ServerClient.start();
  try {
    const { connectMs, cpu, videoFrames, stats } = await (who === 'library' ? library(server) : wrtc(server));
    const sent = stats.video.reduce((best, v) => (v.width > best.width ? v : best), { width: 0, height: 0, frames: 0 });
    console.log(JSON.stringify({
      who, seconds, connect_ms: Math.round(connectMs), cpu_percent: cpu, received_video_frames: videoFrames,
      server_heard_hz: stats.audio[0]?.frequency ?? null, server_largest_layer: `${sent.width}x${sent.height}`,
      server_largest_layer_frames: sent.frames,
    }));
  } finally {
    await server.close();
  }
  // The WebRTC kit of @roamhq/wrtc does not always let the process end by itself.
  process.exit(process.exitCode ?? 0);
}

main().catch((e) => {
  console.error(`join_cpu ${who} failed: ${e.message}`);
  process.exit(1);
});
