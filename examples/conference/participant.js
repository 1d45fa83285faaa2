'use strict';
// One participant of the conference example, in a process of its own, driven by its parent over
// the IPC channel: it turns a private call into a conference call, sends a tone and a test
// pattern, relays its chain traffic to the parent (which plays the service) and reports the
// emoji fingerprint, the tone it hears from each source and the pictures it sees.
const path = require('path');
const root = path.join(__dirname, '..', '..');
const media = require(path.join(root, 'tests/support/group-server/call_media'));

const modulePath = process.env.SONORIX_NODE ?? path.join(root, 'build', 'sonorix.node');
const { Sonorix, MediaSource, StreamMode, StreamDevice } = require(modulePath);

const CHAT = 7n;
const WIDTH = 320;
const HEIGHT = 240;
const FPS = 15;

const sonorix = new Sonorix();
const listeners = new Map();   // audio ssrc -> ToneListener
const pictures = new Map();    // video ssrc -> count
let tone = null;

const send = (message) => process.send(message);
const hex = (buffer) => Buffer.from(buffer).toString('hex');
// The library reads byte strings as Arrays of byte values.
const bytes = (text) => [...Buffer.from(text, 'hex')];

sonorix.onOutboundBlock((chat, block) => send({ type: 'outbound', block: hex(block) }));
sonorix.onSubchainRequest((chat, request) => send({ type: 'request', ...request }));
sonorix.onUpdateEmojis((chat, text) => send({ type: 'emojis', text }));
sonorix.onFrames((chat, mode, device, frames) => {
  if (mode !== StreamMode.PLAYBACK) return;
  for (const frame of frames) {
    const ssrc = Number(frame.ssrc);
    if (device === StreamDevice.MICROPHONE) {
      if (!listeners.has(ssrc)) listeners.set(ssrc, new media.ToneListener());
      listeners.get(ssrc).add(frame.data);
    } else if (device === StreamDevice.CAMERA) {
      pictures.set(ssrc, (pictures.get(ssrc) ?? 0) + 1);
    }
  }
});

// `plain`: a group call instead, the same media without end-to-end encryption (to compare).
async function join({ userId, lastBlock, frequency, mediaSeconds, plain }) {
  let joined;
  if (plain) {
    joined = { payload: await sonorix.createCall(CHAT), block: [] };
  } else {
    await sonorix.createP2pCall(CHAT);
    joined = await sonorix.initConference(CHAT, BigInt(userId),
      lastBlock === null ? undefined : bytes(lastBlock));
  }
  tone = media.writeTone(frequency, mediaSeconds);
  await sonorix.setStreamSources(CHAT, StreamMode.CAPTURE, {
    microphone: { mediaSource: MediaSource.FILE, input: tone, sampleRate: media.SAMPLE_RATE,
      channelCount: media.CHANNELS, keepOpen: false },
    camera: { mediaSource: MediaSource.SHELL, input: media.patternCommand(WIDTH, HEIGHT, FPS, mediaSeconds),
      width: WIDTH, height: HEIGHT, fps: FPS, keepOpen: false },
  });
  await sonorix.setStreamSources(CHAT, StreamMode.PLAYBACK, {
    microphone: { mediaSource: MediaSource.EXTERNAL, input: '', sampleRate: media.SAMPLE_RATE,
      channelCount: media.CHANNELS, keepOpen: false },
    camera: { mediaSource: MediaSource.EXTERNAL, input: '', width: 0, height: 0, fps: 0, keepOpen: false },
  });
  return { payload: joined.payload, block: hex(joined.block) };
}

const handlers = {
  join,
  connect: ({ answer }) => sonorix.connect(CHAT, answer, false),
  apply: ({ subchain, offset, blocks, direct }) =>
    sonorix.applyBlocks(CHAT, subchain, offset, blocks.map(bytes), direct),
  finish: ({ subchain }) => sonorix.finishSubchainRequest(CHAT, subchain),
  // A group call finds remote audio from its packets; a conference is told who sends it.
  introduce: async ({ mappings, videos }) => {
    if (mappings.length > 0) {
      await sonorix.updateAudioSsrcMappings(CHAT, mappings.map((m) => ({ userId: BigInt(m.userId), ssrc: m.ssrc })));
    }
    for (const v of videos) {
      await sonorix.addIncomingVideo(CHAT, BigInt(v.userId), v.endpoint, v.ssrcGroups);
    }
  },
  // CPU time of this process so far, in microseconds.
  cpu: () => {
    const { user, system } = process.cpuUsage();
    return user + system;
  },
  report: async ({ plain }) => ({
    emojis: plain ? '' : await sonorix.getEmojisFingerprint(CHAT),
    heard: Object.fromEntries([...listeners].map(([ssrc, l]) => [ssrc, l.frequency()])),
    pictures: Object.fromEntries(pictures),
  }),
  stop: async () => {
    await sonorix.stop(CHAT);
    if (tone) media.removeTone(tone);
    setImmediate(() => process.exit(0));
  },
};

// Requests are handled one at a time, in order: chain blocks keep their order.
let queue = Promise.resolve();
process.on('message', (message) => {
  queue = queue.then(async () => {
    try {
      const result = await handlers[message.cmd](message);
      send({ type: 'reply', id: message.id, ok: true, result: result ?? null });
    } catch (e) {
      send({ type: 'reply', id: message.id, ok: false, error: e.message });
    }
  });
});
process.on('disconnect', () => process.exit(0));
