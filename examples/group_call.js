'use strict';
// A group call from a script: starts the group-call test server, joins it from a Sonorix object
// that sends a tone from a file and ffmpeg's test pattern from a command, receives the server's
// tone and video through the frame events, and prints what happened.
//
//   node examples/group_call.js [seconds]     (inside a loopback-only namespace: group_call.sh)
const path = require('path');
const root = path.join(__dirname, '..');
const { ServerClient } = require(path.join(root, 'tests/support/group-server/server_client'));
const media = require(path.join(root, 'tests/support/group-server/call_media'));

const modulePath = process.env.SONORIX_NODE ?? path.join(root, 'build', 'sonorix.node');
const { Sonorix, MediaSource, StreamMode, StreamDevice, ConnectionState } = require(modulePath);

const CHAT = -1001n;
const SENT_TONE = 1000;
const SERVER_TONE = 440;
const WIDTH = 640;
const HEIGHT = 360;
const FPS = 30;
const CONNECT_LIMIT_MS = 20000;

const seconds = Number(process.argv[2] ?? 5);

function until(check, limitMs) {
  return new Promise((resolve, reject) => {
    const deadline = Date.now() + limitMs;
    const poll = async () => {
      try {
        if (await check()) return resolve();
        if (Date.now() > deadline) return reject(new Error('gave up waiting'));
        setTimeout(poll, 50);
      } catch (e) {
        reject(e);
      }
    };
    poll();
  });
}

async function main() {
  const server = await ServerClient.start();
  const tone = media.writeTone(SENT_TONE, seconds + 15);
  const sonorix = new Sonorix();
  const received = { audioFrames: 0, videoFrames: 0, videoSize: null, listener: new media.ToneListener() };
  let connectedAt = null;
  try {
    sonorix.onConnectionChange((chat, info) => {
      if (info.state === ConnectionState.CONNECTED && connectedAt === null) connectedAt = Date.now();
    });
    sonorix.onFrames((chat, mode, device, frames) => {
      if (mode !== StreamMode.PLAYBACK) return;
      for (const frame of frames) {
        if (device === StreamDevice.MICROPHONE) {
          received.audioFrames += 1;
          received.listener.add(frame.data);
        } else if (device === StreamDevice.CAMERA) {
          received.videoFrames += 1;
          received.videoSize = `${frame.frameData.width}x${frame.frameData.height}`;
        }
      }
    });

    const started = Date.now();
    const payload = await sonorix.createCall(CHAT);
    await sonorix.setStreamSources(CHAT, StreamMode.CAPTURE, {
      microphone: { mediaSource: MediaSource.FILE, input: tone, sampleRate: media.SAMPLE_RATE,
        channelCount: media.CHANNELS, keepOpen: false },
      camera: { mediaSource: MediaSource.SHELL, input: media.patternCommand(WIDTH, HEIGHT, FPS, seconds + 15),
        width: WIDTH, height: HEIGHT, fps: FPS, keepOpen: false },
    });
    await sonorix.setStreamSources(CHAT, StreamMode.PLAYBACK, {
      microphone: { mediaSource: MediaSource.EXTERNAL, input: '', sampleRate: media.SAMPLE_RATE,
        channelCount: media.CHANNELS, keepOpen: false },
      camera: { mediaSource: MediaSource.EXTERNAL, input: '', width: 0, height: 0, fps: 0, keepOpen: false },
    });
    const joined = await server.request({ cmd: 'join', payload, tone: SERVER_TONE, video: { width: 320, height: 240 } });
    await sonorix.connect(CHAT, joined.answer, false);
    await until(() => connectedAt !== null, CONNECT_LIMIT_MS);
    const video = joined.source.video;
    await sonorix.addIncomingVideo(CHAT, 0n, video.endpoint,
      video.ssrcGroups.map((g) => ({ semantics: g.semantics, ssrcs: g.sources })));

    // Let media flow for the time asked.
    await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
    const stats = await server.stats(joined.conn);
    await sonorix.stop(CHAT);

    const audioSsrc = JSON.parse(payload).ssrc;
    const heardByServer = stats.audio.find((a) => a.ssrc === audioSsrc);
    const heard = received.listener.frequency();
    console.log(`connected in ${connectedAt - started} ms (createCall to CONNECTED)`);
    console.log(`sent: a ${SENT_TONE} Hz tone (file) and ${WIDTH}x${HEIGHT}@${FPS} video (ffmpeg)`);
    console.log(`server heard: ${heardByServer?.frequency ?? 'nothing'} Hz; video layers: ${
      stats.video.map((v) => `${v.frames} frames at ${v.width}x${v.height}`).join(', ')}`);
    console.log(`received: ${received.audioFrames} audio frames, tone ${heard === null ? 'none' : heard.toFixed(1)} Hz` +
      ` (server sends ${SERVER_TONE} Hz); ${received.videoFrames} video frames at ${received.videoSize ?? '-'}`);
    console.log(`data channel messages to the server: ${stats.messages.length}`);
    const ok = heardByServer?.frequency && Math.abs(heardByServer.frequency - SENT_TONE) < 20 &&
      heard !== null && Math.abs(heard - SERVER_TONE) < 20 && received.videoFrames > 0;
    console.log(ok ? 'group call: ok' : 'group call: media missing');
    process.exitCode = ok ? 0 : 1;
  } finally {
    media.removeTone(tone);
    await server.close();
  }
}

main().catch((e) => {
  console.error(`group call failed: ${e.message}`);
  process.exitCode = 1;
});
